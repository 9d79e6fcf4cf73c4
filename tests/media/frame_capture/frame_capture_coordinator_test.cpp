/*
 * Checks that frame captures run one at a time through a queue shared by the coordinators of the
 * process, and that leftover frame files are removed. A test starts captures with scripted engine
 * calls, runs the event loop, and settles each answer by hand to choose when the engine finishes.
 * The seams replace the temporary directory, the time limits and the deletion of entries. Because
 * the queue and the engine's busy state outlast one coordinator, a test must answer an engine call
 * it left hanging, or later captures would be refused. The last tests use the real private
 * directory and a real engine with test patterns.
 */
#include "media/frame_capture/frame_capture_coordinator.h"

#include "core/async/shared_operation.h"
#include "platform/filesystem/file_system_error.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace qf {
namespace {

// These run a capture and read the failure kind or the message from its exception. They take a
// task or a callable that returns one.
constexpr auto captureFailureOf = testing::failureOf<FrameCaptureException>;
constexpr auto captureMessageOf = testing::messageOf<FrameCaptureException>;
using testing::processUntil;

// An engine call the test answers by hand, recording when it started.
struct ScriptedCapture {
  SharedOperation<QByteArray> answer;
  bool started = false;
  // Milliseconds on the fixture's clock, comparable with clock.elapsed() in a test; -1 until the
  // engine call begins.
  qint64 startedAtMs = -1;
};

// Records the start before waiting, so a test can tell a call still in the queue from one the
// engine is working on. The shared pointer keeps the script alive while the call is suspended; the
// clock is read only before the wait, so a late answer does not touch it.
QCoro::Task<QByteArray> awaitScripted(std::shared_ptr<ScriptedCapture> scripted, QElapsedTimer *clock) {
  scripted->started = true;
  scripted->startedAtMs = clock->elapsed();
  auto answer = scripted->answer.result();
  QByteArray bytes = co_await std::move(answer);
  co_return bytes;
}

// Completes without waiting, for tests in which only the bytes matter.
QCoro::Task<QByteArray> bytesNow(QByteArray bytes) { co_return bytes; }

// A started capture whose outcome the test reads once it has settled.
struct PendingCapture {
  SharedOperation<QByteArray> outcome;
  bool settled() const { return outcome.isSettled(); }
};

class FrameCaptureCoordinatorTest : public ::testing::Test {
 protected:
  QElapsedTimer clock;
  // A fresh directory for each test, so a scrub never meets files other than those the test made.
  QTemporaryDir directory;

  void SetUp() override {
    clock.start();
    ASSERT_TRUE(directory.isValid());
  }

  // Sets only the directory and the time limits. Other seams, such as the delete function, keep
  // their defaults unless a test replaces them.
  WebRtcFrameCaptureCoordinator::Seams seams(FrameCaptureTiming timing = {}) {
    WebRtcFrameCaptureCoordinator::Seams result;
    const QString path = directory.path();
    result.temporaryDirectory = [path]() { return path; };
    result.timing = timing;
    return result;
  }

  // Starts a capture without waiting for it. The default limit of 100 bytes is above the size of
  // the scripted answers, so size is never the reason for a refusal here.
  PendingCapture start(WebRtcFrameCaptureCoordinator &coordinator, std::shared_ptr<ScriptedCapture> scripted,
                       qint64 limit = 100) {
    QElapsedTimer *timer = &clock;
    auto task = coordinator.captureOperation(limit, [scripted, timer]() { return awaitScripted(scripted, timer); });
    // The task can only be moved, so a shared holder lets a copyable lambda hand it over. That
    // works once, which is enough as the outcome is shared from then on and can be read
    // repeatedly.
    auto holder = std::make_shared<QCoro::Task<QByteArray>>(std::move(task));
    return {SharedOperation<QByteArray>::start([holder]() { return std::move(*holder); })};
  }

  // Waits if the capture has not settled yet; tests that care about timing check settled() first.
  static std::optional<FrameCaptureFailure> failureOfOutcome(const PendingCapture &capture) {
    return captureFailureOf(capture.outcome.result());
  }
};

// The limit is inclusive: with 4 allowed, "abcd" passes and "abcde" is refused. An empty frame has
// its own failure, and a limit of 0 is a caller's error reported as invalid_argument, not as a
// capture failure.
TEST_F(FrameCaptureCoordinatorTest, ValidatesTheSizeAndCopiesTheBytes) {
  WebRtcFrameCaptureCoordinator coordinator(seams());
  auto operation = [](QByteArray bytes) { return [bytes]() { return bytesNow(bytes); }; };
  EXPECT_EQ(waitForTask(coordinator.captureOperation(4, operation("abcd"))), QByteArray("abcd"));
  struct Case {
    QByteArray bytes;
    FrameCaptureFailure failure;
    const char *message;
  };
  const std::vector<Case> refused{
      {QByteArray(), FrameCaptureFailure::emptyFrame, "The captured video frame was empty."},
      {QByteArray("abcde"), FrameCaptureFailure::encodedFrameTooLarge,
       "The captured video frame exceeded the configured byte limit."},
  };
  for (const auto &entry : refused) {
    // The operation runs twice, as the failure kind and the message are each read from a capture
    // of their own.
    EXPECT_EQ(captureFailureOf(coordinator.captureOperation(4, operation(entry.bytes))), entry.failure);
    EXPECT_EQ(captureMessageOf(coordinator.captureOperation(4, operation(entry.bytes))), entry.message);
  }
  EXPECT_THROW(waitForTask(coordinator.captureOperation(0, operation("a"))), std::invalid_argument);
}

TEST_F(FrameCaptureCoordinatorTest, EngineFailuresReachTheCallerUnchanged) {
  WebRtcFrameCaptureCoordinator coordinator(seams());
  // Without a co_await or co_return this is no coroutine, so it throws at the call itself, before
  // a task exists. The coordinator must pass on that failure too.
  auto failing = []() -> QCoro::Task<QByteArray> { throw std::runtime_error("engine says no"); };
  try {
    waitForTask(coordinator.captureOperation(10, failing));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "engine says no");
  }
}

// Callers are released at once, but the drain ends only when the engine is idle. The two captures
// still in the queue must never reach the engine, even after the first answer frees it.
TEST_F(FrameCaptureCoordinatorTest, QuiesceRejectsEveryPendingCaptureAndWaitsForTheRunningEngineCall) {
  WebRtcFrameCaptureCoordinator coordinator(seams());
  std::vector<std::shared_ptr<ScriptedCapture>> engine{
      std::make_shared<ScriptedCapture>(), std::make_shared<ScriptedCapture>(), std::make_shared<ScriptedCapture>()};
  std::vector<PendingCapture> captures;
  for (const auto &scripted : engine) captures.push_back(start(coordinator, scripted));
  ASSERT_TRUE(processUntil([&] { return engine[0]->started; }));
  EXPECT_FALSE(engine[1]->started);

  auto drainTask = coordinator.quiesce();
  // Wrapping the drain lets the test poll it while the event loop runs, instead of blocking on it.
  auto drain = SharedOperation<>::start([&drainTask]() { return std::move(drainTask); });
  ASSERT_TRUE(processUntil([&] { return captures[0].settled() && captures[1].settled() && captures[2].settled(); }));
  // The capture already in the engine is rejected with the same failure as the two still waiting.
  for (const auto &capture : captures) EXPECT_EQ(failureOfOutcome(capture), FrameCaptureFailure::sourceInactive);
  // The engine is still working on the first frame: the drain waits for it.
  processUntil([] { return false; }, 50ms);
  EXPECT_FALSE(drain.isSettled());
  // The bytes are too late for their caller, who already has the failure; the answer now serves
  // only to end the drain.
  engine[0]->answer.succeed(QByteArray("late"));
  ASSERT_TRUE(processUntil([&] { return drain.isSettled(); }));
  EXPECT_TRUE(drain.succeeded());
  EXPECT_FALSE(engine[1]->started);
  EXPECT_FALSE(engine[2]->started);

  // After quiesce, a capture fails at once without reaching the queue; the drain is shared.
  bool touched = false;
  // A callable is passed, not a task, so a refusal thrown by the call itself would be caught as
  // well.
  EXPECT_EQ(captureFailureOf([&] {
              return coordinator.captureOperation(10, [&touched]() {
                touched = true;
                return bytesNow("x");
              });
            }),
            FrameCaptureFailure::sourceInactive);
  EXPECT_FALSE(touched);
  EXPECT_NO_THROW(waitForTask(coordinator.quiesce()));
}

TEST_F(FrameCaptureCoordinatorTest, ALateEngineAnswerStillHoldsTheQueueAfterItsCallerTimedOut) {
  FrameCaptureTiming timing;
  // The caller gives up after 100 ms, far below the 5 s hold limit, so during this test the queue
  // can be freed only by the engine's answer.
  timing.captureTimeout = 100ms;
  timing.queueWaitTimeout = 6s;
  timing.captureHoldLimit = 5s;
  WebRtcFrameCaptureCoordinator coordinator(seams(timing));
  auto first = std::make_shared<ScriptedCapture>();
  auto firstCapture = start(coordinator, first);
  ASSERT_TRUE(processUntil([&] { return firstCapture.settled(); }));
  EXPECT_EQ(failureOfOutcome(firstCapture), FrameCaptureFailure::captureFailed);
  EXPECT_EQ(captureMessageOf(firstCapture.outcome.result()), "The native frame capture did not complete in time.");

  // The second engine call has its frame ready, so it answers within its 100 ms however long after
  // its start the wait below looks.
  auto second = std::make_shared<ScriptedCapture>();
  second->answer.succeed(QByteArray("frame"));
  auto secondCapture = start(coordinator, second);
  // The condition is never true, so this simply runs the event loop for 100 ms and gives a wrongly
  // released second capture the chance to start.
  processUntil([] { return false; }, 100ms);
  EXPECT_FALSE(second->started);
  // Taken before the answer is given, so the second start can be compared with it: an earlier
  // start would mean two engine calls side by side.
  const qint64 answeredAt = clock.elapsed();
  first->answer.succeed(QByteArray("late frame"));
  ASSERT_TRUE(processUntil([&] { return second->started; }));
  EXPECT_GE(second->startedAtMs, answeredAt);
  EXPECT_EQ(waitForTask(secondCapture.outcome.result()), QByteArray("frame"));
}

// With the bounds as shipped: an engine capture that answers after 12 s gives its caller the time-out
// at 10 s, and the capture queued behind it is served once that answer has come, not refused.
TEST_F(FrameCaptureCoordinatorTest, ACaptureQueuedBehindASlowButHealthyOneIsServed) {
  WebRtcFrameCaptureCoordinator coordinator(seams());
  auto slow = std::make_shared<ScriptedCapture>();
  auto slowCapture = start(coordinator, slow);
  ASSERT_TRUE(processUntil([&] { return slow->started; }));
  auto queued = std::make_shared<ScriptedCapture>();
  auto queuedCapture = start(coordinator, queued);
  qint64 answeredAtMs = -1;
  // Armed after the slow capture has started, so its answer comes at least 12 s after that start,
  // as checked below.
  QTimer::singleShot(12s, Qt::PreciseTimer, [&, slow] {
    answeredAtMs = clock.elapsed();
    slow->answer.succeed(QByteArray("slow frame"));
  });

  // 11 s lies between the 10 s time-out and the 12 s answer, so settling within it shows that the
  // time-out released the caller.
  ASSERT_TRUE(processUntil([&] { return slowCapture.settled(); }, 11s));
  EXPECT_EQ(failureOfOutcome(slowCapture), FrameCaptureFailure::captureFailed);
  EXPECT_FALSE(queued->started);
  // The answer is due about 2 s after the time-out, so 5 s leaves a margin.
  ASSERT_TRUE(processUntil([&] { return queued->started; }, 5s));
  EXPECT_GE(answeredAtMs, slow->startedAtMs + 12000);
  EXPECT_GE(queued->startedAtMs, answeredAtMs);
  queued->answer.succeed(QByteArray("frame"));
  EXPECT_EQ(waitForTask(queuedCapture.outcome.result()), QByteArray("frame"));
}

// The queue wait must exceed the hold limit; otherwise a waiting capture could give up before the
// one ahead of it had to release the queue.
TEST_F(FrameCaptureCoordinatorTest, TheBoundsMustLeaveTheQueueWaitLongest) {
  const struct {
    std::chrono::milliseconds capture, queueWait, hold;
  } refused[] = {{10s, 10s, 30s}, {10s, 30s, 30s}, {10s, 40s, 5s}, {0ms, 40s, 30s}};
  for (const auto &timing : refused) {
    EXPECT_THROW(
        WebRtcFrameCaptureCoordinator(seams(FrameCaptureTiming{timing.capture, timing.queueWait, timing.hold})),
        std::invalid_argument);
  }
  EXPECT_NO_THROW(WebRtcFrameCaptureCoordinator{seams()});
}

// An engine call that never answers must not hold every later step, nor the quiesce of an account
// deletion, for ever; yet no capture may start while that engine call may still answer.
TEST_F(FrameCaptureCoordinatorTest, AnEngineCallThatNeverAnswersReleasesTheQueueButNoCaptureRunsBesideIt) {
  FrameCaptureTiming timing;
  // The limits fall in sequence: the stuck caller gives up at 100 ms, the queue is released at 400
  // ms, and a waiting capture would give up by itself only after 600 ms. The queued capture
  // therefore gets its turn and is refused because the engine is still busy.
  timing.captureTimeout = 100ms;
  timing.captureHoldLimit = 400ms;
  timing.queueWaitTimeout = 600ms;
  WebRtcFrameCaptureCoordinator coordinator(seams(timing));
  auto stuck = std::make_shared<ScriptedCapture>();
  auto stuckCapture = start(coordinator, stuck);
  ASSERT_TRUE(processUntil([&] { return stuck->started; }));

  // Queued behind it: its turn comes at the hold limit, and it is refused without reaching the engine.
  auto queued = std::make_shared<ScriptedCapture>();
  auto queuedCapture = start(coordinator, queued);
  ASSERT_TRUE(processUntil([&] { return queuedCapture.settled(); }, 2s));
  EXPECT_EQ(failureOfOutcome(queuedCapture), FrameCaptureFailure::captureFailed);
  EXPECT_EQ(failureOfOutcome(stuckCapture), FrameCaptureFailure::captureFailed);
  EXPECT_FALSE(queued->started) << "a capture ran beside an engine call that could still answer";

  // The queue itself has moved on: a scrub runs, and a capture of another coordinator is refused too.
  EXPECT_NO_THROW(waitForTask(coordinator.scrubTemporaryResidue()));
  // The second coordinator has no pending call of its own, so its refusal shows that the engine's
  // busy state is shared between coordinators.
  WebRtcFrameCaptureCoordinator other(seams(timing));
  auto refused = std::make_shared<ScriptedCapture>();
  EXPECT_EQ(failureOfOutcome(start(other, refused)), FrameCaptureFailure::captureFailed);
  EXPECT_FALSE(refused->started);

  // Once the engine has answered, the next capture runs.
  stuck->answer.succeed(QByteArray("very late"));
  auto next = std::make_shared<ScriptedCapture>();
  // Answered in advance, so this capture cannot run into the 100 ms time-out once it starts.
  next->answer.succeed(QByteArray("frame"));
  auto nextCapture = start(other, next);
  ASSERT_TRUE(processUntil([&] { return next->started; }, 3s));
  EXPECT_EQ(waitForTask(nextCapture.outcome.result()), QByteArray("frame"));

  // A quiesce while another engine call hangs ends within the hold limit. The call's own time-out is
  // a second here, so the quiesce comes before it however long after the start the wait looks.
  FrameCaptureTiming patient;
  patient.captureTimeout = 1s;
  patient.captureHoldLimit = 2s;
  patient.queueWaitTimeout = 3s;
  // Starts only after the previous capture has been served, so the engine is free and the hanging
  // call really reaches it.
  WebRtcFrameCaptureCoordinator quiescing(seams(patient));
  auto hanging = std::make_shared<ScriptedCapture>();
  auto hangingCapture = start(quiescing, hanging);
  ASSERT_TRUE(processUntil([&] { return hanging->started; }, 3s));
  QElapsedTimer quiesceClock;
  quiesceClock.start();
  EXPECT_NO_THROW(waitForTask(quiescing.quiesce()));
  // The hold limit is 2 s, so 3 s leaves a margin for a slow machine while still catching a
  // quiesce that waits for the engine's answer.
  EXPECT_LT(quiesceClock.elapsed(), 3000);
  // This failure also confirms the order: had the 1 s time-out come first, the caller would have
  // received captureFailed.
  EXPECT_EQ(failureOfOutcome(hangingCapture), FrameCaptureFailure::sourceInactive);

  // Its late answer changes nothing, and frees the engine for later captures of the process.
  hanging->answer.succeed(QByteArray("very late"));
  processUntil([] { return false; }, 50ms);
}

class FrameResidueScrubTest : public FrameCaptureCoordinatorTest {
 protected:
  QString path(const QString &name) const { return directory.path() + QLatin1Char('/') + name; }
  // Static, so the case lambdas below can call it without capturing anything. A failed ASSERT
  // leaves only this helper, though it still marks the test as failed.
  static void write(const QString &file) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("png");
  }
};

TEST_F(FrameResidueScrubTest, RemovesOnlyFrameResidueAndNeverFollowsLinks) {
  ASSERT_TRUE(QDir().mkpath(path("quillfence-frame-abc")));
  write(path("quillfence-frame-abc/capture.png"));
  write(path("keep.txt"));
  ASSERT_TRUE(QDir().mkpath(path("keep-dir")));
  QTemporaryDir outside;
  write(outside.path() + "/precious.png");
  // The link's name matches the residue, but it leads to a directory outside. The scrub must
  // remove the link itself and leave precious.png where it is.
  ASSERT_TRUE(QFile::link(outside.path(), path("quillfence-frame-link")));

  WebRtcFrameCaptureCoordinator coordinator(seams());
  EXPECT_NO_THROW(waitForTask(coordinator.scrubTemporaryResidue()));
  EXPECT_FALSE(QFileInfo::exists(path("quillfence-frame-abc")));
  // Asks about the entry itself. An existence check would follow the link and report on its target
  // instead.
  EXPECT_FALSE(QFileInfo(path("quillfence-frame-link")).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside.path() + "/precious.png"));
  EXPECT_TRUE(QFileInfo::exists(path("keep.txt")));
  EXPECT_TRUE(QFileInfo::exists(path("keep-dir")));

  // A second name that counts as residue, without the prefix used above.
  write(path("captureFrame.png"));
  EXPECT_NO_THROW(waitForTask(coordinator.scrubTemporaryResidue()));
  EXPECT_FALSE(QFileInfo::exists(path("captureFrame.png")));
  // Works after quiesce too.
  waitForTask(coordinator.quiesce());
  EXPECT_NO_THROW(waitForTask(coordinator.scrubTemporaryResidue()));
}

TEST_F(FrameResidueScrubTest, RefusesEntriesItCannotRemoveOrVerify) {
  struct Case {
    const char *name;
    std::function<void(const QString &)> prepare;
    // Left empty, the coordinator's default deletion is used.
    WebRtcFrameCaptureCoordinator::ResidueDeleteFunction deleteEntry;
    // Null means that the scrub must succeed.
    const char *message;
  };
  // The three functions cover the ways a deletion can mislead: it throws and leaves the entry,
  // removes the entry and then throws, or returns normally with the entry still there. The result
  // is judged by whether the entry is gone, so only the second counts as success.
  auto refusingDelete = [](const QString &entry) { throw FileSystemError(QStringLiteral("refused"), entry); };
  auto removingThenFailingDelete = [](const QString &entry) {
    QFile::remove(entry);
    throw FileSystemError(QStringLiteral("late failure"), entry);
  };
  auto silentDelete = [](const QString &) {};
  const std::vector<Case> cases{
      {"pipe",
       [](const QString &p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
       {},
       "The temporary video frame path is not a removable entry."},
      {"refused", [](const QString &p) { write(p); }, refusingDelete,
       "The temporary video frame could not be removed."},
      {"silently kept", [](const QString &p) { write(p); }, silentDelete,
       "The temporary video frame could not be removed."},
      {"removed despite a failure", [](const QString &p) { write(p); }, removingThenFailingDelete, nullptr},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    const QString residue = path("quillfence-frame-case");
    entry.prepare(residue);
    auto caseSeams = seams();
    if (entry.deleteEntry) caseSeams.deleteEntry = entry.deleteEntry;
    WebRtcFrameCaptureCoordinator coordinator(caseSeams);
    if (entry.message) {
      // The scrub runs twice, and since the entry is still in place, the second run must fail in
      // the same way as the first.
      EXPECT_EQ(captureMessageOf(coordinator.scrubTemporaryResidue()), entry.message);
      EXPECT_EQ(captureFailureOf(coordinator.scrubTemporaryResidue()),
                FrameCaptureFailure::temporaryFrameCleanupFailed);
    } else {
      EXPECT_NO_THROW(waitForTask(coordinator.scrubTemporaryResidue()));
    }
    // The cases reuse one path, so it has to be free before the next one prepares its entry.
    QFile::remove(residue);
  }

  auto missing = seams();
  // A directory that cannot be listed is reported as a failure, not taken as one without residue.
  missing.temporaryDirectory = [this]() { return path("missing"); };
  WebRtcFrameCaptureCoordinator coordinator(missing);
  EXPECT_EQ(captureMessageOf(coordinator.scrubTemporaryResidue()),
            "The temporary video frame residue could not be enumerated.");
}

TEST(PrivateFrameCaptureDirectoryTest, IsAnOwnerOnlyDirectoryOutsideTheSharedTemporaryDirectory) {
  QTemporaryDir runtime;
  ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  const QString directory = privateFrameCaptureDirectory();
  qputenv("XDG_RUNTIME_DIR", previous);
  EXPECT_EQ(directory, runtime.path() + "/quillfence-frames");
  struct stat info {};
  // lstat does not follow links, so a link to a directory would fail the next check instead of
  // passing as one.
  ASSERT_EQ(::lstat(QFile::encodeName(directory).constData(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask drops the file type bits; what remains must be exactly 0700, with no access for group
  // or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link planted in its place is refused, never followed.
  QTemporaryDir planted;
  // The call above created the directory, and the link can take its name only once it is gone.
  QDir(directory).removeRecursively();
  ASSERT_TRUE(QFile::link(planted.path(), directory));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  // The link leads to an existing, usable directory, so following it would succeed; the refusal
  // has to come from the entry being a link.
  EXPECT_THROW(privateFrameCaptureDirectory(), FileSystemError);
  qputenv("XDG_RUNTIME_DIR", previous);
}

// The engine's test pattern stands in for a camera: one frame is captured into the private
// directory, decodes as a picture, and leaves no file behind anywhere.
TEST(FrameCaptureWithTheEngineTest, CapturesADecodableFrameAndLeavesNoResidue) {
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(
      webrtc, Json{{"audio", false}, {"video", Json{{"width", 320}, {"height", 240}}}}));
  ASSERT_EQ(stream->getVideoTracks().size(), 1u);
  QTemporaryDir privateDirectory;
  // Includes hidden and system entries, so special files and broken links are also seen.
  auto sharedResidue = [] {
    return QDir(QDir::tempPath()).entryList({"quillfence-frame-*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
  };
  // The shared directory may hold entries from other runs, so the test compares it before and
  // after instead of expecting it to be empty.
  const auto before = sharedResidue();
  WebRtcFrameCaptureCoordinator::Seams seams;
  const QString path = privateDirectory.path();
  seams.temporaryDirectory = [path]() { return path; };
  WebRtcFrameCaptureCoordinator coordinator(seams);
  QByteArray frame;
  // Captures fail until the track has delivered its first frame, so the attempt is repeated. Any
  // exception counts as not ready yet; a lasting failure ends in the time limit of processUntil
  // and fails the assertion.
  ASSERT_TRUE(processUntil([&] {
    try {
      frame = waitForTask(
          coordinator.capture(WebRtcFrameCaptureCoordinator::kDetectionFrameLimitBytes, stream->getVideoTracks()[0]));
      return true;
    } catch (const std::exception &) {
      return false;  // no frame delivered yet
    }
  }));
  // Naming the format makes decoding depend on the bytes being PNG. If decoding fails, the image
  // is null with width 0, which the size checks catch.
  const QImage image = QImage::fromData(frame, "PNG");
  EXPECT_EQ(image.width(), 320);
  EXPECT_EQ(image.height(), 240);
  EXPECT_TRUE(QDir(path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System | QDir::Hidden).isEmpty());
  EXPECT_EQ(sharedResidue(), before);
  waitForTask(stream->dispose());
}

}  // namespace
}  // namespace qf
