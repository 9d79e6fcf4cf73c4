// The viewer capture service over the real capture store and encrypted library, with a scripted
// engine side: snapshots and recordings become manual items of the camera; every refusal and engine
// failure reaches the user as its fixed message; a cancel, a terminal stop, a failed commit and a
// disposal leave no reservation behind; a failed discard blocks new captures until dispose cleans up.
#include "media/capture_viewer/viewer_capture_service.h"

#include "domain/media/resolved_media_asset.h"
#include "platform/filesystem/file_system_error.h"
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"
#include "support/media_library_fixture.h"
#include "support/scripted_viewer_capture_adapter.h"
#include "support/test_helpers.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace qf {
namespace {

using namespace std::chrono;
using Failure = ViewerCaptureFailure;
using Phase = ViewerRecordingPhase;

// Drives ViewerCaptureService through snapshots, recordings and disposal, and checks its results,
// its published state and what remains in storage. Calls go from the service to a scripted adapter
// for frames and recorders, and through DiscardFailingStore to the real store and library. Time is
// under the test's control: the wall clock and stopwatch are fixture fields, and ManualDeadlines
// fires only when told to. Many tests start a task, change the script while it is pending and only
// then wait for it, so the order of those lines is part of what is tested. Refusals are compared
// as a failure kind together with its exact message.
struct CaptureOutcome {
  Failure failure;
  std::string message;
  bool operator==(const CaptureOutcome &) const = default;
};

// Runs the action to its end and turns a ViewerCaptureException into a comparable value. An empty
// result means that nothing was refused. Any other exception type passes through, so an error the
// service failed to translate cannot be mistaken for a refusal.
template <typename Action>
std::optional<CaptureOutcome> captureRefusalOf(Action &&action) {
  try {
    testing::detail::perform(std::forward<Action>(action));
  } catch (const ViewerCaptureException &error) {
    return CaptureOutcome{error.failure(), error.what()};
  }
  return std::nullopt;
}

using testing::ScriptedRecordingHandle;
using testing::ScriptedViewerAdapter;

// The real store, with discards that can be made to fail for a number of calls.
class DiscardFailingStore final : public ViewerCaptureStore, public ViewerRecordingDestinationGuard {
 public:
  explicit DiscardFailingStore(LocalMediaLibraryViewerCaptureStore *real) : real_(real) {}
  QCoro::Task<PendingViewerCapturePtr> reserve(QDateTime at, QString extension, ViewerCaptureKind kind,
                                               QString mediaType) override {
    return real_->reserve(std::move(at), std::move(extension), kind, std::move(mediaType));
  }
  QCoro::Task<> verifyRecordingDestination(PendingViewerCapturePtr pending) override {
    return real_->verifyRecordingDestination(std::move(pending));
  }
  // With commitFailure set, the real store is never reached and the reservation stays open, which
  // leaves the cleanup to the service's own discard.
  QCoro::Task<LocalViewerCapture> commitSnapshot(QByteArray bytes, ViewerCaptureCommitDetails details,
                                                 PendingViewerCapturePtr pending) override {
    if (commitFailure) return failingCommit(commitFailure);
    return real_->commitSnapshot(std::move(bytes), std::move(details), std::move(pending));
  }
  QCoro::Task<LocalViewerCapture> commitRecording(ViewerCaptureCommitDetails details,
                                                  PendingViewerCapturePtr pending) override {
    // Copied before the move below, so a test can read the duration and completion time the
    // service worked out.
    committedDetails = details;
    return real_->commitRecording(std::move(details), std::move(pending));
  }
  // Counts failed attempts too. A failing call does not reach the real store, so the reservation
  // survives and a later discard can still remove it.
  QCoro::Task<> discard(PendingViewerCapturePtr pending) override {
    ++discards;
    if (failingDiscards > 0) {
      --failingDiscards;
      return failingDiscard();
    }
    return real_->discard(std::move(pending));
  }
  // The unreachable co_return makes this a coroutine, so the exception is held in the task and
  // surfaces where the task is awaited, not at the call.
  static QCoro::Task<> failingDiscard() {
    throw FileSystemError(QStringLiteral("unlink failed"), std::nullopt, OsError{QStringLiteral("I/O error"), EIO});
    co_return;
  }
  // Takes the exception pointer by value so that the coroutine owns its copy. The co_return after
  // the rethrow again serves only to make this a coroutine.
  static QCoro::Task<LocalViewerCapture> failingCommit(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return LocalViewerCapture();
  }

  // How many of the next discards fail. Each failure uses one up, and at zero the calls go through
  // to the real store again.
  int failingDiscards = 0;
  int discards = 0;
  // Null lets snapshot commits through. Once set it applies to each later snapshot commit, since
  // nothing here resets it.
  std::exception_ptr commitFailure;
  std::optional<ViewerCaptureCommitDetails> committedDetails;

 private:
  // Not owned. The fixture declares the real store before this wrapper, so it outlives it.
  LocalMediaLibraryViewerCaptureStore *real_;
};

// Deadlines the test fires by hand.
struct ManualDeadlines {
  struct Handle final : ViewerCaptureDeadlineHandle {
    // Shares the flag with ManualDeadlines, so a cancel made by the service is seen by fire().
    // Only cancel() clears the flag; destroying the handle does not.
    explicit Handle(std::shared_ptr<bool> live) : live_(std::move(live)) {}
    void cancel() override { *live_ = false; }
    std::shared_ptr<bool> live_;
  };
  std::function<void()> onFired;
  std::shared_ptr<bool> live;
  // The delay most recently asked for, kept for checking because no real timer runs.
  milliseconds after{0};
  // The returned function captures this object, which must therefore stay in place as long as a
  // service uses the factory. Each new deadline replaces the callback and flag of the one before.
  ViewerCaptureDeadlineFactory factory() {
    return [this](milliseconds delay, std::function<void()> fire) {
      after = delay;
      onFired = std::move(fire);
      live = std::make_shared<bool>(true);
      return std::make_unique<Handle>(live);
    };
  }
  // Does nothing before the first deadline is set or after it was cancelled, although the callback
  // is still stored then.
  void fire() {
    if (live && *live) onFired();
  }
};

// A fixed whole-second instant, so start and completion times can be compared exactly.
const QDateTime kServiceStart = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);

// Member order matters here. The service is declared last and so destroyed first, while the
// adapter, stores, deadlines and phase list that it or its callbacks point to still exist.
class ViewerCaptureServiceTest : public ::testing::Test {
 protected:
  ViewerCaptureServiceTest() { makeService(); }
  // Disposes a service the test left running while all its collaborators are still alive.
  // Exceptions are swallowed because one leaving a destructor would end the whole test program.
  ~ViewerCaptureServiceTest() override {
    if (service_ && !service_->state().disposed) {
      try {
        waitForTask(service_->dispose());
      } catch (...) {
      }
    }
  }

  // Also called in the middle of a test to replace a disposed service; adapter, stores and
  // recorded phases carry over to the new one.
  void makeService() {
    ViewerCaptureService::Options options;
    // The clocks read the fields at each call, so a test moves time simply by assigning to them.
    options.clock = [this] { return wallClock_; };
    options.stopwatch = [this] { return stopwatch_; };
    options.deadlines = deadlines_.factory();
    // The wrapper is passed twice because it plays two roles, the capture store and the guard that
    // verifies a recording's destination.
    service_ = std::make_unique<ViewerCaptureService>(&adapter_, &store_, &store_, options);
    // Notes the recording phase at each state change, including changes that concern something
    // else. A snapshot therefore adds entries that repeat the current phase.
    QObject::connect(service_.get(), &ViewerCaptureService::stateChanged, service_.get(),
                     [this] { phases_.push_back(service_->state().recordingPhase); });
  }

  QList<MediaLibraryItem> items() { return waitForTask(media_.library().listItems()); }
  // Checks three places: the library, the real store's reservations and the file last handed to
  // the recorder. The file check is skipped if the adapter never received a destination. As the
  // library must be empty, this suits only tests that have saved nothing so far.
  void expectNothingLeft() {
    EXPECT_TRUE(items().isEmpty());
    EXPECT_EQ(realStore_.reservationCount(), 0);
    if (!adapter_.lastDestination.isEmpty()) {
      EXPECT_FALSE(QFile::exists(adapter_.lastDestination));
    }
  }
  void startRecordingNow() { waitForTask(service_->startRecording(QStringLiteral("Front door"), nullptr)); }

  // Declared first because the library lives inside it, so the directory is removed only after
  // everything that uses it is gone.
  QTemporaryDir directory_;
  testing::MediaLibraryFixture media_{directory_.path()};
  // The id given here is the camera id that saved items are expected to carry.
  LocalMediaLibraryViewerCaptureStore realStore_{QStringLiteral("pair-1"), &media_.fileSystem(), &media_.library()};
  DiscardFailingStore store_{&realStore_};
  ScriptedViewerAdapter adapter_;
  ManualDeadlines deadlines_;
  QDateTime wallClock_ = kServiceStart;
  // Starts at 5 s rather than zero, so a duration taken from the raw reading instead of the
  // difference would come out wrong.
  microseconds stopwatch_{5'000'000};
  std::vector<Phase> phases_;
  std::unique_ptr<ViewerCaptureService> service_;
};

TEST_F(ViewerCaptureServiceTest, ASnapshotAndARecordingAreSavedAsManualItemsOfTheCamera) {
  const auto snapshot = waitForTask(service_->takeSnapshot(QStringLiteral("Front door"), nullptr));
  EXPECT_EQ(snapshot, (LocalViewerCapture{ViewerCaptureKind::snapshot, QStringLiteral("Front door")}));
  EXPECT_EQ(service_->state().lastSavedCapture, snapshot);
  EXPECT_FALSE(service_->state().snapshotInProgress);

  startRecordingNow();
  EXPECT_EQ(service_->state().recordingPhase, Phase::recording);
  EXPECT_EQ(service_->state().recordingStartedAt, kServiceStart);
  // The limit on a recording's length is handed over when the recording starts, not checked at the
  // stop.
  EXPECT_EQ(deadlines_.after, duration_cast<milliseconds>(ViewerCaptureService::kMaxRecordingDuration));
  // Both clocks move by the same 12 s, so the stopwatch goes from 5 s to 17 s and the wall clock
  // agrees with it.
  stopwatch_ += 12s;
  wallClock_ = wallClock_.addSecs(12);
  const auto recording = waitForTask(service_->stopRecording());
  EXPECT_EQ(recording.kind, ViewerCaptureKind::recording);
  // The first two idle entries come from the snapshot beginning and ending, which leaves the
  // recording phase alone. The other four are the recording's full path.
  EXPECT_EQ(phases_, (std::vector<Phase>{Phase::idle, Phase::idle, Phase::starting, Phase::recording, Phase::stopping,
                                         Phase::idle}));

  const auto saved = items();
  ASSERT_EQ(saved.size(), 2);
  // The clip is found by its kind, so the test does not depend on the order in which the library
  // lists the items.
  int clips = 0;
  for (const auto &item : saved) {
    EXPECT_EQ(item.cameraId(), QStringLiteral("pair-1"));
    EXPECT_EQ(item.trigger(), MediaLibraryTrigger::manual);
    if (item.kind() == MediaLibraryKind::clip) {
      ++clips;
      EXPECT_EQ(item.duration(), microseconds(12s));
      // A clip is dated by its start, not by the moment it was stopped.
      EXPECT_EQ(item.capturedAtUtc(), kServiceStart);
    }
  }
  EXPECT_EQ(clips, 1);
  EXPECT_EQ(realStore_.reservationCount(), 0);
}

TEST_F(ViewerCaptureServiceTest, ASnapshotThatFailsLeavesNoReservationAndReportsItsMessage) {
  // A null failure makes the adapter deliver the frame, so the refusal must come from checking the
  // bytes. Otherwise the adapter throws, and the expected outcome shows the translation: system
  // error codes select a storage message, an unknown exception becomes a general frame failure,
  // and a ViewerCaptureException keeps its own kind and text.
  struct Case {
    const char *name;
    QByteArray frame;
    std::exception_ptr failure;
    CaptureOutcome expected;
  };
  const QByteArray png = testing::solidPngOfSize(16, 16);
  const std::vector<Case> cases = {
      {"empty frame",
       QByteArray(),
       nullptr,
       {Failure::emptyMedia, "The live camera returned an empty snapshot frame."}},
      {"not a PNG",
       QByteArray(200, 'x'),
       nullptr,
       {Failure::invalidMedia, "The live camera did not return a valid PNG snapshot."}},
      {"trailing bytes",
       png + "x",
       nullptr,
       {Failure::invalidMedia, "The live camera did not return a valid PNG snapshot."}},
      {"permission",
       png,
       std::make_exception_ptr(FileSystemError(QStringLiteral("open"), std::nullopt, OsError{QString(), EACCES})),
       {Failure::permissionDenied, "Quillfence does not have permission to save this capture."}},
      {"disk full",
       png,
       std::make_exception_ptr(FileSystemError(QStringLiteral("write"), std::nullopt, OsError{QString(), ENOSPC})),
       {Failure::storageFull, "Local storage is full, so the capture was not saved."}},
      {"quota",
       png,
       std::make_exception_ptr(FileSystemError(QStringLiteral("write"), std::nullopt, OsError{QString(), 122})),
       {Failure::storageFull, "Local storage is full, so the capture was not saved."}},
      {"file-size limit",
       png,
       std::make_exception_ptr(FileSystemError(QStringLiteral("write"), std::nullopt, OsError{QString(), EFBIG})),
       {Failure::storageFull, "Local storage is full, so the capture was not saved."}},
      {"engine error",
       png,
       std::make_exception_ptr(std::runtime_error("engine timed out")),
       {Failure::frameCaptureFailed, "The live frame could not be captured."}},
      {"track gone",
       png,
       std::make_exception_ptr(ViewerCaptureException(Failure::videoTrackUnavailable,
                                                      QStringLiteral("The remote stream has no active video track."))),
       {Failure::videoTrackUnavailable, "The remote stream has no active video track."}},
  };
  for (const auto &item : cases) {
    SCOPED_TRACE(item.name);
    adapter_.frame = item.frame;
    adapter_.frameFailure = item.failure;
    EXPECT_EQ(captureRefusalOf(service_->takeSnapshot(QStringLiteral("Porch"), nullptr)), item.expected);
    // The failure must reach both the caller, as an exception, and the published state. The
    // assertion protects the dereference below.
    ASSERT_TRUE(service_->state().lastSnapshotFailure);
    EXPECT_EQ(service_->state().lastSnapshotFailure->message().toStdString(), item.expected.message);
    EXPECT_FALSE(service_->state().snapshotInProgress);
    expectNothingLeft();
  }

  // A commit the library refuses is discarded before the failure is reported.
  adapter_.frame = png;
  adapter_.frameFailure = nullptr;
  store_.commitFailure = std::make_exception_ptr(
      ViewerCaptureStoreException(Failure::internalContract, "The capture reservation is not recognised."));
  // The kind is kept, but the store's own wording is replaced by the fixed message for the user.
  EXPECT_EQ(captureRefusalOf(service_->takeSnapshot(QStringLiteral("Porch"), nullptr)),
            (CaptureOutcome{Failure::internalContract, "Quillfence could not prepare this capture."}));
  // The counter runs from the start of the test, so this also shows that none of the cases in the
  // table led to a discard.
  EXPECT_EQ(store_.discards, 1);
  expectNothingLeft();
}

// A camera at night sees a dark room: a frame the view drew is kept whatever its picture, a plain
// black one, one within a few levels of black, and a dark room whose one small light lies between
// any evenly spread sampling points, each saved byte for byte.
TEST_F(ViewerCaptureServiceTest, ADarkSceneIsSavedAsTheCameraSawIt) {
  QImage room(640, 480, QImage::Format_RGB32);
  room.fill(qRgb(3, 4, 3));
  // Lights four pixels, x 4 to 5 and y 3 to 4, out of 640 by 480.
  for (int y = 3; y < 5; ++y) {
    for (int x = 4; x < 6; ++x) room.setPixel(x, y, qRgb(250, 240, 200));
  }
  QByteArray roomPng;
  QBuffer buffer(&roomPng);
  buffer.open(QIODevice::WriteOnly);
  room.save(&buffer, "PNG");
  const struct {
    const char *name;
    QByteArray frame;
  } scenes[] = {
      {"black", testing::solidPngOfSize(64, 48, qRgb(0, 0, 0))},
      {"within a few levels of black", testing::solidPngOfSize(64, 48, qRgb(3, 6, 2))},
      {"a dark room with one small light", roomPng},
  };
  for (const auto &scene : scenes) {
    SCOPED_TRACE(scene.name);
    adapter_.frame = scene.frame;
    const auto saved = waitForTask(service_->takeSnapshot(QStringLiteral("Porch"), nullptr));
    EXPECT_EQ(saved, (LocalViewerCapture{ViewerCaptureKind::snapshot, QStringLiteral("Porch")}));
    EXPECT_FALSE(service_->state().lastSnapshotFailure);
    const auto listed = items();
    ASSERT_EQ(listed.size(), 1);
    std::unique_ptr<ResolvedMediaAsset> resolved = waitForTask(media_.library().resolveAssetById(listed.front().id()));
    auto *snapshot = dynamic_cast<ResolvedSnapshotAsset *>(resolved.get());
    ASSERT_NE(snapshot, nullptr);
    // Comparing the bytes rather than the pixels also rules out a decode and encode on the way to
    // the library.
    EXPECT_EQ(snapshot->bytes(), scene.frame);
    // The asset is released before its item is deleted, and the deletion leaves the library empty
    // so that the next scene again finds exactly one item.
    waitForTask(resolved->release());
    waitForTask(media_.library().deleteById(listed.front().id()));
  }
}

// The picture kept is the one the view showed when the snapshot was asked for: a newer frame drawn
// before the snapshot's turn comes is not what the person saw.
TEST_F(ViewerCaptureServiceTest, TheSnapshotIsThePictureShownAtThePress) {
  const QByteArray shown = testing::solidPngOfSize(64, 48, qRgb(200, 10, 10));
  adapter_.frame = shown;
  // The task is kept but not awaited, so the frame can be swapped while the snapshot is still
  // under way. Waiting here would let the test pass without proving anything.
  auto taking = service_->takeSnapshot(QStringLiteral("Porch"), nullptr);
  adapter_.frame = testing::solidPngOfSize(64, 48, qRgb(10, 10, 200));
  EXPECT_EQ(waitForTask(std::move(taking)).kind, ViewerCaptureKind::snapshot);
  const auto listed = items();
  ASSERT_EQ(listed.size(), 1);
  std::unique_ptr<ResolvedMediaAsset> resolved = waitForTask(media_.library().resolveAssetById(listed.front().id()));
  auto *snapshot = dynamic_cast<ResolvedSnapshotAsset *>(resolved.get());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->bytes(), shown);
  waitForTask(resolved->release());
}

TEST_F(ViewerCaptureServiceTest, OneSnapshotAtATimeWhileARecordingMayStartBesideIt) {
  // The held frame keeps the first snapshot pending until heldFrame succeeds, so everything in
  // between runs beside an unfinished snapshot.
  adapter_.holdFrame = true;
  auto first = service_->takeSnapshot(QStringLiteral("Porch"), nullptr);
  EXPECT_EQ(captureRefusalOf(service_->takeSnapshot(QStringLiteral("Porch"), nullptr)),
            (CaptureOutcome{Failure::snapshotBusy, "A snapshot is already being captured."}));
  // Not awaited yet, because the two refusals below depend on the recording still being in its
  // starting phase.
  auto recording = service_->startRecording(QStringLiteral("Porch"), nullptr);
  EXPECT_EQ(captureRefusalOf(service_->startRecording(QStringLiteral("Porch"), nullptr)),
            (CaptureOutcome{Failure::recordingBusy, "A recording is already active or changing state."}));
  EXPECT_EQ(captureRefusalOf(service_->stopRecording()),
            (CaptureOutcome{Failure::recordingBusy, "The recording is already changing state."}));
  waitForTask(std::move(recording));
  EXPECT_EQ(service_->state().recordingPhase, Phase::recording);
  EXPECT_TRUE(service_->state().snapshotInProgress);
  adapter_.heldFrame.succeed();
  EXPECT_EQ(waitForTask(std::move(first)).kind, ViewerCaptureKind::snapshot);
  // The refused second snapshot never got as far as asking the adapter for a frame.
  EXPECT_EQ(adapter_.frameRequests, 1);
  EXPECT_EQ(waitForTask(service_->stopRecording()).kind, ViewerCaptureKind::recording);
  EXPECT_EQ(items().size(), 2);
}

TEST_F(ViewerCaptureServiceTest, StopsThatCannotSaveAClip) {
  // With no recording begun, stopping is refused as notRecording, unlike a stop during a phase
  // change, which is refused as busy.
  EXPECT_EQ(captureRefusalOf(service_->stopRecording()),
            (CaptureOutcome{Failure::notRecording, "There is no active recording to stop."}));

  // A recorder that released itself without a frame: final, nothing kept.
  adapter_.nextStopAnswers = {std::make_exception_ptr(ViewerRecordingTerminalStopException(
      Failure::emptyMedia, QStringLiteral("No video frame was recorded, so the empty clip was discarded.")))};
  startRecordingNow();
  EXPECT_EQ(captureRefusalOf(service_->stopRecording()),
            (CaptureOutcome{Failure::emptyMedia, "No video frame was recorded, so the empty clip was discarded."}));
  EXPECT_EQ(service_->state().recordingPhase, Phase::idle);
  // The start time must go together with the phase, or the state would describe an idle service
  // with a running recording.
  EXPECT_FALSE(service_->state().recordingStartedAt);
  expectNothingLeft();

  // A recorder that stopped without writing its file: the store refuses the empty clip, it is discarded.
  adapter_.nextStopAnswers.clear();
  // The recorder's stop now succeeds, so the refusal comes later, at the commit, and takes a
  // different path from the terminal stop above.
  adapter_.writesClip = false;
  startRecordingNow();
  const auto refused = captureRefusalOf(service_->stopRecording());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure, Failure::emptyMedia);
  EXPECT_EQ(service_->state().recordingPhase, Phase::idle);
  expectNothingLeft();
  // Both failures were cleaned up completely, so the service still accepts new captures.
  EXPECT_TRUE(waitForTask(service_->takeSnapshot(QStringLiteral("Porch"), nullptr)).cameraLabel);
}

TEST_F(ViewerCaptureServiceTest, ARetryableStopFailureKeepsTheRecordingForASecondStop) {
  // A plain exception, unlike a terminal stop exception, leaves the recorder in use. Only one
  // answer is queued, so the second stop succeeds.
  adapter_.nextStopAnswers = {std::make_exception_ptr(std::runtime_error("engine busy"))};
  startRecordingNow();
  EXPECT_EQ(captureRefusalOf(service_->stopRecording()),
            (CaptureOutcome{Failure::recorderStopFailed, "The recorder did not stop cleanly. Try stopping it again."}));
  // The phase returns to recording instead of idle, which is what permits another stop.
  EXPECT_EQ(service_->state().recordingPhase, Phase::recording);
  ASSERT_TRUE(service_->state().lastRecordingFailure);
  EXPECT_EQ(waitForTask(service_->stopRecording()).kind, ViewerCaptureKind::recording);
  // Both stops went to the same handle, so no new recorder was started in between.
  EXPECT_EQ(adapter_.lastHandle->stops, 2);
  EXPECT_FALSE(service_->state().lastRecordingFailure);
  EXPECT_EQ(items().size(), 1);
}

TEST_F(ViewerCaptureServiceTest, TheCompletionTimeIsBoundedByTheStopwatch) {
  // The wall clock dates the completion but may be changed during a recording, so the stopwatch
  // sets the limits. wallJump is the wall clock's distance from the start when the stop is made.
  struct Case {
    const char *name;
    microseconds elapsed;
    seconds wallJump;
    microseconds expectedDuration;
    qint64 expectedCompletionMs;  // after the start
  };
  // At 400 us the duration is raised to 1000 us and the completion lies 1 ms after the start. With
  // 3 s elapsed, a clock one hour behind still gives 3000 ms, while one an hour ahead gives 8000
  // ms, 5 s beyond the stopwatch, not 3,600,000.
  const std::vector<Case> cases = {
      {"sub-millisecond stop", 400us, 0s, 1000us, 1},
      {"clock jumped back", 3s, -3600s, 3s, 3000},
      {"clock jumped forward", 3s, 3600s, 3s, 8000},
      {"clock agrees", 3s, 3s, 3s, 3000},
  };
  for (const auto &item : cases) {
    SCOPED_TRACE(item.name);
    // Puts the wall clock back so each case starts at the same instant. The stopwatch is left
    // running on, since only its difference counts.
    wallClock_ = kServiceStart;
    startRecordingNow();
    stopwatch_ += item.elapsed;
    wallClock_ = kServiceStart.addSecs(item.wallJump.count());
    waitForTask(service_->stopRecording());
    ASSERT_TRUE(store_.committedDetails);
    EXPECT_EQ(store_.committedDetails->duration, item.expectedDuration);
    EXPECT_EQ(kServiceStart.msecsTo(store_.committedDetails->completedAt), item.expectedCompletionMs);
  }
  EXPECT_EQ(items().size(), 4);
}

TEST_F(ViewerCaptureServiceTest, TheDeadlineStopsAndSavesTheRecording) {
  startRecordingNow();
  stopwatch_ += 30s;
  wallClock_ = wallClock_.addSecs(30);
  // The stop begun by the deadline returns no task to the test, so the event loop is run until the
  // phase shows that it has finished.
  deadlines_.fire();
  testing::processUntil([&] { return service_->state().recordingPhase == Phase::idle; });
  EXPECT_EQ(service_->state().lastSavedCapture,
            (LocalViewerCapture{ViewerCaptureKind::recording, QStringLiteral("Front door")}));
  EXPECT_EQ(items().size(), 1);
  // A stop cancels the deadline: it no longer fires.
  startRecordingNow();
  waitForTask(service_->stopRecording());
  // The callback is still stored, but the stop has cleared the shared flag, so this call must have
  // no effect.
  deadlines_.fire();
  EXPECT_EQ(captureRefusalOf(service_->stopRecording())->failure, Failure::notRecording);
}

TEST_F(ViewerCaptureServiceTest, ARecordingThatNeverStartedIsCancelledAndLeavesNothing) {
  // This exception says that the recorder still needs cleaning up, so the failed start must not
  // drop its handle or its reservation.
  adapter_.startFailure = std::make_exception_ptr(ViewerRecordingStartCleanupException(
      Failure::recorderStartFailed,
      QStringLiteral("The recording did not start safely; native cleanup remains required."), nullptr));
  EXPECT_EQ(captureRefusalOf(service_->startRecording(QStringLiteral("Porch"), nullptr)),
            (CaptureOutcome{Failure::recorderStartFailed,
                            "The recording did not start safely; native cleanup remains required."}));
  // The phase is recording although the start failed, because a stop is the way left to clean up
  // the recorder. The reservation is held until then.
  EXPECT_EQ(service_->state().recordingPhase, Phase::recording);
  EXPECT_EQ(realStore_.reservationCount(), 1);

  // Drops the phases of the start, so the comparison below covers the stop alone: it passes
  // through cancelling, not stopping, since there is no clip to save.
  phases_.clear();
  EXPECT_EQ(captureRefusalOf(service_->stopRecording()),
            (CaptureOutcome{Failure::recorderStartFailed, "The failed recording start cannot produce a saved clip."}));
  EXPECT_EQ(adapter_.lastHandle->stops, 1);
  EXPECT_EQ(phases_, (std::vector<Phase>{Phase::cancelling, Phase::idle}));
  expectNothingLeft();

  // A start refused before the recorder existed discards its reservation at once.
  adapter_.startFailure = nullptr;
  // beginFailure makes the start fail before there is a handle, so there is nothing to stop and
  // the phase goes straight back to idle.
  adapter_.beginFailure = std::make_exception_ptr(ViewerCaptureException(
      Failure::remoteStreamUnavailable, QStringLiteral("The live viewer has no remote media stream.")));
  EXPECT_EQ(captureRefusalOf(service_->startRecording(QStringLiteral("Porch"), nullptr)),
            (CaptureOutcome{Failure::remoteStreamUnavailable, "The live viewer has no remote media stream."}));
  EXPECT_EQ(service_->state().recordingPhase, Phase::idle);
  expectNothingLeft();
}

TEST_F(ViewerCaptureServiceTest, AFailedDiscardBlocksNewCapturesUntilDisposeCleansUp) {
  adapter_.frame = QByteArray(100, 'y');
  adapter_.nextStopAnswers = {std::make_exception_ptr(ViewerRecordingTerminalStopException(
      Failure::recorderStopFailed, QStringLiteral("The recorder stopped with an error, so no clip was saved.")))};
  // The one failing discard is used up by the stop below, which leaves the next one free to
  // succeed.
  store_.failingDiscards = 1;
  startRecordingNow();
  // The caller is told why the stop failed; the failed discard does not replace that reason.
  EXPECT_EQ(captureRefusalOf(service_->stopRecording())->failure, Failure::recorderStopFailed);
  EXPECT_EQ(realStore_.reservationCount(), 1);

  const CaptureOutcome blocked{Failure::storageUnavailable,
                               "The previous capture cleanup must finish before starting another capture."};
  EXPECT_EQ(captureRefusalOf(service_->takeSnapshot(QStringLiteral("Porch"), nullptr)), blocked);
  EXPECT_EQ(captureRefusalOf(service_->startRecording(QStringLiteral("Porch"), nullptr)), blocked);
  // The blocked captures did not retry the cleanup: the count is still the single attempt made by
  // the stop.
  EXPECT_EQ(store_.discards, 1);

  waitForTask(service_->dispose());
  // Dispose makes the second attempt, which reaches the real store and frees the reservation.
  EXPECT_EQ(store_.discards, 2);
  EXPECT_TRUE(service_->state().disposed);
  expectNothingLeft();
}

TEST_F(ViewerCaptureServiceTest, DisposeCancelsARunningRecordingAndRefusesEverythingAfter) {
  startRecordingNow();
  phases_.clear();
  // Neither call is awaited yet, so the refusals below are made while disposal is still under way.
  auto disposing = service_->dispose();
  auto again = service_->dispose();
  EXPECT_EQ(captureRefusalOf(service_->takeSnapshot(QStringLiteral("Porch"), nullptr)),
            (CaptureOutcome{Failure::disposed, "The viewer capture service has been disposed."}));
  EXPECT_EQ(captureRefusalOf(service_->stopRecording())->failure, Failure::disposed);
  waitForTask(std::move(disposing));
  waitForTask(std::move(again));
  // Two overlapping disposals stop the recorder once.
  EXPECT_EQ(adapter_.lastHandle->stops, 1);
  // The refused calls made during disposal added no state change of their own.
  EXPECT_EQ(phases_, (std::vector<Phase>{Phase::cancelling, Phase::idle, Phase::idle}));
  EXPECT_TRUE(service_->state().disposed);
  EXPECT_EQ(service_->state().recordingPhase, Phase::idle);
  expectNothingLeft();
  // The stream is closed: nothing more is delivered.
  EXPECT_EQ(captureRefusalOf(service_->startRecording(QStringLiteral("Porch"), nullptr))->failure, Failure::disposed);
  // The count is unchanged from the comparison above, so the late start published nothing.
  EXPECT_EQ(phases_.size(), 3u);
}

TEST_F(ViewerCaptureServiceTest, DisposeDuringASaveOrAPendingStartLeavesNothing) {
  // A snapshot whose frame arrives after dispose began is not saved.
  adapter_.holdFrame = true;
  auto snapshot = service_->takeSnapshot(QStringLiteral("Porch"), nullptr);
  // Waits until the snapshot is really under way, so that dispose interrupts it instead of coming
  // first.
  testing::processUntil([&] { return service_->state().snapshotInProgress; });
  auto disposing = service_->dispose();
  // Released only after dispose has begun. The frame itself arrives normally, so the refusal below
  // is due to the disposal alone.
  adapter_.heldFrame.succeed();
  EXPECT_EQ(captureRefusalOf(std::move(snapshot))->failure, Failure::disposed);
  waitForTask(std::move(disposing));
  EXPECT_TRUE(service_->state().disposed);
  expectNothingLeft();

  // A recording whose native start is still outstanding is cancelled through its handle.
  makeService();
  adapter_.holdStart = true;
  auto starting = service_->startRecording(QStringLiteral("Porch"), nullptr);
  // Dispose must meet a start that has reached the adapter and is still unanswered, so the test
  // waits for that operation to exist.
  testing::processUntil([&] { return adapter_.startedOperation.has_value(); });
  auto disposingStart = service_->dispose();
  // The stop has to arrive while the start is still outstanding; only then does the test let the
  // start fail, as a cancelled one would.
  testing::processUntil([&] { return adapter_.lastHandle->stops == 1; });
  adapter_.startedOperation->fail(std::make_exception_ptr(ViewerCaptureException(
      Failure::recorderStartFailed, QStringLiteral("The recording start was cancelled before native dispatch."))));
  // The caller sees the disposal, not the recorder's failure that ended the start.
  EXPECT_EQ(captureRefusalOf(std::move(starting))->failure, Failure::disposed);
  waitForTask(std::move(disposingStart));
  EXPECT_TRUE(service_->state().disposed);
  expectNothingLeft();
}

TEST(ViewerCaptureStateTest, CopyWithClearFlagsWinAndFailureMessagesCombine) {
  const ViewerCaptureException busy(Failure::snapshotBusy, QStringLiteral("A snapshot is already being captured."));
  const ViewerCaptureException stop(Failure::recorderStopFailed, QStringLiteral("The recorder did not stop cleanly."));
  const ViewerCaptureState initial;
  EXPECT_FALSE(initial.combinedFailureMessage());
  // copyWith returns a new state and leaves the original as it was, which is why initial can be
  // used again below.
  const auto both = initial.copyWith({.lastSnapshotFailure = busy, .lastRecordingFailure = stop});
  // The recording's message comes first, whatever the order in which the failures were set.
  EXPECT_EQ(both.combinedFailureMessage(),
            QStringLiteral("The recorder did not stop cleanly. A snapshot is already being captured."));
  // Two failures with the same text are shown once, not repeated.
  EXPECT_EQ(initial.copyWith({.lastSnapshotFailure = stop, .lastRecordingFailure = stop}).combinedFailureMessage(),
            QStringLiteral("The recorder did not stop cleanly."));
  // Gives both a new value and a clear flag for the same fields; the flag must win. The snapshot
  // failure is mentioned in neither way and so is carried over.
  const auto cleared = both.copyWith({.recordingStartedAt = kServiceStart,
                                      .lastRecordingFailure = busy,
                                      .clearRecordingStartedAt = true,
                                      .clearLastRecordingFailure = true});
  EXPECT_FALSE(cleared.recordingStartedAt);
  EXPECT_FALSE(cleared.lastRecordingFailure);
  EXPECT_EQ(cleared.lastSnapshotFailure, busy);
}

}  // namespace
}  // namespace qf
