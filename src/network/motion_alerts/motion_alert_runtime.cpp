/*
 * Carries one motion event from a camera to publication, and serves a viewer's feed reads and seen
 * cursor. Both publish entry points go through publishWithAttempt, which loads the enrollment
 * scope, builds a single attempt and, after a retryable failure, loads the scope again before
 * sending that attempt once more. On the viewer side, refusals from the feed become one exception
 * type, and the cursor store is reached only after sessionFor has matched the current session to
 * the account asked for.
 */
#include "network/motion_alerts/motion_alert_runtime.h"

#include "core/constant_time_bytes.h"
#include "core/monotonic_clock.h"
#include "core/secure_random_bytes.h"
#include "network/controlplane/control_plane_api_exception.h"

#include <QCoroTimer>

#include <cmath>
#include <cstring>

namespace qf {
namespace {

using std::chrono::microseconds;

// A double in [0, 1) from the operating system's secure generator: 53 random bits.
double secureMotionAlertRandomUnit() {
  const QByteArray bytes = secureRandomBytes(8);
  quint64 value = 0;
  std::memcpy(&value, bytes.constData(), 8);
  // The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
  // 1.0 cannot occur.
  return static_cast<double>(value >> 11) / static_cast<double>(1ULL << 53);
}

QCoro::Task<> timerDelay(microseconds delay) {
  // The cast cuts to whole milliseconds: 1,250,900 microseconds wait 1250 ms.
  co_await QCoro::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
}

// An empty status equals none of these numbers, so an error without an HTTP status does not count
// as a refusal.
bool isAuthorizationStatus(std::optional<int> status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
}

}  // namespace

QuillfenceCameraMotionAlertPublisher::QuillfenceCameraMotionAlertPublisher(
    QuillfenceCameraMotionAlertRuntimeScopeLoader &scopes, AttemptFactory makeAttempt, PublishOperation publish,
    Options options)
    : scopes_(scopes),
      makeAttempt_(std::move(makeAttempt)),
      publish_(std::move(publish)),
      options_(std::move(options)) {
  // Empty options are filled here once, so the other methods call them without a check. An empty
  // publish operation stays empty and is refused in publishWithAttempt.
  if (!options_.monotonicMs) {
    options_.monotonicMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(quillfenceMonotonicNow()).count();
    };
  }
  if (!options_.delay) options_.delay = timerDelay;
  if (!options_.randomUnit) options_.randomUnit = secureMotionAlertRandomUnit;
}

QCoro::Task<ControlPlaneMotionAlertPublication> QuillfenceCameraMotionAlertPublisher::publish(QDateTime occurredAtUtc) {
  return publishWithAttempt(std::move(occurredAtUtc), std::nullopt);
}

QCoro::Task<ControlPlaneMotionAlertPublication> QuillfenceCameraMotionAlertPublisher::publishBound(
    QByteArray eventKeyDigestSha256, QDateTime occurredAtUtc) {
  return publishWithAttempt(std::move(occurredAtUtc), std::move(eventKeyDigestSha256));
}

QCoro::Task<bool> QuillfenceCameraMotionAlertPublisher::hasActiveEnrollment() {
  auto loading = scopes_.load();
  co_return (co_await std::move(loading)).has_value();
}

// Scales the random unit to 0 to 1,000,000 microseconds, so 0.25 gives 250,000. The check comes
// first because rounding a NaN or an infinity has no defined result; exactly 1.0 is let through.
microseconds QuillfenceCameraMotionAlertPublisher::jitter() const {
  const double unit = options_.randomUnit();
  if (!std::isfinite(unit) || unit < 0.0 || unit > 1.0) {
    throw std::logic_error("The motion-alert retry jitter source returned an invalid value.");
  }
  return microseconds(std::llround(unit * 1'000'000.0));
}

QCoro::Task<ControlPlaneMotionAlertPublication> QuillfenceCameraMotionAlertPublisher::publishWithAttempt(
    QDateTime occurredAtUtc, std::optional<QByteArray> digest) {
  auto loading = scopes_.load();
  const std::optional<QuillfenceCameraMotionAlertRuntimeScope> scope = co_await std::move(loading);
  if (!scope) throw std::logic_error(kMotionAlertEnrollmentRequiredMessage);
  // Without an outbox the enrollment is still looked at first: a camera with none hears that.
  if (!publish_) throw std::logic_error(kMotionAlertOriginRequiredMessage);
  // Built once and used for both sends, so the retry keeps the same event digest and time. The
  // time is converted first because an attempt accepts UTC only.
  const ControlPlaneMotionAlertPublishAttempt attempt =
      makeAttempt_(scope->enrollment(), occurredAtUtc.toUTC(), digest);
  // The retry budget starts here, after the scope load, and so covers the first send and the wait.
  const qint64 startedMs = options_.monotonicMs();
  const QByteArray fingerprint = scope->identity().fingerprintSha256();

  // A coroutine cannot co_await inside a catch handler, so the failure is kept here and the wait
  // and retry run after the handlers.
  std::exception_ptr failure;
  std::optional<ControlPlaneMotionAlertApiException> retryable;
  try {
    auto publishing = publish_(attempt, *scope);
    co_return co_await std::move(publishing);
  } catch (const ControlPlaneMotionAlertApiException &error) {
    failure = std::current_exception();
    if (error.retryable()) retryable = error;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!retryable) std::rethrow_exception(failure);

  // One retry, inside the budget.
  const qint64 elapsedMs = std::max<qint64>(0, options_.monotonicMs() - startedMs);
  // With 1,200 ms spent, 1,800,000 microseconds remain: a delay of 1.5 s fits, one of 1.8 s does
  // not. A negative rest refuses any delay.
  const microseconds remaining = kRetryBudget - std::chrono::milliseconds(elapsedMs);
  microseconds delay;
  if (retryable->statusCode() == 429) {
    // A 429 without a positive retry-after time is not retried; the caller gets the original
    // error.
    if (!retryable->retryAfter() || retryable->retryAfter()->count() <= 0) std::rethrow_exception(failure);
    delay = *retryable->retryAfter() + jitter();
  } else {
    delay = std::chrono::seconds(1) + jitter();
  }
  // This limits when the retry may start, not how long it may take.
  if (delay >= remaining) std::rethrow_exception(failure);
  auto waiting = options_.delay(delay);
  co_await std::move(waiting);
  // The enrollment can change during the first send and the wait. If the scope or the device
  // fingerprint differs now, the attempt no longer belongs to this camera and is not sent again.
  auto reloading = scopes_.load();
  const std::optional<QuillfenceCameraMotionAlertRuntimeScope> again = co_await std::move(reloading);
  if (!again || !again->enrollment().hasSameScope(scope->enrollment()) ||
      !constantTimeBytesEqual(again->identity().fingerprintSha256(), fingerprint)) {
    throw std::logic_error(kMotionAlertEnrollmentRequiredMessage);
  }
  // A failure of this second send goes straight to the caller.
  auto retrying = publish_(attempt, *again);
  co_return co_await std::move(retrying);
}

// --- Foreground port ---

QuillfenceForegroundMotionAlertPort::QuillfenceForegroundMotionAlertPort(FeedFetch fetch, SessionLoader loadSession,
                                                                         SecureMotionAlertSeenCursorStore &seenCursors)
    : fetch_(std::move(fetch)), loadSession_(std::move(loadSession)), seenCursors_(seenCursors) {}

QCoro::Task<ControlPlaneMotionAlertFeed> QuillfenceForegroundMotionAlertPort::fetchFeed(
    QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after, int limit) {
  bool refused = false;
  try {
    auto reading = fetch_(std::move(spaceId), std::move(after), limit);
    co_return co_await std::move(reading);
  } catch (const ControlPlaneMotionAlertApiException &error) {
    // Other statuses are rethrown unchanged, so the caller still sees the client's own error.
    if (!isAuthorizationStatus(error.statusCode())) throw;
    refused = true;
  } catch (const ControlPlaneApiException &error) {
    if (!isAuthorizationStatus(error.statusCode())) throw;
    refused = true;
  }
  if (refused) throw ForegroundMotionAlertAuthorizationException();
  // The try block returns, rethrows or sets the flag, so control does not get here.
  throw std::logic_error("unreachable");
}

// Yields the session only while it belongs to the given account. Load and save take the device key
// id from it, so a cursor is not filed under another account's key after a switch.
QCoro::Task<AccountSession> QuillfenceForegroundMotionAlertPort::sessionFor(QString accountId) {
  auto loading = loadSession_();
  std::optional<AccountSession> session = co_await std::move(loading);
  if (!session || session->accountId() != accountId) throw std::logic_error(kMotionAlertSessionScopeMessage);
  co_return std::move(*session);
}

QCoro::Task<std::optional<ControlPlaneMotionAlertCursor>> QuillfenceForegroundMotionAlertPort::loadSeenCursor(
    QString accountId, QString spaceId) {
  auto sessionLoading = sessionFor(accountId);
  const AccountSession session = co_await std::move(sessionLoading);
  auto loading = seenCursors_.load(accountId, session.deviceKeyId(), spaceId);
  const std::optional<MotionAlertSeenCursorRecord> record = co_await std::move(loading);
  if (!record) co_return std::nullopt;
  co_return ControlPlaneMotionAlertCursor::fromWire(record->cursor());
}

QCoro::Task<> QuillfenceForegroundMotionAlertPort::saveSeenCursor(QString accountId,
                                                                  ControlPlaneMotionAlertCursor cursor,
                                                                  QString spaceId) {
  auto sessionLoading = sessionFor(accountId);
  const AccountSession session = co_await std::move(sessionLoading);
  // The store refuses a cursor older than the stored one, and that exception reaches the caller.
  auto saving =
      seenCursors_.save(MotionAlertSeenCursorRecord(accountId, cursor.wireValue(), session.deviceKeyId(), spaceId));
  co_await std::move(saving);
}

}  // namespace qf
