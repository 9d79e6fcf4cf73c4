#pragma once
// Frame timings of one top-level window. A transparent sentinel child spans the window and stays on
// top; it draws nothing, so every requested frame repaints the whole window beneath it. A frame
// counts as finished once the paint pass that painted the sentinel has returned to the event loop,
// that is after the window's contents were painted and flushed. UI thread only.
#include "platform/privacy_cover/privacy_cover_frame_scheduler.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <map>
#include <vector>

namespace qf {

class FrameTimingsPrivacyCoverFrameScheduler : public QObject, public PrivacyCoverFrameScheduler {
  Q_OBJECT

 public:
  explicit FrameTimingsPrivacyCoverFrameScheduler(QWidget *window);
  ~FrameTimingsPrivacyCoverFrameScheduler() override;

  void scheduleFrame() override;
  void addPostFrameCallback(std::function<void()> callback) override;
  int addTimingsCallback(TimingsCallback callback) override;
  void removeTimingsCallback(int handle) override;
  qint64 currentFrameNumber() const override { return frameNumber_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void frameStarted();
  void reportFinishedFrames();
  void keepSentinelOnTop();

  QPointer<QWidget> window_;
  QPointer<QWidget> sentinel_;
  qint64 frameNumber_ = 0;
  QList<qint64> unreportedFrames_;
  std::vector<std::function<void()>> postFrameCallbacks_;
  std::map<int, TimingsCallback> timingsCallbacks_;
  int nextHandle_ = 1;
};

}  // namespace qf
