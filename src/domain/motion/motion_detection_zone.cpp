/*
 * Validates polygon zones and tests points against them. polygon() checks id, vertex count,
 * uniqueness, area and then crossings, each refused with its own message, after which the private
 * constructor stores the vertices with their bounding box. contains() uses that box for a quick
 * rejection before its boundary and crossing tests.
 */
#include "domain/motion/motion_detection_zone.h"

#include "domain/motion/motion_detection_failure.h"

#include <QHashFunctions>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <string>

namespace qf {
namespace {

constexpr double kZoneEpsilon = 1e-12;
// About the area of a square with sides of 0.001 of the frame.
constexpr double kMinimumZoneArea = 1e-6;

std::string zoneVerticesText(const std::vector<MotionNormalizedPoint> &vertices) {
  std::string text = "[";
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (i > 0) text += ", ";
    text += "(" + std::to_string(vertices[i].x) + ", " + std::to_string(vertices[i].y) + ")";
  }
  return text + "]";
}

// Shoelace formula: the sign depends on the winding, so the caller takes the magnitude. The full
// frame sums 0 + 1 + 1 + 0 = 2 and gives 1; reversed it gives -1.
double zoneSignedArea(const std::vector<MotionNormalizedPoint> &v) {
  double sum = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto &a = v[i];
    const auto &b = v[(i + 1) % v.size()];
    sum += a.x * b.y - b.x * a.y;
  }
  return sum / 2;
}

int zoneOrientation(const MotionNormalizedPoint &p, const MotionNormalizedPoint &q, const MotionNormalizedPoint &r) {
  const double cross = (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
  if (std::abs(cross) < kZoneEpsilon) return 0;
  return cross > 0 ? 1 : -1;
}

bool pointOnZoneSegment(const MotionNormalizedPoint &a, const MotionNormalizedPoint &p,
                        const MotionNormalizedPoint &q) {
  if (std::abs((a.x - p.x) * (q.y - p.y) - (a.y - p.y) * (q.x - p.x)) > kZoneEpsilon) return false;
  return a.x >= std::min(p.x, q.x) - kZoneEpsilon && a.x <= std::max(p.x, q.x) + kZoneEpsilon &&
         a.y >= std::min(p.y, q.y) - kZoneEpsilon && a.y <= std::max(p.y, q.y) + kZoneEpsilon;
}

bool zoneSegmentsIntersect(const MotionNormalizedPoint &p1, const MotionNormalizedPoint &p2,
                           const MotionNormalizedPoint &p3, const MotionNormalizedPoint &p4) {
  const int o1 = zoneOrientation(p1, p2, p3);
  const int o2 = zoneOrientation(p1, p2, p4);
  const int o3 = zoneOrientation(p3, p4, p1);
  const int o4 = zoneOrientation(p3, p4, p2);
  // Each segment's ends lie on opposite sides of the other: a proper crossing. The return below
  // adds the cases where an end touches the other segment.
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  return (o1 == 0 && pointOnZoneSegment(p3, p1, p2)) || (o2 == 0 && pointOnZoneSegment(p4, p1, p2)) ||
         (o3 == 0 && pointOnZoneSegment(p1, p3, p4)) || (o4 == 0 && pointOnZoneSegment(p2, p3, p4));
}

bool zoneSelfIntersects(const std::vector<MotionNormalizedPoint> &v) {
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Neighbouring edges share a vertex and would count as touching, so they are skipped. With 4
      // vertices only the edge pairs 0-2 and 1-3 are tested; a triangle has none.
      if ((i + 1) % n == j || (j + 1) % n == i) continue;
      if (zoneSegmentsIntersect(v[i], v[(i + 1) % n], v[j], v[(j + 1) % n])) return true;
    }
  }
  return false;
}

}  // namespace

MotionNormalizedPoint::MotionNormalizedPoint(double x, double y) : x(x), y(y) {
  // NaN compares false with both limits, so the finite test is what refuses it.
  if (!std::isfinite(x) || x < 0 || x > 1) {
    throw MotionArgumentError("x", "must be finite and between 0 and 1", std::to_string(x));
  }
  if (!std::isfinite(y) || y < 0 || y > 1) {
    throw MotionArgumentError("y", "must be finite and between 0 and 1", std::to_string(y));
  }
}

bool MotionDetectionZone::isValidId(const QString &id) {
  // One leading letter or digit plus up to 63 more characters. Unlike $, \z does not accept a
  // trailing newline.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9_-]{0,63}\\z"));
  return pattern.match(id).hasMatch();
}

MotionDetectionZone MotionDetectionZone::polygon(QString id, std::vector<MotionNormalizedPoint> vertices) {
  if (!isValidId(id)) throw MotionArgumentError("id", "must be 1-64 safe identifier characters", id.toStdString());
  if (vertices.size() < 3 || vertices.size() > 16) {
    throw MotionArgumentError("vertices", "must contain between 3 and 16 points", std::to_string(vertices.size()));
  }
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    for (std::size_t j = i + 1; j < vertices.size(); ++j) {
      if (vertices[i] == vertices[j]) {
        throw MotionArgumentError("vertices", "must be unique", zoneVerticesText(vertices));
      }
    }
  }
  // A symmetric bow tie such as (0,0), (1,1), (1,0), (0,1) has lobes that cancel to area 0 and is
  // refused here, before the crossing test.
  if (std::abs(zoneSignedArea(vertices)) < kMinimumZoneArea) {
    throw MotionArgumentError("vertices", "must enclose an area", zoneVerticesText(vertices));
  }
  if (zoneSelfIntersects(vertices)) {
    throw MotionArgumentError("vertices", "must form a simple non-self-intersecting polygon",
                              zoneVerticesText(vertices));
  }
  return MotionDetectionZone(std::move(id), std::move(vertices));
}

MotionDetectionZone MotionDetectionZone::rectangle() {
  return MotionDetectionZone(QStringLiteral("full-frame"), {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
}

MotionDetectionZone::MotionDetectionZone(QString id, std::vector<MotionNormalizedPoint> vertices)
    : id_(std::move(id)), vertices_(std::move(vertices)) {
  // front() needs at least one vertex; polygon guarantees three and rectangle passes four.
  minX_ = maxX_ = vertices_.front().x;
  minY_ = maxY_ = vertices_.front().y;
  for (const auto &v : vertices_) {
    minX_ = std::min(minX_, v.x);
    maxX_ = std::max(maxX_, v.x);
    minY_ = std::min(minY_, v.y);
    maxY_ = std::max(maxY_, v.y);
  }
}

bool MotionDetectionZone::contains(double x, double y) const {
  if (x < minX_ || x > maxX_ || y < minY_ || y > maxY_) return false;
  bool inside = false;
  const std::size_t n = vertices_.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const auto &a = vertices_[i];
    const auto &b = vertices_[j];
    // The boundary is settled first, because the crossing count below could fall either way for a
    // point on an edge.
    if (std::abs((x - a.x) * (b.y - a.y) - (y - a.y) * (b.x - a.x)) <= kZoneEpsilon &&
        x >= std::min(a.x, b.x) - kZoneEpsilon && x <= std::max(a.x, b.x) + kZoneEpsilon &&
        y >= std::min(a.y, b.y) - kZoneEpsilon && y <= std::max(a.y, b.y) + kZoneEpsilon) {
      return true;
    }
    // An end at exactly y is treated like one with a smaller y, so a vertex at that height keeps
    // the parity right. Horizontal edges never pass, which keeps b.y - a.y from being 0 below.
    if ((y < a.y) != (y < b.y)) {
      // Where the edge meets height y. For (0.5, 0.5) in the full frame the left edge gives 0 and
      // the right edge 1, so one flip means inside.
      const double xc = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (x < xc) inside = !inside;
    }
  }
  return inside;
}

std::size_t qHash(const MotionNormalizedPoint &point, std::size_t seed) { return qHashMulti(seed, point.x, point.y); }

// Hashes the id and vertices, the same parts operator== compares, so equal zones hash alike.
std::size_t qHash(const MotionDetectionZone &zone, std::size_t seed) {
  std::size_t verticesHash = qHashRange(zone.vertices().begin(), zone.vertices().end());
  return qHashMulti(seed, zone.id(), verticesHash);
}

}  // namespace qf
