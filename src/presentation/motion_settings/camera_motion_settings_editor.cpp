/*
 * Shows the controller's motion draft as an editable form and hosts that form in a modal dialog.
 * Controls write to the draft through controller setters, and each state change, from the
 * controller or from the save flow, ends in render(), which sets the widgets again from a copy of
 * that state. Saving first validates the form's fields, then commits them to the draft, then
 * starts the flow; its saved signal closes the editor through the close callback. Refused input
 * takes a side path: a message and the refusing widget are remembered, and one banner is moved
 * under that widget. While a save or another controller operation runs, cancelling and closing are
 * refused.
 */
#include "presentation/motion_settings/camera_motion_settings_editor.h"

#include "presentation/common/quillfence_theme.h"
#include "presentation/motion_settings/motion_settings_cards.h"
#include "presentation/parts/screen_parts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

namespace qf {
namespace {

using Phase = CameraMotionSettingsPhase;

// The key is both the object name and the selector of the style sheet, so a label that is renamed
// later loses this look. Colour is given once; fill and border are the same colour at lower
// opacity.
QLabel *motionEditorStatus(const QString &key, QRgb color) {
  QLabel *label = plainTextLabel(QString(), QuillfenceTextStyle::bodyLarge);
  label->setObjectName(key);
  QColor fill = QColor::fromRgb(color);
  fill.setAlphaF(theme_colors::kStatusTintAlpha);
  QColor border = QColor::fromRgb(color);
  border.setAlphaF(0.32F);
  // The translucent colours are written with HexArgb because the plain name() leaves the alpha out
  // and would give solid ones.
  label->setStyleSheet(
      QStringLiteral("QLabel#%1 { color: %2; background: %3; border: 1px solid %4; "
                     "border-radius: 12px; padding: 10px 12px; }")
          .arg(key, QColor::fromRgb(color).name(), fill.name(QColor::HexArgb), border.name(QColor::HexArgb)));
  label->setAccessibleDescription(QStringLiteral("live"));
  return label;
}

// One row describes one whole-number control. The two member pointers tie it to the draft: the
// setter writes through the controller and may refuse with false, the getter reads the value back
// from a profile.
struct MotionIntegerRow {
  const char *label;
  const char *id;
  int minimum;
  int maximum;
  const char *unit;
  int steps;
  const char *description;
  bool (CameraMotionSettingsController::*setter)(int);
  int (MotionDetectionProfile::*value)() const;
};

// The order matters: buildForm() creates one control per row and render() reads the value for
// control i from row i. In the first three rows the steps equal maximum minus minimum (100, 99 and
// 9); the cooldown has 120 steps for a range of 3599.
const MotionIntegerRow kMotionIntegerRows[] = {
    {"Sensitivity", "motion-sensitivity-control", 0, 100, "%", 100, "Higher values react to smaller pixel differences.",
     &CameraMotionSettingsController::setSensitivityPercent, &MotionDetectionProfile::sensitivityPercent},
    {"Changed-area threshold", "motion-threshold-control", 1, 100, "%", 99,
     "A zone must change by at least this fraction.", &CameraMotionSettingsController::setChangedAreaPercent,
     &MotionDetectionProfile::changedAreaPercent},
    {"Consecutive hits", "motion-hits-control", 1, 10, "", 9, "More hits filter brief changes before an event.",
     &CameraMotionSettingsController::setConsecutiveHits, &MotionDetectionProfile::consecutiveHits},
    {"Cooldown", "motion-cooldown-control", 1, 3600, " sec", 120, "Minimum pause after a committed motion event.",
     &CameraMotionSettingsController::setCooldownSeconds, &MotionDetectionProfile::cooldownSeconds},
};

}  // namespace

// The widgets are built before the signals are connected and before the first render(), which
// touches all of them. A null controller is accepted: render() then works on a default state
// without a draft, which hides the form and shows the unavailable label.
CameraMotionSettingsEditor::CameraMotionSettingsEditor(CameraMotionSettingsController *controller,
                                                       MotionProfileConfirmedCallback onConfirmed,
                                                       std::function<void()> onClose, QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      flows_(new CameraMotionSettingsFlows(controller, std::move(onConfirmed), this)),
      onClose_(std::move(onClose)) {
  setObjectName(QStringLiteral("motion-settings-editor"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(12);
  column->addLayout(buildHeader());

  auto *body = new QWidget;
  auto *bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(12);
  unavailable_ = motionEditorStatus(QStringLiteral("motion-settings-editor-unavailable"), theme_colors::kWarning);
  unavailable_->setAlignment(Qt::AlignCenter);
  bodyColumn->addWidget(unavailable_);
  bodyColumn->addWidget(buildForm());
  bodyColumn->addStretch(1);

  auto *scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("motion-settings-editor-scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);
  column->addWidget(buildActions());

  if (controller_) connect(controller_, &CameraMotionSettingsController::stateChanged, this, [this] { render(); });
  connect(flows_, &CameraMotionSettingsFlows::changed, this, [this] { render(); });
  connect(flows_, &CameraMotionSettingsFlows::saved, this, [this] {
    // After the next frame, so that the last state is drawn before the editor goes.
    QTimer::singleShot(0, this, [this] {
      // The timer has the editor as its context, so nothing runs if the editor is destroyed before
      // the timer fires.
      if (onClose_) onClose_();
    });
  });
  arrangeCards();
  render();
}

// Returns a layout that the caller must add to its own. The subtitle starts empty and gets the
// lens name in render(); the close button shares cancel() with the button at the bottom.
QHBoxLayout *CameraMotionSettingsEditor::buildHeader() {
  auto *header = new QHBoxLayout;
  auto *titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(plainTextLabel(QStringLiteral("Customize motion"), QuillfenceTextStyle::titleLarge));
  subtitle_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  titles->addWidget(subtitle_);
  header->addLayout(titles, 1);
  close_ = new QToolButton;
  close_->setObjectName(QStringLiteral("motion-settings-editor-close"));
  close_->setText(QStringLiteral("\u2715"));
  close_->setAccessibleName(QStringLiteral("Cancel and close"));
  connect(close_, &QToolButton::clicked, this, &CameraMotionSettingsEditor::cancel);
  header->addWidget(close_, 0, Qt::AlignTop);
  return header;
}

QWidget *CameraMotionSettingsEditor::buildForm() {
  // The same pair of callbacks goes to the number, zone and schedule controls, so a refusal in one
  // and an accepted input in another act on the same banner.
  const MotionInputMarks marks{[this](const QString &message, QWidget *where) { markInputRejected(message, where); },
                               [this] { clearInputRejected(); }};
  // The zones editor needs a profile when it is built, even if there is no draft yet. The defaults
  // only fill that gap: render() hands over the real draft once there is one.
  const MotionDetectionProfile initial =
      controller_ && controller_->state().draft ? *controller_->state().draft : MotionDetectionProfile::defaults();
  formBody_ = new QWidget;
  auto *formColumn = new QVBoxLayout(formBody_);
  formColumn_ = formColumn;
  formColumn->setContentsMargins(0, 0, 0, 0);
  formColumn->setSpacing(12);
  failureBanner_ = motionEditorStatus(QStringLiteral("motion-settings-editor-failure"), theme_colors::kWarning);
  formColumn->addWidget(failureBanner_);
  // Creates the banner now. It needs formColumn_ and failureBanner_ to be set already, since it is
  // inserted right after the latter.
  rejectedBanner();

  auto *detection = new QWidget;
  // This mark lets placeRejectedBanner() put the banner between two number controls, directly
  // below the one that refused.
  markMotionAnswerColumn(detection);
  auto *detectionColumn = new QVBoxLayout(detection);
  detectionColumn->setContentsMargins(0, 0, 0, 0);
  detectionColumn->setSpacing(16);
  for (const auto &row : kMotionIntegerRows) {
    // The setter is copied into the callback, which runs long after this loop. Without a
    // controller the callback returns false, the same answer as for a refused value.
    const auto setter = row.setter;
    auto *setting = new MotionIntegerSetting(
        &form_,
        {QString::fromUtf8(row.id), QString::fromUtf8(row.label), row.minimum, row.maximum, row.steps,
         QString::fromUtf8(row.unit), QString::fromUtf8(row.description),
         [this, setter](int value) { return controller_ && (controller_.data()->*setter)(value); }},
        marks);
    detectionColumn->addWidget(setting);
    integers_.push_back(setting);
  }
  detectionCard_ =
      motionEditorCard(QStringLiteral("motion-settings-detection-card"), "tune"_icon, QStringLiteral("Detection"),
                       QStringLiteral("Tune how much visible change becomes a motion event."), detection);
  zones_ = new MotionZonesEditor(controller_, &form_, initial, marks);
  zonesCard_ =
      motionEditorCard(QStringLiteral("motion-settings-zones-card"), "zone"_icon, QStringLiteral("Motion zones"),
                       QStringLiteral("Normalized coordinates stay accurate across screen sizes and "
                                      "orientation. Up to four named zones can be edited here."),
                       zones_);
  schedule_ = new MotionScheduleEditor(controller_, marks);
  scheduleCard_ =
      motionEditorCard(QStringLiteral("motion-settings-schedule-card"), "schedule"_icon, QStringLiteral("Schedule"),
                       QStringLiteral("Choose when this saved profile may evaluate motion."), schedule_);
  // The host has no layout yet. The cards get their places when arrangeCards() first runs, which
  // the constructor does before it renders.
  cardsHost_ = new QWidget;
  formColumn->addWidget(cardsHost_);
  return formBody_;
}

// Save and the resume button share one slot: render() shows the resume button after a failed save
// and Save in every other case. The row stacks below a width of 420, so 419 stacks and 420 does
// not, or at a text scale above 1.4.
QWidget *CameraMotionSettingsEditor::buildActions() {
  cancel_ = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel_->setObjectName(QStringLiteral("motion-settings-cancel"));
  connect(cancel_, &QPushButton::clicked, this, &CameraMotionSettingsEditor::cancel);
  save_ = themedButton(QStringLiteral("Save settings"), ButtonKind::filled, "check"_icon);
  save_->setObjectName(QStringLiteral("motion-settings-save"));
  connect(save_, &QPushButton::clicked, this, &CameraMotionSettingsEditor::save);
  resume_ = themedButton(QStringLiteral("Return to editing"), ButtonKind::filled, "edit"_icon);
  resume_->setObjectName(QStringLiteral("motion-settings-resume-editing"));
  // A failed save leaves the phase at failure, where the form is disabled although the draft is
  // still shown. Editing goes on only after the controller is asked for it again.
  connect(resume_, &QPushButton::clicked, this, [this] {
    if (controller_ && !isBusy()) controller_->beginEditing();
  });
  auto *primary = new QWidget;
  auto *primaryRow = new QHBoxLayout(primary);
  primaryRow->setContentsMargins(0, 0, 0, 0);
  primaryRow->addWidget(save_);
  primaryRow->addWidget(resume_);
  // Stacked: primary first; in a row: Cancel first, both at the end.
  actions_ = new MotionAdaptiveRow(
      primary, cancel_, [](int width) { return width < 420 || textScaleFactor() > 1.4; }, Qt::Alignment());
  actions_->setRowAtEnd(true);
  return actions_;
}

bool CameraMotionSettingsEditor::isSaving() const { return flows_->saving(); }

// Joins two sources: the flow's own saving flag and the controller's phase, which also covers
// loading and resetting.
bool CameraMotionSettingsEditor::isBusy() const { return isSaving() || (controller_ && controller_->state().isBusy()); }

// The dialog asks this before it lets itself be closed by the user.
bool CameraMotionSettingsEditor::mayGoBack() const { return !isBusy(); }

// The controller leaves editing before the callback runs, because the callback may close the
// dialog around this editor.
void CameraMotionSettingsEditor::cancel() {
  if (isSaving() || !controller_) return;
  if (controller_->state().isBusy()) return;
  controller_->cancelEditing();
  if (onClose_) onClose_();
}

void CameraMotionSettingsEditor::save() {
  if (isSaving() || !controller_) return;
  // Taking the focus away first lets the field being typed in finish its input before the form is
  // validated.
  if (QWidget *focused = QApplication::focusWidget()) focused->clearFocus();
  if (MotionSettingsFormField *invalid = form_.validate(); invalid) {
    // Nothing is saved; the banner names the first field that stops it, under that field, and both
    // come into sight with the focus, also where the field sits in a collapsed section.
    revealField(invalid);
    // If this same refusal is already shown, the call returns early, but revealField() has by then
    // brought the field back into sight.
    markInputRejected(invalid->invalidText(), invalid);
    return;
  }
  // The commit writes field by field into the draft, so a late refusal can follow earlier
  // successes. Example: sensitivity goes from 40 to 60, then a zone coordinate is refused; putting
  // back this copy returns sensitivity to 40, and the draft is not left half changed.
  const auto remembered = controller_->state().draft;
  // Reset so that after the commit the flag speaks of this commit alone; a refusal left from
  // earlier typing would otherwise stop the save.
  inputRejected_ = false;
  // While this is set, refusals are only recorded, and an accepted field cannot clear the refusal
  // of a field before it.
  committingForm_ = true;
  form_.commit();
  committingForm_ = false;
  if (inputRejected_) {
    if (remembered) controller_->replaceDraft(*remembered);
    // Needed here because refusals recorded during the commit do not render by themselves.
    render();
    return;
  }
  flows_->save();
}

// Climbs through all parents and opens the coordinates of a zone card on the way, since a field in
// a collapsed section could not be seen or take the focus.
void CameraMotionSettingsEditor::revealField(MotionSettingsFormField *field) {
  for (QWidget *up = field->parentWidget(); up; up = up->parentWidget()) {
    if (auto *card = qobject_cast<MotionZoneCard *>(up)) card->showCoordinates();
  }
  field->edit()->setFocus(Qt::OtherFocusReason);
  // Once the opened section is laid out.
  QPointer<MotionSettingsFormField> shown = field;
  // The field is held weakly because it may be destroyed before the timer fires. The vertical
  // margin of 48 keeps some space around the field in sight as well.
  QTimer::singleShot(0, this, [this, shown] {
    auto *scroll = findChild<QScrollArea *>(QStringLiteral("motion-settings-editor-scroll"));
    if (shown && scroll) scroll->ensureWidgetVisible(shown, 24, 48);
  });
}

// Works in two ways. During Save's commit it only records, and save() renders afterwards; at other
// times it shows the refusal at once.
void CameraMotionSettingsEditor::markInputRejected(const QString &message, QWidget *where) {
  // During Save's commit the first refusal is the one named.
  if (committingForm_) {
    if (!inputRejected_) {
      rejectedMessage_ = message;
      rejectedAt_ = where;
      revealRejected_ = true;
    }
    inputRejected_ = true;
    return;
  }
  // The same refusal from the same widget changes nothing, so repeated bad input neither renders
  // again nor scrolls the form each time.
  if (inputRejected_ && rejectedMessage_ == message && rejectedAt_ == where) return;
  inputRejected_ = true;
  rejectedMessage_ = message;
  rejectedAt_ = where;
  revealRejected_ = true;
  render();
}

// Returns the one banner, creating it when there is none or when the old one went with a retired
// card. Callers should fetch it here each time, since the label can be replaced between calls.
QLabel *CameraMotionSettingsEditor::rejectedBanner() {
  static const QString key = QStringLiteral("motion-settings-input-rejected");
  // A banner that stood in a card the draft replaced lost its name as the card was retired.
  if (rejectedBanner_ && rejectedBanner_->objectName() != key) {
    // deleteLater() keeps the label alive until control is back in the event loop, so it is hidden
    // first.
    rejectedBanner_->hide();
    rejectedBanner_->deleteLater();
    rejectedBanner_ = nullptr;
  }
  if (!rejectedBanner_) {
    rejectedBanner_ = motionEditorStatus(key, theme_colors::kError);
    rejectedBanner_->hide();
    formColumn_->insertWidget(formColumn_->indexOf(failureBanner_) + 1, rejectedBanner_);
  }
  return rejectedBanner_;
}

// Walks up from the refusing widget to the form and takes the first ancestor that sits directly in
// a marked column and is not hidden. If there is none, the banner goes under the failure banner at
// the top. Returns whether the banner was moved.
bool CameraMotionSettingsEditor::placeRejectedBanner() {
  QLabel *banner = rejectedBanner();
  QBoxLayout *column = formColumn_;
  QWidget *row = failureBanner_;
  for (QWidget *at = rejectedAt_; at && at != formBody_; at = at->parentWidget()) {
    QWidget *holder = at->parentWidget();
    auto *layout = holder && isMotionAnswerColumn(holder) ? qobject_cast<QBoxLayout *>(holder->layout()) : nullptr;
    // isVisibleTo() asks about hidden parents up to the form only, so it also works before the
    // window is shown. A widget in a collapsed section fails here and the walk goes on to what
    // encloses it.
    if (layout && layout->indexOf(at) >= 0 && at->isVisibleTo(formBody_)) {
      column = layout;
      row = at;
      break;
    }
  }
  if (column->indexOf(banner) >= 0 && column->indexOf(banner) == column->indexOf(row) + 1) return false;
  // The banner is taken out before the target index is read, because its removal can shift the
  // row. With the banner at 0 and the row at 2, the row moves to 1 and the banner goes in at 2,
  // right below it.
  if (QWidget *holder = banner->parentWidget(); holder && holder->layout()) holder->layout()->removeWidget(banner);
  column->insertWidget(column->indexOf(row) + 1, banner);
  return true;
}

// Called when input is accepted. It does nothing during a commit, so the first refusal stays
// recorded until save() has looked at it.
void CameraMotionSettingsEditor::clearInputRejected() {
  if (committingForm_ || !inputRejected_) return;
  inputRejected_ = false;
  render();
}

// One column is used in a narrow window, when the editor is under 720 wide, or at a text scale
// above 1.3. At 719 the cards stack; at 720 they stand side by side if the other two conditions
// allow it. An unchanged answer returns early, so most resizing does not rebuild the grid.
void CameraMotionSettingsEditor::arrangeCards() {
  const bool oneColumn = window()->width() < kDialogMinimumWindowWidth || width() < 680 + 40 || textScaleFactor() > 1.3;
  if (oneColumn_ == oneColumn) return;
  oneColumn_ = oneColumn;
  // A widget holds one layout at a time, so the old grid must go before the new one is set.
  // Deleting a layout leaves its widgets alive, and the cards are placed again below.
  delete cardsHost_->layout();
  auto *grid = new QGridLayout(cardsHost_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(12);
  if (oneColumn) {
    grid->addWidget(detectionCard_, 0, 0);
    grid->addWidget(zonesCard_, 1, 0);
    grid->addWidget(scheduleCard_, 2, 0);
  } else {
    grid->addWidget(detectionCard_, 0, 0);
    grid->addWidget(scheduleCard_, 1, 0);
    grid->addWidget(zonesCard_, 0, 1, 2, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
  }
  // Row 3 is empty in both arrangements and takes the spare height, which keeps the cards at the
  // top.
  grid->setRowStretch(3, 1);
  cardsHost_->setObjectName(oneColumn ? QStringLiteral("motion-settings-layout-one-column")
                                      : QStringLiteral("motion-settings-layout-two-columns"));
}

void CameraMotionSettingsEditor::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  arrangeCards();
}

// Can be called at any time and repeatedly, since it derives what it shows from the state and the
// remembered refusal. Without a draft the form is hidden and the unavailable label stands in for
// it.
void CameraMotionSettingsEditor::render() {
  const CameraMotionSettingsState state = controller_ ? controller_->state() : CameraMotionSettingsState{};
  const bool busy = isBusy();
  // Only a failed save counts here. A failed load or reset also has the phase failure, but does
  // not bring up the failure banner or the resume button.
  const bool failedSave = state.phase == Phase::failure && state.failure == CameraMotionSettingsFailure::save;
  const bool enabled = state.phase == Phase::editing && !isSaving();
  subtitle_->setText(cameraMotionLensTitle(state.selectedLens) +
                     QStringLiteral(" \u00B7 unsaved edits stay in this editor"));
  close_->setEnabled(!busy);
  close_->setToolTip(busy ? QStringLiteral("Saving settings") : QStringLiteral("Cancel and close"));
  // Spoken by its own name, not as its glyph; what its tooltip adds is its description.
  close_->setAccessibleName(QStringLiteral("Close"));
  close_->setAccessibleDescription(close_->toolTip());

  unavailable_->setVisible(!state.draft);
  // A message from the flow about saved settings that were not applied goes before the
  // controller's status text.
  unavailable_->setText(flows_->savedNotApplied().value_or(state.statusMessage));
  formBody_->setVisible(state.draft.has_value());
  failureBanner_->setVisible(failedSave && state.draft);
  failureBanner_->setText(state.statusMessage);
  const bool rejected = inputRejected_ && state.draft;
  if (rejected) placeRejectedBanner();
  QLabel *banner = rejectedBanner();
  banner->setText(rejectedMessage_);
  banner->setVisible(rejected);
  // The flag is used up here, so each refusal scrolls the form once and later renders leave the
  // user's scroll position alone. If the banner is not shown, the flag stays set for a later
  // render.
  if (rejected && std::exchange(revealRejected_, false)) {
    // Once laid out: what the refused control answers stands in sight under it.
    QPointer<QLabel> shown = banner;
    QPointer<QWidget> where = rejectedAt_;
    QTimer::singleShot(0, this, [this, shown, where] {
      auto *scroll = findChild<QScrollArea *>(QStringLiteral("motion-settings-editor-scroll"));
      if (!scroll) return;
      // The control is scrolled to first and the banner second, so the banner wins if both do not
      // fit.
      if (where && where->isVisible()) scroll->ensureWidgetVisible(where, 24, 24);
      if (shown && shown->isVisible()) scroll->ensureWidgetVisible(shown, 24, 24);
    });
  }
  if (state.draft) {
    for (std::size_t i = 0; i < integers_.size(); ++i) {
      // Reads the value through the row's getter. Disabled controls still get their values, so the
      // draft stays readable while it is being saved.
      integers_[i]->setValue(((*state.draft).*kMotionIntegerRows[i].value)(), enabled);
    }
    zones_->update(*state.draft, enabled);
    schedule_->update(*state.draft, enabled);
  }

  cancel_->setEnabled(!busy);
  save_->setVisible(!failedSave);
  save_->setEnabled(!busy && state.phase == Phase::editing);
  setButtonBusy(save_, busy, buttonForeground(ButtonKind::filled));
  resume_->setVisible(failedSave);
  resume_->setEnabled(!busy);
}

// Whether this is a sheet or a dialog is decided once, from the window's width at this moment, and
// does not change if the window is resized later. Without a window it is a sheet.
CameraMotionSettingsEditorHost::CameraMotionSettingsEditorHost(QWidget *window,
                                                               CameraMotionSettingsController *controller,
                                                               MotionProfileConfirmedCallback onConfirmed)
    : QDialog(window),
      editor_(nullptr),
      sheet_(!window || window->width() < CameraMotionSettingsEditor::kDialogMinimumWindowWidth) {
  setObjectName(sheet_ ? QStringLiteral("motion-settings-editor-sheet")
                       : QStringLiteral("motion-settings-editor-dialog"));
  // A window of its own: it takes the look of the window it opens over.
  if (window) setPalette(window->palette());
  setModal(true);
  setWindowTitle(QStringLiteral("Customize motion"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // closing_ is set before done(), so that reject() and closeEvent() no longer ask the editor
  // whether it may go.
  editor_ = new CameraMotionSettingsEditor(controller, std::move(onConfirmed), [this] {
    closing_ = true;
    done(QDialog::Accepted);
  });
  column->addWidget(editor_);
  // Within the window it opens over and the screen's available area: however much its content asks
  // for (the dialog steps grow a dialog to its content), the editor scrolls inside itself instead.
  QSize available = window ? window->size() : QSize(480, 800);
  QSize screenArea = available;
  if (QScreen *screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
    screenArea = screen->availableGeometry().size();
  }
  if (sheet_) {
    available = available.boundedTo(screenArea);
    setWindowFlag(Qt::FramelessWindowHint);
    // The sheet covers 94 percent of the height and stands on the window's lower edge. For a
    // height of 800 that is 752, which leaves 48 free at the top.
    const int height = static_cast<int>(available.height() * 0.94);
    setFixedSize(available.width(), height);
    // The dialog is a top-level window, so its position must be given in screen coordinates.
    if (window) move(window->mapToGlobal(QPoint(0, window->height() - height)));
  } else {
    // As a dialog stands over its window: clear of the window's sides by 40 and of its top and bottom
    // by 24, so that the dialog, its own title bar included, stays within the window it opens over.
    const QSize inset(2 * CameraMotionSettingsEditor::kDialogSideInset,
                      2 * CameraMotionSettingsEditor::kDialogEndInset);
    // The smallest of three limits wins in each direction: the fixed maximum, the window less its
    // insets, and the screen. A window of 1000 by 700 allows at most 920 by 652.
    setMaximumSize(
        QSize(CameraMotionSettingsEditor::kDialogMaximumWidth, CameraMotionSettingsEditor::kDialogMaximumHeight)
            .boundedTo(available - inset)
            .boundedTo(screenArea));
    resize(maximumSize());
  }
}

// Escape arrives here. While the editor is busy the request is dropped and the dialog stays open,
// so a running save keeps its editor.
void CameraMotionSettingsEditorHost::reject() {
  if (closing_ || editor_->mayGoBack()) {
    closing_ = true;
    QDialog::reject();
  }
}

void CameraMotionSettingsEditorHost::closeEvent(QCloseEvent *event) {
  if (closing_ || editor_->mayGoBack()) {
    // Must be set before the base call: QDialog::closeEvent() calls reject() on a visible dialog,
    // and that has to pass without a second check.
    closing_ = true;
    QDialog::closeEvent(event);
    return;
  }
  // Ignoring the event keeps the window open until the running operation has ended.
  event->ignore();
}

void CameraMotionSettingsEditorHost::keyPressEvent(QKeyEvent *event) {
  // Enter submits the field it was typed in; it never presses Save on the field's behalf.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  // Other keys keep their usual effect; Escape gets to reject() this way.
  QDialog::keyPressEvent(event);
}

}  // namespace qf
