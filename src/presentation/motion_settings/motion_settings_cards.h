#pragma once
// The editor's cards that change the draft's geometry and timing: "Motion zones" (the map, one card
// per zone with its name, delete button and exact vertex coordinates, and the add button) and
// "Schedule" (Always, or one shared daily window on chosen weekdays). Every control calls one
// controller operation; an accepted change clears the editor's rejected-input banner, a refused
// rename, coordinate or drag sets it, naming the field or the geometry. Cards follow the draft through
// update(). UI thread only.
#include "presentation/common/icon_source.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"
#include "presentation/motion_settings/camera_motion_zone_map.h"
#include "presentation/motion_settings/motion_settings_fields.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qf {

// Two widgets side by side, or the second under the first when `stacked(width)` holds.
class MotionAdaptiveRow : public QWidget {
  Q_OBJECT

 public:
  MotionAdaptiveRow(QWidget *first, QWidget *second, std::function<bool(int width)> stacked,
                    Qt::Alignment stackedSecondAlignment = Qt::AlignLeft, QWidget *parent = nullptr);
  bool isStacked() const { return stacked_; }
  // In a row, both stand at the end with the second first (Cancel before a primary button); stacked,
  // the first comes first.
  void setRowAtEnd(bool atEnd);
  // Re-checks the rule (after a change of the text scale).
  void rearrange();
  // In a row, both stand at its top: two fields side by side keep their labels level when one of them
  // shows a message under it.
  void setTopAligned(bool top);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void arrange(bool stacked);

  QWidget *first_;
  QWidget *second_;
  std::function<bool(int)> rule_;
  Qt::Alignment stackedAlignment_;
  bool stacked_ = false;
  bool rowAtEnd_ = false;
  bool topAligned_ = false;
};

// A bordered panel with an accent icon, a title and a subtitle over its content.
QFrame *motionEditorCard(const QString &key, IconName icon, const QString &title, const QString &subtitle,
                         QWidget *content);

class MotionZoneCard : public QFrame {
  Q_OBJECT

 public:
  // `position` is the zone's place in the draft's list, which gives its colour on the map.
  MotionZoneCard(CameraMotionSettingsController *controller, MotionSettingsForm *form,
                 const MotionDetectionProfileZone &zone, std::size_t position, MotionInputMarks marks,
                 QWidget *parent = nullptr);
  void update(const MotionDetectionProfileZone &zone, bool enabled, bool deletable);
  // Opens the exact coordinates, so that a field among them can be shown.
  void showCoordinates();
  const QString &zoneId() const { return zoneId_; }
  // Says the zone's colour on the map and whether it is the zone chosen there.
  void setPosition(std::size_t position, bool chosen);

 private:
  QPointer<CameraMotionSettingsController> controller_;
  QString zoneId_;
  QString zoneName_;  // names the zone in the banner of its coordinate fields
  MotionInputMarks marks_;
  IconView *swatch_;
  QLabel *where_;
  MotionZoneNameField *name_;
  QPushButton *delete_;
  QToolButton *coordinatesToggle_;
  QWidget *coordinates_;
  std::vector<std::pair<MotionBasisPointField *, MotionBasisPointField *>> vertexFields_;
};

class MotionZonesEditor : public QWidget {
  Q_OBJECT

 public:
  MotionZonesEditor(CameraMotionSettingsController *controller, MotionSettingsForm *form,
                    const MotionDetectionProfile &draft, MotionInputMarks marks, QWidget *parent = nullptr);
  void update(const MotionDetectionProfile &draft, bool enabled);
  MotionZoneMap *map() const { return map_; }

 private:
  void choose(const QString &zoneId);
  void showChosen();

  QPointer<CameraMotionSettingsController> controller_;
  MotionSettingsForm *form_;
  MotionInputMarks marks_;
  MotionZoneMap *map_;
  QVBoxLayout *cardsColumn_;
  QPushButton *add_;
  std::vector<MotionZoneCard *> cards_;
  std::vector<std::pair<QString, std::size_t>> cardShape_;
};

class MotionScheduleEditor : public QWidget {
  Q_OBJECT

 public:
  MotionScheduleEditor(CameraMotionSettingsController *controller, MotionInputMarks marks, QWidget *parent = nullptr);
  void update(const MotionDetectionProfile &draft, bool enabled);

 private:
  void render();
  void accepted(bool accepted);
  void fillTimes(QComboBox *box, int value, int other, bool isEnd);

  QPointer<CameraMotionSettingsController> controller_;
  MotionInputMarks marks_;
  std::optional<MotionDetectionProfile> draft_;
  bool enabled_ = false;
  QPushButton *always_;
  QPushButton *custom_;
  QLabel *differentTimes_;
  QWidget *shared_;
  std::vector<QPushButton *> weekdays_;
  QComboBox *start_;
  QComboBox *end_;
  MotionAdaptiveRow *times_;
  QLabel *overnight_;
  QLabel *clockCopy_;
};

}  // namespace qf
