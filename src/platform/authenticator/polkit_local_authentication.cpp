/*
 * Asks polkit's authority over D-Bus to authorize this process for one action, which makes the
 * session's agent prompt the user. isDeviceSupported looks for the service and for both actions.
 * authenticate maps the reason to an action, sends the check under a fresh cancellation id and
 * turns the reply into true, false or an exception. While it is suspended, stopAuthentication can
 * send that id from runningCheck_ in a second call, and the check then ends through its own reply.
 */
#include "platform/authenticator/polkit_local_authentication.h"

#include "platform/authenticator/platform_app_authenticator.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>

#include <QCoroDBusPendingCall>

#include <unistd.h>

namespace qf {
namespace {

constexpr char kService[] = "org.freedesktop.PolicyKit1";
constexpr char kPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kInterface[] = "org.freedesktop.PolicyKit1.Authority";
// Without this flag polkit does not start the agent's prompt and only reports that a challenge
// would be needed.
constexpr quint32 kAllowUserInteraction = 1;
// The user may take a while to type a password; the agent's own dialog has no time-out.
constexpr int kCheckTimeoutMs = 5 * 60 * 1000;
// For calls that no user has to answer, hence far shorter than the check's five minutes.
constexpr int kQueryTimeoutMs = 10 * 1000;

using Details = QMap<QString, QString>;

QDBusMessage authorityCall(const char *method) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                        QString::fromLatin1(kInterface), QString::fromLatin1(method));
}

// The start time of this process in clock ticks since boot (field 22 of /proc/self/stat), which
// polkit pairs with the pid so that a recycled pid cannot take our place.
quint64 processStartTime() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // The command name in field 2 stands in parentheses and may itself hold spaces or a ")", so the
  // split starts after the last one. From "7 (a b) S 1", mid(end + 2) leaves "S 1", whose first
  // item is field 3.
  const qsizetype end = line.lastIndexOf(')');
  if (end < 0) return 0;
  const QList<QByteArray> fields = line.mid(end + 2).split(' ');
  // Fields after the command start at field 3, so field 22 is index 19.
  return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

// Builds polkit's subject, (sa{sv}): a kind and a map of details. D-Bus values carry their exact
// type, so the casts matter: pid goes out as uint32, start-time as uint64 and uid as int32.
QDBusArgument processSubject() {
  QDBusArgument subject;
  subject.beginStructure();
  subject << QStringLiteral("unix-process");
  subject.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
  subject.beginMapEntry();
  subject << QStringLiteral("pid") << QDBusVariant(static_cast<quint32>(::getpid()));
  subject.endMapEntry();
  subject.beginMapEntry();
  subject << QStringLiteral("start-time") << QDBusVariant(static_cast<quint64>(processStartTime()));
  subject.endMapEntry();
  subject.beginMapEntry();
  subject << QStringLiteral("uid") << QDBusVariant(static_cast<qint32>(::getuid()));
  subject.endMapEntry();
  subject.endMap();
  subject.endStructure();
  return subject;
}

// Matches the whole reason text against the two constants. Any other text gives an empty action,
// which authenticate turns into an error before anything is sent.
QString actionFor(const QString &reason) {
  if (reason == QString::fromUtf8(kAppUnlockReason)) return QString::fromLatin1(kPolkitUnlockAction);
  if (reason == QString::fromUtf8(kSensitiveActionReason)) return QString::fromLatin1(kPolkitSensitiveAction);
  return {};
}

[[noreturn]] void fail(LocalAuthenticationErrorCode code) { throw LocalAuthenticationError(code); }

}  // namespace

PolkitLocalAuthentication::PolkitLocalAuthentication(QDBusConnection bus) : bus_(std::move(bus)) {
  // QtDBus must know this map type before authenticate can send it wrapped in a QVariant.
  qDBusRegisterMetaType<Details>();
}

QCoro::Task<bool> PolkitLocalAuthentication::isDeviceSupported() {
  if (!bus_.isConnected() || bus_.interface() == nullptr) co_return false;
  auto registeredCall = bus_.interface()->asyncCall(QStringLiteral("NameHasOwner"), QString::fromLatin1(kService));
  const QDBusMessage registered = co_await registeredCall;
  // Throwing keeps a failed query apart from a false answer: the app authenticator reports
  // temporarilyUnavailable for the first and notConfigured for the second.
  if (registered.type() != QDBusMessage::ReplyMessage) throw std::runtime_error("bus query failed");
  if (registered.arguments().value(0).toBool() == false) co_return false;

  QDBusMessage enumerate = authorityCall("EnumerateActions");
  enumerate << QString();
  auto actionsCall = bus_.asyncCall(enumerate, kQueryTimeoutMs);
  const QDBusMessage actions = co_await actionsCall;
  if (actions.type() != QDBusMessage::ReplyMessage) throw std::runtime_error("polkit query failed");
  // a(ssssssuuua{ss}): the action id is the first field of each entry.
  const QDBusArgument list = actions.arguments().value(0).value<QDBusArgument>();
  bool unlock = false;
  bool sensitive = false;
  // The argument is const, which selects the reading overloads of beginArray and beginStructure;
  // the non-const ones are for writing.
  list.beginArray();
  while (!list.atEnd()) {
    // Inside a structure atEnd() refers to that structure, so the inner loop stops at the end of
    // this entry and the outer one at the end of the array.
    list.beginStructure();
    QString id;
    list >> id;
    while (!list.atEnd()) list.asVariant();  // the other fields of the entry
    list.endStructure();
    unlock = unlock || id == QString::fromLatin1(kPolkitUnlockAction);
    sensitive = sensitive || id == QString::fromLatin1(kPolkitSensitiveAction);
  }
  list.endArray();
  // Both actions must be installed; with only one of them, one of the two prompts could not be
  // shown.
  co_return unlock &&sensitive;
}

QCoro::Task<bool> PolkitLocalAuthentication::authenticate(QString reason, LocalAuthenticationOptions options) {
  const QString action = actionFor(reason);
  if (action.isEmpty()) fail(LocalAuthenticationErrorCode::other);
  // polkit offers what the agent offers; a biometrics-only prompt cannot be promised.
  if (options.biometricOnly) fail(LocalAuthenticationErrorCode::biometryNotAvailable);
  if (!bus_.isConnected()) fail(LocalAuthenticationErrorCode::passcodeNotSet);

  // The counter keeps ids distinct within the process: the third check of process 4242 is
  // "quillfence-4242-3". The id is stored before the call is sent so that stopAuthentication finds
  // it during the wait.
  const QString cancellationId = QStringLiteral("quillfence-%1-%2").arg(::getpid()).arg(++checks_);
  runningCheck_ = cancellationId;
  QDBusMessage check = authorityCall("CheckAuthorization");
  check << QVariant::fromValue(processSubject()) << action << QVariant::fromValue(Details()) << kAllowUserInteraction
        << cancellationId;
  auto pending = bus_.asyncCall(check, kCheckTimeoutMs);
  const QDBusMessage reply = co_await pending;
  // Another check may have started during the wait and put its own id here; clearing that one
  // would leave it beyond the reach of stopAuthentication.
  if (runningCheck_ == cancellationId) runningCheck_.clear();

  if (reply.type() != QDBusMessage::ReplyMessage) {
    const QString name = reply.errorName();
    // This is how a check ends after stopAuthentication; the app authenticator reports it as
    // canceled.
    if (name == QLatin1String("org.freedesktop.PolicyKit1.Error.Cancelled"))
      fail(LocalAuthenticationErrorCode::systemCanceled);
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
      fail(LocalAuthenticationErrorCode::timeout);
    }
    // No polkit on the bus, or our action is not installed: nobody can authenticate the user.
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        (name == QLatin1String("org.freedesktop.PolicyKit1.Error.Failed") &&
         reply.errorMessage().contains(QLatin1String("not registered")))) {
      fail(LocalAuthenticationErrorCode::passcodeNotSet);
    }
    fail(LocalAuthenticationErrorCode::other);
  }

  // (bba{ss}): authorized, challenge, details.
  bool authorized = false;
  bool challenge = false;
  Details details;
  const QDBusArgument result = reply.arguments().value(0).value<QDBusArgument>();
  result.beginStructure();
  result >> authorized >> challenge >> details;
  result.endStructure();
  if (authorized) co_return true;
  // Tested before the challenge flag, so a prompt the user closed counts as userCanceled whatever
  // that flag says.
  if (details.value(QStringLiteral("polkit.dismissed")) == QLatin1String("true")) {
    fail(LocalAuthenticationErrorCode::userCanceled);
  }
  // A challenge left unanswered means no agent could ask the user.
  if (challenge) fail(LocalAuthenticationErrorCode::passcodeNotSet);
  // Neither authorized, dismissed nor left as a challenge: the authentication was refused, which
  // the app authenticator reports as rejected.
  co_return false;
}

QCoro::Task<> PolkitLocalAuthentication::stopAuthentication() {
  if (runningCheck_.isEmpty()) co_return;
  QDBusMessage cancel = authorityCall("CancelCheckAuthorization");
  cancel << runningCheck_;
  auto pending = bus_.asyncCall(cancel, kQueryTimeoutMs);
  // The reply is not inspected, so a check that ended in the meantime does not make this throw.
  // The id is left for authenticate to clear.
  co_await pending;
}

}  // namespace qf
