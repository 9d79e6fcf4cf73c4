/*
 * Lists the encrypted event clips a viewer may watch and turns one of them into a local playback
 * address that ends with its grant. The path is list, obtain a grant, open: listing fills the clip
 * map, obtaining a grant opens a session and parks it as pending, and opening validates that
 * session and puts a lease in front of it. The port's coroutines share one RemotePortState and
 * recheck it after their waits, because a cancellation or a close can run in between. A
 * cancellation raises a generation number, takes over the sessions it finds and waits for running
 * playback operations to leave.
 */
#include "media/cloud_playback/remote_encrypted_event_media_port.h"

#include "core/constant_time_bytes.h"
#include "media/cloud_playback/control_plane_encrypted_event_playback_service.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/mp4/mp4_container_validator.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace qf {

namespace messages = remote_encrypted_media_messages;

namespace {

QCoro::Task<> nothing() { co_return; }

// Rethrows the stored exception so it can be matched by type. An API failure that carries no
// status code matches none of the given statuses.
bool isApiStatus(const std::exception_ptr &failure, std::initializer_list<int> statuses) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneEncryptedEventApiException &api) {
    return api.statusCode() && std::find(statuses.begin(), statuses.end(), *api.statusCode()) != statuses.end();
  } catch (const ControlPlaneMotionAlertApiException &api) {
    return api.statusCode() && std::find(statuses.begin(), statuses.end(), *api.statusCode()) != statuses.end();
  } catch (...) {
    return false;
  }
}

// Covers both the port's own exception and a raw 401 or 403 from either API client. Callers that
// treat one 403 differently must test for it before they call this.
bool isAuthorizationFailure(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteEncryptedMediaAuthorizationException &) {
    return true;
  } catch (...) {
    return isApiStatus(failure, {401, 403});
  }
}

// With a null code the status alone decides; otherwise both must match. A failure without a status
// compares unequal to any number, so it yields false.
bool isEventMediaApiFailure(const std::exception_ptr &failure, int status, const char *code = nullptr) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneEncryptedEventApiException &api) {
    return api.statusCode() == status && (!code || api.code() == code);
  } catch (...) {
    return false;
  }
}

// Maps a failed read to the reason a viewer is told. Bytes that fail verification or a changed
// source count as integrityFailure, a 401 or 403 as revoked, and other API or container failures
// as rangeFailure. An exception of an unknown type becomes unavailable.
RemoteEncryptedPlaybackClosure terminalReason(const std::exception_ptr &failure) {
  using Closure = RemoteEncryptedPlaybackClosure;
  using Failure = CloudEventMediaContainerFailure;
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneEncryptedEventApiException &api) {
    return api.statusCode() == 401 || api.statusCode() == 403 ? Closure::revoked : Closure::rangeFailure;
  } catch (const CloudEventMediaContainerException &container) {
    switch (container.failure()) {
      case Failure::authenticationFailed:
      case Failure::containerCorrupt:
      case Failure::sourceChanged:
      case Failure::cryptographicFailure: return Closure::integrityFailure;
      default: return Closure::rangeFailure;
    }
  } catch (const InvalidMp4ContainerException &) {
    return Closure::integrityFailure;
  } catch (...) {
    return Closure::unavailable;
  }
}

QDateTime wallClockUtc() { return QDateTime::currentDateTimeUtc(); }

// The pattern is anchored at both ends, so the whole identifier must be 16 to 128 characters of
// the base64url alphabet. A valid identifier with a slash or a space appended is refused.
const QRegularExpression &mediaIdPattern() {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{16,128}")));
  return pattern;
}

// The wrapper of one playback session of the control plane.
class ControlPlaneRemoteEncryptedMediaOpenedSession final : public RemoteEncryptedMediaOpenedSession {
 public:
  explicit ControlPlaneRemoteEncryptedMediaOpenedSession(std::unique_ptr<ControlPlaneEncryptedEventPlaybackSession> s)
      : session_(std::move(s)) {}
  QCoro::Task<> validateForPlayback(StreamingMp4PlaintextValidator &validator) override {
    return session_->validateForPlayback(validator);
  }
  QCoro::Task<QByteArray> readPlaintextRange(std::int64_t start, std::int64_t end) override {
    return session_->readPlaintextRange(start, end);
  }
  std::int64_t plaintextByteLength() const override { return session_->plaintextByteLength(); }
  bool rangeAuthorizationFailed() const override { return session_->rangeAuthorizationFailed(); }
  QCoro::Task<> cancelActiveTransport() override { return session_->cancelActiveTransport(); }
  QCoro::Task<> close() override { return session_->close(); }

 private:
  std::unique_ptr<ControlPlaneEncryptedEventPlaybackSession> session_;
};

}  // namespace

// ---- values ----

AuthorizedRemoteEncryptedClip::AuthorizedRemoteEncryptedClip(QString assetId, QString alertId, QString cameraId,
                                                             qint64 cameraRevision, QDateTime occurredAtUtc)
    : assetId_(std::move(assetId)),
      alertId_(std::move(alertId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      occurredAtUtc_(occurredAtUtc.toUTC()) {
  // The validity test reads the parameter, which was converted but not moved from above. A
  // revision starts at 1, so the request struct's default of 0 would be refused here.
  if (!mediaIdPattern().match(assetId_).hasMatch() || !mediaIdPattern().match(alertId_).hasMatch() ||
      cameraId_.isEmpty() || cameraId_.size() > 128 || cameraRevision_ < 1 || !occurredAtUtc.isValid()) {
    throw RemoteEncryptedMediaFormatError("invalid remote encrypted media metadata");
  }
}

QString AuthorizedRemoteEncryptedClip::toString() const {
  return QStringLiteral("AuthorizedRemoteEncryptedClip(cameraRevision: %1, occurredAtUtc: %2, identifiers: [REDACTED])")
      .arg(cameraRevision_)
      .arg(occurredAtUtc_.toString(Qt::ISODateWithMs));
}

DeviceBoundRemotePlaybackGrant::DeviceBoundRemotePlaybackGrant(QString spaceId, QString assetId,
                                                               std::chrono::milliseconds validFor)
    : spaceId_(std::move(spaceId)), assetId_(std::move(assetId)), validFor_(validFor) {
  // A grant with no time left cannot exist as an object, so holders need not test for zero or
  // negative validity.
  if (spaceId_.isEmpty() || assetId_.isEmpty() || validFor_.count() <= 0 || validFor_ > kMaxValidFor) {
    throw RemoteEncryptedMediaFormatError("invalid remote playback grant");
  }
}

QString DeviceBoundRemotePlaybackGrant::toString() const {
  return QStringLiteral("DeviceBoundRemotePlaybackGrant(validFor: %1 ms, scope: [REDACTED])").arg(validFor_.count());
}

const char *remoteEncryptedPlaybackClosureName(RemoteEncryptedPlaybackClosure closure) {
  switch (closure) {
    case RemoteEncryptedPlaybackClosure::released: return "released";
    case RemoteEncryptedPlaybackClosure::expired: return "expired";
    case RemoteEncryptedPlaybackClosure::revoked: return "revoked";
    case RemoteEncryptedPlaybackClosure::rangeFailure: return "rangeFailure";
    case RemoteEncryptedPlaybackClosure::integrityFailure: return "integrityFailure";
    case RemoteEncryptedPlaybackClosure::unavailable: return "unavailable";
  }
  // Reached only when the value is outside the enumerators, for instance after a cast; the switch
  // has no default so that compilers can warn about a newly added reason.
  return "unavailable";
}

// Compares account, device key, space and media identity, but not the access token or its expiry,
// since those are what a refresh replaces. The fingerprints go through the constant-time
// comparison.
bool RemoteEncryptedMediaPrincipal::hasSameScope(const RemoteEncryptedMediaPrincipal &other) const {
  return session.accountId() == other.session.accountId() && session.deviceKeyId() == other.session.deviceKeyId() &&
         session.spaceId() == other.session.spaceId() &&
         constantTimeBytesEqual(identity.fingerprintSha256(), other.identity.fingerprintSha256());
}

// ---- viewer runtime ----

ControlPlaneRemoteEncryptedMediaViewerRuntime::ControlPlaneRemoteEncryptedMediaViewerRuntime(
    ControlPlaneEncryptedEventMediaClient &client, ControlPlaneDeviceMediaRegistrationService &registration,
    ControlPlaneEncryptedEventPlaybackService &playback)
    : client_(client), registration_(registration), playback_(playback) {}

QCoro::Task<> ControlPlaneRemoteEncryptedMediaViewerRuntime::ensureRegistered(RemoteEncryptedMediaPrincipal principal) {
  auto registering = registration_.ensureRegistered(principal.session.accessToken(), principal.session.accountId(),
                                                    principal.session.deviceKeyId(), principal.identity);
  co_await std::move(registering);
}

// Copies the scope out of the grant the service returned, not out of the request. That lets
// obtainGrant compare the answer with the clip it asked for.
QCoro::Task<RemoteEncryptedMediaOpened> ControlPlaneRemoteEncryptedMediaViewerRuntime::open(
    SecretBytes accessToken, RemoteEncryptedMediaOpenRequest request) {
  ControlPlaneEncryptedEventPlaybackRequest playback{
      request.alertId,        request.assetId,       request.cameraId, request.cameraRevision,
      request.idempotencyKey, request.occurredAtUtc, request.spaceId};
  auto opening = playback_.open(std::move(accessToken), std::move(playback));
  std::unique_ptr<ControlPlaneEncryptedEventPlaybackSession> session = co_await std::move(opening);
  // A reference into the session's own grant, so the fields are copied before the session is moved
  // into its wrapper below.
  const auto &fields = session->grant().fields();
  RemoteEncryptedMediaOpened opened;
  opened.assetId = fields.assetId;
  opened.alertId = fields.alertId;
  opened.cameraId = fields.cameraId;
  opened.cameraRevision = fields.cameraRevision;
  opened.expiresAtUtc = fields.expiresAtUtc.toUTC();
  opened.session = std::make_shared<ControlPlaneRemoteEncryptedMediaOpenedSession>(std::move(session));
  co_return opened;
}

QCoro::Task<> ControlPlaneRemoteEncryptedMediaViewerRuntime::closeTransport() { return client_.close(); }

// ---- unavailable port ----

QCoro::Task<std::vector<RemoteEncryptedEventMediaPort::Clip>>
UnavailableRemoteEncryptedEventMediaPort::listAuthorizedClips(QString) {
  // The co_return below makes this function a coroutine, so the exception reaches the caller when
  // the task is awaited and not at the call itself. The two functions that follow work the same
  // way.
  throw RemoteEncryptedMediaAuthorizationException();
  co_return {};
}
QCoro::Task<RemoteEncryptedEventMediaPort::Grant> UnavailableRemoteEncryptedEventMediaPort::obtainPlaybackGrant(
    QString, QString) {
  throw RemoteEncryptedMediaAuthorizationException();
  co_return {};
}
QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>>
UnavailableRemoteEncryptedEventMediaPort::openVerifiedPlayback(Clip, Grant) {
  throw RemoteEncryptedMediaAuthorizationException();
  co_return {};
}
QCoro::Task<> UnavailableRemoteEncryptedEventMediaPort::cancelActivePlayback() { co_return; }
QCoro::Task<> UnavailableRemoteEncryptedEventMediaPort::close() { co_return; }

// ---- capability ----

namespace detail {

// Joins one lease, which serves the clip under a local address, to the session it reads from. A
// caller's close, the lease's own end and a failed read all lead into terminate(), which runs the
// shutdown once. Instances must be owned by a shared_ptr, because attach() and terminate() take
// references to themselves.
class QuillfenceRemotePlaybackCapability final
    : public RemoteEncryptedPlaybackCapability,
      public std::enable_shared_from_this<QuillfenceRemotePlaybackCapability> {
 public:
  QuillfenceRemotePlaybackCapability(std::shared_ptr<RemoteEncryptedMediaOpenedSession> session, QDateTime expiresAt,
                                     std::function<QDateTime()> now)
      : session_(std::move(session)), expiresAt_(std::move(expiresAt)), now_(std::move(now)) {}
  // Disconnects before the members go, so a lease that signals its end while being destroyed no
  // longer reaches the handler.
  ~QuillfenceRemotePlaybackCapability() override { QObject::disconnect(leaseConnection_); }

  // Takes the lease; when it ends on its own the capability ends too: expired when its time ran out,
  // unavailable when it ended otherwise (too many rejected requests).
  void attach(std::unique_ptr<EncryptedMediaPlaybackLease> lease) {
    lease_ = std::move(lease);
    // The lease is owned by this object and holds the handler, so a strong reference here would
    // form a cycle and keep both alive.
    std::weak_ptr<QuillfenceRemotePlaybackCapability> weak = weak_from_this();
    leaseConnection_ = QObject::connect(lease_.get(), &EncryptedMediaPlaybackLease::closed, lease_.get(), [weak] {
      auto self = weak.lock();
      if (!self) return;
      const RemoteEncryptedPlaybackClosure ended = self->lease_ && self->lease_->endedByExpiry()
                                                       ? RemoteEncryptedPlaybackClosure::expired
                                                       : RemoteEncryptedPlaybackClosure::unavailable;
      // A lease closed by terminate() can signal too; then the reason already requested is kept
      // over the one derived from the lease.
      self->terminate(self->requested_.value_or(ended));
    });
  }
  void onClosed(std::function<void()> callback) { onClosed_ = std::move(callback); }
  const std::shared_ptr<RemoteEncryptedMediaOpenedSession> &session() const { return session_; }

  // Empty until attach() has handed over a lease.
  QString uri() const override { return lease_ ? lease_->uri().toString(QUrl::FullyEncoded) : QString(); }
  std::chrono::milliseconds remainingLifetime() const override {
    // Clamped at zero: 200 ms after the expiry msecsTo gives -200, and the caller gets 0.
    return std::chrono::milliseconds(std::max<qint64>(0, now_().msecsTo(expiresAt_)));
  }
  QCoro::Task<RemoteEncryptedPlaybackClosure> closedReason() const override { return closed_.result(); }
  bool isClosed() const override { return closed_.isSettled(); }
  QCoro::Task<> close() override {
    // If the capability is already ending, this joins that shutdown and its earlier reason stays.
    // A second close therefore waits for the same work.
    SharedOperation<> termination = terminate(RemoteEncryptedPlaybackClosure::released);
    co_await termination.result();
  }

  // The range reader: a failed read ends the capability with the reason it shows.
  static QCoro::Task<QByteArray> readRange(std::weak_ptr<QuillfenceRemotePlaybackCapability> weak,
                                           std::shared_ptr<RemoteEncryptedMediaOpenedSession> session, qint64 start,
                                           qint64 end) {
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block; the same pattern recurs in the functions below.
    std::exception_ptr failure;
    try {
      auto reading = session->readPlaintextRange(start, end);
      QByteArray bytes = co_await std::move(reading);
      co_return bytes;
    } catch (...) {
      failure = std::current_exception();
    }
    if (auto self = weak.lock()) {
      RemoteEncryptedPlaybackClosure reason;
      // Expiry is tested first, so a 403 that arrives at or after the expiry is reported as
      // expired and not as revoked. The exact instant of expiry already counts as expired.
      if (!(self->now_() < self->expiresAt_)) {
        reason = RemoteEncryptedPlaybackClosure::expired;
      } else if (session->rangeAuthorizationFailed()) {
        reason = RemoteEncryptedPlaybackClosure::revoked;
      } else {
        reason = terminalReason(failure);
      }
      // Started, not awaited: closing the lease waits for this very request.
      self->terminate(reason);
    }
    // The reader still fails for its caller, even when the capability is already gone and there
    // was nothing to end.
    std::rethrow_exception(failure);
  }

  // The first reason wins. If a read ends the capability as revoked and the viewer then calls
  // close(), the second call gets the same operation back and closedReason() still yields revoked.
  SharedOperation<> terminate(RemoteEncryptedPlaybackClosure reason) {
    if (termination_) return *termination_;
    // Set before the operation starts, because runTermination dereferences it and the lease's
    // handler reads it.
    requested_ = reason;
    std::shared_ptr<QuillfenceRemotePlaybackCapability> self = shared_from_this();
    termination_ = SharedOperation<>::start([self] { return runTermination(self); });
    return *termination_;
  }

 private:
  static QCoro::Task<> runTermination(std::shared_ptr<QuillfenceRemotePlaybackCapability> self) {
    bool failed = false;
    // The lease closes before the session: it waits for requests in flight, and those still read
    // through the session.
    if (self->lease_) {
      try {
        auto closing = self->lease_->close();
        co_await std::move(closing);
      } catch (...) {
        failed = true;
      }
    }
    // Runs even if closing the lease failed, so the session is not left open behind it.
    try {
      auto closing = self->session_->close();
      co_await std::move(closing);
    } catch (...) {
      failed = true;
    }
    if (!self->closed_.isSettled()) {
      const RemoteEncryptedPlaybackClosure requested = *self->requested_;
      // A failed shutdown changes only a plain release, which becomes unavailable. A reason such
      // as expired or revoked says more than the failed close and is kept.
      self->closed_.succeed(failed && requested == RemoteEncryptedPlaybackClosure::released
                                ? RemoteEncryptedPlaybackClosure::unavailable
                                : requested);
    }
    if (self->onClosed_) {
      // Moved out and cleared before the call, so it runs at most once. The callback may drop the
      // port's reference to this capability; the self parameter keeps the object alive until the
      // coroutine ends.
      auto callback = std::move(self->onClosed_);
      self->onClosed_ = nullptr;
      callback();
    }
  }

  std::unique_ptr<EncryptedMediaPlaybackLease> lease_;
  QMetaObject::Connection leaseConnection_;
  std::shared_ptr<RemoteEncryptedMediaOpenedSession> session_;
  QDateTime expiresAt_;
  std::function<QDateTime()> now_;
  SharedOperation<RemoteEncryptedPlaybackClosure> closed_;
  std::optional<RemoteEncryptedPlaybackClosure> requested_;
  std::optional<SharedOperation<>> termination_;
  std::function<void()> onClosed_;
};

// A session that has been opened and matched to its clip but not yet validated. It waits here
// between obtainGrant and openPlayback, together with the exact clip and grant instances that the
// second call must present.
struct PendingRemotePlayback {
  RemoteEncryptedEventMediaPort::Clip clip;
  RemoteEncryptedEventMediaPort::Grant grant;
  std::shared_ptr<RemoteEncryptedMediaOpenedSession> session;
  QDateTime expiresAt;
};

// Shared by the port and by its running coroutines, which hold it through a shared_ptr. An
// operation can thus finish its cleanup after the port object is gone.
struct RemotePortState {
  QuillfenceRemoteEncryptedEventMediaPortDependencies deps;
  // Keyed by asset id and replaced as a whole by a successful listing. A grant can be obtained
  // only for an asset found here, so clearing the map withdraws access until the next listing.
  std::map<QString, RemoteEncryptedEventMediaPort::Clip> clips;
  std::optional<PendingRemotePlayback> pending;
  // The session openPlayback is validating. It has left pending and is not yet active, so without
  // this field a cancellation could not find it and stop its download.
  std::shared_ptr<RemoteEncryptedMediaOpenedSession> opening;
  std::shared_ptr<QuillfenceRemotePlaybackCapability> active;
  bool closed = false;
  std::optional<SharedOperation<>> closing;
  // Set while a cancellation is still running; obtainGrant and openPlayback refuse to start in
  // that time.
  std::optional<SharedOperation<>> cancellation;
  std::uint64_t cancellationId = 0;
  // Counts operations of both kinds, while the next field counts only grants and openings. A
  // cancellation waits for the second count and a close for the first, so cancelling playback does
  // not wait for a listing.
  int operations = 0;
  int playbackOperations = 0;
  std::vector<SharedOperation<>> idleWaiters;
  // Raised by a new cancellation. An operation remembers the value it started with, and a
  // difference after a wait tells it that its result is no longer wanted.
  std::uint64_t generation = 0;

  QDateTime now() const { return deps.nowUtc ? deps.nowUtc().toUTC() : wallClockUtc(); }
  void requireOpen() const {
    if (closed) throw std::logic_error(messages::kClosed);
  }
  // Tests the same flag as requireOpen but is meant for use after a wait, so its message says the
  // result is stale and not that the port was closed at the call.
  void currentCheck() const {
    if (closed) throw std::logic_error(messages::kStale);
  }
  void playbackCheck(std::uint64_t expected) const {
    currentCheck();
    if (generation != expected) throw std::logic_error(messages::kPlaybackStale);
  }
  void wakeIdleWaiters() {
    std::vector<SharedOperation<>> waiters;
    // Swapped out before waking, so a waiter that finds the port still busy can queue itself again
    // without changing the list being walked.
    waiters.swap(idleWaiters);
    for (SharedOperation<> &waiter : waiters) waiter.succeed();
  }
};

// Enters an operation in the port's sets for as long as it lives.
class OperationGuard {
 public:
  OperationGuard(std::shared_ptr<RemotePortState> state, bool playback)
      : state_(std::move(state)), playback_(playback) {
    ++state_->operations;
    if (playback_) ++state_->playbackOperations;
  }
  // Both counts drop before the waiters wake, since they test the counts again at once.
  ~OperationGuard() {
    --state_->operations;
    if (playback_) --state_->playbackOperations;
    state_->wakeIdleWaiters();
  }
  OperationGuard(const OperationGuard &) = delete;
  OperationGuard &operator=(const OperationGuard &) = delete;

 private:
  std::shared_ptr<RemotePortState> state_;
  bool playback_;
};

}  // namespace detail

namespace {

using detail::OperationGuard;
using detail::PendingRemotePlayback;
using detail::QuillfenceRemotePlaybackCapability;
using detail::RemotePortState;
using State = std::shared_ptr<RemotePortState>;

QCoro::Task<> waitUntilIdle(State state, bool playbackOnly) {
  // Tested in a loop because the end of any operation wakes the waiters. With two grants running,
  // the first to end leaves the count at 1 and the waiter queues again. An operation must not
  // await this on its own kind, as its own guard would keep the count above zero.
  while ((playbackOnly ? state->playbackOperations : state->operations) > 0) {
    SharedOperation<> waiter;
    state->idleWaiters.push_back(waiter);
    auto waiting = waiter.result();
    co_await std::move(waiting);
  }
}

// For cleanup after a failure, where an error from closing must not hide the one being reported. A
// null session is accepted, as when opening failed before there was one.
QCoro::Task<> closeQuietly(std::shared_ptr<RemoteEncryptedMediaOpenedSession> session) {
  if (!session) co_return;
  try {
    auto closing = session->close();
    co_await std::move(closing);
  } catch (...) {
  }
}

// Waits for the transports to stop, then closes the capability and the remaining sessions. Every
// step runs even if an earlier one failed; the first error is kept and rethrown at the end.
QCoro::Task<> runCancellation(State state, std::vector<SharedOperation<>> transports,
                              std::shared_ptr<QuillfenceRemotePlaybackCapability> active,
                              std::vector<std::shared_ptr<RemoteEncryptedMediaOpenedSession>> others) {
  std::exception_ptr first;
  for (SharedOperation<> &transport : transports) {
    try {
      auto waiting = transport.result();
      co_await std::move(waiting);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (active) {
    try {
      auto closing = active->close();
      co_await std::move(closing);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  for (const auto &session : others) {
    try {
      auto closing = session->close();
      co_await std::move(closing);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // Waits even after an error, so when the cancellation ends, no grant or opening from before it
  // is still cleaning up.
  auto idle = waitUntilIdle(state, true);
  co_await std::move(idle);
  if (first) std::rethrow_exception(first);
}

// Takes the pending, opening and active playback out of the shared state and starts ending them.
// Callers that arrive while one is running share its operation.
SharedOperation<> startPlaybackCancellation(const State &state) {
  if (state->cancellation) return *state->cancellation;
  // Raised before anything is stopped, so an operation that resumes because its transport ended
  // fails its next check.
  ++state->generation;
  std::optional<PendingRemotePlayback> pending = std::move(state->pending);
  state->pending.reset();
  std::shared_ptr<RemoteEncryptedMediaOpenedSession> opening = std::move(state->opening);
  std::shared_ptr<QuillfenceRemotePlaybackCapability> active = std::move(state->active);
  std::vector<std::shared_ptr<RemoteEncryptedMediaOpenedSession>> sessions;
  const auto add = [&sessions](const std::shared_ptr<RemoteEncryptedMediaOpenedSession> &session) {
    // Keeps a session from being listed twice, so its transport is stopped once even if two fields
    // hold it.
    if (session && std::find(sessions.begin(), sessions.end(), session) == sessions.end()) sessions.push_back(session);
  };
  if (pending) add(pending->session);
  add(opening);
  if (active) add(active->session());
  // Every transport stops now, before the first wait.
  std::vector<SharedOperation<>> transports;
  for (const auto &session : sessions) {
    transports.push_back(SharedOperation<>::start([session] { return session->cancelActiveTransport(); }));
  }
  std::vector<std::shared_ptr<RemoteEncryptedMediaOpenedSession>> others;
  for (const auto &session : sessions) {
    // The active session is left out because the capability closes it itself, after its lease.
    if (!active || session != active->session()) others.push_back(session);
  }
  const std::uint64_t id = ++state->cancellationId;
  std::weak_ptr<RemotePortState> weak = state;
  SharedOperation<> cancellation = SharedOperation<>::start(
      [state, transports, active, others] { return runCancellation(state, transports, active, others); },
      [weak, id](bool) {
        // The id keeps a finished cancellation from clearing the entry of a later one. The weak
        // reference means the callback does not hold the state alive.
        if (auto s = weak.lock(); s && s->cancellationId == id) s->cancellation.reset();
      });
  // A cancellation with nothing to wait for has already settled: it never blocks later playback.
  if (!cancellation.isSettled()) state->cancellation = cancellation;
  return cancellation;
}

struct OpenedWithPrincipal {
  RemoteEncryptedMediaPrincipal principal;
  RemoteEncryptedMediaOpened opened;
};

// Registers the device and opens the session, and on a 401 from either step refreshes the
// principal and tries both again, once. If the second attempt also gets a 401, refreshed is
// already true and the failure goes to obtainGrant, which clears the clips.
QCoro::Task<OpenedWithPrincipal> openWithOneShotRefresh(State state, std::uint64_t generation,
                                                        RemoteEncryptedMediaPrincipal principal,
                                                        RemoteEncryptedMediaOpenRequest request) {
  RemoteEncryptedMediaPrincipal current = principal;
  bool refreshed = false;
  for (;;) {
    std::exception_ptr failure;
    try {
      auto registering = state->deps.runtime->ensureRegistered(current);
      co_await std::move(registering);
      state->playbackCheck(generation);
      auto opening = state->deps.runtime->open(current.session.accessToken(), request);
      RemoteEncryptedMediaOpened opened = co_await std::move(opening);
      // Returns without a generation check on purpose of ownership: throwing here would drop the
      // opened session unclosed. obtainGrant stores it first and checks then.
      co_return OpenedWithPrincipal{current, std::move(opened)};
    } catch (...) {
      failure = std::current_exception();
    }
    if (refreshed || !isApiStatus(failure, {401})) std::rethrow_exception(failure);
    refreshed = true;
    auto refreshing = state->deps.refreshPrincipal();
    RemoteEncryptedMediaPrincipal fresh = co_await std::move(refreshing);
    state->playbackCheck(generation);
    // Compared with the principal the operation began with. A refresh that comes back with another
    // account, device, space or identity must not go on with this request.
    if (fresh.session.isExpired() || !fresh.hasSameScope(principal)) throw RemoteEncryptedMediaAuthorizationException();
    current = std::move(fresh);
  }
}

// Builds the list and the map on the side and publishes the map at the end, so a malformed or
// duplicate entry leaves the previous listing in force. An authorization failure clears it
// instead. The checks here ignore the generation, so cancelling playback does not stop a listing.
QCoro::Task<std::vector<RemoteEncryptedEventMediaPort::Clip>> listClips(State state, QString spaceId) {
  state->requireOpen();
  OperationGuard guard(state, false);
  std::exception_ptr failure;
  try {
    auto loading = state->deps.loadPrincipal();
    RemoteEncryptedMediaPrincipal principal = co_await std::move(loading);
    state->currentCheck();
    if (principal.session.isExpired()) throw RemoteEncryptedMediaAuthorizationException();
    auto registering = state->deps.runtime->ensureRegistered(principal);
    co_await std::move(registering);
    state->currentCheck();
    auto alerts = state->deps.loadAlerts(spaceId);
    const AuthorizedEncryptedMotionAlertSnapshot snapshot = co_await std::move(alerts);
    state->currentCheck();
    // Refuses a feed for another space before any of its clips can enter the map.
    if (snapshot.spaceId != spaceId) throw RemoteEncryptedMediaFormatError("encrypted media feed scope mismatch");
    std::vector<RemoteEncryptedEventMediaPort::Clip> list;
    std::map<QString, RemoteEncryptedEventMediaPort::Clip> map;
    for (const ControlPlaneMotionAlert &alert : snapshot.alerts) {
      // Alerts without encrypted media are skipped and do not count as an error.
      if (!alert.encryptedMedia()) continue;
      auto clip = std::make_shared<const AuthorizedRemoteEncryptedClip>(alert.encryptedMedia()->assetId(),
                                                                        alert.alertId(), alert.cameraId(),
                                                                        alert.cameraRevision(), alert.occurredAt());
      // emplace inserts nothing when the key exists, so two alerts naming one asset fail the whole
      // listing and neither quietly wins.
      if (!map.emplace(clip->assetId(), clip).second) {
        throw RemoteEncryptedMediaFormatError("duplicate encrypted media asset");
      }
      list.push_back(clip);
    }
    state->clips = std::move(map);
    co_return list;
  } catch (...) {
    failure = std::current_exception();
  }
  if (isAuthorizationFailure(failure)) {
    state->clips.clear();
    throw RemoteEncryptedMediaAuthorizationException();
  }
  std::rethrow_exception(failure);
}

// Opens a session for a listed clip, checks the returned scope and parks the result as pending.
// Failures close the session first and then decide how much access to withdraw: one clip, all
// clips or none.
QCoro::Task<RemoteEncryptedEventMediaPort::Grant> obtainGrant(State state, QString assetId, QString spaceId) {
  state->requireOpen();
  if (state->cancellation) throw std::logic_error(messages::kCancellationActive);
  OperationGuard guard(state, true);
  const std::uint64_t generation = state->generation;
  const auto found = state->clips.find(assetId);
  if (found == state->clips.end()) throw RemoteEncryptedMediaAuthorizationException();
  // Copied out of the map, since a listing may replace the map during the waits below.
  // openPlayback compares instances, so the caller has to present the Clip object from the listing
  // in force at this point.
  const RemoteEncryptedEventMediaPort::Clip clip = found->second;
  std::shared_ptr<RemoteEncryptedMediaOpenedSession> opened;
  std::optional<RemoteEncryptedMediaPrincipal> principal;
  QString idempotencyKey;
  std::exception_ptr failure;
  try {
    if (state->pending) {
      std::shared_ptr<RemoteEncryptedMediaOpenedSession> previous = state->pending->session;
      // Only one grant is pending at a time. The old one leaves the state before the wait, so it
      // can no longer be opened while its session closes.
      state->pending.reset();
      auto closing = closeQuietly(previous);
      co_await std::move(closing);
    }
    state->playbackCheck(generation);
    auto loading = state->deps.loadPrincipal();
    principal = co_await std::move(loading);
    state->playbackCheck(generation);
    if (principal->session.isExpired()) throw RemoteEncryptedMediaAuthorizationException();
    idempotencyKey = state->deps.ledger->acquire(principal->session.accountId(), assetId,
                                                 principal->session.deviceKeyId(), state->now());
    RemoteEncryptedMediaOpenRequest request{
        clip->alertId(),       assetId, clip->cameraId(), clip->cameraRevision(), idempotencyKey,
        clip->occurredAtUtc(), spaceId};
    auto opening = openWithOneShotRefresh(state, generation, *principal, request);
    OpenedWithPrincipal result = co_await std::move(opening);
    // Stored before the check, so that a cancelled operation still closes the session in the
    // cleanup below.
    opened = result.opened.session;
    state->playbackCheck(generation);
    const qint64 remainingMs = state->now().msecsTo(result.opened.expiresAtUtc);
    // The answer must name the very clip and revision that were asked for, and its expiry must lie
    // ahead by no more than the longest validity allowed.
    if (result.opened.assetId != clip->assetId() || result.opened.alertId != clip->alertId() ||
        result.opened.cameraId != clip->cameraId() || result.opened.cameraRevision != clip->cameraRevision() ||
        remainingMs <= 0 || remainingMs > DeviceBoundRemotePlaybackGrant::kMaxValidFor.count()) {
      throw RemoteEncryptedMediaFormatError("playback grant scope mismatch");
    }
    auto grant = std::make_shared<const DeviceBoundRemotePlaybackGrant>(spaceId, assetId,
                                                                        std::chrono::milliseconds(remainingMs));
    // Uses the principal that succeeded, which may be the refreshed one; the scope check in the
    // retry ensures that account and device key are the same as at acquire.
    state->deps.ledger->confirm(result.principal.session.accountId(), assetId, result.principal.session.deviceKeyId(),
                                result.opened.expiresAtUtc, idempotencyKey);
    state->pending = PendingRemotePlayback{clip, grant, opened, result.opened.expiresAtUtc};
    co_return grant;
  } catch (...) {
    failure = std::current_exception();
  }
  auto closing = closeQuietly(opened);
  co_await std::move(closing);
  // Only this conflict discards the key. After other failures this function leaves the ledger
  // entry as it is.
  if (principal && isEventMediaApiFailure(failure, 409, "idempotency_conflict")) {
    state->deps.ledger->discardExact(principal->session.accountId(), assetId, principal->session.deviceKeyId(),
                                     idempotencyKey);
  }
  // Must come before the general test below, which also accepts 403 and would clear the whole map.
  // A 403 from the event media API withdraws this one clip, while a 401 withdraws them all.
  if (isEventMediaApiFailure(failure, 403)) {
    state->clips.erase(assetId);
    throw RemoteEncryptedMediaAuthorizationException();
  }
  if (isAuthorizationFailure(failure)) {
    state->clips.clear();
    throw RemoteEncryptedMediaAuthorizationException();
  }
  std::rethrow_exception(failure);
}

// Validates the pending session completely before any address for it exists, then starts the lease
// and makes the capability active. Clip and grant must be the instances belonging to the pending
// entry; equal copies are refused.
QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>> openPlayback(
    State state, RemoteEncryptedEventMediaPort::Clip clip, RemoteEncryptedEventMediaPort::Grant grant) {
  state->requireOpen();
  if (state->cancellation) throw std::logic_error(messages::kCancellationActive);
  OperationGuard guard(state, true);
  const std::uint64_t generation = state->generation;
  if (!state->pending || !clip || !grant || state->pending->clip != clip || state->pending->grant != grant) {
    throw std::logic_error(messages::kPendingInstances);
  }
  const PendingRemotePlayback pending = std::move(*state->pending);
  // The grant is spent from here on. If opening fails, the caller needs a new one.
  state->pending.reset();
  const std::shared_ptr<RemoteEncryptedMediaOpenedSession> session = pending.session;
  state->opening = session;
  std::shared_ptr<QuillfenceRemotePlaybackCapability> capability;
  std::unique_ptr<EncryptedMediaPlaybackLease> lease;
  std::exception_ptr failure;
  try {
    if (state->active) {
      // The previous playback is closed before the new clip is validated, so starting a clip ends
      // the one before it even if the new one then fails.
      std::shared_ptr<QuillfenceRemotePlaybackCapability> previous = std::move(state->active);
      auto closing = previous->close();
      co_await std::move(closing);
    }
    state->playbackCheck(generation);
    StreamingMp4PlaintextValidator validator;
    auto validating = session->validateForPlayback(validator);
    co_await std::move(validating);
    state->playbackCheck(generation);
    const qint64 remainingMs = state->now().msecsTo(pending.expiresAt);
    // Measured again because validation takes time. A grant of 60000 ms opened 5 s later has 55000
    // ms left and passes; if the clock was set back 10 s meanwhile, it shows 65000 ms, more than
    // was granted, and is refused.
    if (remainingMs <= 0 || std::chrono::milliseconds(remainingMs) > grant->validFor()) {
      throw RemoteEncryptedMediaAuthorizationException();
    }
    capability = std::make_shared<QuillfenceRemotePlaybackCapability>(session, pending.expiresAt,
                                                                      [state] { return state->now(); });
    std::weak_ptr<QuillfenceRemotePlaybackCapability> weak = capability;
    // The reader belongs to the lease, which the capability owns, so it refers to the capability
    // weakly. It holds the session strongly, which keeps the object valid for a read in flight.
    PlaybackReadExact reader = [weak, session](qint64 start, qint64 end) {
      return QuillfenceRemotePlaybackCapability::readRange(weak, session, start, end);
    };
    auto starting =
        EncryptedMediaPlaybackServer::start(std::chrono::milliseconds(remainingMs), session->plaintextByteLength(),
                                            QStringLiteral("video/mp4"), std::move(reader), state->deps.playbackTiming);
    lease = co_await std::move(starting);
    // The lease is still a local here, so if a cancellation came in while the server started, the
    // cleanup below closes it.
    state->playbackCheck(generation);
    capability->attach(std::move(lease));
    state->active = capability;
    if (state->opening == session) state->opening.reset();
    std::weak_ptr<RemotePortState> weakState = state;
    QuillfenceRemotePlaybackCapability *raw = capability.get();
    capability->onClosed([weakState, raw] {
      // The pointer is only compared and not dereferenced. A late callback of an old capability
      // thus leaves a newer active one in place.
      if (auto s = weakState.lock(); s && s->active.get() == raw) s->active.reset();
    });
    co_return capability;
  } catch (...) {
    failure = std::current_exception();
  }
  // Set only when the lease started but was not handed to a capability; attach() leaves this
  // pointer empty.
  if (lease) {
    try {
      auto closing = lease->close();
      co_await std::move(closing);
    } catch (...) {
    }
  }
  auto closing = closeQuietly(session);
  co_await std::move(closing);
  // A cancellation may have taken the field already, or another opening may have set it to its own
  // session, which must stay.
  if (state->opening == session) state->opening.reset();
  // Asks the session as well as the exception, because a 401 or 403 on a download may surface here
  // as a failure of another type.
  if (session->rangeAuthorizationFailed() || isAuthorizationFailure(failure)) {
    state->clips.clear();
    throw RemoteEncryptedMediaAuthorizationException();
  }
  std::rethrow_exception(failure);
}

// Starts the cancellation, bars new operations and closes the transport before it waits for
// anything. Errors from both are swallowed, so a close does not fail on them, and it ends once
// listings have left too.
QCoro::Task<> runClose(State state) {
  SharedOperation<> cancellation = startPlaybackCancellation(state);
  state->closed = true;
  state->clips.clear();
  SharedOperation<> transport = SharedOperation<>::start([state] { return state->deps.runtime->closeTransport(); });
  try {
    auto waiting = cancellation.result();
    co_await std::move(waiting);
  } catch (...) {
  }
  try {
    auto waiting = transport.result();
    co_await std::move(waiting);
  } catch (...) {
  }
  auto idle = waitUntilIdle(state, false);
  co_await std::move(idle);
}

}  // namespace

// ---- production port ----

QuillfenceRemoteEncryptedEventMediaPort::QuillfenceRemoteEncryptedEventMediaPort(
    QuillfenceRemoteEncryptedEventMediaPortDependencies dependencies)
    : state_(std::make_shared<detail::RemotePortState>()) {
  // The clock is not required: without one the state falls back to the system clock in UTC.
  if (!dependencies.runtime || !dependencies.loadAlerts || !dependencies.loadPrincipal ||
      !dependencies.refreshPrincipal || !dependencies.ledger) {
    throw std::invalid_argument("dependencies: every remote encrypted media dependency is required");
  }
  state_->deps = std::move(dependencies);
}

// Starts no close of its own. Whoever needs playback ended and the transport closed has to await
// close() first.
QuillfenceRemoteEncryptedEventMediaPort::~QuillfenceRemoteEncryptedEventMediaPort() = default;

QCoro::Task<std::vector<RemoteEncryptedEventMediaPort::Clip>>
QuillfenceRemoteEncryptedEventMediaPort::listAuthorizedClips(QString spaceId) {
  return listClips(state_, std::move(spaceId));
}

QCoro::Task<RemoteEncryptedEventMediaPort::Grant> QuillfenceRemoteEncryptedEventMediaPort::obtainPlaybackGrant(
    QString assetId, QString spaceId) {
  return obtainGrant(state_, std::move(assetId), std::move(spaceId));
}

QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>>
QuillfenceRemoteEncryptedEventMediaPort::openVerifiedPlayback(Clip clip, Grant grant) {
  return openPlayback(state_, std::move(clip), std::move(grant));
}

QCoro::Task<> QuillfenceRemoteEncryptedEventMediaPort::cancelActivePlayback() {
  // Once the port is closed there is nothing new to cancel, so the caller waits for the running
  // close instead.
  if (state_->closed) {
    if (state_->closing) return state_->closing->result();
    return nothing();
  }
  return startPlaybackCancellation(state_).result();
}

QCoro::Task<> QuillfenceRemoteEncryptedEventMediaPort::close() {
  // The first call starts the close and later ones share its result, so repeated calls are
  // harmless.
  if (!state_->closing) {
    State state = state_;
    state_->closing = SharedOperation<>::start([state] { return runClose(state); });
  }
  return state_->closing->result();
}

std::size_t QuillfenceRemoteEncryptedEventMediaPort::authorizedClipCount() const { return state_->clips.size(); }

}  // namespace qf
