/*
 * Ties the shell controller to the widgets: the role choice first, then the viewer pages inside a
 * frame that suits the window's width. Each state change ends in render(), which builds the pages
 * on first need, swaps the frame when the window class changes and passes fresh data to the parts
 * that show it. Shortcuts and frame actions call the controller and never switch pages themselves.
 * One message bar floats over the bottom, placed by hand, while a spacer in the layout keeps the
 * pages clear of it.
 */
#include "presentation/shell/adaptive_shell.h"

#include "presentation/alerts/foreground_motion_alert_section.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"
#include "presentation/devices/devices_screen.h"
#include "presentation/events/events_screen.h"
#include "presentation/common/dialog_step.h"
#include "presentation/parts/screen_parts.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/settings/settings_screen.h"
#include "presentation/shell/shell_layouts.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QSpacerItem>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {
namespace {

// A dialog that only its buttons close: Escape and the window's close do nothing.
class PreemptionDialog final : public QDialog {
 public:
  using QDialog::QDialog;
  // QDialog routes both Escape and a close request through this virtual, so the flag is what tells
  // a button's answer from the others.
  void reject() override {
    if (closingByButton_) QDialog::reject();
  }
  // The flag is raised before the dialog closes, so a reject() reached during closing is let
  // through.
  void closeByButton(bool accept) {
    closingByButton_ = true;
    accept ? QDialog::accept() : QDialog::reject();
  }

 private:
  bool closingByButton_ = false;
};

// How many viewers a full camera has, in words: as many as the server says it serves (four on a Space
// camera's live runtime).
QString shellFullViewerCount(int capacity) {
  // Words cover 1 to 4. Anything else, including 0, falls to digits: 5 gives "5 viewers".
  switch (capacity) {
    case 1: return QStringLiteral("one viewer");
    case 2: return QStringLiteral("two viewers");
    case 3: return QStringLiteral("three viewers");
    case 4: return QStringLiteral("four viewers");
    default: return QString::number(capacity) + QStringLiteral(" viewers");
  }
}

// "Replace a lower-priority view?": accepted only for "Replace and open".
QDialog *shellPreemptionDialog(QWidget *owner, const AccountSpaceCameraView &camera) {
  // Parented to the shell: a lock that retires the shell takes the dialog with it, answering no.
  auto *dialog = new PreemptionDialog(owner);
  dialog->setObjectName(QStringLiteral("priority-preemption-dialog"));
  dialog->setWindowTitle(QStringLiteral("Replace a lower-priority view?"));
  dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);
  dialog->setModal(true);
  auto *column = new QVBoxLayout(dialog);
  column->addWidget(plainTextLabel(QStringLiteral("Replace a lower-priority view?"), QuillfenceTextStyle::titleLarge));
  // The sentence is composed once from the camera as it is now: "Hall" with a capacity of 2 reads
  // "Hall already has two viewers." A later change of the camera does not alter an open dialog.
  column->addWidget(plainTextLabel(camera.name + QStringLiteral(" already has ") +
                                       shellFullViewerCount(camera.viewerCapacity) +
                                       QStringLiteral(". Continuing can end exactly one lower-priority view before "
                                                      "opening yours. Equal-priority viewers are never replaced, and "
                                                      "no viewer identity is shown."),
                                   QuillfenceTextStyle::bodyMedium));
  QPushButton *wait = themedButton(QStringLiteral("Keep waiting"), ButtonKind::text);
  wait->setObjectName(QStringLiteral("keep-waiting-priority-preemption"));
  QPushButton *replace = themedButton(QStringLiteral("Replace and open"), ButtonKind::filled);
  replace->setObjectName(QStringLiteral("confirm-priority-preemption"));
  QObject::connect(wait, &QPushButton::clicked, dialog, [dialog] { dialog->closeByButton(false); });
  QObject::connect(replace, &QPushButton::clicked, dialog, [dialog] { dialog->closeByButton(true); });
  column->addWidget(dialogActionRow({wait, replace}));
  return dialog;
}

}  // namespace

// Wires the controller to this shell before the first render(). Viewer pages are not built here
// unless the role is already chosen; render() decides that.
AdaptiveShell::AdaptiveShell(AdaptiveShellServices services, ProtectedNavigator *navigator, QWidget *parent)
    : QWidget(parent),
      controller_(new AdaptiveShellController(std::move(services), this)),
      navigator_(navigator),
      root_(new QStackedLayout),
      roleScreen_(nullptr),
      snackBar_(new QLabel(this)),
      snackAction_(themedButton(QString(), ButtonKind::text)),
      snackDismiss_(themedButton(QStringLiteral("Dismiss"), ButtonKind::text)) {
  setObjectName(QStringLiteral("adaptive-shell"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Keeps the layout from imposing its contents' minimum size on the shell, which has to be able
  // to shrink to the compact class.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->addLayout(root_, 1);
  // Zero high until a message shows. The bar itself is in no layout; placeSnackBar() resizes this
  // spacer to match it.
  snackRoom_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  layout->addItem(snackRoom_);
  QPointer<AdaptiveShellController> controller = controller_;
  roleScreen_ = new DeviceRoleScreen(
      [controller] {
        if (controller) controller->chooseCameraRole();
      },
      [controller] {
        if (controller) controller->chooseViewerRole();
      });
  root_->addWidget(roleScreen_);

  QPointer<AdaptiveShell> self(this);
  controller_->setNavigator([self]() -> ProtectedNavigator * { return self ? self->navigator_.data() : nullptr; });
  // True only while the application counts as resumed and this shell is on top of the navigator.
  // Without a navigator nothing can cover the shell, so the first condition decides alone.
  controller_->setCurrentRouteCheck([self] {
    if (!self || !shellLifecycleResumed(QGuiApplication::applicationState())) return false;
    return !self->navigator_ || self->navigator_->top() == self.data();
  });
  controller_->setPreemptionDialog(
      [this](const AccountSpaceCameraView &camera) { return shellPreemptionDialog(this, camera); });
  controller_->setMessenger([self](const ShellMessage &message) {
    if (self) self->showMessage(message);
  });
  connect(controller_, &AdaptiveShellController::stateChanged, this, &AdaptiveShell::render);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, controller_, &AdaptiveShellController::handleLifecycle);

  snackBar_->setObjectName(QStringLiteral("shell-snack-bar"));
  snackBar_->setWordWrap(true);
  // Texts can carry names typed by people; plain format shows any tags in them as written instead
  // of rendering them.
  snackBar_->setTextFormat(Qt::PlainText);
  snackBar_->setStyleSheet(
      QStringLiteral("QLabel { background: %1; color: %2; border-radius: 10px; padding: 12px; }")
          .arg(QColor::fromRgb(theme_colors::kFieldFill).name(), QColor::fromRgb(theme_colors::kStrongText).name()));
  snackBar_->hide();
  // The buttons are siblings of the bar, not its children, so each has to be hidden, placed and
  // raised separately.
  for (QPushButton *button : {snackAction_, snackDismiss_}) {
    button->setParent(this);
    button->hide();
  }
  snackAction_->setObjectName(QStringLiteral("shell-snack-bar-action"));
  snackDismiss_->setObjectName(QStringLiteral("shell-snack-bar-dismiss"));
  // The shared way to put the message away. The placing comes last because it reads the hidden
  // flags to give the room back to the pages.
  const auto hideBar = [this] {
    snackBar_->hide();
    snackAction_->hide();
    snackDismiss_->hide();
    placeSnackBar();
  };
  connect(snackAction_, &QPushButton::clicked, this, [this, hideBar] {
    // The callback is copied and the bar hidden before the call, since the callback may show a
    // message of its own. That would replace snackCallback_ while it runs, and hiding afterwards
    // would take the new message away.
    const std::function<void()> callback = snackCallback_;
    hideBar();
    if (callback) callback();
  });
  connect(snackDismiss_, &QPushButton::clicked, this, hideBar);
  connect(controller_, &AdaptiveShellController::alertBannerWithdrawn, this, [this, hideBar] {
    // The flag keeps its value after a bar is gone and describes the latest message only, so a
    // withdrawn alert leaves any other message standing.
    if (snackIsAlertBanner_ && snackBar_->isVisible()) hideBar();
  });
  snackTimer_.setSingleShot(true);
  snackTimer_.setInterval(4000);
  connect(&snackTimer_, &QTimer::timeout, this, hideBar);

  for (int index = 0; index < kShellDestinationCount; ++index) {
    // Digit key codes are consecutive: index 0 is Ctrl+1, index 4 is Ctrl+5. The scheme holds for
    // up to nine destinations.
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + index)), this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, index] {
      if (!controller_->state().viewerRoleChosen) return;
      // In the compact layout destinations from index 3 on are reached through the menu, so the
      // shortcut takes that path as well. Before a frame exists windowClass() is empty, which
      // compares unequal to compact.
      if (windowClass() == WindowClass::compact && index >= 3) {
        controller_->openFromCompactMenu(index);
      } else {
        controller_->selectDestination(index, true, windowClass() == WindowClass::compact);
      }
    });
  }
  auto *next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
  next->setContext(Qt::WidgetWithChildrenShortcut);
  connect(next, &QShortcut::activated, this, [this] { selectRelative(1); });
  // Qt reports Tab with Shift held as Backtab, so Key_Tab would not match here.
  auto *previous = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), this);
  previous->setContext(Qt::WidgetWithChildrenShortcut);
  connect(previous, &QShortcut::activated, this, [this] { selectRelative(-1); });
  render();
}

AdaptiveShell::~AdaptiveShell() {
  // The controller is a child and outlives this body, so the application's signal is cut first;
  // otherwise a state change could still reach it after dispose().
  disconnect(qGuiApp, nullptr, controller_, nullptr);
  controller_->dispose();
}

std::optional<WindowClass> AdaptiveShell::windowClass() const {
  if (!frame_) return std::nullopt;
  return frame_->windowClass();
}

QWidget *AdaptiveShell::destinationStack() const { return stack_; }

// Null before the viewer pages are built, and also for an index out of range.
QWidget *AdaptiveShell::destinationPage(int index) const { return stack_ ? stack_->widget(index) : nullptr; }

QString AdaptiveShell::shownMessage() const { return snackBar_->isVisible() ? snackBar_->text() : QString(); }

void AdaptiveShell::selectRelative(int step) {
  if (!controller_->state().viewerRoleChosen) return;
  // Adding the count before the remainder keeps a step back from going negative: with five
  // destinations, 0 - 1 + 5 = 4, the last one, and 4 + 1 + 5 = 10 wraps to 0.
  const int index = (controller_->state().selectedIndex + step + kShellDestinationCount) % kShellDestinationCount;
  if (windowClass() == WindowClass::compact && index >= 3) {
    controller_->openFromCompactMenu(index);
  } else {
    controller_->selectDestination(index, true, windowClass() == WindowClass::compact);
  }
}

// Runs its body once, at the first render() with the viewer role. Pages are added in destination
// order (watch, events, devices, members, settings), and render() uses the selected index directly
// as the stack index, so the order must not change.
void AdaptiveShell::ensureViewerShell() {
  if (stack_) return;
  const AdaptiveShellServices &services = controller_->services();
  stack_ = new QStackedWidget;
  stack_->setObjectName(QString::fromLatin1(kDestinationStackKey));
  QPointer<AdaptiveShellController> controller = controller_;
  // Pages of features that are not built here stay empty rather than standing in for them.
  QWidget *watch = services.flows.watchPage ? services.flows.watchPage() : nullptr;
  stack_->addWidget(watch ? watch : new QWidget);
  EventsScreenInputs events;
  if (ForegroundMotionAlertController *alerts = controller_->foregroundAlerts()) {
    auto *section = new ForegroundMotionAlertSection(alerts, alertCameraNames());
    events.foregroundAlerts = section;
    if (services.account) {
      QPointer<ForegroundMotionAlertSection> shown = section;
      // The section is the connection's context, so the link ends with it. Names are fetched anew
      // at each account change because the section was built with those known at that moment.
      connect(services.account, &ShellAccountSnapshot::stateChanged, section, [this, shown] {
        if (shown) shown->setCameraNames(alertCameraNames());
      });
    }
  }
  if (RemoteEncryptedEventMediaController *clips = controller_->remoteEncryptedMedia()) {
    auto *section = new RemoteEncryptedEventMediaSection(clips, alertCameraNames());
    events.remoteEventMedia = section;
    if (services.account) {
      QPointer<RemoteEncryptedEventMediaSection> shown = section;
      connect(services.account, &ShellAccountSnapshot::stateChanged, section, [this, shown] {
        if (shown) shown->setCameraNames(alertCameraNames());
      });
    }
  }
  if (services.flows.savedMediaSection) events.mediaLibrary = services.flows.savedMediaSection();
  stack_->addWidget(new EventsScreen(events));
  DevicesScreenInputs devices;
  if (services.pairedDevices) {
    devices.links = services.pairedDevices->state();
    devices.onRefreshPairedDevices = [controller] {
      if (controller) controller->refreshPairedDevices();
    };
    devices.onResetCorruptCredentials = [controller] {
      if (controller) controller->resetCorruptPairedCredentials();
    };
  }
  if (services.flows.openPairViewer) {
    // The flow is copied into the handler, which therefore does not depend on the services
    // reference used here. Without a flow the callback stays empty.
    devices.onPairCamera = [controller, open = services.flows.openPairViewer] {
      if (controller) controller->runFlow(open);
    };
  }
  if (services.flows.revokePairedDevice) {
    devices.onRevokePairedDevice = [controller](const PairCredential &credential) {
      if (controller) controller->startPairRevocation(credential);
    };
  }
  devices.accountSpace = accountSpaceInventory();
  devices.onRefreshAccountSpace = [controller] {
    if (controller) controller->refreshAccountSpace();
  };
  devicesPage_ = new DevicesScreen(devices);
  stack_->addWidget(devicesPage_);
  QWidget *members =
      services.flows.membersPage ? services.flows.membersPage(controller_->cameraPlaybackPolicy()) : nullptr;
  stack_->addWidget(members ? members : new QWidget);
  SettingsScreenInputs settings;
  settings.appLock = services.appLock;
  if (services.flows.motionPushNotificationsSection) {
    settings.motionPushNotifications = services.flows.motionPushNotificationsSection();
  }
  if (services.flows.mediaRetentionSection) settings.mediaRetention = services.flows.mediaRetentionSection();
  if (services.flows.portableArchiveSection) settings.portableArchive = services.flows.portableArchiveSection();
  stack_->addWidget(new SettingsScreen(settings));

  // The stack is not placed here. applyWindowClass() puts it into a frame and the frame into this
  // host, so it has to run after this method.
  viewerHost_ = new QWidget;
  viewerHost_->setObjectName(QStringLiteral("viewer-shell"));
  auto *hostLayout = new QVBoxLayout(viewerHost_);
  hostLayout->setContentsMargins(0, 0, 0, 0);
  root_->addWidget(viewerHost_);
}

void AdaptiveShell::applyWindowClass(WindowClass windowClass) {
  // Leaving early when the class is unchanged lets a resize within one class keep its frame. The
  // first call passes because there is no frame yet.
  if (!viewerHost_ || (frame_ && frame_->windowClass() == windowClass)) return;
  // Has to be read before the stack moves, since reparenting takes the focus away from a widget
  // inside it.
  const bool hadFocus = isAncestorOf(QApplication::focusWidget());
  QPointer<AdaptiveShellController> controller = controller_;
  ShellFrameActions actions;
  actions.select = [controller](int index) {
    if (controller) controller->selectDestination(index);
  };
  actions.selectPrimary = [controller](int index) {
    if (controller) controller->selectDestination(index, true, true);
  };
  actions.openFromMenu = [controller](int index) {
    if (controller) controller->openFromCompactMenu(index);
  };
  // Returns to the primary destination remembered in the state, read at the click and not when the
  // frame is built.
  actions.back = [controller] {
    if (controller) controller->selectDestination(controller->state().compactPrimaryIndex);
  };
  const AdaptiveShellFlows &flows = controller_->services().flows;
  if (flows.openCameraStation) {
    actions.cameraMode = [controller, open = flows.openCameraStation] {
      if (controller) controller->runFlow(open);
    };
  }
  if (flows.openPairViewer) {
    actions.addCamera = [controller, open = flows.openPairViewer] {
      if (controller) controller->runFlow(open);
    };
  }
  actions.accountSpace = flows.openAccountSpace;
  ShellFrame *frame = createShellFrame(windowClass, std::move(actions));
  // The stack moves into the new frame whole, so every page keeps its state.
  stack_->setParent(nullptr);
  frame->placeStack(stack_);
  if (frame_) {
    frame_->hide();
    frame_->deleteLater();
  }
  viewerHost_->layout()->addWidget(frame);
  frame_ = frame;
  // A new frame knows nothing of the selection, the unread count or the account until it is
  // rendered once.
  frame->render(frameView());
  if (hadFocus) stack_->currentWidget()->setFocus(Qt::OtherFocusReason);
}

// Maps camera id to name. Without an account the map is empty, and if an id came twice the later
// name would stand.
QMap<QString, QString> AdaptiveShell::alertCameraNames() const {
  QMap<QString, QString> names;
  if (ShellAccountSnapshot *account = controller_->services().account) {
    for (const AccountSpaceCameraView &camera : account->cameras()) names.insert(camera.id, camera.name);
  }
  return names;
}

ShellFrameView AdaptiveShell::frameView() const {
  ShellFrameView view;
  view.selectedIndex = controller_->state().selectedIndex;
  view.compactPrimaryIndex = controller_->state().compactPrimaryIndex;
  view.unreadCount = controller_->unreadAlertCount();
  // The account fields keep their defaults unless the account has a view, and hasAccountView tells
  // the frame which case it is.
  if (ShellAccountSnapshot *account = controller_->services().account; account && account->hasView()) {
    view.hasAccountView = true;
    view.spaceName = account->spaceName();
    view.membershipRole = account->membershipRole();
  }
  return view;
}

// Brings every widget in line with the controller's state and can be called at any time. Until the
// viewer role is chosen it only shows the role screen, so no viewer page is built. After that the
// pages must exist before a frame can hold them, and the frame before it can be rendered.
void AdaptiveShell::render() {
  const AdaptiveShellState &state = controller_->state();
  if (!state.viewerRoleChosen) {
    root_->setCurrentWidget(roleScreen_);
    return;
  }
  ensureViewerShell();
  applyWindowClass(windowClassFor(QSizeF(size())));
  // Opening Events puts away the message about anything else.
  if (state.selectedIndex == kShellEventsIndex && stack_->currentIndex() != kShellEventsIndex &&
      !snackAction_->isVisible()) {
    snackBar_->hide();
    placeSnackBar();
  }
  stack_->setCurrentIndex(state.selectedIndex);
  if (devicesPage_ && controller_->services().pairedDevices) {
    devicesPage_->setLinks(controller_->services().pairedDevices->state(), state.revokingPairIds);
  }
  if (devicesPage_) devicesPage_->setAccountSpace(accountSpaceInventory());
  if (frame_) frame_->render(frameView());
  // The host comes to the front last, when its page and frame are already up to date.
  root_->setCurrentWidget(viewerHost_);
}

void AdaptiveShell::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Before the role choice there is no host to fit, and the first render() as viewer picks the
  // class from the size at that time.
  if (viewerHost_ && controller_->state().viewerRoleChosen) applyWindowClass(windowClassFor(QSizeF(event->size())));
  placeSnackBar();
}

void AdaptiveShell::placeSnackBar() {
  // The buttons take the room their texts need at the current text size. The message wraps beside
  // them while that leaves it at least half the bar; in a narrower window (or with larger text) they
  // stand on a row of their own under the message, so that no word of it lies under them. The bar
  // grows to its lines, its bottom staying where it is.
  constexpr int kSide = 16;
  constexpr int kAbove = 8;
  constexpr int kBottom = 12;
  constexpr int kGap = 8;
  constexpr int kInset = 12;
  // isHidden() asks whether the button was hidden explicitly. isVisible() would also be false
  // while the shell itself is not on screen, and the bar would then be measured without its
  // buttons.
  const bool withAction = !snackAction_->isHidden();
  const QSize action = withAction ? snackAction_->sizeHint() : QSize();
  const QSize dismiss = !snackDismiss_->isHidden() ? snackDismiss_->sizeHint() : QSize();
  const int buttonsWidth = withAction ? action.width() + kGap + dismiss.width() + kInset : 0;
  const int barWidth = std::max(0, width() - 2 * kSide);
  const int buttonHeight = std::max({40, action.height(), dismiss.height()});
  // For buttons 100 and 80 wide, buttonsWidth is 100 + 8 + 80 + 12 = 200. A shell 400 wide has a
  // bar of 368, whose half is 184, so they go below; at 800 the half is 384 and they stay beside
  // the text.
  const bool below = withAction && buttonsWidth > barWidth / 2;
  if (below) {
    snackBar_->setContentsMargins(0, 0, 0, buttonHeight + kInset);
  } else {
    snackBar_->setContentsMargins(0, 0, buttonsWidth, 0);
  }
  // The margins are set above first because heightForWidth() includes them. A 40 high button with
  // its insets makes 40 + 24 = 64, the same as the minimum, so the bar grows only for longer text
  // or taller buttons.
  const int barHeight = std::max(
      {64, buttonHeight + 2 * kInset, snackBar_->hasHeightForWidth() ? snackBar_->heightForWidth(barWidth) : 0});
  // The pages give up the bar's room while it shows, and take it back when it goes.
  const int room = snackBar_->isHidden() ? 0 : kAbove + barHeight + kBottom;
  // A bar of 64 asks for 8 + 64 + 12 = 84. The layout is disturbed only when that figure changes,
  // and it must be invalidated then because changeSize() alone does not make it lay out again.
  if (snackRoom_->sizeHint().height() != room) {
    snackRoom_->changeSize(0, room, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout()->invalidate();
  }
  const int barTop = height() - kBottom - barHeight;
  snackBar_->setGeometry(kSide, barTop, barWidth, barHeight);
  // Below the text, the buttons sit 12 above the bar's lower edge: in a bar 116 high with 40 high
  // buttons they start 64 down. Beside it they are centred, 12 down in a bar of 64.
  const int buttonTop = below ? barTop + barHeight - kInset - buttonHeight : barTop + (barHeight - buttonHeight) / 2;
  const int dismissLeft = width() - kSide - kInset - dismiss.width();
  snackDismiss_->setGeometry(dismissLeft, buttonTop, dismiss.width(), buttonHeight);
  snackAction_->setGeometry(dismissLeft - kGap - action.width(), buttonTop, action.width(), buttonHeight);
}

// There is no queue: a new message replaces the present one, its callback and its alert flag
// together.
void AdaptiveShell::showMessage(const ShellMessage &message) {
  snackIsAlertBanner_ = message.alertBanner;
  snackBar_->setText(message.text);
  snackCallback_ = message.action;
  const bool withAction = static_cast<bool>(message.action);
  snackAction_->setText(message.actionLabel);
  snackAction_->setVisible(withAction);
  snackDismiss_->setVisible(withAction);
  snackBar_->show();
  // Placed after the text and all three visibilities are set, since the size and the room depend
  // on them.
  placeSnackBar();
  // The bar is raised first and the buttons after it. As siblings they overlap, and the other
  // order would put the bar over the buttons.
  snackBar_->raise();
  snackAction_->raise();
  snackDismiss_->raise();
  // A message with an action stays until it is taken or dismissed.
  if (withAction) {
    // The previous message may have left the timer running, and its timeout would hide this one
    // too early.
    snackTimer_.stop();
  } else {
    snackTimer_.start();
  }
}

// Empty without an account view, which keeps "not known" apart from a known inventory with no
// cameras in it.
std::optional<CameraHealthInventoryView> AdaptiveShell::accountSpaceInventory() const {
  ShellAccountSnapshot *account = controller_->services().account;
  if (!account || !account->hasView()) return std::nullopt;
  CameraHealthInventoryView view;
  // An exact match on the role text; any other role, or a different case, counts as not the owner.
  view.isOwner = account->membershipRole() == QStringLiteral("owner");
  for (const AccountSpaceCameraView &camera : account->cameras()) view.cameras.push_back({camera, camera.health});
  return view;
}

}  // namespace qf
