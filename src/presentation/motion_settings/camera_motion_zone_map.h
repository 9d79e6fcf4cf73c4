#pragma once
// The motion zone diagram: a 16:9 frame without any camera image, with a grid, each zone of the draft
// as a tinted polygon and a handle on every vertex. Dragging moves the vertex nearest the press (within
// 64 pixels) and reports each step in basis points; the map keeps no copy of the zones, so the next
// profile it is given shows the outcome. UI thread only.
#include "domain/motion/motion_detection_preferences.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>

class QPainter;

namespace qf {

// Converts between the frame's normalized coordinates (0..1) and positions in the map's viewport.
class CameraMotionZoneTransform {
 public:
  // Throws MotionArgumentError("viewportSize") unless both sides are finite and greater than zero.
  explicit CameraMotionZoneTransform(QSizeF viewportSize);
  static std::optional<CameraMotionZoneTransform> tryCreate(QSizeF viewportSize);

  QSizeF viewportSize() const { return size_; }
  QRectF viewportRect() const { return QRectF(QPointF(0, 0), size_); }
  QPointF normalizedToViewport(const MotionNormalizedPoint &point) const;
  // Edges included.
  bool containsViewportPoint(QPointF position) const;
  std::optional<MotionNormalizedPoint> tryViewportToNormalized(QPointF position) const;

  bool operator==(const CameraMotionZoneTransform &other) const { return size_ == other.size_; }

 private:
  QSizeF size_;
};

std::size_t qHash(const CameraMotionZoneTransform &transform, std::size_t seed = 0);

struct MotionZoneVertexTarget {
  QString zoneId;
  int vertexIndex = 0;
  bool operator==(const MotionZoneVertexTarget &) const = default;
};

inline constexpr double kMotionZoneGrabDistance = 64.0;

// The vertex within 64 pixels of `position` that is closest; ties go to the later vertex.
std::optional<MotionZoneVertexTarget> nearestMotionZoneVertex(const MotionDetectionProfile &profile, QPointF position,
                                                              const CameraMotionZoneTransform &transform);
// The basis-point vertex a drag position stands for, or none outside the map.
std::optional<MotionDetectionProfilePoint> motionZoneDragPoint(QPointF position,
                                                               const CameraMotionZoneTransform &transform);
// The zone colour of a position in the zone list; it repeats every four zones.
QColor motionZoneColor(std::size_t position);
// That colour's name as a zone's card says it ("Teal", "Blue", "Amber", "Violet").
QString motionZoneColorName(std::size_t position);
// The map's size for an available width: 480 wide when unbounded; empty for none.
QSizeF motionZoneMapSize(double availableWidth);
QString motionZoneMapSemanticLabel(std::size_t zoneCount);

// Draws a profile's zones over the map's frame and grid. With a chosen zone (the one being edited),
// that zone is drawn bolder and the others fainter, so that the map shows which one it is.
class MotionZonePainter {
 public:
  MotionZonePainter(MotionDetectionProfile profile, CameraMotionZoneTransform transform,
                    std::optional<QString> chosenZoneId = std::nullopt)
      : profile_(std::move(profile)), transform_(transform), chosen_(std::move(chosenZoneId)) {}

  void paint(QPainter &painter) const;
  bool shouldRepaint(const MotionZonePainter &old) const {
    return !(profile_ == old.profile_) || !(transform_ == old.transform_) || chosen_ != old.chosen_;
  }

 private:
  MotionDetectionProfile profile_;
  CameraMotionZoneTransform transform_;
  std::optional<QString> chosen_;
};

class MotionZoneMap : public QWidget {
  Q_OBJECT

 public:
  using VertexCallback = std::function<void(const QString &zoneId, int vertexIndex, MotionDetectionProfilePoint point)>;

  MotionZoneMap(MotionDetectionProfile profile, bool editingEnabled, VertexCallback onVertex,
                QWidget *parent = nullptr);

  void setProfile(const MotionDetectionProfile &profile);
  void setEditingEnabled(bool enabled);
  // The zone being edited, drawn out from the others; none draws every zone alike. A drag chooses
  // the zone of the vertex it took.
  void setChosenZone(std::optional<QString> zoneId);
  const std::optional<QString> &chosenZone() const { return chosen_; }
  const std::optional<MotionZoneVertexTarget> &dragTarget() const { return dragTarget_; }
  // The transform of the current size, or none while the map is empty.
  std::optional<CameraMotionZoneTransform> transform() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 signals:
  // A press took a vertex of this zone.
  void zoneChosen(const QString &zoneId);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  MotionDetectionProfile profile_;
  bool editingEnabled_;
  VertexCallback onVertex_;
  std::optional<MotionZoneVertexTarget> dragTarget_;
  std::optional<QString> chosen_;
};

}  // namespace qf
