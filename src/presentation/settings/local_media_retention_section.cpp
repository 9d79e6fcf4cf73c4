/*
 * Shows the retention settings as one replaceable body under a fixed heading: a storage failure
 * card, a loading ring, a controller failure card or the settings card, chosen in render() from
 * the controller's current state. User input does not alter the shown values directly; it calls a
 * controller setter, and the resulting stateChanged() makes render() build a fresh body from the
 * new state. Reviewing hands the controller a dialog factory and an outcome callback, so the
 * confirmation text is built from the preview the controller computed. Loading is requested once
 * the section has been shown and has a controller, whichever comes second. Free functions hold the
 * wording, byte formatting, choice lists and column rule, apart from the widget's own state.
 */
#include "presentation/settings/local_media_retention_section.h"

#include "presentation/common/progress_ring.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/parts/screen_parts.h"

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kGiB = 1'073'741'824;
// Shared by the settings card and the confirmation dialog, so a change of wording here appears in
// both places.
const char kWarningText[] =
    "Deletion is permanent. In production, committed snapshots and clips are encrypted on this device and remain "
    "local unless you explicitly share or export them.";

QString sectionPlural(std::int64_t n, const char *one, const char *many) {
  return QString::fromUtf8(n == 1 ? one : many);
}

// Formats bytes in the given unit with at most two decimals and no trailing zeros. 1610612736
// bytes in GiB gives "1.50" and then "1.5 GiB". Whole multiples take the integer branch and never
// pass through floating point.
QString binaryUnit(std::int64_t bytes, std::int64_t unit, const char *label) {
  QString number;
  if (bytes % unit == 0) {
    number = QString::number(bytes / unit);
  } else {
    number = QString::number(static_cast<double>(bytes) / static_cast<double>(unit), 'f', 2);
    while (number.endsWith(QLatin1Char('0'))) number.chop(1);
    // A value just above a whole unit rounds to something like "1.00"; trimming its zeros leaves
    // "1.", so the point has to go as well.
    if (number.endsWith(QLatin1Char('.'))) number.chop(1);
  }
  return number + QLatin1Char(' ') + QLatin1String(label);
}

// The accessible name is set before the event is sent, because a screen reader that reacts to
// NameChanged asks the widget for its current name.
void markRetentionLiveRegion(QWidget *widget, const QString &text) {
  widget->setAccessibleName(text);
  widget->setAccessibleDescription(QStringLiteral("live"));
  QAccessibleEvent event(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

// A missing failure code gets the general title. The switch has no default label, so a compiler
// can warn when an enumerator is added without a title; the return after it covers values outside
// the enumeration.
QString failureTitle(std::optional<LocalMediaRetentionFailure> failure) {
  if (!failure) return QStringLiteral("Cleanup unavailable");
  switch (*failure) {
    case LocalMediaRetentionFailure::corruptPreferences: return QStringLiteral("Cleanup settings are damaged");
    case LocalMediaRetentionFailure::corruptMediaIndex: return QStringLiteral("Saved media index is damaged");
    case LocalMediaRetentionFailure::storageUnavailable: return QStringLiteral("Cleanup storage is unavailable");
    case LocalMediaRetentionFailure::saveUnconfirmed: return QStringLiteral("Cleanup save unconfirmed");
    case LocalMediaRetentionFailure::deletionUnconfirmed: return QStringLiteral("Cleanup result unconfirmed");
    case LocalMediaRetentionFailure::resetUnconfirmed: return QStringLiteral("Cleanup reset unconfirmed");
  }
  return QStringLiteral("Cleanup unavailable");
}

// Describes one limit for limitDropdown(). The key becomes the combo's object name, which render()
// uses to give keyboard focus back after a rebuild, so it has to be unique within the card. The
// set function receives a raw controller pointer and relies on its caller having checked it.
struct LimitChoice {
  const char *key;
  const char *label;
  QList<std::int64_t> presets;
  std::int64_t draft;
  std::int64_t saved;
  std::function<QString(std::int64_t)> text;
  std::function<void(LocalMediaRetentionController *, std::int64_t)> set;
};

// Builds a labelled combo whose entries carry the raw number as item data, so the visible text can
// change without affecting what is sent to the controller. The caller takes ownership of the
// returned box by placing it in a layout.
QWidget *limitDropdown(const LimitChoice &choice, bool active, QPointer<LocalMediaRetentionController> controller) {
  auto *box = new QWidget;
  auto *column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(plainTextLabel(QString::fromUtf8(choice.label), QuillfenceTextStyle::labelLarge));
  auto *combo = new QComboBox;
  combo->setObjectName(QString::fromLatin1(choice.key));
  combo->setAccessibleName(QString::fromUtf8(choice.label));
  for (std::int64_t value : retentionChoiceValues(choice.presets, choice.draft, choice.saved)) {
    combo->addItem(choice.text(value), QVariant::fromValue<qint64>(value));
    // The draft is one of the merged values, so exactly one entry matches and the combo shows the
    // draft even when it is not a preset.
    if (value == choice.draft) combo->setCurrentIndex(combo->count() - 1);
  }
  combo->setEnabled(active);
  // activated is emitted for a user's choice and not for setCurrentIndex(), so filling the combo
  // during a rebuild does not write back to the controller. The setter is copied into the handler
  // because the LimitChoice it came from is gone once buildControls() returns.
  QObject::connect(combo, &QComboBox::activated, combo, [combo, controller, set = choice.set](int index) {
    if (!controller || index < 0) return;
    set(controller, combo->itemData(index).toLongLong());
  });
  column->addWidget(combo);
  return box;
}

}  // namespace

// Picks the unit by size: plain bytes below 1 MiB, then MiB, then GiB for anything larger. 1048575
// gives "1048575 bytes", while 1048576 gives "1 MiB".
QString retentionByteText(std::int64_t bytes) {
  if (bytes < kMiB) return QString::number(bytes) + QStringLiteral(" bytes");
  if (bytes < kGiB) {
    // Rounds to two decimals, as binaryUnit() will, before settling on MiB. 1073741823 bytes is
    // below 1 GiB but rounds to 1024.00 MiB, so it falls through and reads "1 GiB" instead of
    // "1024 MiB".
    const double mib = std::round(static_cast<double>(bytes) / static_cast<double>(kMiB) * 100.0) / 100.0;
    if (mib < 1024) return binaryUnit(bytes, kMiB, "MiB");
  }
  return binaryUnit(bytes, kGiB, "GiB");
}

// Merges the current draft and saved values into the presets so that both stay selectable. Presets
// 7, 14, 30 with draft 45 and saved 30 give 7, 14, 30, 45. The sort has to come before
// std::unique, which removes only neighbouring duplicates.
QList<std::int64_t> retentionChoiceValues(QList<std::int64_t> presets, std::int64_t draft, std::int64_t saved) {
  presets << draft << saved;
  std::sort(presets.begin(), presets.end());
  presets.erase(std::unique(presets.begin(), presets.end()), presets.end());
  return presets;
}

// Large text is tested first and forces a single column at any width. Otherwise the bounds are
// inclusive: 900 gives three columns, 899 gives two, 580 still gives two and 579 gives one.
int retentionControlColumns(double availableWidth, double textScale) {
  if (textScale > 1.3) return 1;
  if (availableWidth >= 900) return 3;
  if (availableWidth >= 580) return 2;
  return 1;
}

QString retentionConfirmationTitle(const MediaRetentionPreview &preview) {
  return preview.preferences.enabled ? QStringLiteral("Apply cleanup policy?") : QStringLiteral("Turn off cleanup?");
}

// Returns the dialog's paragraphs in an order the dialog depends on: the impact comes first, the
// protected media, if there is any, sits at index 2, and the permanent deletion warning is last. A
// disabled policy gives two sentences, an enabled one four, or five with protected items.
QStringList retentionConfirmationSentences(const MediaRetentionPreview &preview) {
  QStringList sentences;
  const MediaRetentionPreferences &p = preview.preferences;
  if (!p.enabled) {
    sentences << QStringLiteral("Automatic cleanup will stop. No saved media will be deleted by this change.");
  } else {
    const std::int64_t n = preview.itemsToDelete;
    // With 3 items and 1610612736 bytes this reads "3 saved media items (1.5 GiB) will be
    // permanently deleted now." At zero the byte count is left out.
    sentences << (n > 0 ? QString::number(n) + QStringLiteral(" saved media ") + sectionPlural(n, "item", "items") +
                              QStringLiteral(" (") + retentionByteText(preview.bytesToDelete) +
                              QStringLiteral(") will be permanently deleted now.")
                        : QStringLiteral("No saved media would be deleted now."));
    sentences << QString::number(preview.itemsRemaining) + QStringLiteral(" items would remain, using ") +
                     retentionByteText(preview.bytesRemaining) + QLatin1Char('.');
    const std::int64_t q = preview.protectedItems;
    // Protected items are not counted in the deletion sentence above, so they get a sentence of
    // their own that says the policy is still saved and that a later check may take them up.
    if (q > 0) {
      sentences << QString::number(q) + QStringLiteral(" saved media ") + sectionPlural(q, "item is", "items are") +
                       QStringLiteral(" currently in use or finishing a save and ") + sectionPlural(q, "is", "are") +
                       QStringLiteral(" excluded from this deletion review (") +
                       retentionByteText(preview.protectedBytesExcluded) +
                       QStringLiteral("). Applying will still save the policy. A later cleanup check may reconsider ") +
                       sectionPlural(q, "it", "them") + QStringLiteral(" after protection ends.");
    }
    sentences << QStringLiteral(
                     "Cleanup checks these limits at startup, after every save, and hourly while Quillfence is "
                     "running: ") +
                     QString::number(p.maxAgeDays) + QStringLiteral(" days, ") + QString::number(p.maxItems) +
                     QStringLiteral(" items, and ") + retentionByteText(p.maxTotalBytes) +
                     QStringLiteral(
                         ". A just-saved item is protected until its save result returns; if it alone exceeds a "
                         "limit, cleanup defers it until a later check. OS suspension can delay an age check.");
  }
  sentences << QString::fromUtf8(kWarningText);
  return sentences;
}

// Builds the modal dialog without showing it. The parent owns it, and the answer is its QDialog
// result: accepted from the confirm button, rejected from Cancel.
QDialog *buildRetentionConfirmationDialog(const MediaRetentionPreview &preview, QWidget *parent) {
  auto *dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("retention-confirmation-dialog"));
  dialog->setWindowTitle(retentionConfirmationTitle(preview));
  dialog->setModal(true);
  auto *outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(24, 24, 24, 20);
  outer->setSpacing(14);
  outer->addWidget(plainTextLabel(retentionConfirmationTitle(preview), QuillfenceTextStyle::titleLarge));
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  const QStringList sentences = retentionConfirmationSentences(preview);
  for (int i = 0; i < sentences.size(); ++i) {
    // The last sentence is the deletion warning whatever the policy, so it takes the stronger
    // label style by position instead of by content.
    const bool last = i == sentences.size() - 1;
    QLabel *label =
        plainTextLabel(sentences[i], last ? QuillfenceTextStyle::labelLarge : QuillfenceTextStyle::bodyLarge);
    if (i == 0) label->setObjectName(QStringLiteral("retention-impact-summary"));
    // Index 2 is the protected media sentence only under these two conditions; with no protected
    // items the same index holds the sentence about when cleanup runs. Inserting a sentence
    // earlier in the list means changing this index too.
    if (preview.protectedItems > 0 && preview.preferences.enabled && i == 2) {
      label->setObjectName(QStringLiteral("retention-protected-impact-summary"));
    }
    column->addWidget(label);
  }
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  // The sentences scroll and take the spare height, which keeps the action row in view when the
  // text is longer than the capped dialog height.
  outer->addWidget(scroll, 1);
  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(QStringLiteral("retention-cancel-apply"));
  QPushButton *confirm =
      themedButton(preview.preferences.enabled ? QStringLiteral("Apply policy") : QStringLiteral("Turn off cleanup"),
                   ButtonKind::filled);
  confirm->setObjectName(QStringLiteral("retention-confirm-apply"));
  outer->addWidget(dialogActionRow({cancel, confirm}));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  // The height follows the content up to 560 pixels; beyond that the scroll area takes up the
  // difference.
  dialog->resize(520, std::min(560, dialog->sizeHint().height()));
  return dialog;
}

LocalMediaRetentionSection::LocalMediaRetentionSection(LocalMediaRetentionController *controller,
                                                       std::function<void()> onRetentionApplied, QWidget *parent)
    : QWidget(parent), onRetentionApplied_(std::move(onRetentionApplied)) {
  setObjectName(QStringLiteral("local-media-retention-section"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(plainTextLabel(QStringLiteral("Local media retention"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      QStringLiteral("Control automatic cleanup for local snapshots and clips. Production builds encrypt committed "
                     "media on this device; it remains local unless you explicitly share or export it."),
      QuillfenceTextStyle::bodyMedium));
  // Has to exist before setController() below, which calls render() and adds the first body to
  // this layout.
  bodyLayout_ = new QVBoxLayout;
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(bodyLayout_);
  setController(controller);
}

// Swaps the controller and redraws from its current state. Null is accepted and leaves the section
// showing either the loading ring or the storage failure card.
void LocalMediaRetentionSection::setController(LocalMediaRetentionController *controller) {
  // Only a repeated non-null controller is skipped. A null one goes on to render(), which the
  // constructor relies on to get a first body when it is given no controller.
  if (controller_ == controller && controller_) return;
  // Without this, a replaced controller that is still alive would keep triggering redraws of the
  // new one's state.
  if (controller_) disconnect(controller_, nullptr, this, nullptr);
  controller_ = controller;
  // An available controller ends the storage failure, so the old retry action is dropped. With a
  // null controller it is kept, and the failure card stays.
  if (controller_) retryStorage_ = {};
  if (controller_) {
    connect(controller_, &LocalMediaRetentionController::stateChanged, this, &LocalMediaRetentionSection::render);
    // Requested after the connection is made, so that a state change caused by the load is not
    // missed. Before the first show, showEvent() makes this request instead.
    if (shown_) controller_->requestEnsureLoaded();
  }
  render();
}

// Has an effect only while there is no controller; a caller that wants this card in place of a
// live controller's has to call setController(nullptr) first.
void LocalMediaRetentionSection::showStorageFailure(std::function<void()> retry) {
  if (controller_) return;
  retryStorage_ = std::move(retry);
  render();
}

void LocalMediaRetentionSection::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Show events repeat when a page is hidden and shown again; the flag limits the load request
  // here to the first one.
  if (shown_) return;
  shown_ = true;
  if (controller_) controller_->requestEnsureLoaded();
}

void LocalMediaRetentionSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Rebuilds only when the width crosses a column bound, since a rebuild replaces all the
  // controls. Going from 620 to 600 keeps two columns and does nothing; going from 600 to 570
  // rebuilds with one. columns_ holds the count buildControls() last used.
  if (retentionControlColumns(event->size().width(), textScaleFactor()) != columns_) render();
}

void LocalMediaRetentionSection::render() {
  // The new body takes the place of the old one; keyboard focus stays on the control of the same key.
  QWidget *focused = QApplication::focusWidget();
  const QString focusKey = focused && body_ && body_->isAncestorOf(focused) ? focused->objectName() : QString();
  // Works on a copy, so the body is built from one consistent state. Without a controller the
  // default state is idle, which shows the loading ring unless a storage retry is set.
  const LocalMediaRetentionState state = controller_ ? controller_->state() : LocalMediaRetentionState{};
  QWidget *next = nullptr;
  if (!controller_ && retryStorage_) {
    QPushButton *retry = themedButton(QStringLiteral("Retry private storage"), ButtonKind::outlined, "refresh"_icon);
    retry->setObjectName(QStringLiteral("retry-settings-media-storage"));
    // The handler holds its own copy of the retry action. Retrying can lead to setController(),
    // which clears retryStorage_, and a call made through the member would then destroy the
    // function while it is running.
    connect(retry, &QPushButton::clicked, retry, [retryStorage = retryStorage_] { retryStorage(); });
    next = messageCard(QStringLiteral("settings-media-storage-failure"),
                       QStringLiteral("Private media initialization did not complete. Retention controls remain "
                                      "closed until a retry verifies the library and cleanup policy."),
                       nullptr, retry);
  } else {
    switch (state.status) {
      case LocalMediaRetentionStatus::idle:
      case LocalMediaRetentionStatus::loading: {
        auto *progress = new ProgressRing(28, 3);
        progress->setObjectName(QStringLiteral("retention-loading"));
        progress->setAccessibleName(QStringLiteral("Loading cleanup settings"));
        next = new SurfaceCard(progress, QMargins(20, 20, 20, 20));
        break;
      }
      case LocalMediaRetentionStatus::failure: next = buildFailureCard(state); break;
      // Ready, previewing and applying share the settings card; for the latter two it is built
      // with its controls disabled.
      default: next = buildSettingsCard(state); break;
    }
  }
  if (body_) {
    body_->hide();
    // Deletion is deferred because render() can be reached from a signal of a control inside this
    // very body, such as a combo whose setter changed the state. Deleting it at once would destroy
    // the sender during its own signal; hiding it keeps the two bodies from showing together.
    body_->deleteLater();
  }
  body_ = next;
  bodyLayout_->addWidget(next);
  // A focused widget without an object name gives an empty key and is left out. A control that is
  // disabled in the new body, for instance while a preview runs, is not given focus.
  if (!focusKey.isEmpty()) {
    if (auto *again = next->findChild<QWidget *>(focusKey); again && again->isEnabled()) again->setFocus();
  }
}

// Builds the card from the draft, so an edit shows at once while the saved policy is still
// unchanged. The handlers hold a QPointer to the controller and do nothing once it has been
// destroyed.
QWidget *LocalMediaRetentionSection::buildSettingsCard(const LocalMediaRetentionState &state) {
  const bool busy = state.isBusy();
  const bool enabled = state.draft.enabled;
  QPointer<LocalMediaRetentionController> controller = controller_;
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  // The row's rounded outline keeps clear of its texts and switch.
  auto *row = new SurfaceCard(new QWidget, QMargins(16, 14, 16, 14));
  row->setObjectName(QStringLiteral("retention-enabled-control"));
  row->setColor(QColor(Qt::transparent));
  const QString rowLabel =
      enabled ? QStringLiteral("Automatic cleanup. Uses the last policy you explicitly review and apply.")
              : QStringLiteral("Automatic cleanup is off. Quillfence will not delete media automatically.");
  row->setSemanticLabel(rowLabel);
  auto *rowWidget = row->child();
  // In a narrow section or with large text the switch moves under the texts and aligns left,
  // leaving them the full row width.
  const bool below = width() < 520 || textScaleFactor() > 1.3;
  QBoxLayout *rowLayout = below ? static_cast<QBoxLayout *>(new QVBoxLayout(rowWidget)) : new QHBoxLayout(rowWidget);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plainTextLabel(QStringLiteral("Automatic cleanup"), QuillfenceTextStyle::titleMedium));
  texts->addWidget(plainTextLabel(enabled ? QStringLiteral("Uses the last policy you explicitly review and apply.")
                                          : QStringLiteral("Off. Quillfence will not delete media automatically."),
                                  QuillfenceTextStyle::bodyMedium));
  rowLayout->addLayout(texts, 1);
  auto *toggle = new ToggleSwitch;
  toggle->setObjectName(QStringLiteral("retention-enabled-switch"));
  toggle->setAccessibleName(rowLabel);
  toggle->setChecked(enabled);
  toggle->setEnabled(!busy);
  rowLayout->addWidget(toggle, 0, below ? Qt::AlignLeft : Qt::AlignVCenter);
  connect(toggle, &QAbstractButton::clicked, toggle, [controller](bool checked) {
    if (controller) controller->setEnabled(checked);
  });
  if (!busy) {
    // Tapping the row flips the value captured when the card was built, which stays current
    // because each published state builds a new card. While busy no tap handler is installed,
    // matching the disabled switch.
    row->setOnTap([controller, enabled] {
      if (controller) controller->setEnabled(!enabled);
    });
  }
  column->addWidget(row);

  auto *warning = new QFrame;
  warning->setObjectName(QStringLiteral("retention-warning"));
  warning->setStyleSheet(QStringLiteral("#retention-warning { background: %1; border-radius: 14px; }")
                             .arg(QColor::fromRgb(theme_colors::kFieldFill).name()));
  auto *warningRow = new QHBoxLayout(warning);
  warningRow->setContentsMargins(14, 12, 14, 12);
  warningRow->addWidget(new IconView("warning"_icon, QColor::fromRgb(theme_colors::kWarning), 20), 0, Qt::AlignTop);
  warningRow->addWidget(plainTextLabel(QString::fromUtf8(kWarningText), QuillfenceTextStyle::bodyMedium), 1);
  column->addWidget(warning);

  column->addWidget(buildControls(state, busy));

  QPushButton *discard = themedButton(QStringLiteral("Discard changes"), ButtonKind::outlined);
  discard->setObjectName(QStringLiteral("retention-discard-button"));
  // Dirty means the draft differs from the saved policy, so changing 30 days to 60 and back to 30
  // disables both buttons again. The busy test also keeps a second review from starting while one
  // is being computed or applied.
  discard->setEnabled(!busy && state.isDirty());
  connect(discard, &QPushButton::clicked, discard, [controller] {
    if (controller) controller->discardDraft();
  });
  QPushButton *review =
      themedButton(state.status == LocalMediaRetentionStatus::previewing ? QStringLiteral("Checking…")
                                                                         : QStringLiteral("Review changes"),
                   ButtonKind::filled);
  review->setObjectName(QStringLiteral("retention-review-button"));
  review->setEnabled(!busy && state.isDirty());
  connect(review, &QPushButton::clicked, this, &LocalMediaRetentionSection::reviewAndApply);
  // At the end of the card, the second under the first where a narrow card has no room for both.
  auto *buttons = new QWidget;
  auto *buttonRow = new WrapRowLayout(buttons, 8, 8, Qt::AlignRight);
  buttonRow->addWidget(discard);
  buttonRow->addWidget(review);
  column->addWidget(buttons);

  if (state.message) {
    QLabel *announcement = plainTextLabel(*state.message, QuillfenceTextStyle::bodyMedium);
    announcement->setObjectName(QStringLiteral("retention-announcement"));
    markRetentionLiveRegion(announcement, *state.message);
    column->addWidget(announcement);
  }
  return new SurfaceCard(content, QMargins(20, 20, 20, 20));
}

QWidget *LocalMediaRetentionSection::buildControls(const LocalMediaRetentionState &state, bool busy) {
  // The limits can be edited only while the draft has cleanup switched on; otherwise they stay
  // visible but disabled and keep showing the draft's numbers.
  const bool active = state.draft.enabled && !busy;
  QPointer<LocalMediaRetentionController> controller = controller_;
  const QList<LimitChoice> choices = {
      {"retention-age-dropdown",
       "Maximum age",
       {7, 14, 30, 60, 90, 180, 365},
       state.draft.maxAgeDays,
       state.saved.maxAgeDays,
       [](std::int64_t v) { return QString::number(v) + QLatin1Char(' ') + sectionPlural(v, "day", "days"); },
       [](LocalMediaRetentionController *c, std::int64_t v) { c->setMaxAgeDays(v); }},
      {"retention-count-dropdown",
       "Maximum items",
       {100, 250, 500, 1000, 2500, 4999},
       state.draft.maxItems,
       state.saved.maxItems,
       [](std::int64_t v) { return QString::number(v) + QLatin1Char(' ') + sectionPlural(v, "item", "items"); },
       [](LocalMediaRetentionController *c, std::int64_t v) { c->setMaxItems(v); }},
      {"retention-bytes-dropdown",
       "Maximum storage",
       {kGiB, 5 * kGiB, 10 * kGiB, 25 * kGiB, 50 * kGiB, 100 * kGiB},
       state.draft.maxTotalBytes,
       state.saved.maxTotalBytes,
       [](std::int64_t v) { return retentionByteText(v); },
       [](LocalMediaRetentionController *c, std::int64_t v) { c->setMaxTotalBytes(v); }},
  };
  // The 40 pixels are the settings card's left and right margins of 20 each. The column count
  // below is taken from the full section width, the same measure resizeEvent() compares against.
  const int available = std::max(0, width() - 40);
  columns_ = retentionControlColumns(width(), textScaleFactor());
  auto *group = new QWidget;
  group->setObjectName(QStringLiteral("retention-controls"));
  auto *grid = new QGridLayout(group);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(12);
  // Shares out what is left after the 12 pixel gaps. At width 620 there are two columns: 580
  // available, less one gap, gives 284 each. At 900 there are three: 860 less 24, divided by 3,
  // gives 278.
  const int columnWidth = (available - 12 * (columns_ - 1)) / columns_;
  for (int i = 0; i < choices.size(); ++i) {
    QWidget *dropdown = limitDropdown(choices[i], active, controller);
    // A section 40 pixels wide or narrower leaves no room, and a maximum width of zero would make
    // the dropdown vanish, so the cap is skipped then.
    if (columnWidth > 0) dropdown->setMaximumWidth(columnWidth);
    // Fills row by row: with two columns, the third limit goes to row 1, column 0.
    grid->addWidget(dropdown, i / columns_, i % columns_);
  }
  auto *marker = new QWidget(group);
  // A hidden child outside the grid whose object name carries the column count, for example
  // "retention-controls-2-columns", so the chosen arrangement can be found by name without
  // affecting the layout.
  marker->setObjectName(QStringLiteral("retention-controls-%1-columns").arg(columns_));
  marker->hide();
  return group;
}

QWidget *LocalMediaRetentionSection::buildFailureCard(const LocalMediaRetentionState &state) {
  QPointer<LocalMediaRetentionController> controller = controller_;
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto *titleRow = new QHBoxLayout;
  titleRow->addWidget(new IconView("error"_icon, QColor::fromRgb(theme_colors::kError), 24), 0, Qt::AlignTop);
  titleRow->addWidget(plainTextLabel(failureTitle(state.failure), QuillfenceTextStyle::titleMedium), 1);
  column->addLayout(titleRow);
  const QString message =
      state.message.value_or(QStringLiteral("No automatic cleanup was attempted and no media was deleted."));
  QLabel *text = plainTextLabel(message, QuillfenceTextStyle::bodyLarge);
  text->setObjectName(QStringLiteral("retention-failure-message"));
  markRetentionLiveRegion(text, message);
  column->addWidget(text);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // Reset is offered only where the preferences themselves are the trouble or an earlier reset was
  // not confirmed. An empty failure equals neither value, so it gets only the retry button.
  const bool resettable = state.failure == LocalMediaRetentionFailure::corruptPreferences ||
                          state.failure == LocalMediaRetentionFailure::resetUnconfirmed;
  if (resettable) {
    QPushButton *reset = themedButton(QStringLiteral("Reset cleanup settings"), ButtonKind::destructiveOutlined);
    reset->setObjectName(QStringLiteral("retention-reset-button"));
    connect(reset, &QPushButton::clicked, reset, [controller] {
      if (controller) controller->requestResetCorruptPreferences();
    });
    buttons->addWidget(reset);
  }
  QPushButton *retry = themedButton(QStringLiteral("Try again"), ButtonKind::outlined, "refresh"_icon);
  retry->setObjectName(QStringLiteral("retention-retry-button"));
  connect(retry, &QPushButton::clicked, retry, [controller] {
    if (controller) controller->requestLoad();
  });
  buttons->addWidget(retry);
  column->addLayout(buttons);
  return new SurfaceCard(content, QMargins(20, 20, 20, 20));
}

// Starts the controller's review and returns at once; the dialog and the outcome arrive later
// through the two callbacks. The outcome callback checks a guarded pointer because the section may
// be destroyed before an apply ends.
void LocalMediaRetentionSection::reviewAndApply() {
  if (!controller_) return;
  QPointer<LocalMediaRetentionSection> self = this;
  // The dialog is this section's: it closes with it, and a yes given after it went applies nothing.
  controller_->requestReviewAndApply(
      work_.confirmation<MediaRetentionPreview>([this](MediaRetentionPreview preview) -> QDialog * {
        // A hidden section yields no dialog, so a preview that finishes after the person left the
        // page does not open a question over another screen.
        return isVisible() ? buildRetentionConfirmationDialog(preview, this) : nullptr;
      }),
      [self](RetentionApplyOutcome outcome) {
        if (!self) return;
        // Only two outcomes need something beyond the card. Failed and unconfirmed ones are
        // already part of the controller's published state, which render() shows.
        if (outcome == RetentionApplyOutcome::applied) {
          if (self->onRetentionApplied_) self->onRetentionApplied_();
        } else if (outcome == RetentionApplyOutcome::reviewUpdated) {
          self->showTransientNotice(
              QStringLiteral("The deletion impact changed. Review the updated result before applying."));
        }
      });
}

// Shows one notice at a time below the body. It belongs to the section's outer layout and not to
// the body, so the redraws that accompany an updated review do not remove it.
void LocalMediaRetentionSection::showTransientNotice(const QString &text) {
  if (notice_) notice_->deleteLater();
  QLabel *notice = plainTextLabel(text, QuillfenceTextStyle::bodyLarge);
  notice->setObjectName(QStringLiteral("retention-transient-notice"));
  notice->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgb(theme_colors::kWarning).name()));
  markRetentionLiveRegion(notice, text);
  notice_ = notice;
  // The cast relies on the constructor having installed a QVBoxLayout as the section's own layout.
  static_cast<QVBoxLayout *>(layout())->addWidget(notice);
  QPointer<QWidget> guarded = notice;
  // The notice is also the timer's context object, so replacing it early cancels its timer, and an
  // old timeout cannot remove a newer notice.
  QTimer::singleShot(kNoticeMilliseconds, notice, [guarded] {
    if (guarded) guarded->deleteLater();
  });
}

}  // namespace qf
