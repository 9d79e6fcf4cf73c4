/*
 * Hosts the camera wall's screen and outlives none of its sessions' shutdown: the screen works
 * through a raw pointer to the controller, which the page owns. Destruction deletes the screen,
 * then moves the controller into an asynchronous teardown that closes the sessions and disposes it
 * after the page is gone. The shared teardown record tracks that operation and is told when it
 * ends.
 */
#include "app/application/monitor_wall_page.h"

#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"
#include "presentation/monitor_wall/multi_camera_monitor_screen.h"

#include <QPointer>
#include <QVBoxLayout>

#include <stdexcept>

namespace qf {

namespace {

// Ends every tile's session (the server end and the peer), then disposes and releases the wall.
QCoro::Task<> tearDownMonitorWall(std::unique_ptr<MultiCameraMonitorController> controller) {
  // The coroutine owns the controller by value, so it stays alive across the await.
  if (!controller) co_return;
  try {
    auto closing = controller->close();
    co_await std::move(closing);
  } catch (...) {
    // Each session keeps its own outcome; the wall is gone either way.
  }
  controller->dispose();
}

}  // namespace

MonitorWallPage::MonitorWallPage(std::unique_ptr<MultiCameraMonitorController> controller,
                                 std::shared_ptr<LiveViewTeardowns> teardowns, QWidget *parent)
    : QWidget(parent), controller_(std::move(controller)), teardowns_(std::move(teardowns)) {
  // Checked before any child is built, since the screen receives the raw pointer below.
  if (!controller_) throw std::invalid_argument("A monitor wall page needs its wall.");
  setObjectName(QStringLiteral("monitor-wall-page"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QPointer<QWidget> page = this;
  screen_ = new MultiCameraMonitorScreen(controller_.get(), defaultMonitorWallVideoBuilder,
                                         [page] { return page && AppLockAccessScope::canAccessContent(page); });
  layout->addWidget(screen_);
  connect(screen_, &MultiCameraMonitorScreen::popRequested, this, [this] {
    if (ProtectedNavigator *navigator = ProtectedNavigator::of(this)) navigator->popPage(this);
  });
}

MonitorWallPage::~MonitorWallPage() {
  // Deleted here rather than by QWidget's child cleanup, which runs only after controller_ has
  // been moved away.
  delete screen_;
  screen_ = nullptr;
  // Held weakly so the tracked operation's callback does not keep its own tracker alive; with no
  // tracker, the teardown still runs but notifies nobody.
  std::weak_ptr<LiveViewTeardowns> teardowns = teardowns_;
  SharedOperation<> teardown = SharedOperation<>::start(
      [controller = std::move(controller_)]() mutable { return tearDownMonitorWall(std::move(controller)); },
      [teardowns](bool) {
        const std::shared_ptr<LiveViewTeardowns> owner = teardowns.lock();
        if (owner && owner->afterPageTeardown) owner->afterPageTeardown();
      });
  if (teardowns_) teardowns_->track(std::move(teardown));
}

}  // namespace qf
