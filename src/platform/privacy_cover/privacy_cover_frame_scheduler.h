#pragma once
// Frame requests and frame timings for the privacy cover handshake: which frame is being produced,
// a one-shot callback after the next frame, and callbacks that receive the numbers of frames as they
// finish. UI thread only.
#include <QList>
#include <QtGlobal>

#include <functional>

namespace qf {

class PrivacyCoverFrameScheduler {
 public:
  using TimingsCallback = std::function<void(const QList<qint64> &finishedFrameNumbers)>;

  virtual ~PrivacyCoverFrameScheduler() = default;
  virtual void scheduleFrame() = 0;
  // Runs once, after the next frame has finished.
  virtual void addPostFrameCallback(std::function<void()> callback) = 0;
  // Returns a handle for removeTimingsCallback; handles are never reused.
  virtual int addTimingsCallback(TimingsCallback callback) = 0;
  virtual void removeTimingsCallback(int handle) = 0;
  // The number of the frame currently being produced (the last one started).
  virtual qint64 currentFrameNumber() const = 0;
};

}  // namespace qf
