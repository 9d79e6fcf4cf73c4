/*
 * Turns the latest registration snapshot into a settings card: a status tile with title and
 * description, a switch, and a row for retry, reset and the failure line. The free functions map a
 * snapshot or phase to wording, tone and what may be pressed, and the widget asks them again on
 * each render. A press goes through perform to the controller, which answers through a completion
 * callback and, separately, through snapshotChanged; both lead back to render. Between press and
 * callback the busy flag holds off further requests. Layout is a separate path: width and font
 * changes only move the switch.
 */
#include "presentation/settings/motion_push_notifications_section.h"

#include "presentation/common/accessible_leaf.h"
#include "presentation/common/live_region.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

namespace qf {
namespace {

using Phase = MotionPushRegistrationPhase;
using Issue = MotionPushRegistrationIssue;
using Action = MotionPushRegistrationNotificationsController::Action;

// Reads the literals as UTF-8. The first three arguments share one type, so the compiler won't
// catch a swap: title, visible description, then the words added for assistive technology.
MotionPushPresentation present(const char *title, const char *description, const char *spoken, IconName icon,
                               MotionPushTone tone) {
  return MotionPushPresentation{QString::fromUtf8(title), QString::fromUtf8(description), QString::fromUtf8(spoken),
                                icon, tone};
}

}  // namespace

// Chooses by phase first and looks at the issue only in retryScheduled and recoveryRequired; in
// the other phases an issue leaves the wording unchanged.
MotionPushPresentation motionPushPresentation(const MotionPushRegistrationSnapshot &snapshot) {
  using T = MotionPushTone;
  // There is no default label, so compilers that check enum switches can point out a phase added
  // later without its own text.
  switch (snapshot.phase) {
    case Phase::uninitialized:
      return present("Checking notification status", "Verifying this installation without requesting permission.",
                     "Motion notifications status is being verified.", "sync"_icon, T::neutral);
    case Phase::unsupported:
      return present("Unavailable on this platform", "This build has no vetted native notification adapter.",
                     "Motion notifications are unavailable on this platform.", "notifications-off"_icon, T::neutral);
    case Phase::disabled:
      return present("Motion notifications are off", "No motion notification endpoint is active for this device.",
                     "Motion notifications are off. Turn on to request system permission.", "notifications-none"_icon,
                     T::neutral);
    case Phase::authorizing:
      return present("Waiting for system permission", "Complete the operating-system notification prompt.",
                     "Motion notification permission is in progress.", "admin-settings"_icon, T::progress);
    case Phase::authorizationRequired:
      return present("Your confirmation is required",
                     "Turn on notifications to open the operating-system permission prompt.",
                     "Motion notifications require your explicit permission.", "touch"_icon, T::progress);
    case Phase::authorizationDenied:
      return present("Permission is blocked", "Allow notifications in system settings, then return and retry.",
                     "Motion notification permission is blocked in system settings.", "notifications-paused"_icon,
                     T::warning);
    case Phase::waitingForEndpoint:
      return present("Waiting for this device", "The notification provider has not supplied a routing endpoint yet.",
                     "Motion notifications are waiting for a device endpoint.", "hourglass"_icon, T::progress);
    case Phase::registering:
      return present("Securing notification delivery", "Binding this device to the current signed-in account.",
                     "Motion notification registration is in progress.", "shield"_icon, T::progress);
    case Phase::enabled:
      return present("Motion notifications are on", "This device has a confirmed, protected registration.",
                     "Motion notifications are on. Turn off to revoke this device registration.",
                     "notifications-active"_icon, T::success);
    // Two issues get their own wording here, and any other issue falls through to the general
    // retry text. The specific checks must stay above that return to be reached.
    case Phase::retryScheduled:
      if (snapshot.issue == Issue::authorizationUnavailable) {
        return present("Notification permission could not be checked",
                       "Quillfence could not read system notification permission. No revocation is in progress; "
                       "retry when the service is available.",
                       "Motion notification permission status is unavailable and can be retried.", "schedule"_icon,
                       T::warning);
      }
      if (snapshot.issue == Issue::secureStorageUnavailable) {
        return present("Protected storage is temporarily unavailable",
                       "Quillfence will retry without treating the saved notification state as damaged.",
                       "Protected notification storage is temporarily unavailable and will be retried.",
                       "lock-clock"_icon, T::warning);
      }
      return present("Registration will retry",
                     "Your choice is preserved; no enabled state is assumed until confirmation.",
                     "Motion notification registration is waiting to retry.", "schedule"_icon, T::warning);
    case Phase::disabling:
      return present("Turning notifications off", "Revoking the server endpoint before clearing local consent.",
                     "Motion notifications are being turned off.", "link-off"_icon, T::progress);
    case Phase::cleanupPending:
      return present("Revocation needs a retry",
                     "Notifications are treated as off while protected cleanup remains pending.",
                     "Motion notification revocation needs a safe retry.", "report"_icon, T::warning);
    // The same durableStateCorrupt test selects the reset button's label in render and its action
    // in the click handler, so these three places have to change together.
    case Phase::recoveryRequired:
      if (snapshot.issue == Issue::durableStateCorrupt) {
        return present("Notification storage needs repair",
                       "A damaged local notification record can be removed without erasing other account secrets.",
                       "Motion notification storage is damaged and can be repaired with the explicit repair action.",
                       "repair"_icon, T::danger);
      }
      return present("Notification state needs recovery",
                     "Quillfence could not verify a safe registration state and remains fail-closed.",
                     "Motion notification state needs recovery and is not treated as enabled.", "warning-shield"_icon,
                     T::danger);
    case Phase::accountDeletionQuiesced:
      return present("Account cleanup in progress", "Notification activity is stopped for permanent account deletion.",
                     "Motion notifications are stopped for account deletion.", "delete-sweep"_icon, T::warning);
    case Phase::closed:
      return present("Notification service is closed", "This app runtime is no longer accepting notification changes.",
                     "Motion notification service is closed.", "power"_icon, T::neutral);
  }
  // Reached only by a value outside the enumerators; it gives the closed wording instead of
  // running off the end of a function that must return a value.
  return present("Notification service is closed", "This app runtime is no longer accepting notification changes.",
                 "Motion notification service is closed.", "power"_icon, T::neutral);
}

// The answer depends on the direction of the change, since turning off is allowed in more phases
// than turning on. In waitingForEndpoint, for example, a desired state of true can be switched
// off, but a desired state of false can't be switched on.
bool motionPushCanToggle(const MotionPushRegistrationSnapshot &snapshot) {
  const Phase phase = snapshot.phase;
  // An unset desiredEnabled counts as off, here and wherever this section reads it. The turn-off
  // direction lists the phases that forbid it, so a newly added phase would allow turning off by
  // default.
  if (snapshot.desiredEnabled.value_or(false)) {
    return phase != Phase::uninitialized && phase != Phase::disabling && phase != Phase::accountDeletionQuiesced &&
           phase != Phase::closed;
  }
  // The turn-on direction lists the phases that permit it, so a newly added phase would refuse
  // until it is named here.
  return phase == Phase::disabled || phase == Phase::authorizationRequired || phase == Phase::authorizationDenied ||
         phase == Phase::enabled || phase == Phase::retryScheduled;
}

// The phases in which the retry row shows without a failed action. recoveryRequired has to be
// among them, because the reset button sits inside that row and would be hidden with it.
bool motionPushShowsRetry(MotionPushRegistrationPhase phase) {
  return phase == Phase::authorizationDenied || phase == Phase::waitingForEndpoint || phase == Phase::retryScheduled ||
         phase == Phase::cleanupPending || phase == Phase::recoveryRequired;
}

// Both limits are strict: width 600 at scale 1.3 keeps the switch beside the text, while width
// 599, or scale 1.31 at any width, moves it below.
bool motionPushSwitchBelow(double cardWidth, double textScale) { return cardWidth < 600 || textScale > 1.3; }

// QColor::fromRgb ignores alpha, so each tone comes out opaque. The return after the switch gives
// an unknown tone the neutral colour.
QColor motionPushToneColor(MotionPushTone tone) {
  switch (tone) {
    case MotionPushTone::neutral: return QColor::fromRgb(theme_colors::kMutedText);
    case MotionPushTone::progress: return QColor::fromRgb(theme_colors::kInformation);
    case MotionPushTone::warning: return QColor::fromRgb(theme_colors::kWarning);
    case MotionPushTone::success: return QColor::fromRgb(theme_colors::kAccent);
    case MotionPushTone::danger: return QColor::fromRgb(theme_colors::kError);
  }
  return QColor::fromRgb(theme_colors::kMutedText);
}

// Builds the widgets once; later updates change their text, visibility and layout, and only the
// status tile is replaced. Widgets made here without a parent get one when their layout is
// installed on a widget. With a null controller the section still renders, from a default
// snapshot, and perform does nothing.
MotionPushNotificationsSection::MotionPushNotificationsSection(
    MotionPushRegistrationNotificationsController *controller, QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      control_(new QWidget),
      texts_(new QWidget),
      title_(plainTextLabel(QString(), QuillfenceTextStyle::titleMedium)),
      description_(plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium)),
      switch_(new ToggleSwitch),
      retryRow_(new QWidget),
      retry_(themedButton(QStringLiteral("Retry safely"), ButtonKind::outlined, "refresh"_icon)),
      reset_(themedButton(QString(), ButtonKind::filled)),
      failure_(
          plainTextLabel(QStringLiteral("The request could not be completed safely. No enabled state was assumed."),
                         QuillfenceTextStyle::bodyLarge)) {
  setObjectName(QStringLiteral("motion-push-notifications-section"));
  // Must come before the first arrange call, which already reads the snapshot to pick the tile's
  // icon and colour.
  if (controller_) snapshot_ = controller_->snapshot();
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(plainTextLabel(QStringLiteral("Motion notifications"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(QStringLiteral("Receive a generic wake-up when a camera detects motion. "
                                                  "Notification routing never includes a camera name, Space name, "
                                                  "image, or event details."),
                                   QuillfenceTextStyle::bodyMedium));

  auto *cardContent = new QWidget;
  auto *cardColumn = new QVBoxLayout(cardContent);
  cardColumn->setContentsMargins(0, 0, 0, 0);
  cardColumn->setSpacing(14);

  control_->setObjectName(QStringLiteral("motion-push-enabled-control"));
  // For assistive technology the status and the switch are one toggle, read as the status's words.
  makeAccessibleToggleLeaf(
      control_, {[this] { return snapshot_.desiredEnabled.value_or(false); },
                 [this] { return !busy_ && motionPushCanToggle(snapshot_); }, [this] { activateControl(); }});
  title_->setObjectName(QStringLiteral("motion-push-status-title"));
  description_->setObjectName(QStringLiteral("motion-push-status-description"));
  switch_->setObjectName(QStringLiteral("motion-push-enabled-switch"));
  auto *texts = new QVBoxLayout(texts_);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(title_);
  texts->addWidget(description_);
  // Creates the tile and the first layout of control_. The wide form is only a start; followLayout
  // corrects it once a width arrives.
  arrange(false);
  cardColumn->addWidget(control_);

  auto *privacy = new QWidget;
  privacy->setObjectName(QStringLiteral("motion-push-privacy-note"));
  auto *privacyRow = new QHBoxLayout(privacy);
  privacyRow->setContentsMargins(0, 0, 0, 0);
  privacyRow->addWidget(new IconView("privacy"_icon, QColor::fromRgb(theme_colors::kInformation), 20), 0, Qt::AlignTop);
  privacyRow->addWidget(plainTextLabel(QStringLiteral("A notification only asks Quillfence to refresh after you open "
                                                      "it. Private event information is fetched after account and "
                                                      "App Lock checks succeed."),
                                       QuillfenceTextStyle::bodyMedium),
                        1);
  cardColumn->addWidget(privacy);

  retry_->setObjectName(QStringLiteral("motion-push-retry-button"));
  reset_->setObjectName(QStringLiteral("motion-push-reset-recovery-button"));
  failure_->setObjectName(QStringLiteral("motion-push-action-failure"));
  QPalette palette = failure_->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgb(theme_colors::kWarning));
  failure_->setPalette(palette);
  auto *retryColumn = new QVBoxLayout(retryRow_);
  retryColumn->setContentsMargins(0, 0, 0, 0);
  // This layout has no parent yet, so the two buttons get theirs when addLayout joins it to the
  // column installed on retryRow_.
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(retry_);
  buttons->addWidget(reset_);
  buttons->addStretch(1);
  retryColumn->addLayout(buttons);
  retryColumn->addWidget(failure_);
  cardColumn->addWidget(retryRow_);

  column->addWidget(new SurfaceCard(cardContent, QMargins(20, 20, 20, 20)));

  // The click has already flipped the switch, so checked is the state being asked for. perform may
  // return early without rendering, and the render after it is then what puts the switch back.
  connect(switch_, &QAbstractButton::clicked, this, [this](bool checked) {
    perform(checked ? Action::enable : Action::disable);
    render();  // the switch keeps showing the snapshot until the next one arrives
  });
  connect(retry_, &QPushButton::clicked, this, [this] { perform(Action::retry); });
  // The action is chosen at click time from the current snapshot: a corrupt record is reset, while
  // any other recovery case goes through an ordinary disable.
  connect(reset_, &QPushButton::clicked, this, [this] {
    perform(snapshot_.issue == Issue::durableStateCorrupt ? Action::resetCorruptState : Action::disable);
  });
  if (controller_) {
    // Passing this as context ends the connection when the section is destroyed.
    connect(controller_, &MotionPushRegistrationNotificationsController::snapshotChanged, this,
            [this](const MotionPushRegistrationSnapshot &snapshot) {
              snapshot_ = snapshot;
              // A new snapshot clears the failure line but leaves busy_ alone; only the completion
              // callback ends a running request.
              actionFailed_ = false;
              render();
            });
  }
  render();
}

// Flips the desired state held in the snapshot, not the switch's checked state. It repeats the
// guard because a call from outside doesn't pass through the switch, whose disabled state would
// stop a click.
void MotionPushNotificationsSection::activateControl() {
  if (busy_ || !motionPushCanToggle(snapshot_)) return;
  perform(snapshot_.desiredEnabled.value_or(false) ? Action::disable : Action::enable);
}

// One request at a time: a call made while another is running is dropped, not queued. The earlier
// failure is cleared and rendered first, so a second failure in a row counts as newly shown and is
// announced again.
void MotionPushNotificationsSection::perform(Action action) {
  if (busy_ || !controller_) return;
  const quint64 generation = generation_;
  // Set before the controller is called, so that even a callback that ran at once would find the
  // flag set and clear it last.
  busy_ = true;
  actionFailed_ = false;
  render();
  // The callback can arrive after the section is destroyed; the QPointer then reads null and the
  // result is dropped.
  QPointer<MotionPushNotificationsSection> self(this);
  controller_->perform(action, [self, generation](bool failed) {
    if (!self || self->generation_ != generation) return;
    if (failed) self->actionFailed_ = true;
    self->busy_ = false;
    self->render();
  });
}

// Brings every widget in line with snapshot_, busy_ and actionFailed_. It can run at any time and
// any number of times, because it derives the display from those members alone and starts no
// action.
void MotionPushNotificationsSection::render() {
  const MotionPushPresentation presentation = motionPushPresentation(snapshot_);
  const bool wanted = snapshot_.desiredEnabled.value_or(false);
  title_->setText(presentation.title);
  description_->setText(presentation.description);
  // Icon and colour are given to the tile at construction, so a new status needs a new tile.
  // deleteLater waits for the event loop, and hiding keeps the old tile from showing beside its
  // successor until then. The null pointer tells arrange to build one.
  if (tile_) {
    tile_->hide();
    tile_->deleteLater();
    tile_ = nullptr;
  }
  // Keeps the current placement; the call is here to put the new tile into a fresh layout.
  arrange(switchBelow_);
  // setChecked doesn't emit clicked, so syncing the switch never sends a request to the
  // controller.
  switch_->setChecked(wanted);
  const bool toggle = !busy_ && motionPushCanToggle(snapshot_);
  switch_->setEnabled(toggle);
  // Titles carry no full stop and descriptions end with one, hence the different separators. The
  // disabled phase reads "Motion notifications are off. No motion notification endpoint is active
  // for this device." and then its spoken text.
  control_->setAccessibleName(presentation.title + QStringLiteral(". ") + presentation.description + QLatin1Char(' ') +
                              presentation.spokenText);
  announceAccessibleToggleState(control_);
  // The failure line lives inside this row, so a failed action has to open the row even in a phase
  // without retry, such as disabled.
  const bool showsRetry = motionPushShowsRetry(snapshot_.phase) || actionFailed_;
  retryRow_->setVisible(showsRetry);
  retry_->setEnabled(!busy_);
  // Reset is offered only in recoveryRequired, next to retry, and both are disabled while a
  // request runs.
  const bool recovery = snapshot_.phase == Phase::recoveryRequired;
  reset_->setVisible(recovery);
  reset_->setEnabled(!busy_);
  if (recovery) {
    const bool corrupt = snapshot_.issue == Issue::durableStateCorrupt;
    reset_->setText(corrupt ? QStringLiteral("Repair notification storage")
                            : QStringLiteral("Reset notification setup"));
    setButtonIcon(reset_, corrupt ? "repair"_icon : "notifications-off"_icon, QColor::fromRgb(theme_colors::kOnAccent));
  }
  // isHidden tells whether the label itself was hidden, whereas isVisible would also be false when
  // a parent is hidden. The earlier state is read before setVisible changes it, so repeated
  // renders of one failure announce it once.
  const bool wasShown = !failure_->isHidden();
  failure_->setVisible(actionFailed_);
  if (actionFailed_ && !wasShown) announceLiveRegion(failure_, failure_->text());
}

// Rebuilds the layout of control_ with the switch beside the text or on its own line below. The
// widgets are reused; only the layout objects are replaced.
void MotionPushNotificationsSection::arrange(bool below) {
  switchBelow_ = below;
  // A widget refuses a second layout while it has one, so the old one must go first. Deleting a
  // layout also deletes its nested row but not the widgets, which stay children of control_. On
  // the first call the pointer is null and this does nothing.
  delete controlLayout_;
  auto *outer = new QVBoxLayout(control_);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(12);
  auto *row = new QHBoxLayout;
  row->setSpacing(14);
  // Only construction and render arrive here without a tile; a change of width or font keeps the
  // existing one.
  if (!tile_) {
    const MotionPushPresentation presentation = motionPushPresentation(snapshot_);
    tile_ = new IconTile(presentation.icon, motionPushToneColor(presentation.tone), 44, false);
    tile_->setObjectName(QStringLiteral("motion-push-status-icon"));
  }
  row->addWidget(tile_, 0, Qt::AlignTop);
  row->addWidget(texts_, 1);
  if (!below) row->addWidget(switch_, 0, Qt::AlignVCenter);
  outer->addLayout(row);
  if (below) outer->addWidget(switch_, 0, Qt::AlignLeft);
  control_->setProperty(
      "layoutKey", below ? QStringLiteral("motion-push-layout-stacked") : QStringLiteral("motion-push-layout-wide"));
  controlLayout_ = outer;
}

void MotionPushNotificationsSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  followLayout(event->size().width());
}

void MotionPushNotificationsSection::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // A new text size moves the switch as a new width does.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) followLayout(width());
}

// Rebuilds only when the answer changes, so dragging the window from 800 to 700 does nothing and
// crossing below 600 rebuilds once. The section's own column has no side margins, so its width
// stands for the card's.
void MotionPushNotificationsSection::followLayout(int width) {
  const bool below = motionPushSwitchBelow(width, textScaleFactor());
  if (below != switchBelow_) arrange(below);
}

}  // namespace qf
