/*
 * Holds one screen saver inhibition, represented by the cookie the service returned; an empty
 * cookie_ means none is held. Both coroutines suspend while the service answers, and in that time
 * the object may be destroyed or another call may change cookie_. They therefore share ownership
 * of the alive flag, which the destructor clears, and check it before touching any member after
 * the wait.
 */
#include "platform/keep_awake/screen_saver_inhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCall>

#include <QCoroDBus>

namespace qf {

namespace {

QDBusMessage screenSaverCall(const char *method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                        QStringLiteral("/org/freedesktop/ScreenSaver"),
                                        QStringLiteral("org.freedesktop.ScreenSaver"), QString::fromLatin1(method));
}

}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor(QDBusConnection bus) : bus_(std::move(bus)) {}

ScreenSaverInhibitor::~ScreenSaverInhibitor() {
  *alive_ = false;
  if (!cookie_ || !bus_.isConnected()) return;
  QDBusMessage call = screenSaverCall("UnInhibit");
  call << *cookie_;
  bus_.call(call, QDBus::NoBlock);
}

QCoro::Task<> ScreenSaverInhibitor::keepAwake() {
  if (cookie_) co_return;
  if (!bus_.isConnected()) throw KeepAwakeError("The session bus is unavailable.");
  QDBusMessage call = screenSaverCall("Inhibit");
  call << QStringLiteral("Quillfence") << QStringLiteral("Camera Mode is watching");
  // The bus and the flag are copied into the coroutine, so both stay usable after the wait even if
  // the object is gone.
  QDBusConnection bus = bus_;
  std::shared_ptr<bool> alive = alive_;
  auto pending = bus.asyncCall(call, static_cast<int>(kCallTimeout.count()));
  const QDBusMessage reply = co_await pending;
  // Inhibit answers with exactly one unsigned integer; an error reply, a timeout or any other
  // shape counts as failure and leaves cookie_ empty.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      reply.arguments().constFirst().typeId() != QMetaType::UInt) {
    throw KeepAwakeError("The screen saver did not keep the display awake.");
  }
  const uint cookie = reply.arguments().constFirst().toUInt();
  // Two overlapping calls both pass the check at the top. If the first stores cookie 7 and the
  // second then receives 8, 8 is returned to the service and 7 stays held.
  if (!*alive || cookie_) {
    // The owner is gone, or another call took one meanwhile: give this one back at once.
    QDBusMessage extra = screenSaverCall("UnInhibit");
    extra << cookie;
    bus.call(extra, QDBus::NoBlock);
    co_return;
  }
  cookie_ = cookie;
}

QCoro::Task<> ScreenSaverInhibitor::release() {
  if (!cookie_) co_return;
  if (!bus_.isConnected()) throw KeepAwakeError("The session bus is unavailable.");
  const uint cookie = *cookie_;
  QDBusMessage call = screenSaverCall("UnInhibit");
  call << cookie;
  std::shared_ptr<bool> alive = alive_;
  auto pending = bus_.asyncCall(call, static_cast<int>(kCallTimeout.count()));
  const QDBusMessage reply = co_await pending;
  // The destructor has already sent its own UnInhibit for this cookie, so there is nothing left to
  // update or report.
  if (!*alive) co_return;
  if (reply.type() != QDBusMessage::ReplyMessage) throw KeepAwakeError("The screen saver did not release the display.");
  // Clears only the cookie this call gave back; one stored during the wait belongs to a newer
  // inhibition.
  if (cookie_ == cookie) cookie_.reset();
}

}  // namespace qf
