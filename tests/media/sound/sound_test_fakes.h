/*
 * Each source keeps its settings and records in a shared struct, because the engine takes
 * ownership of the source itself and may destroy it. A test sets failures there before the engine
 * opens the source, then feeds samples through the session and reads the counters afterwards.
 * Frames are answered at once or held until the test settles them.
 */
#pragma once
// Scripted stand-ins for the sound engine's level source and evidence frame source.
#include "core/async/shared_operation.h"
#include "media/motion_analysis/motion_encoded_frame_source.h"
#include "media/sound/sound_detection_engine.h"

#include <QBuffer>
#include <QImage>

#include <deque>
#include <memory>

namespace qf::testing {

// A session the test feeds by hand.
class ScriptedLevelSession : public SoundLevelSession {
 public:
  int closes = 0;
  std::optional<std::string> closeFailure;
  QCoro::Task<> close() override {
    ++closes;
    if (closeFailure) throw SoundDetectionException(SoundDetectionFailure::nativeReleaseUnconfirmed, *closeFailure);
    co_return;
  }
  // Takes milliseconds and sends microseconds, so 100 becomes 100000. Invalid values throw out of
  // this call, since the sample is checked on creation.
  void feed(qint64 sequence, qint64 capturedAtMs, double rms, double peak) {
    emit sample(SoundLevelSample::create(sequence, capturedAtMs * 1000, rms, peak));
  }
};

class ScriptedLevelSource : public SoundLevelSource {
 public:
  struct Shared {
    // Set by the latest open, and null again once the engine has destroyed the session.
    QPointer<ScriptedLevelSession> session;
    int opens = 0;
    std::optional<SoundDetectionException> openFailure;
    std::optional<std::string> closeFailure;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  QCoro::Task<std::unique_ptr<SoundLevelSession>> open(std::chrono::milliseconds) override {
    // Counted before the scripted failure, so refused attempts are included.
    ++shared->opens;
    if (shared->openFailure) throw *shared->openFailure;
    auto session = std::make_unique<ScriptedLevelSession>();
    // Copied at opening; a later change to the shared value does not reach a session that is
    // already open.
    session->closeFailure = shared->closeFailure;
    shared->session = session.get();
    std::unique_ptr<SoundLevelSession> opened = std::move(session);
    co_return opened;
  }
};

// A real PNG in one flat colour, because the engine decodes its evidence. Equal sizes give equal
// bytes, which lets tests compare against a fresh call.
inline QByteArray pngFrame(int width = 32, int height = 24) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class ScriptedFrameSource : public MotionEncodedFrameSource {
 public:
  struct Shared {
    QByteArray frame = pngFrame();
    int captures = 0;
    int closes = 0;
    bool hold = false;
    std::deque<SharedOperation<QByteArray>> held;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  QCoro::Task<QByteArray> captureEncodedFrame(std::int64_t) override {
    // Counts captures as they begin, so a held one is already included.
    ++shared->captures;
    if (!shared->hold) {
      // QCoro moves from what co_return names: hand it a copy.
      QByteArray copy = shared->frame;
      co_return copy;
    }
    SharedOperation<QByteArray> answer;
    // The queue and this coroutine share the operation: the capture stays suspended until the test
    // settles the entry in `held`.
    shared->held.push_back(answer);
    auto answered = answer.result();
    QByteArray bytes = co_await std::move(answered);
    co_return bytes;
  }
  QCoro::Task<> close() override {
    ++shared->closes;
    co_return;
  }
};

}  // namespace qf::testing
