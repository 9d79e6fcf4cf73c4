/*
 * Shows the confirmed motion profile of the selected lens as a card, with buttons to reset, retry
 * loading and customize. The widgets are built once in the constructor, and render() then derives
 * their texts, colours, visibility and enabled state from the controller's state and the busy
 * flags. Button presses go to the flows object, whose changed() signal leads back to render(), as
 * does the controller's stateChanged. setController() swaps the source of that state, so it must
 * run after the widgets exist.
 */
#include "presentation/motion_settings/camera_motion_settings_section.h"

#include "presentation/common/dialog_step.h"
#include "presentation/common/icon_source.h"
#include "presentation/common/live_region.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/scroll_reveal.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/common/wrapping_button.h"
#include "presentation/motion_settings/motion_settings_cards.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>

namespace qf {
namespace {

using Phase = CameraMotionSettingsPhase;

// A rounded box filled and bordered with shares of one colour; a pill when its radius is unset.
class TintedBox : public QWidget {
 public:
  // Starts with the given colours, which setColors() can replace later; a radius left unset is
  // worked out from the height at each paint, so a pill stays round when it is resized.
  TintedBox(QColor fill, QColor border, std::optional<int> radius) : fill_(fill), border_(border), radius_(radius) {}
  void setColors(QColor fill, QColor border) {
    fill_ = fill;
    border_ = border;
    update();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel border on whole pixels and keeps it inside the
    // widget. A box of 100 x 24 gives an area of 99 x 23, so an unset radius becomes 11.5.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = radius_ ? *radius_ : area.height() / 2;
    painter.setPen(QPen(border_, 1));
    painter.setBrush(fill_);
    painter.drawRoundedRect(area, radius, radius);
  }

 private:
  QColor fill_;
  QColor border_;
  std::optional<int> radius_;
};

// The alpha is a share from 0 to 1; the colour itself starts out opaque.
QColor motionTint(QRgb color, double alpha) {
  QColor shared = QColor::fromRgb(color);
  shared.setAlphaF(alpha);
  return shared;
}

// A fully rounded pill: a small accent icon, then the text. The text's label carries the key and the
// icon's name.
QLabel *motionSummaryPill(QLayout *row, const QString &key, IconName icon) {
  // The outline goes to the pill and the key to its label, so the two are found under different
  // names: the pill's is the key with "-pill" added.
  auto *pill = new TintedBox(Qt::transparent, QColor::fromRgb(theme_colors::kOutline), std::nullopt);
  pill->setObjectName(key + QStringLiteral("-pill"));
  auto *content = new QHBoxLayout(pill);
  content->setContentsMargins(10, 4, 12, 4);
  content->setSpacing(6);
  auto *iconView = new IconView(icon, QColor::fromRgb(theme_colors::kAccent), 16);
  content->addWidget(iconView, 0, Qt::AlignVCenter);
  QLabel *text = plainTextLabel(QString(), QuillfenceTextStyle::labelSmall, false);
  text->setObjectName(key);
  markIconName(text, icon);
  content->addWidget(text, 0, Qt::AlignVCenter);
  row->addWidget(pill);
  // The pill is owned by the row's widget; the caller keeps only the label, whose text render()
  // fills in.
  return text;
}

// Changes a copy of the label's palette and sets it back, so its other colour roles are kept.
void setMotionLabelColor(QLabel *label, QRgb color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgb(color));
  label->setPalette(palette);
}

}  // namespace

// Gives three texts in a fixed order, sensitivity, zones, schedule, which render() matches to the
// pills by index. A profile at 60 % with one zone and two windows reads "60% sensitivity", "1
// zone", "2 scheduled windows"; no zones reads "0 zones". The window count is ignored when the
// schedule is always on.
QStringList cameraMotionProfileSummary(const MotionDetectionProfile &profile) {
  const auto zones = profile.zones().size();
  const auto windows = profile.schedule().windowList().size();
  return {QStringLiteral("%1% sensitivity").arg(profile.sensitivityPercent()),
          QStringLiteral("%1 %2").arg(zones).arg(zones == 1 ? QStringLiteral("zone") : QStringLiteral("zones")),
          profile.schedule().isAlways()
              ? QStringLiteral("Always")
              : QStringLiteral("%1 scheduled %2")
                    .arg(windows)
                    .arg(windows == 1 ? QStringLiteral("window") : QStringLiteral("windows"))};
}

// Builds the question without showing it; the reset flow opens it and waits for the answer.
// Accepting means reset, while rejecting, which Escape also does, keeps the profiles.
QDialog *cameraMotionSettingsResetDialog(QWidget *context) {
  // The screen's own: App Lock, a notification tap and leaving the screen close it with the screen.
  auto *dialog = new QDialog(context);
  dialog->setObjectName(QStringLiteral("motion-settings-reset-dialog"));
  dialog->setWindowTitle(QStringLiteral("Reset motion settings?"));
  dialog->setModal(true);
  // Takes the colours of the window rather than those of `context`, which may have a palette of
  // its own.
  if (context) dialog->setPalette(context->window()->palette());
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(14);
  column->addWidget(plainTextLabel(QStringLiteral("Reset motion settings?"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(QStringLiteral("This removes both locally saved lens profiles and restores safe "
                                                  "defaults. It does not start Camera Mode; session consent remains "
                                                  "separate."),
                                   QuillfenceTextStyle::bodyLarge));
  QPushButton *keep = themedButton(QStringLiteral("Keep settings"), ButtonKind::text);
  keep->setObjectName(QStringLiteral("cancel-motion-settings-reset"));
  QPushButton *confirm = themedButton(QStringLiteral("Reset settings"), ButtonKind::filled);
  confirm->setObjectName(QStringLiteral("confirm-motion-settings-reset"));
  column->addWidget(dialogActionRow({keep, confirm}));
  QObject::connect(keep, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  // Sized last, because the height hint depends on the labels and buttons added above.
  dialog->resize(440, dialog->sizeHint().height());
  return dialog;
}

// The flows object is made first, as a child of the section, so it is there for the connections
// below and goes with the section.
CameraMotionSettingsSection::CameraMotionSettingsSection(CameraMotionSettingsController *controller,
                                                         MotionProfileConfirmedCallback onConfirmed, QWidget *parent)
    : QWidget(parent), flows_(new CameraMotionSettingsFlows(controller, std::move(onConfirmed), this)) {
  setObjectName(QStringLiteral("motion-settings-section"));
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(buildHeader());

  progress_ = new QProgressBar;
  progress_->setObjectName(QStringLiteral("motion-settings-progress"));
  // An empty range makes Qt show a moving busy bar instead of a percentage.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(4);
  column->addWidget(progress_);
  buildSummary(column);
  column->addWidget(buildButtons());

  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setSemanticLabel(QStringLiteral("Motion detection settings"));
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(card);
  // Given more height than it needs, the card keeps its natural height at the top.
  outer->addStretch(1);
  // The busy flags of the flows are not part of the controller's state, so they need a route of
  // their own to render().
  connect(flows_, &CameraMotionSettingsFlows::changed, this, &CameraMotionSettingsSection::render);
  connect(flows_, &CameraMotionSettingsFlows::message, this, &CameraMotionSettingsSection::showTransient);
  // What became of the edit (saved, or the changes discarded) is said where the person is back: the
  // status line is brought into sight in the page around the card, which the editor covered.
  connect(flows_, &CameraMotionSettingsFlows::editorClosed, this, [this] {
    // With a confirmed profile the message stands in status_, without one in the inline box;
    // render() shows at most one of them. isVisibleTo() asks about the label within this section,
    // whether or not the page itself is on screen.
    revealInScrollAreas(status_->isVisibleTo(this) ? static_cast<QWidget *>(status_) : inlineStatusBox_);
  });
  // Comes last: it calls render(), which touches every widget made above.
  setController(controller);
}

QWidget *CameraMotionSettingsSection::buildHeader() {
  auto *titleBlock = new QWidget;
  auto *titleRow = new QHBoxLayout(titleBlock);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(12);
  titleRow->addWidget(new IconView("motion"_icon, QColor::fromRgb(theme_colors::kAccent), 24), 0, Qt::AlignTop);
  auto *titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(plainTextLabel(QStringLiteral("Motion detection settings"), QuillfenceTextStyle::titleMedium));
  lensLabel_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  lensLabel_->setObjectName(QStringLiteral("motion-settings-lens-label"));
  setMotionLabelColor(lensLabel_, theme_colors::kAccent);
  titles->addWidget(lensLabel_);
  titleRow->addLayout(titles, 1);
  lensSelector_ = new QComboBox;
  lensSelector_->setObjectName(QStringLiteral("motion-settings-lens-selector"));
  lensSelector_->setAccessibleName(QStringLiteral("Camera lens"));
  // The order matters: render() selects index 0 for the environment lens and 1 for the user-facing
  // one.
  lensSelector_->addItem(QStringLiteral("Environment lens"), static_cast<int>(MotionDetectionLens::environment));
  lensSelector_->addItem(QStringLiteral("User-facing lens"), static_cast<int>(MotionDetectionLens::user));
  // activated is sent only for a person's choice, not when render() sets the index. The render()
  // afterwards puts the selector back on the lens the controller holds, in case the choice was not
  // taken.
  connect(lensSelector_, &QComboBox::activated, this, [this](int index) {
    if (controller_) controller_->selectLens(static_cast<MotionDetectionLens>(lensSelector_->itemData(index).toInt()));
    render();
  });
  // Full width under the title when stacked.
  header_ = new MotionAdaptiveRow(
      titleBlock, lensSelector_, [](int width) { return width < 520 || textScaleFactor() > 1.3; }, Qt::Alignment());
  return header_;
}

void CameraMotionSettingsSection::buildSummary(QVBoxLayout *column) {
  summary_ = new QWidget;
  // The pills wrap onto a second line rather than widen a narrow station column.
  auto *pills = new WrapRowLayout(summary_);
  const std::pair<const char *, IconName> kPills[] = {{"motion-settings-summary-sensitivity", "speed"_icon},
                                                      {"motion-settings-summary-zones", "zone"_icon},
                                                      {"motion-settings-summary-schedule", "schedule"_icon}};
  // The order of the pills must stay that of the texts in cameraMotionProfileSummary(), or values
  // would appear under the wrong icon.
  for (const auto &[key, icon] : kPills) pills_.push_back(motionSummaryPill(pills, QString::fromLatin1(key), icon));
  column->addWidget(summary_);

  // Icon and message in a box tinted with the status's colour.
  auto *inlineBox = new TintedBox(Qt::transparent, Qt::transparent, 12);
  inlineBox->setObjectName(QStringLiteral("motion-settings-inline-status-box"));
  inlineStatusBox_ = inlineBox;
  auto *inlineRow = new QHBoxLayout(inlineBox);
  inlineRow->setContentsMargins(12, 10, 12, 10);
  inlineRow->setSpacing(10);
  inlineStatusIcon_ = new IconView("warning"_icon, QColor::fromRgb(theme_colors::kWarning), 20);
  inlineStatusIcon_->setObjectName(QStringLiteral("motion-settings-inline-status-icon"));
  inlineRow->addWidget(inlineStatusIcon_, 0, Qt::AlignTop);
  inlineStatus_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyLarge);
  inlineStatus_->setObjectName(QStringLiteral("motion-settings-inline-status"));
  inlineRow->addWidget(inlineStatus_, 1);
  column->addWidget(inlineBox);
  QLabel *localCopy = plainTextLabel(QStringLiteral("Profiles are saved only on this camera device. Saving values "
                                                    "does not start the camera. Camera Mode asks for separate consent "
                                                    "again each session."),
                                     QuillfenceTextStyle::bodyMedium);
  localCopy->setObjectName(QStringLiteral("motion-settings-local-copy"));
  column->addWidget(localCopy);
  status_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  status_->setObjectName(QStringLiteral("motion-settings-status"));
  status_->setAccessibleDescription(QStringLiteral("live"));
  column->addWidget(status_);
  transient_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  transient_->setObjectName(QStringLiteral("motion-settings-transient"));
  setMotionLabelColor(transient_, theme_colors::kWarning);
  // Hidden until showTransient(); render() does not touch this label, so a state change neither
  // clears nor repeats its message.
  transient_->hide();
  column->addWidget(transient_);
  transientTimer_ = new QTimer(this);
  transientTimer_->setSingleShot(true);
  connect(transientTimer_, &QTimer::timeout, transient_, &QWidget::hide);
}

// Only builds and connects the buttons; which of them are shown and enabled is decided in
// render().
QWidget *CameraMotionSettingsSection::buildButtons() {
  // Aligned to the end and wrapping onto further lines in a narrow column.
  auto *row = new QWidget;
  auto *buttons = new WrapRowLayout(row, 8, 8, Qt::AlignRight);
  reset_ = new WrappingButton(QStringLiteral("Reset settings"));
  themeButton(reset_, ButtonKind::outlined, "restore"_icon);
  reset_->setObjectName(QStringLiteral("motion-settings-reset"));
  retry_ = new WrappingButton(QStringLiteral("Retry loading"));
  themeButton(retry_, ButtonKind::outlined, "refresh"_icon);
  retry_->setObjectName(QStringLiteral("motion-settings-retry"));
  customize_ = new WrappingButton(QStringLiteral("Customize motion"));
  themeButton(customize_, ButtonKind::filled, "tune"_icon);
  customize_->setObjectName(QStringLiteral("motion-settings-customize"));
  connect(reset_, &QPushButton::clicked, this, &CameraMotionSettingsSection::reset);
  connect(retry_, &QPushButton::clicked, this, &CameraMotionSettingsSection::retry);
  connect(customize_, &QPushButton::clicked, this, &CameraMotionSettingsSection::customize);
  buttons->addWidget(reset_);
  buttons->addWidget(retry_);
  buttons->addWidget(customize_);
  return row;
}

void CameraMotionSettingsSection::setController(CameraMotionSettingsController *controller) {
  // The connection is tested too, so that the constructor's first call goes through and the same
  // controller is connected again if its connection was lost. With no controller there is no
  // connection, so repeated null calls run to the end and just draw the empty state.
  if (controller_ == controller && stateConnection_) return;
  disconnect(stateConnection_);
  controller_ = controller;
  // The flows must have the new controller before ensureLoaded() below, which loads through their
  // own pointer. A retry or reset still waiting on the old one sees the change and does not apply
  // its result.
  flows_->setController(controller);
  if (controller_) {
    stateConnection_ =
        connect(controller_, &CameraMotionSettingsController::stateChanged, this, &CameraMotionSettingsSection::render);
  }
  flows_->ensureLoaded();
  // Drawn at once, without waiting for the load to signal a change, so nothing of the previous
  // controller stays on the card.
  render();
}

void CameraMotionSettingsSection::retry() { flows_->retry(); }

void CameraMotionSettingsSection::reset() {
  // The dialog is made by the flows only when they accept the request, so a press during a running
  // reset leaves no unused dialog behind.
  flows_->reset([this] { return cameraMotionSettingsResetDialog(this); });
}

void CameraMotionSettingsSection::customize() {
  if (!controller_ || isBusy()) return;
  // The builder captures copies of the window, controller and callback instead of this section, so
  // making the editor does not depend on the section's members.
  QWidget *window = this->window();
  CameraMotionSettingsController *controller = controller_;
  MotionProfileConfirmedCallback onConfirmed = flows_->onConfirmed();
  flows_->edit([window, controller, onConfirmed] {
    return new CameraMotionSettingsEditorHost(window, controller, onConfirmed);
  });
}

void CameraMotionSettingsSection::showTransient(const QString &message) {
  transient_->setText(message);
  transient_->show();
  // Starting the running timer again restarts it, so a second message replaces the first and gets
  // its full time.
  transientTimer_->start(kTransientMessageMs);
}

// Safe to call at any time after construction: it reads the state afresh and sets each widget
// whatever it showed before. Without a controller a default state is drawn, and the lens selector,
// reset and customize are unavailable.
void CameraMotionSettingsSection::render() {
  const CameraMotionSettingsState state = controller_ ? controller_->state() : CameraMotionSettingsState{};
  const bool phaseBusy = state.isBusy();
  const auto profile = state.confirmedProfile();
  lensLabel_->setText(cameraMotionLensTitle(state.selectedLens));
  {
    // The index follows the state here, so no change signal should leave the selector for it.
    const QSignalBlocker blocker(lensSelector_);
    lensSelector_->setCurrentIndex(state.selectedLens == MotionDetectionLens::user ? 1 : 0);
  }
  // Two kinds of busy count: the controller's own phase and the section's isBusy(). Either one
  // blocks a change of lens.
  lensSelector_->setEnabled(controller_ && !phaseBusy && !isBusy());
  progress_->setVisible(phaseBusy);
  summary_->setVisible(profile.has_value());
  // Without a profile the pills keep their old texts, which do no harm because the summary is
  // hidden.
  if (profile) {
    const QStringList texts = cameraMotionProfileSummary(*profile);
    for (std::size_t i = 0; i < pills_.size(); ++i) pills_[i]->setText(texts[static_cast<int>(i)]);
  }
  // The box stands in for the summary when there is no profile. While a first load runs neither
  // status is shown, only the progress bar.
  const bool inlineShown = !profile && !phaseBusy;
  const QRgb inlineTone = state.phase == Phase::unavailable ? theme_colors::kMutedText : theme_colors::kWarning;
  const QString inlineText = state.statusMessage;
  // Compared before the box is updated, since afterwards text and visibility would match and
  // nothing would be announced. Drawing the same message again is therefore silent, while a box
  // that reappears is read out even with an unchanged text. The status line below works the same
  // way.
  const bool inlineChanged =
      inlineShown && (!inlineStatusBox_->isVisibleTo(this) || inlineStatus_->text() != inlineText);
  inlineStatusBox_->setVisible(inlineShown);
  inlineStatus_->setText(inlineText);
  setMotionLabelColor(inlineStatus_, inlineTone);
  inlineStatusIcon_->setIcon(state.phase == Phase::unavailable ? "device"_icon : "warning"_icon,
                             QColor::fromRgb(inlineTone));
  // One tone serves text, icon and box: the fill takes 8 % of it and the border 32 %.
  static_cast<TintedBox *>(inlineStatusBox_)->setColors(motionTint(inlineTone, 0.08), motionTint(inlineTone, 0.32));
  // Shown or changed, the status is read out like a live region.
  if (inlineChanged) announceLiveRegion(inlineStatusBox_, inlineText);
  // Shown or changed, the status is read out like a live region.
  const bool statusChanged =
      profile.has_value() && (!status_->isVisibleTo(this) || status_->text() != state.statusMessage);
  status_->setVisible(profile.has_value());
  status_->setText(state.statusMessage);
  if (statusChanged) announceLiveRegion(status_, state.statusMessage);
  setMotionLabelColor(status_, state.phase == Phase::failure ? theme_colors::kWarning : theme_colors::kMutedText);

  const bool failure = state.phase == Phase::failure;
  // Retrying is offered after every failure, resetting only when the controller allows it as well.
  reset_->setVisible(failure && controller_ && controller_->canReset());
  reset_->setEnabled(!isBusy());
  retry_->setVisible(failure);
  retry_->setEnabled(!isBusy());
  // After a failed save the last confirmed profile can still be edited, so Customize stays
  // available. After another kind of failure it is disabled even when a profile is shown, which
  // leaves retry and, where allowed, reset.
  const bool failedSave = failure && state.failure == CameraMotionSettingsFailure::save;
  customize_->setEnabled(controller_ && !phaseBusy && !isBusy() && profile &&
                         (state.phase == Phase::ready || failedSave));
}

void CameraMotionSettingsSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Whether the lens selector stands beside or under the title depends on the width, so the header
  // is arranged anew at each resize.
  header_->rearrange();
}

}  // namespace qf
