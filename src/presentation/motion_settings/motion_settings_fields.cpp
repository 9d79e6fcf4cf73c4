/*
 * Turns typed text and slider moves into draft changes, and writes the draft's values back into
 * the same controls. A field checks its text with errorFor(), passes valid text to apply(), which
 * runs the callback it was built with, and reports refusals through its marks. Values return
 * through setValue() or setName() to showValue(), which decides whether the visible text may be
 * rewritten. The flags typing_ and applying_ tell a user's edit from the redraw it causes. A form
 * validates and commits its fields together, and a field must be retired before it is hidden and
 * deleted so that it drops out of this.
 */
#include "presentation/motion_settings/motion_settings_fields.h"

#include "core/safe_display_text.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

// Floor of the exact field's preferred width and also its minimum width, so a long label wraps
// instead of forcing the setting wider.
constexpr int kMotionExactFieldWidth = 140;

// The exact field of an integer setting: digits only, within the setting's range.
class MotionIntegerField : public MotionSettingsFormField {
 public:
  MotionIntegerField(MotionSettingsForm *form, const QString &label, const QString &suffix, int minimum, int maximum,
                     std::function<bool(int)> setter, MotionInputMarks marks)
      : MotionSettingsFormField(form, label, suffix, std::move(marks)),
        label_(label),
        minimum_(minimum),
        maximum_(maximum),
        setter_(std::move(setter)) {
    // A decimal point stays in the text, to be refused with the range, rather than dropped silently.
    edit()->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]*")), edit()));
  }

  // The number is both the text and the key, because a value has one written form here.
  void setValue(int value, bool enabled) {
    showValue(QString::number(value), QString::number(value));
    edit()->setEnabled(enabled);
  }

 protected:
  // The hint is only the range, such as "1–100"; invalidMessage() holds the full sentence for the
  // banner.
  std::optional<QString> errorFor(const QString &text) const override {
    if (parseMotionIntegerText(text, minimum_, maximum_)) return std::nullopt;
    return QStringLiteral("%1\u2013%2").arg(minimum_).arg(maximum_);
  }

  // Parses again because restoreTypingStart() passes text that has not just been through
  // errorFor(). False means either unreadable text or a refusal by the setter, and the setter runs
  // only in the second case.
  bool apply(const QString &text) override {
    const auto value = parseMotionIntegerText(text, minimum_, maximum_);
    return value && setter_(*value);
  }

  QString invalidMessage() const override {
    return QStringLiteral("%1: enter a whole number from %2 to %3; nothing was saved.")
        .arg(label_)
        .arg(minimum_)
        .arg(maximum_);
  }

 private:
  QString label_;
  int minimum_;
  int maximum_;
  std::function<bool(int)> setter_;
};

// Length is counted in code points, so a character stored as a surrogate pair counts once. The
// trimmed copy serves the check alone: a name of spaces is refused, but apply() hands on the text
// as typed.
bool isMotionZoneNameText(const QString &text) {
  const QString trimmed = text.trimmed();
  return !trimmed.isEmpty() && trimmed.toUcs4().size() <= 64 && !containsUnsafeDisplayCodePoint(trimmed);
}

}  // namespace

// Shortest form with up to two decimals: 1550 gives "15.50" and then "15.5". Stripping stops at
// the point, so 10000 goes through "100." to "100" and keeps its whole-number zeros.
QString formatMotionBasisPoints(int basisPoints) {
  QString text = QString::number(basisPoints / 100.0, 'f', 2);
  while (text.endsWith(QLatin1Char('0')) && text.contains(QLatin1Char('.'))) text.chop(1);
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  return text;
}

std::optional<double> parseMotionPercentText(const QString &text) {
  // Takes "15", "15." and ".5", so a number is not refused halfway through typing its decimals. An
  // empty text, a lone point, "1.2.3", signs and exponents do not match.
  static const QRegularExpression pattern(QStringLiteral("\\A(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)\\z"));
  if (!pattern.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const double value = text.toDouble(&ok);
  if (!ok || !std::isfinite(value) || value < 0 || value > 100) return std::nullopt;
  return value;
}

std::optional<int> motionBasisPointsOfText(const QString &text) {
  const auto value = parseMotionPercentText(text);
  if (!value) return std::nullopt;
  // Rounds because decimal fractions are inexact as doubles: 0.29 * 100 comes out just below 29,
  // and a plain cast would store 28.
  return std::clamp(static_cast<int>(std::lround(*value * 100)), 0, 10000);
}

// The callback sees only values from 0 to 10000. An unreadable text and a refused value both
// return false.
bool commitMotionBasisPoints(const QString &text, const std::function<bool(int)> &commit) {
  const auto basisPoints = motionBasisPointsOfText(text);
  return basisPoints && commit(*basisPoints);
}

QString formatMotionMinuteOfDay(int minute) {
  // The end of the day is handled before the clamp, which would otherwise turn 1440 into 1439 and
  // show "23:59".
  if (minute == 1440) return QStringLiteral("24:00");
  const int clamped = std::clamp(minute, 0, 1439);
  return QStringLiteral("%1:%2").arg(clamped / 60, 2, 10, QLatin1Char('0')).arg(clamped % 60, 2, 10, QLatin1Char('0'));
}

// Half-hour choices for one end of the window. A start runs from 00:00 to 23:30, an end from 00:30
// to 24:00, so midnight is offered as 0 to a start and as 1440 to an end.
std::vector<int> motionScheduleTimeOptions(int value, int otherEndpoint, bool isEnd) {
  std::vector<int> options;
  for (int minute = isEnd ? 30 : 0; minute <= 1410; minute += 30) options.push_back(minute);
  if (isEnd) options.push_back(1440);
  // A stored time off the half-hour grid stays selectable: 495 (08:15) is added and then sorted
  // between 480 and 510.
  if (std::find(options.begin(), options.end(), value) == options.end()) options.push_back(value);
  // The other endpoint is taken out last, so the list cannot offer a window whose start equals its
  // end. This also removes `value` itself when the two are equal.
  options.erase(std::remove(options.begin(), options.end(), otherEndpoint), options.end());
  std::sort(options.begin(), options.end());
  return options;
}

std::optional<int> parseMotionIntegerText(const QString &text, int minimum, int maximum) {
  // Nine digits at most keep toInt() within a 32-bit int. A point does not match, so "12.5" is
  // refused instead of being cut to 12.
  static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,9}\\z"));
  if (!digits.match(text).hasMatch()) return std::nullopt;
  const int value = text.toInt();
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

// Maps a step onto the range, and needs `steps` above zero. With 20 steps over 1 to 100, step 3
// gives 1 + 3 * 99 / 20 = 15.85, so 16. The cast keeps the division from dropping the fraction.
int motionSliderValue(int step, int steps, int minimum, int maximum) {
  const double value = minimum + static_cast<double>(step) * (maximum - minimum) / steps;
  return std::clamp(static_cast<int>(std::lround(value)), minimum, maximum);
}

// Inverse of motionSliderValue() up to rounding, and needs `maximum` above `minimum`. With 20
// steps over 1 to 100, both 16 and 17 land on step 3, so a slider position does not identify the
// exact value.
int motionSliderStep(int value, int steps, int minimum, int maximum) {
  const double step = static_cast<double>(value - minimum) * steps / (maximum - minimum);
  return std::clamp(static_cast<int>(std::lround(step)), 0, steps);
}

namespace {
constexpr char kMotionAnswerColumn[] = "qfMotionAnswerColumn";
}  // namespace

void markMotionAnswerColumn(QWidget *column) { column->setProperty(kMotionAnswerColumn, true); }

// A widget that was not marked has no such property, and the invalid QVariant reads as false.
bool isMotionAnswerColumn(const QWidget *widget) { return widget->property(kMotionAnswerColumn).toBool(); }

// Takes a widget out of use now and deletes it later, when control is back in the event loop, so a
// slot of one of its own children may still be running. Null is accepted.
void retireMotionSettingsWidget(QWidget *widget) {
  if (!widget) return;
  // Must come before hide(): hiding the focused field makes it lose focus, and a field not yet
  // retired would then commit its edited text. findChildren() leaves out the widget itself, hence
  // the separate check after it.
  for (auto *field : widget->findChildren<MotionSettingsFormField *>()) field->retire();
  if (auto *field = qobject_cast<MotionSettingsFormField *>(widget)) field->retire();
  // Its names go at once, so that nothing finds the old widgets by name before they are deleted.
  for (auto *child : widget->findChildren<QObject *>()) child->setObjectName(QString());
  widget->setObjectName(QString());
  widget->hide();
  widget->deleteLater();
}

void MotionSettingsForm::add(MotionSettingsFormField *field) {
  // Entries of deleted fields are cleared out here; validate() and commit() merely skip them.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [](const auto &f) { return f.isNull(); }),
                fields_.end());
  fields_.emplace_back(field);
}

MotionSettingsFormField *MotionSettingsForm::validate() {
  MotionSettingsFormField *first = nullptr;
  for (const auto &field : fields_) {
    // The order of the conditions matters: field->validate() runs before `first` is tested, so
    // every live field shows its own error and not just the first bad one. The result is the first
    // invalid field in the order of adding, or null.
    if (field && !field->isRetired() && !field->validate() && !first) first = field;
  }
  return first;
}

void MotionSettingsForm::commit() {
  // Copied first: a commit redraws the editor, which may add and remove fields.
  const auto fields = fields_;
  for (const auto &field : fields) {
    // Tested at each turn, because an earlier commit in this loop may have retired or deleted a
    // later field.
    if (field && !field->isRetired()) field->commit();
  }
}

MotionSettingsFormField::MotionSettingsFormField(MotionSettingsForm *form, const QString &label, const QString &suffix,
                                                 MotionInputMarks marks, QWidget *parent)
    : QWidget(parent),
      edit_(new QLineEdit),
      error_(plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium)),
      label_(label),
      marks_(std::move(marks)) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // A long label ("Changed-area threshold exact") wraps where the field has less room than its line.
  column->addWidget(plainTextLabel(label, QuillfenceTextStyle::bodyMedium));
  auto *row = new QHBoxLayout;
  row->setSpacing(6);
  row->addWidget(edit_, 1);
  if (!suffix.isEmpty()) row->addWidget(plainTextLabel(suffix, QuillfenceTextStyle::bodyLarge, false));
  column->addLayout(row);
  QPalette palette = error_->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgb(theme_colors::kError));
  error_->setPalette(palette);
  error_->hide();
  column->addWidget(error_);
  edit_->setAccessibleName(label);
  // A typed character the field does not take (a letter in a number) is said under it, not dropped
  // without a word; the next change the field takes says what holds then.
  connect(edit_, &QLineEdit::inputRejected, this, [this] {
    // A field without a validator can reject input too, for instance at its maximum length, where
    // a message about digits would be wrong.
    if (retired_ || !edit_->validator()) return;
    showError(QStringLiteral("Only digits and a full stop can be typed here."));
  });
  // A submitted text is committed even when invalid: the refusal marks the editor's rejected input.
  connect(edit_, &QLineEdit::returnPressed, this, [this] {
    // commit() reports to the banner but does not show the error under the field, so validate()
    // has to do that first.
    validate();
    commit();
  });
  // Any change of the text, typed or set through assistive technology.
  connect(edit_, &QLineEdit::textChanged, this, [this] {
    if (!applying_) textChanged();
  });
  // Focus leaves the line edit, not this widget, so the event has to be caught through a filter.
  edit_->installEventFilter(this);
  if (form) form->add(this);
}

void MotionSettingsFormField::textChanged() {
  if (retired_) return;
  // Remembers the text shown before the first keystroke and keeps it over later ones, until a
  // commit or a value set from elsewhere clears it. Before any value has been shown there is
  // nothing to go back to.
  if (!typingFrom_ && hasShown_) typingFrom_ = shownText_;
  const auto error = errorFor(edit_->text());
  if (error) {
    // A hint already shown follows the text; a new one waits for a submit, the focus leaving or Save.
    if (error_->isVisibleTo(this)) showError(error);
    // With 50 shown and a limit of 100, typing "20" applies 20; a further "0" makes "200" invalid,
    // and 50 is applied again while "200" stays visible.
    restoreTypingStart();
    return;
  }
  showError(std::nullopt);
  // apply() may lead straight back to showValue(). The flag lets that record the new value without
  // rewriting the text under the cursor, where "15." would turn into "15".
  typing_ = true;
  const bool accepted = apply(edit_->text());
  typing_ = false;
  // A valid number the profile refuses (a vertex where its zone would cross itself) is named at once:
  // the map cannot follow it.
  if (accepted) {
    marks_.clear();
  } else {
    marks_.mark(refusedMessage(), this);
    restoreTypingStart();
  }
}

void MotionSettingsFormField::restoreTypingStart() {
  // The draft holds what it held before this typing began, not a prefix on the way ("20" of "200").
  if (!typingFrom_ || *typingFrom_ == shownText_) return;
  // Marked as typing so that the restored value does not replace the refused text the user is
  // still editing.
  typing_ = true;
  apply(*typingFrom_);
  typing_ = false;
}

// isModified() holds only after an edit by the user, so passing through a field does not commit
// it. Clearing it first keeps a second departure without typing from committing or reporting
// again.
bool MotionSettingsFormField::eventFilter(QObject *watched, QEvent *event) {
  if (watched == edit_ && event->type() == QEvent::FocusOut && !retired_ && edit_->isModified()) {
    edit_->setModified(false);
    // Left with a value it cannot take, the field shows its short range under it and the editor's
    // banner says which field that is and what it takes: the range alone does not say that.
    if (validate()) {
      commit();
    } else {
      marks_.mark(invalidMessage(), this);
    }
  }
  // The event is passed on, so the line edit still does its own focus handling.
  return QWidget::eventFilter(watched, event);
}

// The preferred width raises only the hint; a layout may still shrink the field to its minimum
// width.
QSize MotionSettingsFormField::sizeHint() const {
  const QSize hint = QWidget::sizeHint();
  return {std::max(hint.width(), preferredWidth_), hint.height()};
}

// Updates only the message under the field; the draft and the banner stay as they are.
bool MotionSettingsFormField::validate() {
  const auto error = errorFor(edit_->text());
  showError(error);
  return !error.has_value();
}

void MotionSettingsFormField::showError(const std::optional<QString> &error) {
  error_->setText(error.value_or(QString()));
  error_->setVisible(error.has_value());
  // Read with the field's name: the short text under it ("0–100") alone does not say which field.
  const QString described = error ? label_ + QStringLiteral(": ") + *error : QString();
  error_->setAccessibleName(described);
  edit_->setAccessibleDescription(described);
}

void MotionSettingsFormField::commit() {
  // Ends the typing: a later invalid edit goes back to what is shown then, not to the value from
  // before this commit.
  typingFrom_.reset();
  if (errorFor(edit_->text())) {
    marks_.mark(invalidMessage(), this);
    return;
  }
  // typing_ is off here, so a redraw caused by apply() may rewrite the text. It may also retire
  // this field, which is why retired_ is checked again before the text is touched below.
  if (!apply(edit_->text())) {
    marks_.mark(refusedMessage(), this);
    return;
  }
  marks_.clear();
  // Shown as the draft writes it ("15.555" becomes "15.56").
  if (hasShown_ && !retired_ && edit_->text() != shownText_) setTextQuietly(shownText_);
}

void MotionSettingsFormField::showValue(const QString &text, const QString &valueKey) {
  // A redraw with an unchanged value must not disturb the text, which may be half typed or
  // invalid. The key is compared instead of the visible text, because the two differ while someone
  // types.
  if (hasShown_ && valueKey == shownKey_) return;
  hasShown_ = true;
  shownKey_ = valueKey;
  shownText_ = text;
  // The shown key and text are already recorded by now, so restoreTypingStart() and commit() can
  // compare against what the draft holds.
  if (typing_) return;
  // Another control set the value: what this field shows starts from it.
  typingFrom_.reset();
  setTextQuietly(text);
  showError(std::nullopt);
}

void MotionSettingsFormField::setTextQuietly(const QString &text) {
  // Keeps textChanged() from applying the text as if it were typed. setText() also clears the
  // modified flag, so leaving the field afterwards commits nothing.
  applying_ = true;
  edit_->setText(text);
  applying_ = false;
}

MotionIntegerSetting::MotionIntegerSetting(MotionSettingsForm *form, Spec spec, MotionInputMarks marks, QWidget *parent)
    : QWidget(parent),
      spec_(std::move(spec)),
      marks_(std::move(marks)),
      slider_(new QSlider(Qt::Horizontal)),
      sliderLabel_(plainTextLabel(QString(), QuillfenceTextStyle::labelLarge, false)),
      field_(nullptr),
      controls_(new QWidget) {
  setObjectName(spec_.id);
  // The unit is trimmed for the field because the row adds its own spacing; the slider's label
  // joins number and unit directly and needs any space the unit carries.
  auto *field = new MotionIntegerField(form, spec_.label + QStringLiteral(" exact"), spec_.unit.trimmed(),
                                       spec_.minimum, spec_.maximum, spec_.setter, marks_);
  field_ = field;
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(plainTextLabel(spec_.label, QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(spec_.description, QuillfenceTextStyle::bodyMedium));
  column->addWidget(controls_);
  // Without a step count each integer gets its own step: a range of 1 to 100 has 99 steps, and the
  // slider then reaches every value.
  const int steps = spec_.steps.value_or(spec_.maximum - spec_.minimum);
  slider_->setObjectName(spec_.id + QStringLiteral("-slider"));
  slider_->setRange(0, steps);
  slider_->setAccessibleName(spec_.label);
  connect(slider_, &QSlider::valueChanged, this, [this, steps](int step) {
    // setValue() moves the slider too. Without this check, a value of 17 on a slider of 20 steps
    // over 1 to 100 would come back as 16 and overwrite the exact one.
    if (applying_) return;
    // The exact field shows the slider's value, also when it is the value an invalid text had left.
    field_->forgetShown();
    if (spec_.setter(motionSliderValue(step, steps, spec_.minimum, spec_.maximum))) {
      marks_.clear();
    } else {
      marks_.mark(QStringLiteral("%1: the value could not be changed; nothing was saved.").arg(spec_.label), this);
    }
  });
  arrange(false);
}

void MotionIntegerSetting::setValue(int value, bool enabled) {
  value_ = value;
  const int steps = spec_.steps.value_or(spec_.maximum - spec_.minimum);
  applying_ = true;
  slider_->setValue(motionSliderStep(value, steps, spec_.minimum, spec_.maximum));
  applying_ = false;
  slider_->setEnabled(enabled);
  // Shows the exact value, not the one the slider's step stands for.
  sliderLabel_->setText(QString::number(value) + spec_.unit);
  // The cast holds because the constructor puts a MotionIntegerField here; the member has the base
  // type since that class is local to this source file.
  static_cast<MotionIntegerField *>(field_)->setValue(value, enabled);
  // The name contains the current value, so it changes with each new one, and a lookup by name has
  // to use the latest value.
  field_->edit()->setObjectName(QStringLiteral("%1-%2-input").arg(spec_.id).arg(value));
  setAccessibleName(QStringLiteral("%1, %2%3. %4").arg(spec_.label).arg(value).arg(spec_.unit).arg(spec_.description));
}

void MotionIntegerSetting::arrange(bool stacked) {
  stacked_ = stacked;
  // A widget takes a new layout only once the old one is gone. Deleting a layout leaves its
  // widgets alive as children of controls_, so the slider, label and field are reused. On the
  // first call there is none, and deleting null does nothing.
  delete controls_->layout();
  QBoxLayout *layout = stacked ? static_cast<QBoxLayout *>(new QVBoxLayout(controls_))
                               : static_cast<QBoxLayout *>(new QHBoxLayout(controls_));
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto *sliderRow = new QHBoxLayout;
  sliderRow->addWidget(slider_, 1);
  sliderRow->addWidget(sliderLabel_);
  layout->addLayout(sliderRow, stacked ? 0 : 1);
  // As wide as its label's line ("Changed-area threshold exact" needs more than the usual 140) where
  // the setting has room; in a narrower one the label wraps.
  const QFontMetricsF metrics(QuillfenceTheme::dark().font(QuillfenceTextStyle::bodyMedium));
  const int line = static_cast<int>(std::ceil(metrics.horizontalAdvance(spec_.label + QStringLiteral(" exact")))) + 2;
  field_->setPreferredWidth(std::max(kMotionExactFieldWidth, line));
  field_->setMinimumWidth(kMotionExactFieldWidth);
  layout->addWidget(field_, 0, stacked ? Qt::AlignHCenter : Qt::Alignment());
}

void MotionIntegerSetting::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // A width of 389 stacks and 390 does not, unless the text is scaled above 1.3. The layout is
  // rebuilt only when the answer changes, not at each resize.
  const bool stacked = event->size().width() < 390 || textScaleFactor() > 1.3;
  if (stacked != stacked_) arrange(stacked);
}

MotionBasisPointField::MotionBasisPointField(MotionSettingsForm *form, const QString &id, const QString &label,
                                             std::function<bool(int)> commitBasisPoints, std::function<QString()> where,
                                             MotionInputMarks marks, QWidget *parent)
    : MotionSettingsFormField(form, label, QStringLiteral("%"), std::move(marks), parent),
      commit_(std::move(commitBasisPoints)),
      where_(std::move(where)) {
  edit()->setObjectName(id);
  // Filters single characters only: "1.2.3" can be typed, and errorFor() refuses it.
  edit()->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]*")), edit()));
}

void MotionBasisPointField::setValue(int basisPoints, bool enabled) {
  // The key is the whole number of basis points, so comparing values does not depend on how the
  // percentage is written.
  showValue(formatMotionBasisPoints(basisPoints), QString::number(basisPoints));
  edit()->setEnabled(enabled);
}

bool MotionBasisPointField::apply(const QString &text) { return commitMotionBasisPoints(text, commit_); }

std::optional<QString> MotionBasisPointField::errorFor(const QString &text) const {
  if (parseMotionPercentText(text)) return std::nullopt;
  return QStringLiteral("0\u2013100");
}

QString MotionBasisPointField::invalidMessage() const {
  // The place is asked for when the message is built, so it can follow a name that changed after
  // the field was made.
  return QStringLiteral("%1: enter a number from 0 to 100; nothing was saved.").arg(where_ ? where_() : QString());
}

QString MotionBasisPointField::refusedMessage() const { return QString::fromUtf8(kMotionGeometryRejectedMessage); }

MotionZoneNameField::MotionZoneNameField(MotionSettingsForm *form, const QString &id,
                                         std::function<bool(const QString &)> rename, MotionInputMarks marks,
                                         QWidget *parent)
    : MotionSettingsFormField(form, QStringLiteral("Zone name"), QString(), std::move(marks), parent),
      rename_(std::move(rename)) {
  edit()->setObjectName(id);
  edit()->setMaxLength(64);
}

void MotionZoneNameField::setName(const QString &name, bool enabled) {
  showValue(name, name);
  edit()->setEnabled(enabled);
}

// Runs for each valid text while typing, so entering "Gate" passes "G", "Ga", "Gat" and "Gate" to
// the callback in turn.
bool MotionZoneNameField::apply(const QString &text) { return rename_(text); }

std::optional<QString> MotionZoneNameField::errorFor(const QString &text) const {
  if (isMotionZoneNameText(text)) return std::nullopt;
  return QStringLiteral("Enter a safe name up to 64 characters");
}

QString MotionZoneNameField::invalidMessage() const {
  return QStringLiteral("Zone name: enter a safe name up to 64 characters; nothing was saved.");
}

}  // namespace qf
