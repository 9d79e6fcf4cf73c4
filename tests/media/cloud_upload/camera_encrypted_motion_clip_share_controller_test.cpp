// The share controller's teardown: leaving Camera Mode during an upload cancels the upload's transport
// and ends without waiting for the clip to finish uploading. The port here ends an upload only when
// its transport is cancelled, as a large clip on a slow link would; what the production port does
// with a cancel is tested with it.
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"

#include "core/async/shared_operation.h"
#include "domain/media/media_library_constraints.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// Reference time for the events here. A binding, its alert publication and its clip are matched on
// this time, so helpers derive theirs from it instead of reading a clock.
const QDateTime kShareEventAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
const QString kShareCameraId = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ");

// Apart from uploadCommittedClip(), each call completes at once, so a hang in the closing test can
// only come from the held upload. The counters let the test tell a cancel from a plain close.
class SlowUploadPort final : public EncryptedMotionClipCloudPort {
 public:
  QCoro::Task<EncryptedMotionClipCloudReadiness> loadReadiness() override {
    co_return EncryptedMotionClipCloudReadiness(true, true, 1, 0, 0);
  }
  QCoro::Task<EncryptedMotionClipEventBinding> prepareEventBinding(QDateTime at) override {
    co_return EncryptedMotionClipEventBinding(QString(43, QLatin1Char('h')), at.toUTC(), QByteArray(32, 'd'));
  }
  QCoro::Task<> recordLocalClip(EncryptedMotionClipEventBinding, MediaLibraryItem) override { co_return; }
  QCoro::Task<> recordAlertPublished(EncryptedMotionClipEventBinding, EncryptedMotionClipAlertPublication) override {
    co_return;
  }
  QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadCommittedClip(EncryptedMotionClipEventBinding,
                                                                        MediaLibraryItem) override {
    // Counted before the wait, so a test can see that the upload has begun while it is still held.
    ++uploads;
    // The coroutine waits on a copy kept in its own frame. Copies share one outcome: succeed() on
    // transport_ in cancelActiveTransport() is what ends this wait.
    const SharedOperation<> transport = transport_;
    auto sending = transport.result();
    co_await std::move(sending);
    co_return EncryptedMotionClipCloudUploadResult(EncryptedMotionClipCloudUploadOutcome::failed);
  }
  QCoro::Task<> abandonEventBinding(EncryptedMotionClipEventBinding) override { co_return; }
  QCoro::Task<int> resumePendingUploads() override { co_return 0; }
  QCoro::Task<int> recoverConfirmedPendingUploads() override { co_return 0; }
  QCoro::Task<> repairUploadJournal() override { co_return; }
  QCoro::Task<> cancelActiveTransport() override {
    ++cancels;
    // Releases the upload held in uploadCommittedClip(), which then reports failed. Without this
    // line nothing would end it, not even close().
    transport_.succeed();
    co_return;
  }
  QCoro::Task<> close() override {
    ++closes;
    co_return;
  }

  int uploads = 0;
  int cancels = 0;
  int closes = 0;

 private:
  SharedOperation<> transport_;
};

// A clip that meets the sharing rules and belongs to the event at kShareEventAt. Its capture time
// must equal the binding's time, or the controller would not pair the two.
MediaLibraryItem motionClip() {
  MediaLibraryItemFields f;
  f.id = QStringLiteral("m_0123456789abcdef0123456789abcdef");
  f.kind = MediaLibraryKind::clip;
  f.trigger = MediaLibraryTrigger::motion;
  f.cameraId = kShareCameraId;
  f.capturedAtUtc = kShareEventAt;
  f.fileName = f.id + QStringLiteral(".qfm");
  f.originalExtension = QStringLiteral("mp4");
  f.mimeType = QStringLiteral("video/mp4");
  f.byteLength = 100'000;
  f.sha256Digest = QString(64, QLatin1Char('b'));
  f.duration = std::chrono::microseconds(10'000'000);
  // Derived from the plain length by the library's own rule, so the stored size keeps agreeing
  // with byteLength if that number is changed.
  f.storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(f.byteLength);
  f.storedSha256Digest = QString(64, QLatin1Char('c'));
  f.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
  f.encryptionKeyId = QString(32, QLatin1Char('d'));
  return MediaLibraryItem(f);
}

TEST(CameraEncryptedMotionClipShareControllerTest, ClosingDuringAnUploadCancelsItsTransportInsteadOfWaiting) {
  auto port = std::make_shared<SlowUploadPort>();
  CameraEncryptedMotionClipShareController share(port);
  waitForTask(share.initialize());
  // Eligibility has to come before setEnabled(true): while one of the three conditions is false,
  // enabling leaves sharing off.
  share.setEligibility(true, true, true);
  waitForTask(share.setEnabled(true));
  ASSERT_TRUE(share.state().enabled);

  const auto binding = waitForTask(share.prepareMotionEvent(kShareEventAt));
  ASSERT_TRUE(binding.has_value());
  const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ");
  // An upload needs both halves of the event, the published alert and the committed local clip.
  // Neither handler returns a task to wait for, so the test then runs the event loop until the
  // port sees the upload.
  share.handleAlertPublished(*binding, EncryptedMotionClipAlertPublication(id, id, kShareCameraId, 1, kShareEventAt));
  share.handleCommittedLocalClip(motionClip());
  ASSERT_TRUE(processUntil([&] { return port->uploads == 1; }));
  EXPECT_EQ(share.state().phase, CameraEncryptedMotionClipSharePhase::uploading);

  bool closed = false;
  // The lambda takes its pointers as parameters rather than captures: a coroutine copies its
  // parameters into its frame, while captures live in the lambda object, which is gone after this
  // statement. Both pointees are locals that outlive the wait below.
  auto closing = [](CameraEncryptedMotionClipShareController *controller, bool *done) -> QCoro::Task<> {
    co_await controller->close();
    *done = true;
  }(&share, &closed);
  // The upload ends only when its transport is cancelled: a close that waits for it never ends.
  ASSERT_TRUE(processUntil([&] { return closed; }, 10s));
  EXPECT_EQ(port->cancels, 1);
  EXPECT_EQ(port->closes, 1);
}

// A port that answers at once unless its preparations or uploads are held, and remembers what it
// was asked to abandon.
class ScriptedPort final : public EncryptedMotionClipCloudPort {
 public:
  // Answers with the field as it stands at the call, so a test that wants another readiness must
  // set it before initialize().
  QCoro::Task<EncryptedMotionClipCloudReadiness> loadReadiness() override { co_return readiness; }
  QCoro::Task<EncryptedMotionClipEventBinding> prepareEventBinding(QDateTime at) override {
    ++prepared;
    // Gives each preparation its own handle of 43 characters: the second one is "h2" followed by
    // 41 times "h". This lets a test tell from `abandoned` exactly which event was given up.
    const QString handle = QStringLiteral("h%1").arg(prepared).leftJustified(43, QLatin1Char('h'));
    // All 32 bytes carry the preparation's number, so tests can look up the first binding with
    // QByteArray(32, 1). Handle and digest are both fixed before the wait, as `prepared` may move
    // on while this call is held.
    const QByteArray digest(32, static_cast<char>(prepared));
    // Works on a copy of the gate because tests empty prepareGate before completing it. The held
    // call still gets its release through the copy, while later preparations find no gate and pass
    // straight through.
    if (const std::optional<SharedOperation<>> gate = prepareGate) co_await gate->result();
    co_return EncryptedMotionClipEventBinding(handle, at.toUTC(), digest);
  }
  QCoro::Task<> recordLocalClip(EncryptedMotionClipEventBinding, MediaLibraryItem) override {
    ++recordedClips;
    co_return;
  }
  QCoro::Task<> recordAlertPublished(EncryptedMotionClipEventBinding, EncryptedMotionClipAlertPublication) override {
    ++recordedAlerts;
    co_return;
  }
  QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadCommittedClip(EncryptedMotionClipEventBinding,
                                                                        MediaLibraryItem) override {
    ++uploads;
    // Held the same way as a preparation: the local copy stays valid when the test takes the gate
    // out of uploadGate to release it.
    if (const std::optional<SharedOperation<>> gate = uploadGate) co_await gate->result();
    co_return EncryptedMotionClipCloudUploadResult(EncryptedMotionClipCloudUploadOutcome::stored);
  }
  QCoro::Task<> abandonEventBinding(EncryptedMotionClipEventBinding binding) override {
    abandoned << binding.handle();
    co_return;
  }
  QCoro::Task<int> resumePendingUploads() override { co_return 0; }
  QCoro::Task<int> recoverConfirmedPendingUploads() override {
    // Thrown inside the coroutine, so the error reaches the caller when it awaits the task, as a
    // failing recovery would.
    if (confirmedRecovery < 0) throw std::runtime_error("recovery failed");
    co_return confirmedRecovery;
  }
  QCoro::Task<> repairUploadJournal() override { co_return; }
  // Only counts. Unlike SlowUploadPort, a cancel here does not release a held upload, so a test
  // that sets uploadGate has to complete it itself.
  QCoro::Task<> cancelActiveTransport() override {
    ++cancels;
    co_return;
  }
  QCoro::Task<> close() override {
    ++closes;
    co_return;
  }

  EncryptedMotionClipCloudReadiness readiness{true, true, 1, 0, 0};
  // An empty gate lets calls through. To hold one, a test fills the gate before the call, then
  // takes it out and calls succeed() on it.
  std::optional<SharedOperation<>> prepareGate;
  std::optional<SharedOperation<>> uploadGate;
  int confirmedRecovery = 0;  // below 0: the recovery fails
  int prepared = 0;
  int recordedAlerts = 0;
  int recordedClips = 0;
  int uploads = 0;
  int cancels = 0;
  int closes = 0;
  QStringList abandoned;
};

// `change` runs last, after fileName and storedByteLength were derived from the id and the length.
// A change to storage or length must therefore set the dependent fields too, as the plaintext case
// does.
MediaLibraryItem motionClipAt(QDateTime at, const std::function<void(MediaLibraryItemFields &)> &change = {}) {
  MediaLibraryItemFields f;
  f.id = QStringLiteral("m_0123456789abcdef0123456789abcdef");
  f.kind = MediaLibraryKind::clip;
  f.trigger = MediaLibraryTrigger::motion;
  f.cameraId = kShareCameraId;
  f.capturedAtUtc = at;
  f.fileName = f.id + QStringLiteral(".qfm");
  f.originalExtension = QStringLiteral("mp4");
  f.mimeType = QStringLiteral("video/mp4");
  f.byteLength = 100'000;
  f.sha256Digest = QString(64, QLatin1Char('b'));
  f.duration = std::chrono::microseconds(10'000'000);
  f.storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(f.byteLength);
  f.storedSha256Digest = QString(64, QLatin1Char('c'));
  f.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
  f.encryptionKeyId = QString(32, QLatin1Char('d'));
  if (change) change(f);
  return MediaLibraryItem(f);
}

// By default the publication matches the binding in camera and time. The last two arguments break
// one of them at a time: a shiftMs of 1000 puts the alert one second after the event.
EncryptedMotionClipAlertPublication publicationOf(const EncryptedMotionClipEventBinding &binding,
                                                  QString cameraId = kShareCameraId, qint64 shiftMs = 0) {
  const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ");
  return EncryptedMotionClipAlertPublication(id, id, std::move(cameraId), 1, binding.occurredAtUtc().addMSecs(shiftMs));
}

// Runs the real controller over a ScriptedPort. The fixture keeps its own hold on the port, so
// counters and abandoned handles can still be read once the controller is closed or destroyed.
class SharePipelineTest : public ::testing::Test {
 protected:
  // Waiting for close() keeps controller work from running on into the next test. share_ is null
  // after the test that destroys it, and the tests that loop have already closed theirs, so
  // close() must bear a second call.
  void TearDown() override {
    if (share_) waitForTask(share_->close());
  }
  // A controller with sharing on over the scripted port.
  CameraEncryptedMotionClipShareController &start(std::chrono::milliseconds deadline = 1h) {
    // Replaces any earlier controller, which makes a reference from a previous start() invalid.
    // Callers that loop close the old one first. The deadline limits how long an event waits for
    // its matching alert and clip; one hour keeps expiry out of tests that are not about it.
    share_ = std::make_unique<CameraEncryptedMotionClipShareController>(port_, nullptr, deadline);
    waitForTask(share_->initialize());
    share_->setEligibility(true, true, true);
    waitForTask(share_->setEnabled(true));
    EXPECT_TRUE(share_->state().enabled);
    return *share_;
  }
  // Events are a minute apart, so each has a distinct time by which its clip and alert can be
  // matched: at(2) is 120 seconds after kShareEventAt.
  QDateTime at(int minute) const { return kShareEventAt.addSecs(60 * minute); }

  std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
  std::unique_ptr<CameraEncryptedMotionClipShareController> share_;
};

// The outer optional tells whether the preparation has ended, the inner one whether it gave a
// binding: an engaged outer with an empty inner means it finished without one. `share` and
// `result` must outlive the task.
QCoro::Task<> prepareInBackground(CameraEncryptedMotionClipShareController *share, QDateTime at,
                                  std::optional<std::optional<EncryptedMotionClipEventBinding>> *result) {
  auto preparing = share->prepareMotionEvent(at);
  *result = co_await std::move(preparing);
}

TEST_F(SharePipelineTest, ABindingThatArrivesLateOrAfterItsClipFailedIsAbandonedAndRegistersNoEvent) {
  auto &share = start();
  // The preparation outlasts the station's wait: the event goes on without a binding.
  port_->prepareGate.emplace();
  // The port is still holding the preparation when this call gives up, so an empty result here
  // means the wait ran out, not that the port refused.
  EXPECT_FALSE(waitForTask(share.prepareMotionEventWithDeadline(at(0))).has_value());
  ASSERT_EQ(port_->prepared, 1);
  // Emptying the member first means the next preparation is not held by this old gate. The
  // released one now delivers a binding nobody waits for, which the controller must hand back to
  // the port.
  std::exchange(port_->prepareGate, std::nullopt)->succeed();
  ASSERT_TRUE(processUntil([&] { return port_->abandoned.size() == 1; }));
  EXPECT_FALSE(share.bindingForDigest(QByteArray(32, 1)).has_value());

  // The clip fails while its binding is still being prepared.
  port_->prepareGate.emplace();
  std::optional<std::optional<EncryptedMotionClipEventBinding>> prepared;
  auto preparing = prepareInBackground(&share, at(1), &prepared);
  // The event is named by its time alone, since no binding exists yet to name it by. The failure
  // must be remembered until the preparation returns.
  share.handleLocalClipFailed(at(1));
  std::exchange(port_->prepareGate, std::nullopt)->succeed();
  ASSERT_TRUE(processUntil([&] { return prepared.has_value(); }));
  EXPECT_FALSE(prepared->has_value());
  // The list runs through the whole test: one handle from the late binding above and one from this
  // failed clip. Neither counts as a failed upload, and the phase stays ready.
  EXPECT_EQ(port_->abandoned.size(), 2);
  EXPECT_FALSE(share.bindingForDigest(QByteArray(32, 2)).has_value());
  EXPECT_EQ(share.state().failedUploadCount, 0);
  EXPECT_EQ(share.state().phase, CameraEncryptedMotionClipSharePhase::ready);
}

TEST_F(SharePipelineTest, AnEventPastTheFourPendingOnesIsDroppedAsBusyUnlessAnUploadRuns) {
  const QString busy = QStringLiteral(
      "Cloud sharing is busy. The encrypted local clip is still saved; no automatic backfill was queued.");
  auto &share = start();
  std::vector<EncryptedMotionClipEventBinding> bindings;
  // Each event gets a binding but neither alert nor clip, so it keeps its place in the pipeline
  // and the loop fills it exactly.
  for (int i = 0; i < CameraEncryptedMotionClipShareController::kPipelineLimit; ++i) {
    const auto binding = waitForTask(share.prepareMotionEvent(at(i)));
    ASSERT_TRUE(binding.has_value()) << i;
    bindings.push_back(*binding);
  }
  EXPECT_FALSE(waitForTask(share.prepareMotionEvent(at(10))).has_value());
  EXPECT_EQ(share.state().droppedEventCount, 1);
  EXPECT_EQ(share.state().phase, CameraEncryptedMotionClipSharePhase::failure);
  EXPECT_EQ(share.state().statusMessage, busy);
  // Still four: the fifth event was turned away before the port was asked, so there is no binding
  // to abandon for it.
  EXPECT_EQ(port_->prepared, 4);

  // While an upload runs the phase stays, and the drop is only counted.
  port_->uploadGate.emplace();
  // Completes the first event so that its upload starts and is held by the gate. It keeps its
  // place while uploading, which is why the next event is dropped as well and the count goes to 2.
  share.handleAlertPublished(bindings[0], publicationOf(bindings[0]));
  share.handleCommittedLocalClip(motionClipAt(at(0)));
  ASSERT_TRUE(processUntil([&] { return port_->uploads == 1; }));
  EXPECT_FALSE(waitForTask(share.prepareMotionEvent(at(11))).has_value());
  EXPECT_EQ(share.state().droppedEventCount, 2);
  EXPECT_EQ(share.state().phase, CameraEncryptedMotionClipSharePhase::uploading);
  EXPECT_NE(share.state().statusMessage, busy);
  std::exchange(port_->uploadGate, std::nullopt)->succeed();
  ASSERT_TRUE(processUntil([&] { return share.state().uploadedClipCount == 1; }));
}

TEST_F(SharePipelineTest, APublicationOfAnotherCameraOrTimeNeverUploadsAndExpires) {
  const struct {
    const char *name;
    QString cameraId;
    qint64 shiftMs;
  } cases[] = {
      {"another camera", QStringLiteral("AgICAgICAgICAgICAgICAg"), 0},
      {"another time", kShareCameraId, 1000},
  };
  for (const auto &c : cases) {
    // A new port per case starts the counters and the abandoned list from zero, so the exact
    // values below hold for each case alone.
    port_ = std::make_shared<ScriptedPort>();
    auto &share = start(50ms);
    const auto binding = waitForTask(share.prepareMotionEvent(at(0)));
    ASSERT_TRUE(binding.has_value()) << c.name;
    // The clip that follows does match the binding, so the publication is the only thing wrong.
    // The event then stays incomplete until the 50 ms deadline, counts as one failure and has its
    // binding abandoned.
    share.handleAlertPublished(*binding, publicationOf(*binding, c.cameraId, c.shiftMs));
    share.handleCommittedLocalClip(motionClipAt(at(0)));
    ASSERT_TRUE(processUntil([&] { return share.state().failedUploadCount == 1; })) << c.name;
    EXPECT_EQ(share.state().statusMessage,
              QStringLiteral("Encrypted sharing expired while waiting for the matching alert and local clip. Any "
                             "local clip remains saved."))
        << c.name;
    EXPECT_EQ(port_->uploads, 0) << c.name;
    EXPECT_EQ(port_->abandoned, QStringList{binding->handle()}) << c.name;
    waitForTask(share.close());
  }
}

TEST_F(SharePipelineTest, OnlyAnEncryptedMp4MotionClipIsShared) {
  const struct {
    const char *name;
    std::function<void(MediaLibraryItemFields &)> change;
  } cases[] = {
      {"a QuickTime clip",
       [](MediaLibraryItemFields &f) {
         f.originalExtension = QStringLiteral("mov");
         f.mimeType = QStringLiteral("video/quicktime");
       }},
      {"a plaintext clip",
       [](MediaLibraryItemFields &f) {
         // The storage fields change together: without encryption the stored size and digest equal
         // those of the plain clip, the name ends in .mp4 and there is no key id.
         f.storageProtection = MediaStorageProtection::legacyPlaintext;
         f.fileName = f.id + QStringLiteral(".mp4");
         f.storedByteLength = f.byteLength;
         f.storedSha256Digest = f.sha256Digest;
         f.encryptionKeyId.reset();
       }},
      {"a manual clip", [](MediaLibraryItemFields &f) { f.trigger = MediaLibraryTrigger::manual; }},
  };
  auto &share = start();
  const auto binding = waitForTask(share.prepareMotionEvent(at(0)));
  ASSERT_TRUE(binding.has_value());
  // With the alert already in place, a clip is all the event still lacks, so a wrongly accepted
  // one would go on to upload.
  share.handleAlertPublished(*binding, publicationOf(*binding));
  for (const auto &c : cases) {
    share.handleCommittedLocalClip(motionClipAt(at(0), c.change));
    // Lets queued work run before the check; otherwise a count of 0 could just mean that the
    // recording had not started yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(port_->recordedClips, 0) << c.name;
  }
  // The event still takes its own clip afterwards.
  share.handleCommittedLocalClip(motionClipAt(at(0)));
  ASSERT_TRUE(processUntil([&] { return share.state().uploadedClipCount == 1; }));
  // One upload in total shows that none of the refused clips was sent and that they did not use up
  // the event.
  EXPECT_EQ(port_->uploads, 1);
}

TEST_F(SharePipelineTest, LosingAnyEligibilityTurnsSharingOffAndAbandonsTheEventsNotYetPublished) {
  const struct {
    const char *name;
    bool cameraMode, alerts, clips;
  } cases[] = {
      {"Camera Mode", false, true, true},
      {"foreground alerts", true, false, true},
      {"event clips", true, true, false},
  };
  for (const auto &c : cases) {
    port_ = std::make_shared<ScriptedPort>();
    auto &share = start();
    const auto published = waitForTask(share.prepareMotionEvent(at(0)));
    const auto waiting = waitForTask(share.prepareMotionEvent(at(1)));
    ASSERT_TRUE(published && waiting) << c.name;
    share.handleAlertPublished(*published, publicationOf(*published));
    // The port raises its counter before its task returns. The extra pass of the event loop after
    // this gives the controller the chance to note that the alert is recorded, which decides
    // whether the binding is abandoned.
    ASSERT_TRUE(processUntil([&] { return port_->recordedAlerts == 1; })) << c.name;
    QCoreApplication::processEvents();
    // Exactly one condition is false in each case, so each is shown to be enough by itself to turn
    // sharing off.
    share.setEligibility(c.cameraMode, c.alerts, c.clips);
    EXPECT_FALSE(share.state().enabled) << c.name;
    EXPECT_EQ(share.state().phase, CameraEncryptedMotionClipSharePhase::disabled) << c.name;
    EXPECT_EQ(share.state().statusMessage,
              QStringLiteral("Enable motion detection, 10–30 second event clips, and foreground Space alerts first."))
        << c.name;
    // Only the binding whose alert was not yet recorded is abandoned; the other is left to the port.
    ASSERT_TRUE(processUntil([&] { return !port_->abandoned.isEmpty(); })) << c.name;
    EXPECT_EQ(port_->abandoned, QStringList{waiting->handle()}) << c.name;
    // Asking again does not help while a condition is missing: sharing stays off and a new event
    // gets no binding.
    waitForTask(share.setEnabled(true));
    EXPECT_FALSE(share.state().enabled) << c.name;
    EXPECT_FALSE(waitForTask(share.prepareMotionEvent(at(2))).has_value()) << c.name;
    waitForTask(share.close());
  }
}

// A controller destroyed without close() still abandons the binding whose alert was not yet recorded,
// cancels the transport and closes the port, without waiting; the binding of a recorded alert is left
// to the port.
TEST_F(SharePipelineTest, DestroyingAnUnclosedControllerAbandonsItsUnpublishedBindingsAndClosesThePort) {
  auto &share = start();
  const auto published = waitForTask(share.prepareMotionEvent(at(0)));
  const auto waiting = waitForTask(share.prepareMotionEvent(at(1)));
  ASSERT_TRUE(published && waiting);
  share.handleAlertPublished(*published, publicationOf(*published));
  ASSERT_TRUE(processUntil([&] { return port_->recordedAlerts == 1; }));
  // From here `share` is a dangling reference, so the checks use only port_. TearDown() finds
  // share_ null and closes nothing, which leaves the counts to the destructor's own work.
  share_.reset();
  // Teardown goes on in the event loop after the destructor has returned. The test waits for the
  // port's close as its last step, so the abandoned handle and the cancel must already be there
  // when it is seen.
  ASSERT_TRUE(processUntil([&] { return port_->closes == 1; }));
  EXPECT_EQ(port_->abandoned, QStringList{waiting->handle()});
  EXPECT_EQ(port_->cancels, 1);
}

TEST_F(SharePipelineTest, RecoveringConfirmedUploadsReportsHowItEndedAndLeavesSharingOff) {
  using Phase = CameraEncryptedMotionClipSharePhase;
  // Each case starts with two recoverable uploads. Recovering 2 leaves 0, and recovering 1 leaves
  // 1 without counting a failure. When the recovery throws, both count as failed and both are
  // left.
  const struct {
    int recovered;  // below 0: the port's recovery fails
    Phase phase;
    int uploaded, failed, left;
    const char *message;
  } cases[] = {
      {2, Phase::disabled, 2, 0, 0,
       "The server-started pending encrypted upload was resolved. New sharing remains off."},
      {1, Phase::failure, 1, 0, 1,
       "Some server-started pending uploads could not be resolved. New sharing remains off."},
      {-1, Phase::failure, 0, 2, 2,
       "The server-started pending upload could not be resolved. New sharing remains off."},
  };
  for (const auto &c : cases) {
    port_ = std::make_shared<ScriptedPort>();
    port_->readiness = EncryptedMotionClipCloudReadiness(true, true, 1, 2, 2);
    port_->confirmedRecovery = c.recovered;
    // Built by hand instead of through start(), which would turn sharing on. Recovery is run with
    // sharing off and must leave it off.
    share_ = std::make_unique<CameraEncryptedMotionClipShareController>(port_);
    waitForTask(share_->initialize());
    share_->setEligibility(true, true, true);
    ASSERT_TRUE(share_->state().canRecoverConfirmedUpload()) << c.recovered;
    waitForTask(share_->recoverConfirmedPendingUploads());
    const auto &state = share_->state();
    EXPECT_EQ(state.phase, c.phase) << c.recovered;
    EXPECT_FALSE(state.enabled) << c.recovered;
    EXPECT_EQ(state.uploadedClipCount, c.uploaded) << c.recovered;
    EXPECT_EQ(state.failedUploadCount, c.failed) << c.recovered;
    EXPECT_EQ(state.confirmedRecoverableUploadCount, c.left) << c.recovered;
    // Zero even in the cases that leave one or two recoverable uploads: those are reported only in
    // confirmedRecoverableUploadCount.
    EXPECT_EQ(state.pendingUploadCount, 0) << c.recovered;
    EXPECT_EQ(state.statusMessage, QString::fromUtf8(c.message)) << c.recovered;
    waitForTask(share_->close());
  }
}

}  // namespace
}  // namespace qf
