#pragma once
// The exact-value inputs of the motion settings editor and the form they belong to: every field
// validates its text (showing its error under it) and commits it to a controller operation on submit
// and when the editor saves. A field follows the draft: when its value changes it shows the new one;
// otherwise what the user typed stays. Pure text rules are free functions. UI thread only.
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QSlider;

namespace qf {

// 1500 gives "15", 1234 "12.34", 1230 "12.3", 0 "0", 10000 "100".
QString formatMotionBasisPoints(int basisPoints);
// The percent a field's text stands for: digits with at most one full stop and at least one digit,
// a value from 0 to 100; none otherwise.
std::optional<double> parseMotionPercentText(const QString &text);
// The basis points of a valid percent text (value x 100, halves away from zero, within 0..10000).
std::optional<int> motionBasisPointsOfText(const QString &text);
// Runs `commit` with the text's basis points; false for a text that is not a valid percent.
bool commitMotionBasisPoints(const QString &text, const std::function<bool(int)> &commit);
// 1440 gives "24:00"; any other minute is clamped into the day and written as "HH:MM".
QString formatMotionMinuteOfDay(int minute);
// The minutes a start or end drop-down offers: the half-hour grid, the current value when it is off
// the grid, without the other endpoint, ascending.
std::vector<int> motionScheduleTimeOptions(int value, int otherEndpoint, bool isEnd);
// An integer written in digits only, within minimum..maximum; none otherwise.
std::optional<int> parseMotionIntegerText(const QString &text, int minimum, int maximum);
// The integer a slider at `step` of `steps` stands for, rounded halves away from zero.
int motionSliderValue(int step, int steps, int minimum, int maximum);
// The slider step nearest an integer value.
int motionSliderStep(int value, int steps, int minimum, int maximum);

// The editor's red banner for a change the profile refuses: a vertex moved where its zone would cross
// itself or lose its area.
inline constexpr char kMotionGeometryRejectedMessage[] =
    "One or more exact values would make the profile invalid. Review the geometry; nothing was saved.";

// The editor's callbacks that set its rejected-input banner, with the text that names what was
// refused and the control that was refused (the banner stands under it), and clear it.
struct MotionInputMarks {
  std::function<void(const QString &message, QWidget *where)> mark;
  std::function<void()> clear;
};

// Marks a widget whose vertical layout may hold the rejected-input banner under one of its rows: the
// banner stands under the row that holds the refused control.
void markMotionAnswerColumn(QWidget *column);
bool isMotionAnswerColumn(const QWidget *widget);

class MotionSettingsFormField;

// The editor's input form: validation and commit of every field that is alive, also of those in
// collapsed sections.
class MotionSettingsForm {
 public:
  void add(MotionSettingsFormField *field);
  // Validates every field (each shows its error); the first field found invalid, or none.
  MotionSettingsFormField *validate();
  void commit();

 private:
  std::vector<QPointer<MotionSettingsFormField>> fields_;
};

// A line field with its error text under it. A valid text goes to the draft as it is typed, so the
// slider, its label and the zone map show what Save would store (a valid text the profile refuses
// raises the editor's banner at once); while the text is invalid or refused the draft keeps what it
// held before the typing began; an invalid text's error shows once the field was submitted, left or
// validated, and goes as soon as the text is valid. An invalid text raises the
// banner, naming the field, only when submitted (Return) or committed by Save, never by leaving it.
class MotionSettingsFormField : public QWidget {
  Q_OBJECT

 public:
  MotionSettingsFormField(MotionSettingsForm *form, const QString &label, const QString &suffix, MotionInputMarks marks,
                          QWidget *parent = nullptr);

  QLineEdit *edit() const { return edit_; }
  QLabel *errorLabel() const { return error_; }
  // Shows the error text for the current text, or hides it; true when valid.
  bool validate();
  // Hands the text to the field's operation; an invalid text or a refusal sets the editor's banner,
  // an accepted one clears it and shows the value as the draft writes it.
  void commit();
  // The banner's words for the field's invalid text, naming the field.
  QString invalidText() const { return invalidMessage(); }
  // A field being replaced leaves the form at once, before it is deleted.
  void retire() { retired_ = true; }
  bool isRetired() const { return retired_; }
  // The next value shown replaces the text even when it is the value shown before (another control
  // set the same value the field's own text had left).
  void forgetShown() { hasShown_ = false; }
  // The width the field asks for (its label's line) where it has the room; narrower, the label wraps.
  void setPreferredWidth(int width) {
    preferredWidth_ = width;
    updateGeometry();
  }
  QSize sizeHint() const override;

 protected:
  // The error text for the text, or none when valid.
  virtual std::optional<QString> errorFor(const QString &text) const = 0;
  // Hands a valid text to the controller; its answer.
  virtual bool apply(const QString &text) = 0;
  // The banner for a submitted text that is not valid, naming the field.
  virtual QString invalidMessage() const = 0;
  // The banner when the controller refuses a valid text.
  virtual QString refusedMessage() const { return invalidMessage(); }
  // Shows the draft's value: replaces the text when the value changed, unless the change came from
  // this field's own typing (what the person typed stays as typed).
  void showValue(const QString &text, const QString &valueKey);
  // A text the person changed is committed when the field loses the focus too (Tab, a click
  // elsewhere), but only a valid one: leaving a field is not a submit.
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void textChanged();
  void showError(const std::optional<QString> &error);
  void restoreTypingStart();
  void setTextQuietly(const QString &text);

  QLineEdit *edit_;
  QLabel *error_;
  QString label_;
  MotionInputMarks marks_;
  QString shownKey_;
  QString shownText_;
  int preferredWidth_ = 0;
  bool hasShown_ = false;
  bool retired_ = false;
  bool applying_ = false;
  bool typing_ = false;
  // The draft's text when the person began changing this field's text; none outside such a change.
  std::optional<QString> typingFrom_;
};

// Retires every form field inside `widget` and deletes it once control returns to the event loop.
void retireMotionSettingsWidget(QWidget *widget);

// An integer of the draft: a slider and an exact field ("<id>-slider", "<id>-<value>-input").
class MotionIntegerSetting : public QWidget {
  Q_OBJECT

 public:
  struct Spec {
    QString id;
    QString label;
    int minimum = 0;
    int maximum = 0;
    std::optional<int> steps;
    QString unit;
    QString description;
    std::function<bool(int)> setter;
  };

  MotionIntegerSetting(MotionSettingsForm *form, Spec spec, MotionInputMarks marks, QWidget *parent = nullptr);

  void setValue(int value, bool enabled);
  QSlider *slider() const { return slider_; }
  MotionSettingsFormField *field() const { return field_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void arrange(bool stacked);

  Spec spec_;
  MotionInputMarks marks_;
  QSlider *slider_;
  QLabel *sliderLabel_;
  MotionSettingsFormField *field_;
  QWidget *controls_;
  int value_ = 0;
  bool stacked_ = false;
  bool applying_ = false;
};

// A vertex coordinate in percent with two decimals; commits basis points. `where` names its zone and
// point in the banner ("Full frame, Point 2 Y percent").
class MotionBasisPointField : public MotionSettingsFormField {
  Q_OBJECT

 public:
  MotionBasisPointField(MotionSettingsForm *form, const QString &id, const QString &label,
                        std::function<bool(int)> commitBasisPoints, std::function<QString()> where,
                        MotionInputMarks marks, QWidget *parent = nullptr);
  void setValue(int basisPoints, bool enabled);

 protected:
  std::optional<QString> errorFor(const QString &text) const override;
  bool apply(const QString &text) override;
  QString invalidMessage() const override;
  QString refusedMessage() const override;

 private:
  std::function<bool(int)> commit_;
  std::function<QString()> where_;
};

// A zone's display name; commits through the rename operation.
class MotionZoneNameField : public MotionSettingsFormField {
  Q_OBJECT

 public:
  MotionZoneNameField(MotionSettingsForm *form, const QString &id, std::function<bool(const QString &)> rename,
                      MotionInputMarks marks, QWidget *parent = nullptr);
  void setName(const QString &name, bool enabled);

 protected:
  std::optional<QString> errorFor(const QString &text) const override;
  bool apply(const QString &text) override;
  QString invalidMessage() const override;

 private:
  std::function<bool(const QString &)> rename_;
};

}  // namespace qf
