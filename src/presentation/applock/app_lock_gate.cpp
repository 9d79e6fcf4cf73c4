/*
 * Switches one stacked layout between the locked surface and the protected navigator. Controller
 * notifications first compare old and new accessibility, retiring the navigator if content was
 * lost, and then rebuild what is shown. Application state changes are numbered and passed to the
 * controller, and the number ties an armed cover reveal to the change that asked for it. Retiring
 * empties scope_, which is the cue for rebuild() to make a new navigator, so the two must run in
 * that order. A process-wide list of gates lets everyGateAccessible() answer without a gate at
 * hand.
 */
#include "presentation/applock/app_lock_gate.h"

#include "presentation/applock/app_lock_access_scope.h"

#include <QApplication>
#include <QPushButton>
#include <QStackedLayout>

#include <algorithm>

namespace qf {
namespace {

std::vector<QPointer<AppLockGate>> &liveAppLockGates() {
  static std::vector<QPointer<AppLockGate>> gates;
  return gates;
}

// Walks parentWidget() links by hand because QWidget::isAncestorOf() stops at window boundaries,
// and the widgets tested here are dialogs, which are windows of their own. A widget counts as
// inside itself.
bool appLockWidgetInside(const QWidget *widget, const QWidget *ancestor) {
  for (const QWidget *current = widget; current; current = current->parentWidget()) {
    if (current == ancestor) return true;
  }
  return false;
}

}  // namespace

AppLockGate::AppLockGate(AppLockController *controller, ProtectedNavigator::RootBuilder builder,
                         PlatformNativePrivacyCover *cover, PrivacyCoverFrameScheduler *scheduler,
                         std::chrono::milliseconds revealFrameTimeout, QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      builder_(std::move(builder)),
      scheduler_(scheduler),
      handshake_([this, cover, scheduler, revealFrameTimeout] {
        // This runs while the members are still being initialised, and lifecycleGeneration_,
        // scope_ and stack_ are declared after handshake_. They may therefore be read inside the
        // callbacks but not directly here.
        PrivacyCoverRevealHandshakeOptions options;
        options.cover = [cover] { return cover; };
        options.frameScheduler = [scheduler] { return scheduler; };
        QPointer<AppLockGate> self(this);
        options.isCurrent = [self](qint64 generation) { return self && self->lifecycleGeneration_ == generation; };
        options.frameIsSafe = [self] { return self && self->privacyCoverFrameIsSafe(); };
        options.ownerLabel = QString::fromLatin1(kOwnerLabel);
        options.maxPrepareAttempts = 3;
        options.frameWait = revealFrameTimeout;
        return options;
      }()),
      stack_(new QStackedLayout(this)),
      surface_(new AppLockLockedSurface) {
  stack_->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(surface_);
  navigatorKey_ = QString::fromLatin1(kNavigatorKeyPrefix) + QString::number(navigatorKeySerial_++);
  // Recorded before connecting, so the first notification is compared with the state the gate
  // started from.
  contentWasAccessible_ = controller_ && controller_->state().contentAccessible();
  connectController();
  liveAppLockGates().emplace_back(this);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppLockGate::handleLifecycleState);
  rebuild();
  if (scheduler_) {
    QPointer<AppLockGate> self(this);
    // The first request to the controller waits for this callback, by which time rebuild() has
    // already chosen what to show. The guarded pointer covers a gate destroyed before the frame.
    scheduler_->addPostFrameCallback([self] {
      if (self) self->afterFirstFrame();
    });
    scheduler_->scheduleFrame();
  }
}

AppLockGate::~AppLockGate() {
  handshake_.dispose();
  // Connections are cut by hand because QObject would drop them only after this class's members
  // are gone, too late for a signal sent during teardown.
  disconnect(qGuiApp, nullptr, this, nullptr);
  disconnect(controllerConnection_);
  auto &gates = liveAppLockGates();
  gates.erase(std::remove_if(gates.begin(), gates.end(),
                             [this](const QPointer<AppLockGate> &gate) { return gate.isNull() || gate == this; }),
              gates.end());
}

bool AppLockGate::everyGateAccessible() {
  bool any = false;
  for (const auto &gate : liveAppLockGates()) {
    if (!gate) continue;
    any = true;
    // One gate without usable content decides for all: with two gates, one open and one locked,
    // the answer is false.
    if (!gate->controller_ || gate->controller_->isDisposed() || !gate->controller_->state().contentAccessible())
      return false;
  }
  return any;
}

ProtectedNavigator *AppLockGate::protectedNavigator() const {
  return scope_ ? qobject_cast<ProtectedNavigator *>(scope_->content()) : nullptr;
}

int AppLockGate::retiredNavigatorsStillMounted() const {
  return static_cast<int>(
      std::count_if(retired_.begin(), retired_.end(), [](const QPointer<QWidget> &kept) { return !kept.isNull(); }));
}

bool AppLockGate::privacyCoverFrameIsSafe() const {
  if (retiredNavigatorsStillMounted() > 0) return false;
  const bool accessible = controller_ && controller_->state().contentAccessible();
  const bool navigatorShown = scope_ && !scope_->isHidden() && stack_->currentWidget() == scope_;
  // Both sides false is also a match: locked content with no navigator shown may be revealed.
  // Accessible content whose navigator is not yet current is a mismatch and keeps the cover.
  return navigatorShown == accessible;
}

void AppLockGate::connectController() {
  disconnect(controllerConnection_);
  if (!controller_) return;
  // Retiring comes before rebuilding. In the other order a lock would show the surface while
  // scope_ was still set, and the accessibility change would be handled too late for that pass.
  controllerConnection_ = connect(controller_, &AppLockController::stateChanged, this, [this] {
    handleControllerChanged();
    rebuild();
  });
}

void AppLockGate::afterFirstFrame() {
  if (!controller_) return;
  // A state already delivered by handleLifecycleState() wins over asking the application. Hidden
  // and suspended both fall to the last branch and count as paused.
  const Qt::ApplicationState state = lifecycleState_.value_or(QGuiApplication::applicationState());
  if (state == Qt::ApplicationInactive) {
    nextLifecycleGeneration();
    controller_->handleInactive();
  } else if (state == Qt::ApplicationActive) {
    handshake_.armFor(nextLifecycleGeneration());
  } else {
    nextLifecycleGeneration();
    controller_->requestPaused();
  }
  controller_->requestInitialize();
}

qint64 AppLockGate::nextLifecycleGeneration() {
  // The pending reveal is cancelled before the number moves. A callback still holding generation 4
  // then fails isCurrent once the counter reads 5.
  handshake_.cancel();
  return ++lifecycleGeneration_;
}

void AppLockGate::handleLifecycleState(Qt::ApplicationState state) {
  lifecycleState_ = state;
  QPointer<AppLockController> controller = controller_;
  if (state == Qt::ApplicationActive) {
    // The number is taken before the controller is called. If that call leads to another lifecycle
    // change, the reveal armed below carries an outdated number and isCurrent rejects it.
    const qint64 generation = nextLifecycleGeneration();
    if (controller) controller->requestResumed();
    handshake_.armFor(generation);
  } else if (state == Qt::ApplicationInactive) {
    nextLifecycleGeneration();
    if (controller) controller->handleInactive();
  } else {
    nextLifecycleGeneration();
    if (controller) controller->requestPaused();
  }
}

void AppLockGate::setController(AppLockController *controller) {
  if (controller == controller_) return;
  // The old navigator goes before the pointer changes, since its access scope was built for the
  // old controller. Passing the present controller again returns above and keeps the open pages.
  retireProtectedNavigator();
  controller_ = controller;
  contentWasAccessible_ = controller_ && controller_->state().contentAccessible();
  connectController();
  nextLifecycleGeneration();
  rebuild();
  if (controller_) controller_->requestInitialize();
}

void AppLockGate::handleControllerChanged() {
  const bool accessible = controller_ && controller_->state().contentAccessible();
  // Acts only on the change from accessible to not accessible. Repeated notifications while locked
  // retire nothing and hide no windows.
  if (contentWasAccessible_ && !accessible) retireProtectedNavigator();
  contentWasAccessible_ = accessible;
}

void AppLockGate::retireProtectedNavigator() {
  if (scope_) {
    QWidget *retiring = scope_;
    // Windows opened from protected pages go now, not when the navigator is deleted.
    for (QWidget *window : QApplication::topLevelWidgets()) {
      if (window != this->window() && window->isVisible() && appLockWidgetInside(window, retiring)) window->hide();
    }
    // Removing a widget from the layout leaves it a child of the gate, so hiding is what takes it
    // off the screen until deletion. The entry in retired_ turns null on deletion, which is how
    // privacyCoverFrameIsSafe() learns it is gone.
    retiring->hide();
    stack_->removeWidget(retiring);
    retired_.emplace_back(retiring);
    // Deleted from the event loop: the lock may come from a handler of a widget inside it.
    retiring->deleteLater();
    scope_.clear();
  }
  // A parentless window cannot be traced to the navigator; it is hidden as if it were protected.
  for (QWidget *window : QApplication::topLevelWidgets()) {
    if (window != this->window() && window->isVisible() && !window->parentWidget()) window->hide();
  }
  // The constructor used serial 0, so the first retirement yields the key ending in 1. This runs
  // even when no navigator was mounted.
  navigatorKey_ = QString::fromLatin1(kNavigatorKeyPrefix) + QString::number(navigatorKeySerial_++);
  if (scheduler_) {
    QPointer<AppLockGate> self(this);
    scheduler_->addPostFrameCallback([self] {
      if (!self) return;
      self->retired_.erase(std::remove_if(self->retired_.begin(), self->retired_.end(),
                                          [](const QPointer<QWidget> &kept) { return kept.isNull(); }),
                           self->retired_.end());
    });
  }
}

void AppLockGate::rebuild() {
  const AppLockState state = controller_ ? controller_->state() : AppLockState{};
  if (controller_ && state.contentAccessible()) {
    // An existing navigator is kept while content stays accessible, so a notification that changes
    // something else does not lose the pushed pages.
    if (!scope_) {
      auto *navigator = new ProtectedNavigator(navigatorKey_, builder_);
      scope_ = new AppLockAccessScope(controller_, navigator);
      stack_->addWidget(scope_);
      stack_->setCurrentWidget(scope_);
      navigator->focusTop();
    }
    stack_->setCurrentWidget(scope_);
    return;
  }
  const bool busy = state.phase == AppLockPhase::initializing || state.phase == AppLockPhase::authenticating;
  QPointer<AppLockController> controller = controller_;
  std::function<void()> onUnlock;
  std::function<void()> onRetry;
  if (!busy && controller) {
    // The callbacks hold the controller weakly and not the gate, so a click after the controller
    // is gone does nothing. While busy, or without a controller, both stay empty and the surface
    // hides its button.
    onUnlock = [controller] {
      if (controller) controller->requestUnlock();
    };
    onRetry = [controller] {
      if (controller) controller->requestInitialize();
    };
  }
  surface_->render(state, std::move(onUnlock), std::move(onRetry));
  stack_->setCurrentWidget(surface_);
  // Keyboard focus never stays on a retired widget: it goes to the surface's button, or the surface.
  QPushButton *action = surface_->actionButton();
  if (action->isVisibleTo(surface_)) {
    if (!action->hasFocus()) action->setFocus(Qt::OtherFocusReason);
  } else {
    surface_->setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace qf
