// The durable outbox, the publisher over it and the seen-cursor store, with the real client against
// the local service and a file-backed keychain that a "restarted" outbox reads again.
#include "motion_alert_fixture.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "network/motion_alerts/motion_alert_seen_cursor_store.h"
#include "security/store/platform_secret_store.h"

#include <QtEndian>

#include <utility>

namespace qf::testing {
namespace {

using Failure = QuillfenceMotionAlertOutboxFailure;

// Wraps a value already at hand as the task a loader callback must return. The parameter is taken
// by value so that it lives in the coroutine's own frame, not in the caller's temporary.
template <typename T>
QCoro::Task<std::optional<T>> ready(T value) {
  co_return std::move(value);
}

// Plays the camera across restarts. An attempt goes to the outbox, which records it in the
// keychain file and hands it to the client; tests look at the file and at the server's alerts to
// see where it ended up. `clockOffsetMs_`, `revision_` and `intent_` change the camera's time and
// enrolment while the objects stay in place.
class MotionAlertOutboxTest : public MotionAlertFixture {
 protected:
  void SetUp() override {
    MotionAlertFixture::SetUp();
    // Must be set before `restart()`, which opens the keychain at this path.
    keychainPath_ = dir_.filePath("camera.json");
    restart();
  }

  // A fresh set of camera objects over the same keychain file, as after a crash.
  void restart() {
    // The outbox is built over `*loader_` and `*store_`, so it has to go before either of them is
    // replaced.
    outbox_.reset();
    loader_.reset();
    // The client gets the same shifted clock as the outbox, so the two agree on how old an attempt
    // is.
    client_ = client([this] { return nowMs(); });
    store_ = std::make_unique<PlatformSecretStore>(std::make_unique<FileBackedKeychain>(keychainPath_));
    // Both callbacks build their answer when called, so a change to `intent_` or `revision_` takes
    // effect at the next load without a restart.
    loader_ = std::make_unique<QuillfenceCameraMotionAlertRuntimeScopeLoader>(
        [this] { return ready<CameraEnrollment>(enrollment()); },
        [this] { return ready<CameraDeviceIdentity>(*camera_); });
    outbox_ = std::make_unique<QuillfenceCameraMotionAlertOutbox>(
        server_.origin(), *loader_, *store_,
        [this](ControlPlaneMotionAlertPublishAttempt a, const CameraDeviceIdentity &identity) {
          return client_->publish(std::move(a), identity);
        },
        [this] { return nowMs(); });
  }

  // Moves only the camera's idea of the time; the server's own clock does not follow the offset.
  qint64 nowMs() const { return server_.nowEpochMs() + clockOffsetMs_; }

  // `intent_` fills the 32 bytes of the last argument. Changing it gives an enrolment that is
  // equal in everything else.
  CameraEnrollment enrollment() const {
    return CameraEnrollment(accountId_, spaceId_, cameraId_, revision_, cameraDeviceKeyId_,
                            camera_->fingerprintSha256(), QByteArray(32, intent_));
  }
  // Dereferences the result unchecked, so it may only be used while the loader yields a scope.
  QuillfenceCameraMotionAlertRuntimeScope scope() { return *waitForTask(loader_->load()); }

  // The age is counted back from the camera's clock, and a negative one lies ahead: -31'000 is 31
  // s in the future.
  ControlPlaneMotionAlertPublishAttempt attemptAged(qint64 ageMs) const {
    return client_->createPublishAttempt(cameraId_, revision_, camera_->fingerprintSha256(), cameraDeviceKeyId_,
                                         QDateTime::fromMSecsSinceEpoch(nowMs() - ageMs, Qt::UTC), spaceId_);
  }

  // Gives the outbox's own failures by bare name and the client's with "api:", so a test can tell
  // who refused. Other exceptions are not caught and fail the test. The scope is loaded anew for
  // each call.
  std::string publishFailure(const ControlPlaneMotionAlertPublishAttempt &a) {
    try {
      waitForTask(outbox_->publishAttempt(a, scope()));
    } catch (const QuillfenceMotionAlertOutboxException &error) {
      return std::string(motionAlertOutboxFailureName(error.failure()));
    } catch (const ControlPlaneMotionAlertApiException &error) {
      return "api:" + error.code();
    }
    return "none";
  }

  // Reads the outbox's value directly from the keychain. `nullopt` means that no value is stored,
  // which is different from a value with an empty list.
  std::optional<Json> stored() {
    auto value = waitForTask(store_->read(QString::fromLatin1(QuillfenceCameraMotionAlertOutbox::kStorageKey)));
    if (!value) return std::nullopt;
    return parseStrictJson(QByteArray(reinterpret_cast<const char *>(value->data()), value->size()));
  }
  int storedCount() {
    const auto value = stored();
    return value ? static_cast<int>((*value)["attempts"].size()) : 0;
  }
  int serverAlerts() { return static_cast<int>(server_.motionAlerts().alertsOf(spaceId_).size()); }

  QString keychainPath_;
  std::unique_ptr<ControlPlaneMotionAlertClient> client_;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<QuillfenceCameraMotionAlertRuntimeScopeLoader> loader_;
  std::unique_ptr<QuillfenceCameraMotionAlertOutbox> outbox_;
  // Like `revision_` and `intent_`, this is not reset by `restart()`, so a restarted camera keeps
  // its shifted clock and its enrolment.
  qint64 clockOffsetMs_ = 0;
  qint64 revision_ = 1;
  char intent_ = 'i';
};

TEST_F(MotionAlertOutboxTest, DeliversAndRemovesTheRecord) {
  const auto a = attemptAged(1'000);
  const auto publication = waitForTask(outbox_->publishAttempt(a, scope()));
  EXPECT_FALSE(publication.replayed());
  // Once the last record is delivered, the whole value is removed. An empty list left behind would
  // be read as corrupt next time.
  EXPECT_FALSE(stored());
  EXPECT_EQ(serverAlerts(), 1);
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
}

// A camera stopped after each step of the road publishes exactly one alert once it runs again.
TEST_F(MotionAlertOutboxTest, ACrashAfterEachStepEndsInExactlyOneAlert) {
  struct Case {
    const char *name;
    ControlPlaneFault::Kind fault;
    std::string failure;
  };
  // The camera sees the same network error in both cases and cannot tell them apart. In the first
  // the server holds no alert and recovery delivers it; in the second it already holds one, and
  // sending the same attempt again must not add another.
  const Case cases[] = {
      {"stored, never sent", ControlPlaneFault::Kind::dropBeforeCommit, "api:network_error"},
      {"accepted, answer lost", ControlPlaneFault::Kind::dropAfterCommit, "api:network_error"},
  };
  int expected = 0;
  // `expected` also serves as an age offset, giving the attempts different occurrence times: 1'000
  // ms, then 1'001 ms.
  for (const Case &c : cases) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(c.fault));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + expected)), c.failure) << c.name;
    EXPECT_EQ(storedCount(), 1) << c.name;
    // Dropping the objects first means that recovery can only work from what is in the file.
    restart();
    EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0) << c.name;
    EXPECT_EQ(serverAlerts(), ++expected) << c.name;
    EXPECT_FALSE(stored()) << c.name;
    // A second recovery finds nothing to send, so the number of alerts stays as it was.
    EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0) << c.name;
    EXPECT_EQ(serverAlerts(), expected) << c.name;
  }
  // An answer that does not match keeps the record; recovery finds the server's replay.
  server_.injectFault(publishPath(), ControlPlaneFault::mutating([](Json &j) { j["cameraRevision"] = 7; }));
  // The request did reach the server; only its answer was altered to name revision 7 instead of 1.
  // The outbox cannot tell whether the alert was accepted, so it reports that and keeps the
  // record.
  EXPECT_EQ(publishFailure(attemptAged(900)), "ambiguousDelivery");
  EXPECT_EQ(storedCount(), 1);
  restart();
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_EQ(serverAlerts(), expected + 1);
}

TEST_F(MotionAlertOutboxTest, RetryOfTheSameAttemptReusesItsRecord) {
  const auto a = attemptAged(1'000);
  server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(publishFailure(a), "api:network_error");
  const Json first = *stored();
  // Two seconds pass between the tries. A record written afresh would carry later times, so
  // comparing the whole stored value shows that the first one was kept.
  clockOffsetMs_ = 2'000;
  server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
  EXPECT_EQ(publishFailure(a), "api:network_error");
  EXPECT_EQ(*stored(), first);  // same id and stored times
  EXPECT_EQ(first["attempts"][0]["attemptId"].get<std::string>().size(), 43u);
  // No fault is queued for the third try, which delivers the attempt after two failures and still
  // leaves a single alert.
  EXPECT_EQ(publishFailure(a), "none");
  EXPECT_EQ(serverAlerts(), 1);
}

TEST_F(MotionAlertOutboxTest, StatusDecidesWhetherTheRecordStays) {
  struct Case {
    int status;
    std::string failure;
    int storedAfter;
  };
  // A conflict is final, so its record goes. The 404 keeps its record although the client calls
  // that status not retryable, so the outbox's choice does not simply follow `retryable()`.
  const Case cases[] = {
      {409, "api:motion_alert_conflict", 0},
      {500, "api:server_error", 1},
      {404, "api:server_error", 1},
  };
  for (const Case &c : cases) {
    // Clears what the previous case left, so that the count below belongs to this status alone.
    waitForTask(outbox_->revokePending());
    server_.injectFault(publishPath(),
                        ControlPlaneFault::replacing(c.status, R"({"error":{"code":"x","message":"y"}})"));
    EXPECT_EQ(publishFailure(attemptAged(1'000)), c.failure) << c.status;
    EXPECT_EQ(storedCount(), c.storedAfter) << c.status;
  }
}

TEST_F(MotionAlertOutboxTest, RefusesOutsideTheLifetimeAndBeyondCapacity) {
  // Both ends of the accepted time span: 299 s old is already too late, and 31 s ahead is further
  // than clock skew may explain.
  EXPECT_EQ(publishFailure(attemptAged(299'000)), "expired");
  EXPECT_EQ(publishFailure(attemptAged(-31'000)), "invalidInput");
  // Each age differs by 1 ms and each send is dropped before the server stores it, so eight
  // separate records pile up and fill the outbox.
  for (int i = 0; i < 8; ++i) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + i)), "api:network_error");
  }
  EXPECT_EQ(storedCount(), 8);
  EXPECT_EQ(publishFailure(attemptAged(500)), "outboxFull");
  // Old records lapse: once past 299 s they are pruned and never sent.
  clockOffsetMs_ = 300'000;
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_FALSE(stored());
  // A pending count of 0 could also mean that the records were delivered. The server's empty list
  // shows that they were dropped.
  EXPECT_EQ(serverAlerts(), 0);
}

// A record dated beyond the clock skew (a clock that was set wrong when it was stored) is dropped at
// the next read, never sent, and the outbox is rewritten without it.
TEST_F(MotionAlertOutboxTest, ARecordDatedInTheFutureIsDroppedAtTheNextRead) {
  for (int i = 0; i < 2; ++i) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + i)), "api:network_error");
  }
  Json value = *stored();
  // Only the first of the two records is moved, to 31 s ahead. The other stays valid, so the
  // single alert on the server must be that one.
  value["attempts"][0]["createdAtEpochMs"] = nowMs() + 31'000;
  const std::string text = writeCanonicalJson(value);
  waitForTask(store_->write(QString::fromLatin1(QuillfenceCameraMotionAlertOutbox::kStorageKey),
                            SecretBytes(text.begin(), text.end())));
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_EQ(serverAlerts(), 1);
  EXPECT_FALSE(stored());
}

TEST_F(MotionAlertOutboxTest, RecoveryKeepsRecordsOfAnotherEnrollmentAndStopsAtFirstFailure) {
  for (int i = 0; i < 3; ++i) {
    server_.injectFault(publishPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    EXPECT_EQ(publishFailure(attemptAged(1'000 + i)), "api:network_error");
  }
  intent_ = 'j';  // re-enrolled: the records no longer match
  // Records that do not fit the current enrolment are neither sent nor deleted, and they still
  // count as pending.
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 3);
  intent_ = 'i';
  // One refusal is queued for three records. Had recovery gone on after it, the other two would
  // have been delivered and the count would be 1; a count of 3 shows that it stopped.
  server_.injectFault(publishPath(), ControlPlaneFault::replacing(503, R"({"error":{"code":"x","message":"y"}})"));
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 3);
  // The refusal is used up and the enrolment matches again, so this pass delivers all three.
  EXPECT_EQ(waitForTask(outbox_->recoverPending()).pendingCount, 0);
  EXPECT_EQ(serverAlerts(), 3);
}

TEST_F(MotionAlertOutboxTest, ACorruptRecordBlocksUntilRevoked) {
  const QString key = QString::fromLatin1(QuillfenceCameraMotionAlertOutbox::kStorageKey);
  // The second value has the right version and shape but no attempts. It counts as corrupt too,
  // because an empty outbox is stored as no value at all.
  const std::string values[] = {R"({"version":2,"attempts":[]})", R"({"version":1,"attempts":[]})",
                                R"({"version":1,"attempts":[],"x":1})", "not json"};
  for (const std::string &value : values) {
    waitForTask(store_->write(key, SecretBytes(value.begin(), value.end())));
    // A publish fails here instead of overwriting the unreadable value, which might still hold
    // undelivered alerts.
    EXPECT_EQ(publishFailure(attemptAged(1'000)), "recordCorrupt") << value;
    EXPECT_THROW(waitForTask(outbox_->recoverPending()), QuillfenceMotionAlertOutboxException);
    // Revoking works even though the value cannot be read, and it is what makes the outbox usable
    // again.
    waitForTask(outbox_->revokePending());
    EXPECT_FALSE(stored());
  }
  EXPECT_EQ(publishFailure(attemptAged(1'000)), "none");
}

TEST_F(MotionAlertOutboxTest, PublisherRetriesARetryableAnswerOnceWithTheSameAttempt) {
  std::vector<std::chrono::microseconds> delays;
  QuillfenceCameraMotionAlertPublisher::Options options;
  // A hand-driven clock that moves only when the send callback adds to it, so the retry budget
  // does not depend on how fast the test runs.
  qint64 monotonic = 0;
  qint64 firstTookMs = 0;
  options.monotonicMs = [&monotonic] { return monotonic; };
  // Records the wait and returns at once. The number of entries is therefore the number of
  // retries.
  options.delay = [&delays](std::chrono::microseconds d) -> QCoro::Task<> {
    delays.push_back(d);
    co_return;
  };
  // Fixes the random part of the wait, so that the delay after a 503 is exactly 1.5 s below.
  options.randomUnit = [] { return 0.5; };
  QuillfenceCameraMotionAlertPublisher publisher(
      *loader_,
      [this](const CameraEnrollment &e, const QDateTime &at, const std::optional<QByteArray> &digest) {
        return digest
                   ? client_->createBoundPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                        e.deviceKeyId(), *digest, at, e.spaceId())
                   : client_->createPublishAttempt(e.cameraId(), e.cameraRevision(), e.deviceFingerprintSha256(),
                                                   e.deviceKeyId(), at, e.spaceId());
      },
      [this, &monotonic, &firstTookMs](ControlPlaneMotionAlertPublishAttempt a,
                                       QuillfenceCameraMotionAlertRuntimeScope s) {
        // `exchange` sets the value to 0 after the first use, so only the first attempt costs time
        // and a retry adds none.
        monotonic += std::exchange(firstTookMs, 0);
        return outbox_->publishAttempt(std::move(a), std::move(s));
      },
      options);
  const auto at = QDateTime::fromMSecsSinceEpoch(nowMs() - 1'000, Qt::UTC);
  const auto unavailable = ControlPlaneFault::replacing(503, R"({"error":{"code":"x","message":"y"}})");
  server_.injectFault(publishPath(), unavailable);
  // The first send gets the 503; the publisher waits once and repeats the attempt through the
  // outbox, which ends in one alert.
  const auto publication = waitForTask(publisher.publish(at));
  EXPECT_EQ(delays, std::vector<std::chrono::microseconds>{std::chrono::microseconds(1'500'000)});
  EXPECT_EQ(serverAlerts(), 1);

  // Two refusals use up the single retry, and the second one is reported to the caller. The revoke
  // below clears the outbox before the next cases.
  server_.injectFault(publishPath(), unavailable);
  server_.injectFault(publishPath(), unavailable);
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(publisher.publish(at)); }), "api:service_unavailable");
  waitForTask(outbox_->revokePending());

  struct RateCase {
    QByteArray retryAfter;
    qint64 firstTookMs;
    std::size_t retries;
  };
  // The last case's first attempt takes 2.5 s of the 3 s budget: too little is left for a retry.
  const RateCase rates[] = {{"5", 0, 0}, {"1", 0, 1}, {"1", 2'500, 0}};
  for (const RateCase &r : rates) {
    delays.clear();
    auto fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
    fault.retryAfter = r.retryAfter;
    server_.injectFault(publishPath(), fault);
    // Set before each publish and consumed by its first attempt.
    firstTookMs = r.firstTookMs;
    const auto result = motionAlertFailure([&] { waitForTask(publisher.publish(at)); });
    EXPECT_EQ(delays.size(), r.retries) << r.retryAfter.toStdString();
    EXPECT_EQ(result, r.retries ? "none" : "api:rate_limited");
    // Removes whatever a refused case left behind, so that it cannot be delivered later and upset
    // the alert counts.
    waitForTask(outbox_->revokePending());
  }
  // Two publishes of one occurrence are two alerts; a bound one carries the clip's digest.
  const int before = serverAlerts();
  waitForTask(publisher.publish(at));
  waitForTask(publisher.publishBound(QByteArray(32, 'k'), at));
  EXPECT_EQ(serverAlerts(), before + 2);
  EXPECT_EQ(server_.motionAlerts().alertsOf(spaceId_).back().eventKeyDigest, QByteArray(32, 'k'));
  EXPECT_TRUE(waitForTask(publisher.hasActiveEnrollment()));
}

// The foreground port: a fetch without a limit asks for 50 alerts; a refusal of this device's
// authorisation (401, 403, 404, 410) is the authorisation failure, any other failure stays the
// server's; the seen cursor belongs to the session's account only.
TEST_F(MotionAlertOutboxTest, ForegroundPortTellsLostAuthorisationAndKeepsCursorsToTheSessionsAccount) {
  const AccountSession session = waitForTask(owner_->service.authenticateEnrollment());
  SecureMotionAlertSeenCursorStore cursors(*store_);
  std::vector<int> limits;
  // The port gets its fetch, session and cursor store from outside. The fetch callback notes the
  // limit it was asked for and then queries the real service.
  QuillfenceForegroundMotionAlertPort port(
      [this, &session, &limits](QString space, std::optional<ControlPlaneMotionAlertCursor> after, int limit) {
        limits.push_back(limit);
        return client_->fetchFeed(session.accessToken(), std::move(after), false, limit, std::move(space));
      },
      [&session]() -> QCoro::Task<std::optional<AccountSession>> { co_return session; }, cursors);
  // A fetch that names no limit asks for a page of 50.
  (void)waitForTask(port.fetchFeed(spaceId_));
  EXPECT_EQ(limits, std::vector<int>{50});
  // The authorisation failure has its own exception type; other refusals must arrive as the
  // client's exception with the server's code intact.
  const auto outcome = [&] {
    try {
      waitForTask(port.fetchFeed(spaceId_, std::nullopt, 100));
    } catch (const ForegroundMotionAlertAuthorizationException &) {
      return std::string("authorization");
    } catch (const ControlPlaneMotionAlertApiException &error) {
      return "api:" + error.code();
    }
    return std::string("none");
  };
  struct Case {
    int status;
    std::string outcome;
  };
  // The 200 row injects no fault, so it goes to the service unaltered and shows that earlier
  // refusals do not stick.
  const Case cases[] = {{401, "authorization"}, {403, "authorization"},    {404, "authorization"},
                        {410, "authorization"}, {500, "api:server_error"}, {200, "none"}};
  for (const Case &c : cases) {
    if (c.status != 200) {
      // The path names a limit of 100, which is why `outcome` passes 100 rather than relying on
      // the port's default of 50.
      server_.injectFault(feedPath(),
                          ControlPlaneFault::replacing(c.status, R"({"error":{"code":"x","message":"y"}})"));
    }
    EXPECT_EQ(outcome(), c.outcome) << c.status;
  }
  // For the session's own account, a missing cursor is an empty result and not an error.
  EXPECT_FALSE(waitForTask(port.loadSeenCursor(accountId_, spaceId_)));
  // A well-formed id, so the refusal is about the account not being the session's and not about
  // its format.
  const QString stranger = alertB64(QByteArray(16, 'z'));
  EXPECT_EQ(motionAlertFailure([&] { waitForTask(port.loadSeenCursor(stranger, spaceId_)); }),
            std::string("other:") + kMotionAlertSessionScopeMessage);
}

// A cursor is kept per account, device key and space. Within one such scope it may stay or advance
// but not go back.
TEST(MotionAlertSeenCursorStore, MovesOnlyForwardPerScope) {
  QTemporaryDir dir;
  PlatformSecretStore store(std::make_unique<FileBackedKeychain>(dir.filePath("viewer.json")));
  SecureMotionAlertSeenCursorStore cursors(store);
  const auto id = [](char c) { return alertB64(QByteArray(16, c)); };
  // Encodes the number as 8 big-endian bytes in unpadded base64url: 7 becomes "AAAAAAAAAAc".
  const auto cursor = [](qint64 n) {
    char bytes[8];
    qToBigEndian<qint64>(n, bytes);
    return alertB64(QByteArray(bytes, 8));
  };
  // Reduces either kind of failure to a string: the store's exception by its code, a `logic_error`
  // by its message.
  const auto code = [](const std::function<void()> &run) -> std::string {
    try {
      run();
    } catch (const MotionAlertSeenCursorStoreException &error) {
      return error.code();
    } catch (const std::logic_error &error) {
      return error.what();
    }
    return "none";
  };
  const MotionAlertSeenCursorRecord seven(id('a'), cursor(7), id('k'), id('s'));
  waitForTask(cursors.save(seven));
  // 5 is behind the stored 7 in the same scope, so the save is refused.
  EXPECT_EQ(code([&] { waitForTask(cursors.save(MotionAlertSeenCursorRecord(id('a'), cursor(5), id('k'), id('s')))); }),
            "cursor_regression");
  // Saving the same position again is not a regression and returns the same record.
  EXPECT_TRUE(waitForTask(cursors.save(seven)).hasSameRecord(seven));
  EXPECT_FALSE(waitForTask(cursors.load(id('a'), id('k'), id('t'))));
  // 2 would be a step back in space 's', but this is another space with no cursor yet, so it is
  // accepted and leaves the 7 alone.
  waitForTask(cursors.save(MotionAlertSeenCursorRecord(id('a'), cursor(2), id('k'), id('t'))));
  EXPECT_EQ(waitForTask(cursors.load(id('a'), id('k'), id('s')))->cursor(), cursor(7));

  struct Invalid {
    QString cursor;
    std::string code;
  };
  // Zero is refused, and so is a value whose top bit is set, which would be negative as a signed
  // 64-bit number. The third is a valid cursor with padding added, so only the unpadded spelling
  // is accepted.
  const Invalid invalid[] = {{cursor(0), "invalid_cursor"},
                             {alertB64(QByteArray("\x80\0\0\0\0\0\0\1", 8)), "invalid_cursor"},
                             {cursor(1) + "=", "invalid_cursor"}};
  for (const Invalid &i : invalid) {
    EXPECT_EQ(code([&] { MotionAlertSeenCursorRecord(id('a'), i.cursor, id('k'), id('s')); }), i.code);
  }
  EXPECT_EQ(code([&] { MotionAlertSeenCursorRecord(QStringLiteral("x"), cursor(1), id('k'), id('s')); }),
            "invalid_account_id");

  const QString key = motionAlertSeenCursorStorageKey(id('a'), id('k'), id('s'));
  EXPECT_EQ(key.size(), 96);
  EXPECT_TRUE(key.startsWith(QStringLiteral("quillfence.motion_alert.seen.")));
  // A record that matches its scope and holds the higher cursor 9, but has one key too many. Only
  // that extra key can be the reason for the refusal.
  const std::string sixKeys = R"({"version":1,"accountId":")" + id('a').toStdString() + R"(","deviceKeyId":")" +
                              id('k').toStdString() + R"(","spaceId":")" + id('s').toStdString() + R"(","cursor":")" +
                              cursor(9).toStdString() + R"(","x":1})";
  waitForTask(store.write(key, SecretBytes(sixKeys.begin(), sixKeys.end())));
  EXPECT_EQ(code([&] { waitForTask(cursors.load(id('a'), id('k'), id('s'))); }), kInvalidMotionAlertSeenCursorMessage);
  // Saving fails as well: the stored record is checked first, and an invalid one is not
  // overwritten.
  EXPECT_EQ(code([&] { waitForTask(cursors.save(seven)); }), kInvalidMotionAlertSeenCursorMessage);
  // Space 't' has its own storage key, so the damaged record of 's' does not affect it.
  EXPECT_EQ(waitForTask(cursors.load(id('a'), id('k'), id('t')))->cursor(), cursor(2));
}

}  // namespace
}  // namespace qf::testing
