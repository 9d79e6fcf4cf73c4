#pragma once
// A detection zone: a simple polygon of 3 to 16 distinct points in the frame's normalised
// coordinates (0,0 top left, 1,1 bottom right), either winding, enclosing an area. Immutable;
// every constructor validates and throws MotionArgumentError. Any thread.
#include <QString>

#include <cstddef>
#include <vector>

namespace qf {

struct MotionNormalizedPoint {
  // Both coordinates finite and within 0 to 1 ("x" is checked first).
  MotionNormalizedPoint(double x, double y);
  double x;
  double y;
  bool operator==(const MotionNormalizedPoint &) const = default;
};

class MotionDetectionZone {
 public:
  static MotionDetectionZone polygon(QString id, std::vector<MotionNormalizedPoint> vertices);
  // The full-frame zone "full-frame".
  static MotionDetectionZone rectangle();
  static bool isValidId(const QString &id);

  const QString &id() const { return id_; }
  const std::vector<MotionNormalizedPoint> &vertices() const { return vertices_; }
  double minX() const { return minX_; }
  double maxX() const { return maxX_; }
  double minY() const { return minY_; }
  double maxY() const { return maxY_; }

  // Inside or on the boundary (even-odd rule; the boundary within 1e-12).
  bool contains(double x, double y) const;

  bool operator==(const MotionDetectionZone &other) const { return id_ == other.id_ && vertices_ == other.vertices_; }

 private:
  MotionDetectionZone(QString id, std::vector<MotionNormalizedPoint> vertices);

  QString id_;
  std::vector<MotionNormalizedPoint> vertices_;
  double minX_ = 0, maxX_ = 0, minY_ = 0, maxY_ = 0;
};

std::size_t qHash(const MotionNormalizedPoint &point, std::size_t seed = 0);
std::size_t qHash(const MotionDetectionZone &zone, std::size_t seed = 0);

}  // namespace qf
