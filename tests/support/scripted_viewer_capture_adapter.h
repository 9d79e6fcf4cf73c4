#pragma once
// The engine side of a viewer capture service, scripted by a test: frames come from a field (or are
// held back until the test releases them), a recording's start can fail, be refused at once or be
// held in `starting` until the test settles it, and each native recording's stop answers come from a
// queue (empty: success, writing a finished MP4 where the recorder was told to, as the engine's
// recorder does). Test-only; UI thread only.
#include "core/async/shared_operation.h"
#include "media/capture_viewer/viewer_capture_ports.h"
#include "support/media_library_fixture.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace qf::testing {

// A PNG of one colour.
inline QByteArray solidPngOfSize(int width, int height, QRgb colour = qRgb(200, 80, 30)) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class ScriptedRecordingHandle final : public ViewerRecordingHandle {
 public:
  explicit ScriptedRecordingHandle(QString path) : path_(std::move(path)) {}
  QCoro::Task<> stop() override {
    ++stops;
    std::exception_ptr answer;
    if (!stopAnswers.empty()) {
      answer = stopAnswers.front();
      stopAnswers.pop_front();
    }
    if (answer) std::rethrow_exception(answer);
    if (writesClip) {
      QFile file(path_);
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(smallMp4(2048));
    }
    co_return;
  }
  std::deque<std::exception_ptr> stopAnswers;
  bool writesClip = true;
  int stops = 0;

 private:
  QString path_;
};

class ScriptedViewerAdapter final : public ViewerMediaCaptureAdapter {
 public:
  ViewerRecordingStartAttempt beginRecording(RTCVideoRenderer *, const QString &destinationPath) override {
    if (beginFailure) std::rethrow_exception(beginFailure);
    lastHandle = std::make_shared<ScriptedRecordingHandle>(destinationPath);
    for (const auto &answer : nextStopAnswers) lastHandle->stopAnswers.push_back(answer);
    lastHandle->writesClip = writesClip;
    lastDestination = destinationPath;
    ViewerRecordingStartAttempt attempt{lastHandle, SharedOperation<>()};
    startedOperation = attempt.started;
    if (startFailure) {
      attempt.started.fail(startFailure);
    } else if (!holdStart) {
      attempt.started.succeed();
    }
    return attempt;
  }
  QCoro::Task<QByteArray> captureVideoFrame(RTCVideoRenderer *) override {
    ++frameRequests;
    if (holdFrame) {
      auto released = heldFrame.result();
      co_await std::move(released);
    }
    if (frameFailure) std::rethrow_exception(frameFailure);
    const QByteArray copy = frame;
    co_return copy;
  }

  QByteArray frame = solidPngOfSize(64, 48);
  std::exception_ptr frameFailure;
  bool holdFrame = false;
  SharedOperation<> heldFrame;
  int frameRequests = 0;

  std::exception_ptr beginFailure;
  std::exception_ptr startFailure;
  bool holdStart = false;
  bool writesClip = true;
  std::vector<std::exception_ptr> nextStopAnswers;
  std::optional<SharedOperation<>> startedOperation;
  std::shared_ptr<ScriptedRecordingHandle> lastHandle;
  QString lastDestination;
};

}  // namespace qf::testing
