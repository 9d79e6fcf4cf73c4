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

// The editor's callbacks that set and clear its rejected-input banner.
struct MotionInputMarks {
  std::function<void()> mark;
  std::function<void()> clear;
};

class MotionSettingsFormField;

// The editor's input form: validation and commit of every field that is alive, also of those in
// collapsed sections.
class MotionSettingsForm {
 public:
  void add(MotionSettingsFormField *field);
  // Validates every field (each shows its error); true when all are valid.
  bool validate();
  void commit();

 private:
  std::vector<QPointer<MotionSettingsFormField>> fields_;
};

// A line field with its error text under it.
class MotionSettingsFormField : public QWidget {
  Q_OBJECT

 public:
  MotionSettingsFormField(MotionSettingsForm *form, const QString &label, const QString &suffix,
                          QWidget *parent = nullptr);

  QLineEdit *edit() const { return edit_; }
  QLabel *errorLabel() const { return error_; }
  // Shows the error text for the current text, or hides it; true when valid.
  bool validate();
  // Hands the text to the field's operation.
  virtual void commit() = 0;
  // A field being replaced leaves the form at once, before it is deleted.
  void retire() { retired_ = true; }
  bool isRetired() const { return retired_; }

 protected:
  // The error text for the text, or none when valid.
  virtual std::optional<QString> errorFor(const QString &text) const = 0;
  // Replaces the text only when the shown value changed.
  void showValue(const QString &text, const QString &valueKey);
  // A text the person changed is committed when the field loses the focus too (Tab, a click
  // elsewhere), as on Return.
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QLineEdit *edit_;
  QLabel *error_;
  QString shownKey_;
  bool hasShown_ = false;
  bool retired_ = false;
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

// A vertex coordinate in percent with two decimals; commits basis points.
class MotionBasisPointField : public MotionSettingsFormField {
  Q_OBJECT

 public:
  MotionBasisPointField(MotionSettingsForm *form, const QString &id, const QString &label,
                        std::function<bool(int)> commitBasisPoints, MotionInputMarks marks, QWidget *parent = nullptr);
  void setValue(int basisPoints, bool enabled);
  void commit() override;

 protected:
  std::optional<QString> errorFor(const QString &text) const override;

 private:
  std::function<bool(int)> commit_;
  MotionInputMarks marks_;
};

// A zone's display name; commits through the rename operation.
class MotionZoneNameField : public MotionSettingsFormField {
  Q_OBJECT

 public:
  MotionZoneNameField(MotionSettingsForm *form, const QString &id, std::function<bool(const QString &)> rename,
                      MotionInputMarks marks, QWidget *parent = nullptr);
  void setName(const QString &name, bool enabled);
  void commit() override;

 protected:
  std::optional<QString> errorFor(const QString &text) const override;

 private:
  std::function<bool(const QString &)> rename_;
  MotionInputMarks marks_;
};

}  // namespace qf
