/*
 * Converts zone vertices between basis points (0 to 10000) and pixels of a 16:9 frame, paints
 * them, and turns a mouse drag into vertex positions. Painting, picking and dragging go through a
 * transform built from the widget's current width, so a handle is grabbed where it is drawn. A
 * press stores the nearest vertex as the drag target, and each move inside the frame hands a new
 * position to the callback. The drag itself changes nothing in the drawn profile; the moved vertex
 * appears once setProfile() brings it back.
 */
#include "presentation/motion_settings/camera_motion_zone_map.h"

#include "domain/motion/motion_detection_failure.h"

#include <QHashFunctions>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qf {
namespace {

constexpr QRgb kMapBackground = qRgb(0x0B, 0x11, 0x1A);
constexpr QRgb kMapGrid = qRgb(0x2A, 0x35, 0x47);
constexpr double kMapCornerRadius = 12.0;
constexpr double kDefaultMapWidth = 480.0;

}  // namespace

// Positive finite sides are what lets tryViewportToNormalized() divide by them unchecked. The
// isfinite tests are needed beside the comparisons, because NaN <= 0 is false and would pass.
CameraMotionZoneTransform::CameraMotionZoneTransform(QSizeF viewportSize) : size_(viewportSize) {
  const double w = viewportSize.width();
  const double h = viewportSize.height();
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) {
    throw MotionArgumentError("viewportSize", "width and height must be finite and greater than zero");
  }
}

// Makes the constructor's test beforehand, so an empty widget gives nullopt and no exception. The
// two conditions must stay alike, or the constructor could throw from here.
std::optional<CameraMotionZoneTransform> CameraMotionZoneTransform::tryCreate(QSizeF viewportSize) {
  const double w = viewportSize.width();
  const double h = viewportSize.height();
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return std::nullopt;
  return CameraMotionZoneTransform(viewportSize);
}

QPointF CameraMotionZoneTransform::normalizedToViewport(const MotionNormalizedPoint &point) const {
  return {point.x * size_.width(), point.y * size_.height()};
}

bool CameraMotionZoneTransform::containsViewportPoint(QPointF position) const {
  return std::isfinite(position.x()) && std::isfinite(position.y()) && position.x() >= 0 &&
         position.x() <= size_.width() && position.y() >= 0 && position.y() <= size_.height();
}

// Both edges count as inside, so a vertex can be dragged to exactly 0 or 1. On a 480 wide frame, x
// = 120 gives 0.25 and x = 480 gives 1.
std::optional<MotionNormalizedPoint> CameraMotionZoneTransform::tryViewportToNormalized(QPointF position) const {
  if (!containsViewportPoint(position)) return std::nullopt;
  // Clamped against rounding of the division at the far edges.
  return MotionNormalizedPoint(std::min(1.0, position.x() / size_.width()),
                               std::min(1.0, position.y() / size_.height()));
}

std::size_t qHash(const CameraMotionZoneTransform &transform, std::size_t seed) {
  return qHashMulti(seed, transform.viewportSize().width(), transform.viewportSize().height());
}

std::optional<MotionZoneVertexTarget> nearestMotionZoneVertex(const MotionDetectionProfile &profile, QPointF position,
                                                              const CameraMotionZoneTransform &transform) {
  // Serves as both the reach and the running minimum: a vertex 50 pixels away lowers it to 50, and
  // a later one must then be at least as near. The reach is in pixels, so it does not shrink with
  // the map.
  double best = kMotionZoneGrabDistance;
  std::optional<MotionZoneVertexTarget> target;
  const QSizeF size = transform.viewportSize();
  for (const auto &zone : profile.zones()) {
    for (std::size_t i = 0; i < zone.vertices().size(); ++i) {
      const auto &vertex = zone.vertices()[i];
      const double dx = vertex.x / 10000.0 * size.width() - position.x();
      const double dy = vertex.y / 10000.0 * size.height() - position.y();
      const double distance = std::hypot(dx, dy);
      // "Less than or equal": of two vertices in one place the later one is picked.
      if (distance <= best) {
        best = distance;
        target = MotionZoneVertexTarget{zone.id(), static_cast<int>(i)};
      }
    }
  }
  return target;
}

// On a 480 x 270 frame, (120, 135) becomes (2500, 5000). One pixel there spans about 21 basis
// points, so a drag is coarser than the coordinate fields.
std::optional<MotionDetectionProfilePoint> motionZoneDragPoint(QPointF position,
                                                               const CameraMotionZoneTransform &transform) {
  const auto normalized = transform.tryViewportToNormalized(position);
  if (!normalized) return std::nullopt;
  // std::lround rounds halves away from zero.
  return MotionDetectionProfilePoint(static_cast<int>(std::lround(normalized->x * 10000)),
                                     static_cast<int>(std::lround(normalized->y * 10000)));
}

QColor motionZoneColor(std::size_t position) {
  static constexpr std::array<QRgb, 4> colors = {qRgb(0x5F, 0xE0, 0xC0), qRgb(0x78, 0xA6, 0xFF), qRgb(0xF4, 0xB8, 0x60),
                                                 qRgb(0xC7, 0x92, 0xEA)};
  return QColor::fromRgb(colors[position % colors.size()]);
}

QString motionZoneColorName(std::size_t position) {
  // Must keep the order of the colours in motionZoneColor(), since a zone's card shows the name
  // beside that colour.
  static const std::array<const char *, 4> names = {"Teal", "Blue", "Amber", "Violet"};
  return QString::fromLatin1(names[position % names.size()]);
}

QSizeF motionZoneMapSize(double availableWidth) {
  double width = availableWidth;
  // Infinity and NaN both take the default width, which gives 480 x 270. This comes before the
  // zero test, so negative infinity does too.
  if (!std::isfinite(width)) width = kDefaultMapWidth;
  if (width <= 0) return QSizeF(0, 0);
  return QSizeF(width, width * 9 / 16);
}

QString motionZoneMapSemanticLabel(std::size_t zoneCount) {
  return QStringLiteral(
             "Motion-zone map, normalized 16 by 9 frame, %1 %2. Drag a vertex or use the exact coordinate "
             "fields.")
      .arg(zoneCount)
      .arg(zoneCount == 1 ? QStringLiteral("zone") : QStringLiteral("zones"));
}

void MotionZonePainter::paint(QPainter &painter) const {
  const QSizeF size = transform_.viewportSize();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(QRectF(QPointF(0, 0), size), QColor::fromRgb(kMapBackground));
  QColor grid = QColor::fromRgb(kMapGrid);
  grid.setAlphaF(0.7F);
  painter.setPen(QPen(grid, 1.0));
  // Three lines make four columns, at 120, 240 and 360 on a 480 wide frame; the two lines below
  // make three rows.
  for (int i = 1; i <= 3; ++i) {
    const double x = size.width() * i / 4;
    painter.drawLine(QPointF(x, 0), QPointF(x, size.height()));
  }
  for (int j = 1; j <= 2; ++j) {
    const double y = size.height() * j / 3;
    painter.drawLine(QPointF(0, y), QPointF(size.width(), y));
  }
  // Intersecting keeps the rounded clip that paintEvent() has set; replacing it would let zones
  // spill into the corners. Handles on the frame's edge are cut there.
  painter.setClipRect(transform_.viewportRect(), Qt::IntersectClip);
  const auto &zones = profile_.zones();
  // Takes the list position, not the drawing order, because the position decides the colour: a
  // chosen zone drawn last keeps its own.
  const auto drawZone = [&](std::size_t position) {
    const auto &vertices = zones[position].vertices();
    if (vertices.empty()) return;
    const QColor color = motionZoneColor(position);
    const bool chosen = chosen_ && *chosen_ == zones[position].id();
    // Without a chosen zone neither flag is set, and each zone gets the middle fill of 0.16.
    const bool faint = chosen_ && !chosen;
    std::vector<QPointF> points;
    for (const auto &vertex : vertices) {
      points.push_back(transform_.normalizedToViewport(MotionNormalizedPoint(vertex.x / 10000.0, vertex.y / 10000.0)));
    }
    QPainterPath path(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i]);
    path.closeSubpath();
    QColor fill = color;
    fill.setAlphaF(chosen ? 0.30F : faint ? 0.08F : 0.16F);
    painter.fillPath(path, fill);
    QColor stroke = color;
    if (faint) stroke.setAlphaF(0.55F);
    painter.strokePath(path, QPen(stroke, chosen ? 3.6 : 2.2));
    // The pen is still the grid's for the first zone and would outline the handles. Each handle is
    // a dark disc of radius 7 under a coloured one of radius 5, which leaves a 2 pixel rim that
    // sets it off from the fill.
    painter.setPen(Qt::NoPen);
    for (const QPointF &point : points) {
      painter.setBrush(QColor::fromRgb(kMapBackground));
      painter.drawEllipse(point, 7.0, 7.0);
      painter.setBrush(stroke);
      painter.drawEllipse(point, 5.0, 5.0);
    }
  };
  // In list order; a chosen zone last, over the others, so that none of them hides its handles.
  std::optional<std::size_t> chosenPosition;
  for (std::size_t position = 0; position < zones.size(); ++position) {
    if (chosen_ && *chosen_ == zones[position].id()) {
      chosenPosition = position;
    } else {
      drawZone(position);
    }
  }
  if (chosenPosition) drawZone(*chosenPosition);
  painter.restore();
}

MotionZoneMap::MotionZoneMap(MotionDetectionProfile profile, bool editingEnabled, VertexCallback onVertex,
                             QWidget *parent)
    : QWidget(parent), profile_(std::move(profile)), editingEnabled_(editingEnabled), onVertex_(std::move(onVertex)) {
  setObjectName(QStringLiteral("motion-zone-map"));
  setAccessibleName(motionZoneMapSemanticLabel(profile_.zones().size()));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(heightForWidth(width()));
}

void MotionZoneMap::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // The frame is always 16:9 of the width the layout gives.
  const int height = heightForWidth(event->size().width());
  // setFixedHeight() can cause another resize event; the test ends that loop once the height fits.
  // The maximum is compared too, because a height that happens to match may not be fixed yet.
  if (height != this->height() || maximumHeight() != height) setFixedHeight(height);
}

// The drag target is left alone, so a profile that comes back after a drag step does not end the
// drag.
void MotionZoneMap::setProfile(const MotionDetectionProfile &profile) {
  if (profile == profile_) return;
  profile_ = profile;
  // A chosen zone that was deleted is chosen no more.
  if (chosen_ && std::none_of(profile_.zones().begin(), profile_.zones().end(),
                              [&](const MotionDetectionProfileZone &zone) { return zone.id() == *chosen_; })) {
    chosen_.reset();
  }
  setAccessibleName(motionZoneMapSemanticLabel(profile_.zones().size()));
  update();
}

// Emits no zoneChosen, so a receiver of that signal can call this without starting a loop.
void MotionZoneMap::setChosenZone(std::optional<QString> zoneId) {
  if (zoneId == chosen_) return;
  chosen_ = std::move(zoneId);
  update();
}

// Disabling during a drag ends it: further moves report nothing, even if editing is enabled again
// before the button is released.
void MotionZoneMap::setEditingEnabled(bool enabled) {
  editingEnabled_ = enabled;
  if (!enabled) dragTarget_.reset();
}

std::optional<CameraMotionZoneTransform> MotionZoneMap::transform() const {
  return CameraMotionZoneTransform::tryCreate(motionZoneMapSize(width()));
}

// Rounded up so that the whole frame fits: a width of 500 needs 281.25 and gets 282. The transform
// keeps the exact 281.25.
int MotionZoneMap::heightForWidth(int width) const {
  return static_cast<int>(std::ceil(motionZoneMapSize(width).height()));
}

QSize MotionZoneMap::sizeHint() const {
  // Infinity asks for the default size, 480 x 270.
  const QSizeF size = motionZoneMapSize(std::numeric_limits<double>::infinity());
  return QSize(static_cast<int>(size.width()), static_cast<int>(size.height()));
}

void MotionZoneMap::paintEvent(QPaintEvent *) {
  const auto current = transform();
  if (!current) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath rounded;
  rounded.addRoundedRect(current->viewportRect(), kMapCornerRadius, kMapCornerRadius);
  painter.setClipPath(rounded);
  MotionZonePainter(profile_, *current, chosen_).paint(painter);
}

void MotionZoneMap::mousePressEvent(QMouseEvent *event) {
  // Any press drops the earlier target first, including one with another button or while editing
  // is disabled.
  dragTarget_.reset();
  const auto current = transform();
  if (!editingEnabled_ || !current || event->button() != Qt::LeftButton) return;
  dragTarget_ = nearestMotionZoneVertex(profile_, event->position(), *current);
  if (dragTarget_) {
    // Chosen before the signal goes out, so receivers already read the new zone from chosenZone().
    // A press that reaches no vertex leaves the choice as it was.
    setChosenZone(dragTarget_->zoneId);
    emit zoneChosen(dragTarget_->zoneId);
  }
}

void MotionZoneMap::mouseMoveEvent(QMouseEvent *event) {
  const auto current = transform();
  if (!editingEnabled_ || !dragTarget_ || !current) return;
  const auto point = motionZoneDragPoint(event->position(), *current);
  // A position outside the map is ignored: the vertex stays where the last inside position put it.
  if (!point || !onVertex_) return;
  // Copied because the callback may lead to setEditingEnabled(false), which resets dragTarget_
  // while the zone id is still passed by reference.
  const MotionZoneVertexTarget target = *dragTarget_;
  onVertex_(target.zoneId, target.vertexIndex, *point);
}

void MotionZoneMap::mouseReleaseEvent(QMouseEvent *) { dragTarget_.reset(); }

}  // namespace qf
