/*
 * Applies partial changes to the viewer's capture state and supplies a one-shot deadline built on
 * a Qt timer. A change is laid over a copy, so the state it starts from stays as it was, and the
 * failure text is derived from the two stored failures on each call. A deadline owns its timer, so
 * its callback can fire only while that object lives and its thread runs an event loop.
 */
#include "media/capture_viewer/viewer_capture_ports.h"

#include <QStringList>
#include <QTimer>

namespace qf {

ViewerCaptureState ViewerCaptureState::copyWith(const Change &change) const {
  ViewerCaptureState next = *this;
  if (change.snapshotInProgress) next.snapshotInProgress = *change.snapshotInProgress;
  if (change.recordingPhase) next.recordingPhase = *change.recordingPhase;
  if (change.recordingStartedAt) next.recordingStartedAt = change.recordingStartedAt;
  if (change.lastSavedCapture) next.lastSavedCapture = change.lastSavedCapture;
  if (change.lastSnapshotFailure) next.lastSnapshotFailure = change.lastSnapshotFailure;
  if (change.lastRecordingFailure) next.lastRecordingFailure = change.lastRecordingFailure;
  if (change.disposed) next.disposed = *change.disposed;
  // Clearing comes after setting, so a change that both sets and clears a field leaves it empty.
  if (change.clearRecordingStartedAt) next.recordingStartedAt.reset();
  if (change.clearLastSavedCapture) next.lastSavedCapture.reset();
  if (change.clearLastSnapshotFailure) next.lastSnapshotFailure.reset();
  if (change.clearLastRecordingFailure) next.lastRecordingFailure.reset();
  return next;
}

std::optional<QString> ViewerCaptureState::combinedFailureMessage() const {
  QStringList messages;
  // The recording failure leads, and a text shared by both failures is shown once.
  for (const auto *failure : {&lastRecordingFailure, &lastSnapshotFailure}) {
    if (*failure && !messages.contains((*failure)->message())) messages << (*failure)->message();
  }
  if (messages.isEmpty()) return std::nullopt;
  return messages.join(QLatin1Char(' '));
}

namespace {

class TimerViewerCaptureDeadline final : public ViewerCaptureDeadlineHandle {
 public:
  TimerViewerCaptureDeadline(std::chrono::milliseconds after, std::function<void()> onFired) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(onFired));
    timer_.start(after);
  }
  void cancel() override { timer_.stop(); }

 private:
  QTimer timer_;
};

}  // namespace

ViewerCaptureDeadlineFactory timerViewerCaptureDeadlines() {
  return [](std::chrono::milliseconds after, std::function<void()> onFired) {
    return std::make_unique<TimerViewerCaptureDeadline>(after, std::move(onFired));
  };
}

}  // namespace qf
