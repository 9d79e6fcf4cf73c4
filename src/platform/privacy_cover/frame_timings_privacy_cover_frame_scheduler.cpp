/*
 * Turns paint events of a transparent child widget into numbered frames and tells listeners when
 * those frames are done. scheduleFrame() asks the sentinel to repaint; the event filter sees its
 * paint event and takes the next number, and a queued call later reports the numbers gathered so
 * far, to the one-shot callbacks first and then to the timings callbacks. The same filter, set on
 * the window and its child widgets, keeps the sentinel as large as the window and above its
 * siblings.
 */
#include "platform/privacy_cover/frame_timings_privacy_cover_frame_scheduler.h"

#include <QChildEvent>
#include <QEvent>
#include <QMetaObject>

namespace qf {
namespace {

// Draws nothing; its paint events mark frames. Not opaque, so the window beneath is always painted.
class FrameSentinel : public QWidget {
 public:
  explicit FrameSentinel(QWidget *parent) : QWidget(parent) {
    // The sentinel spans the whole window, so without this it would take the mouse events meant
    // for the widgets beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("privacy-cover-frame-sentinel"));
  }

 protected:
  void paintEvent(QPaintEvent *) override {}
};

}  // namespace

FrameTimingsPrivacyCoverFrameScheduler::FrameTimingsPrivacyCoverFrameScheduler(QWidget *window)
    : QObject(window), window_(window), sentinel_(new FrameSentinel(window)) {
  sentinel_->setGeometry(window->rect());
  sentinel_->show();
  sentinel_->raise();
  sentinel_->installEventFilter(this);
  // ZOrderChange goes to the widget that was restacked, not to its parent, so each sibling needs
  // the filter. Existing children get it here, later ones on ChildAdded.
  for (QObject *child : window->children()) {
    if (child->isWidgetType() && child != sentinel_) child->installEventFilter(this);
  }
  window->installEventFilter(this);
}

FrameTimingsPrivacyCoverFrameScheduler::~FrameTimingsPrivacyCoverFrameScheduler() {
  if (window_) window_->removeEventFilter(this);
}

void FrameTimingsPrivacyCoverFrameScheduler::scheduleFrame() {
  if (sentinel_) sentinel_->update();
}

void FrameTimingsPrivacyCoverFrameScheduler::addPostFrameCallback(std::function<void()> callback) {
  postFrameCallbacks_.push_back(std::move(callback));
}

int FrameTimingsPrivacyCoverFrameScheduler::addTimingsCallback(TimingsCallback callback) {
  const int handle = nextHandle_++;
  // Handles only rise and the map is ordered by them, so timings callbacks run in the order they
  // were registered.
  timingsCallbacks_.emplace(handle, std::move(callback));
  return handle;
}

void FrameTimingsPrivacyCoverFrameScheduler::removeTimingsCallback(int handle) { timingsCallbacks_.erase(handle); }

bool FrameTimingsPrivacyCoverFrameScheduler::eventFilter(QObject *watched, QEvent *event) {
  if (watched == sentinel_) {
    if (event->type() == QEvent::Paint) frameStarted();
    return false;
  }
  if (watched == window_) {
    if (event->type() == QEvent::Resize && sentinel_) sentinel_->setGeometry(window_->rect());
    if (event->type() == QEvent::ChildAdded) {
      // The child may still be under construction at this point, so nothing beyond its being a
      // widget is relied on, and the restacking is left to a queued call.
      QObject *child = static_cast<QChildEvent *>(event)->child();
      if (child->isWidgetType() && child != sentinel_) child->installEventFilter(this);
      QMetaObject::invokeMethod(this, &FrameTimingsPrivacyCoverFrameScheduler::keepSentinelOnTop, Qt::QueuedConnection);
    }
    return false;
  }
  // A sibling raised later must not end up above the sentinel.
  if (event->type() == QEvent::ZOrderChange) {
    QMetaObject::invokeMethod(this, &FrameTimingsPrivacyCoverFrameScheduler::keepSentinelOnTop, Qt::QueuedConnection);
  }
  return false;
}

void FrameTimingsPrivacyCoverFrameScheduler::keepSentinelOnTop() {
  if (!window_ || !sentinel_) return;
  const QObjectList &children = window_->children();
  // Among siblings the last widget in the list is the topmost, so the first widget met from the
  // back decides. With children A, sentinel, B and a timer, the timer is skipped, B is found on
  // top and the sentinel is raised.
  for (auto it = children.crbegin(); it != children.crend(); ++it) {
    if (!(*it)->isWidgetType()) continue;
    if (*it != sentinel_) sentinel_->raise();
    return;
  }
}

void FrameTimingsPrivacyCoverFrameScheduler::frameStarted() {
  ++frameNumber_;
  unreportedFrames_.append(frameNumber_);
  // Only the first frame of a batch queues a report. If frames 7 and 8 are both painted before it
  // runs, they go out together as {7, 8}.
  if (unreportedFrames_.size() == 1) {
    // Queued: it runs once the paint pass, and the flush that follows it, have returned.
    QMetaObject::invokeMethod(this, &FrameTimingsPrivacyCoverFrameScheduler::reportFinishedFrames,
                              Qt::QueuedConnection);
  }
}

void FrameTimingsPrivacyCoverFrameScheduler::reportFinishedFrames() {
  // Both lists are emptied before any callback runs. A one-shot callback added by a callback
  // therefore waits for the next report, and a frame painted meanwhile starts a new batch with its
  // own queued call.
  const QList<qint64> finished = std::exchange(unreportedFrames_, {});
  std::vector<std::function<void()>> postFrame = std::exchange(postFrameCallbacks_, {});
  for (auto &callback : postFrame) callback();
  std::vector<int> handles;
  for (const auto &entry : timingsCallbacks_) handles.push_back(entry.first);
  for (const int handle : handles) {
    // A callback may remove itself or others; only those still registered are called.
    const auto found = timingsCallbacks_.find(handle);
    if (found == timingsCallbacks_.end()) continue;
    // The copy keeps the function alive while it runs, even if it removes its own entry from the
    // map.
    TimingsCallback callback = found->second;
    callback(finished);
  }
}

}  // namespace qf
