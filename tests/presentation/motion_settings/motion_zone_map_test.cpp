// The zone map as a person drags it on Qt's offscreen platform, its coordinate transform, the
// nearest-vertex rule at its 64-pixel edge, and what its painter draws; and the text rules of the
// editor's exact fields (percent with two decimals, times of day, integer ranges, slider steps).
#include "presentation/motion_settings/camera_motion_zone_map.h"
#include "presentation/motion_settings/motion_settings_fields.h"

#include "domain/motion/motion_detection_failure.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <limits>

namespace qf {
namespace {

// Builds small motion profiles from hand-placed zones and checks the path from a pixel position to
// a reported vertex. Profile points are in basis points, where 10000 is the full width or height,
// and the transform turns them into pixels and back. The drag and nearest-vertex functions are
// tested on that transform alone, then the painter on an image, then the whole widget with
// simulated mouse events. The last two tests cover the text and slider conversions, which need no
// widget. The tests share no state, so they can run in any order.
MotionDetectionProfile profileWithZones(std::vector<MotionDetectionProfileZone> zones) {
  return MotionDetectionProfile::defaults().copyWith({.zones = std::move(zones)});
}

// Lists the corners as (from, from), (to, from), (to, to), (from, to), so index 0 is the top left
// and index 2 the bottom right. The nearest-vertex and drag tests rely on that order when they
// expect an index. The id also fills the second constructor argument.
MotionDetectionProfileZone square(const QString &id, int from, int to) {
  return MotionDetectionProfileZone(id, id, {{from, from}, {to, from}, {to, to}, {from, to}});
}

TEST(MotionZoneMapTest, TransformConvertsBothWaysAndRefusesSizesWithoutArea) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative, NaN and infinite sizes are each paired with a valid 10, so a check that looked
  // at one dimension alone would let some of them through.
  for (const QSizeF size : {QSizeF(0, 10), QSizeF(10, -1), QSizeF(nan, 10), QSizeF(10, inf)}) {
    SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height());
    EXPECT_FALSE(CameraMotionZoneTransform::tryCreate(size).has_value());
    try {
      // The throwing constructor must refuse the same sizes as tryCreate. If it returns normally,
      // the next line records the failure; an exception of another type would leave the test body
      // and fail it too.
      CameraMotionZoneTransform refused(size);
      ADD_FAILURE() << "accepted";
    } catch (const MotionArgumentError &error) {
      EXPECT_EQ(error.argumentName(), std::optional<std::string>("viewportSize"));
      EXPECT_EQ(error.message(), "width and height must be finite and greater than zero");
    }
  }
  const CameraMotionZoneTransform transform(QSizeF(640, 360));
  EXPECT_EQ(transform, CameraMotionZoneTransform(QSizeF(640, 360)));
  EXPECT_EQ(qHash(transform), qHash(CameraMotionZoneTransform(QSizeF(640, 360))));
  EXPECT_FALSE(transform == CameraMotionZoneTransform(QSizeF(640, 361)));
  EXPECT_EQ(transform.viewportRect(), QRectF(0, 0, 640, 360));
  EXPECT_EQ(transform.normalizedToViewport(MotionNormalizedPoint(0.25, 0.5)), QPointF(160, 180));
  // 160 / 640 and 180 / 360 are exactly 0.25 and 0.5 in binary floating point, so the round trip
  // can be compared without a tolerance.
  EXPECT_EQ(transform.tryViewportToNormalized(QPointF(160, 180)), MotionNormalizedPoint(0.25, 0.5));

  struct Case {
    QPointF position;
    std::optional<MotionDetectionProfilePoint> point;
  };
  // Positions outside the viewport give no point instead of being clamped to the edge, even at a
  // hundredth of a pixel. In the last row 0.1 / 640 * 10000 = 1.5625 becomes 2 and 0.1 / 360 *
  // 10000 = 2.78 becomes 3, so each axis is scaled by its own length and rounded to the nearest
  // basis point.
  const std::vector<Case> drags = {
      {QPointF(640, 360), MotionDetectionProfilePoint(10000, 10000)},  // the edges are inside
      {QPointF(0, 0), MotionDetectionProfilePoint(0, 0)},
      {QPointF(640.01, 100), std::nullopt},
      {QPointF(-0.01, 100), std::nullopt},
      {QPointF(nan, 100), std::nullopt},
      {QPointF(0.1, 0.1), MotionDetectionProfilePoint(2, 3)},  // 1.5625 and 2.78 basis points, rounded
  };
  for (const auto &drag : drags) {
    SCOPED_TRACE(::testing::Message() << drag.position.x() << "," << drag.position.y());
    EXPECT_EQ(motionZoneDragPoint(drag.position, transform), drag.point);
  }
}

TEST(MotionZoneMapTest, NearestVertexWithinSixtyFourPixelsAndTiesGoToTheLaterVertex) {
  const CameraMotionZoneTransform transform(QSizeF(1000, 1000));
  // zone "a" has a vertex at (100, 100) pixels; zone "b" repeats it as its first vertex.
  const auto profile =
      profileWithZones({square(QStringLiteral("a"), 1000, 3000), square(QStringLiteral("b"), 1000, 5000)});
  // With 1000 pixels for 10000 basis points, the shared vertex lies at (100, 100), exactly 64
  // pixels from the pointer. The limit is therefore inclusive, and of two equal distances the one
  // from the later zone wins.
  EXPECT_EQ(nearestMotionZoneVertex(profile, QPointF(164.0, 100), transform),
            (MotionZoneVertexTarget{QStringLiteral("b"), 0}))
      << "64.0 pixels away picks the later of the two";
  // A tenth of a pixel further there is no target at all, even though a nearest vertex still
  // exists.
  EXPECT_FALSE(nearestMotionZoneVertex(profile, QPointF(164.1, 100), transform).has_value());
  // Vertex 2 of "a" is at (300, 300), about 14 pixels away, while no vertex of "b" is within 64.
  // The later zone wins ties, not every search.
  EXPECT_EQ(nearestMotionZoneVertex(profile, QPointF(310, 290), transform),
            (MotionZoneVertexTarget{QStringLiteral("a"), 2}));

  // The height follows from the width at 16 by 9: 640 * 9 / 16 = 360. An unbounded width falls
  // back to 480 by 270, and zero gives an empty size instead of an error.
  EXPECT_EQ(motionZoneMapSize(640), QSizeF(640, 360));
  EXPECT_EQ(motionZoneMapSize(std::numeric_limits<double>::infinity()), QSizeF(480, 270));
  EXPECT_EQ(motionZoneMapSize(0), QSizeF(0, 0));
  EXPECT_EQ(motionZoneMapSemanticLabel(1),
            QStringLiteral("Motion-zone map, normalized 16 by 9 frame, 1 zone. Drag a vertex or use the exact "
                           "coordinate fields."));
  EXPECT_TRUE(motionZoneMapSemanticLabel(2).contains(QStringLiteral(" 2 zones.")));
}

TEST(MotionZoneMapTest, PainterDrawsFrameGridZonesAndHandlesInRepeatingColours) {
  std::vector<MotionDetectionProfileZone> zones;
  for (int i = 0; i < 5; ++i) {
    // The left edges fall at 500, 2400, 4300, 6200 and 8100 with a width of 1400, so the zones do
    // not overlap and the last one ends at 9500, inside the frame. Overlapping fills would disturb
    // the pixels sampled below.
    const int x = 500 + i * 1900;
    zones.emplace_back(
        QStringLiteral("z%1").arg(i), QStringLiteral("Z%1").arg(i),
        std::vector<MotionDetectionProfilePoint>{{x, 3000}, {x + 1400, 3000}, {x + 1400, 7000}, {x, 7000}});
  }
  const auto profile = profileWithZones(zones);
  const CameraMotionZoneTransform transform(QSizeF(800, 450));
  QImage image(800, 450, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    // The inner block ends the painter before any pixel is read, because a QPainter must finish
    // with an image before the image is used elsewhere.
    QPainter painter(&image);
    MotionZonePainter(profile, transform).paint(painter);
  }
  EXPECT_EQ(image.pixel(20, 20), qRgb(0x0B, 0x11, 0x1A)) << "the frame's background";
  // Row 20 lies above the zones, which start at 0.3 * 450 = 135, so a colour other than the
  // background here can only come from the grid.
  const QRgb gridPixel = image.pixel(200, 20);
  EXPECT_NE(gridPixel, qRgb(0x0B, 0x11, 0x1A)) << "a grid line at a quarter of the width";
  // Gives the pixel at a zone's first vertex. For zone 1 that is (2400 / 10000 * 800, 135) = (192,
  // 135). The handle must be opaque there, since the colour is compared exactly.
  const auto handleCentre = [&](int zone) {
    return image.pixel(static_cast<int>((500 + zone * 1900) / 10000.0 * 800), static_cast<int>(0.3 * 450));
  };
  EXPECT_EQ(handleCentre(0), motionZoneColor(0).rgb());
  EXPECT_EQ(handleCentre(1), motionZoneColor(1).rgb());
  EXPECT_EQ(handleCentre(4), motionZoneColor(0).rgb()) << "the fifth zone repeats the first colour";
  EXPECT_EQ(motionZoneColor(3), QColor(0xC7, 0x92, 0xEA));
  // Inside a zone the fill is the zone colour at low opacity over the background.
  const QRgb inside = image.pixel(static_cast<int>(0.12 * 800), static_cast<int>(0.5 * 450));
  // Pixel (96, 225) is inside zone 0, which spans 40 to 152 across and 135 to 315 down. The bounds
  // accept a green value from 28 to 111, so the test allows small changes of opacity but not a
  // missing or solid fill.
  EXPECT_GT(qGreen(inside), 0x11 + 10);
  EXPECT_LT(qGreen(inside), 0xE0 / 2);

  // Repainting is decided by value: a second painter built from equal inputs needs none, while a
  // different profile or one more pixel of height does.
  const MotionZonePainter same(profile, transform);
  EXPECT_FALSE(same.shouldRepaint(MotionZonePainter(profile, transform)));
  EXPECT_TRUE(same.shouldRepaint(MotionZonePainter(MotionDetectionProfile::defaults(), transform)));
  EXPECT_TRUE(same.shouldRepaint(MotionZonePainter(profile, CameraMotionZoneTransform(QSizeF(800, 451)))));
}

TEST(MotionZoneMapTest, DraggingOnTheWidgetReportsEachStepOfTheNearestVertexOnlyWhileEditing) {
  struct Step {
    QString zoneId;
    int vertexIndex;
    MotionDetectionProfilePoint point;
  };
  std::vector<Step> steps;
  const auto profile = profileWithZones({square(QStringLiteral("porch"), 2000, 6000)});
  // The window owns the map and is declared after steps, so it is destroyed first and the callback
  // cannot outlive the vector it writes to.
  QWidget window;
  window.resize(640, 400);
  auto *map = new MotionZoneMap(
      profile, true,
      [&](const QString &zoneId, int vertexIndex, MotionDetectionProfilePoint point) {
        steps.push_back({zoneId, vertexIndex, point});
      },
      &window);
  map->setGeometry(0, 0, 640, 360);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(map->objectName(), QStringLiteral("motion-zone-map"));
  EXPECT_EQ(map->heightForWidth(640), 360);

  // The third vertex, (6000, 6000), sits at (384, 216); press a few pixels off it.
  QTest::mousePress(map, Qt::LeftButton, {}, QPoint(380, 220));
  // The press at (380, 220) is about 5.7 pixels from the vertex, within the 64-pixel reach, and is
  // what selects the target. The moves that follow do not search again.
  ASSERT_TRUE(map->dragTarget().has_value());
  QTest::mouseMove(map, QPoint(448, 252));
  QTest::mouseMove(map, QPoint(700, 252));  // beyond the right edge: ignored
  QTest::mouseMove(map, QPoint(640, 360));
  QTest::mouseRelease(map, Qt::LeftButton, {}, QPoint(640, 360));
  EXPECT_FALSE(map->dragTarget().has_value());
  // One press, three moves and a release give two steps: the press and the release report nothing,
  // and the move outside the map is dropped without ending the drag. The first step is 448 / 640 =
  // 252 / 360 = 0.7, hence 7000 on both axes.
  ASSERT_EQ(steps.size(), 2U);
  EXPECT_EQ(steps[0].zoneId, QStringLiteral("porch"));
  EXPECT_EQ(steps[0].vertexIndex, 2);
  EXPECT_EQ(steps[0].point, MotionDetectionProfilePoint(7000, 7000));
  EXPECT_EQ(steps[1].point, MotionDetectionProfilePoint(10000, 10000));

  steps.clear();
  // The closest vertex is at (128, 72), about 120 pixels away, so no drag starts and the later
  // move has nothing to report.
  QTest::mousePress(map, Qt::LeftButton, {}, QPoint(20, 20));  // far from every vertex
  QTest::mouseMove(map, QPoint(30, 30));
  QTest::mouseRelease(map, Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_TRUE(steps.empty());

  // The next press lands exactly on a vertex and would start a drag if editing were enabled, so
  // the empty result depends on this flag alone.
  map->setEditingEnabled(false);
  QTest::mousePress(map, Qt::LeftButton, {}, QPoint(384, 216));
  QTest::mouseMove(map, QPoint(400, 230));
  QTest::mouseRelease(map, Qt::LeftButton, {}, QPoint(400, 230));
  EXPECT_TRUE(steps.empty()) << "with editing disabled drags do nothing";

  const QImage shot = map->grab().toImage();
  // The grabbed image can be larger than the widget on a scaled display, so the position is scaled
  // to the image. The handle is still at (384, 216) after the drags: the map reports steps but
  // keeps drawing the profile it was given.
  EXPECT_EQ(shot.pixel(384 * shot.width() / 640, 216 * shot.height() / 360), motionZoneColor(0).rgb());
}

TEST(MotionSettingsFieldsTest, PercentTextsBecomeBasisPointsExactly) {
  struct Format {
    int basisPoints;
    const char *text;
  };
  // Trailing zeros are dropped, so 1500 reads "15" and 1230 reads "12.3", while 1 keeps its
  // leading zeros as "0.01".
  for (const Format f : {Format{1500, "15"}, {1234, "12.34"}, {1230, "12.3"}, {0, "0"}, {10000, "100"}, {1, "0.01"}}) {
    EXPECT_EQ(formatMotionBasisPoints(f.basisPoints), QString::fromLatin1(f.text));
  }
  struct Parse {
    const char *text;
    std::optional<int> basisPoints;
  };
  // Accepted texts hold digits with at most one dot, and the dot may come first or last but not
  // alone. Signs, spaces, exponents and words are refused, as is anything above 100. A third
  // decimal is rounded with halves going up: 15.555 is 1555.5 basis points and becomes 1556.
  const std::vector<Parse> parses = {
      {"15.555", 1556},
      {"0.005", 1},
      {"100", 10000},
      {"100.01", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {".5", 50},
      {"15.", 1500},
      {"1e1", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5..1", std::nullopt},
      {"nan", std::nullopt},
      {"0", 0},
  };
  for (const auto &p : parses) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(motionBasisPointsOfText(QString::fromLatin1(p.text)), p.basisPoints);
    int committed = -1;
    // The callback agrees to everything, so a false result here can only come from refusing the
    // text.
    const bool accepted = commitMotionBasisPoints(QString::fromLatin1(p.text), [&](int value) {
      committed = value;
      return true;
    });
    EXPECT_EQ(accepted, p.basisPoints.has_value());
    if (p.basisPoints) {
      EXPECT_EQ(committed, *p.basisPoints);
    }
  }
  EXPECT_FALSE(commitMotionBasisPoints(QStringLiteral("50"), [](int) { return false; })) << "the callback's answer";

  EXPECT_EQ(parseMotionIntegerText(QStringLiteral("0"), 1, 10), std::nullopt);
  EXPECT_EQ(parseMotionIntegerText(QStringLiteral("10"), 1, 10), 10);
  // The value does not fit a 32-bit int, so it must be refused as out of range and not wrap into a
  // valid number.
  EXPECT_EQ(parseMotionIntegerText(QStringLiteral("99999999999"), 1, 3600), std::nullopt);
  EXPECT_EQ(parseMotionIntegerText(QStringLiteral("+5"), 1, 10), std::nullopt);
}

TEST(MotionSettingsFieldsTest, TimesOfDayAndSliderSteps) {
  EXPECT_EQ(formatMotionMinuteOfDay(420), QStringLiteral("07:00"));
  EXPECT_EQ(formatMotionMinuteOfDay(1320), QStringLiteral("22:00"));
  // The end of the day has its own text, while values beyond it become 23:59 and negative ones
  // 00:00.
  EXPECT_EQ(formatMotionMinuteOfDay(1440), QStringLiteral("24:00"));
  EXPECT_EQ(formatMotionMinuteOfDay(-5), QStringLiteral("00:00"));
  EXPECT_EQ(formatMotionMinuteOfDay(1500), QStringLiteral("23:59"));

  // The first argument is the current choice, the second the opposite end, which is left out so
  // that a schedule cannot start and end at the same minute. The flag selects the range: starts
  // run on the half hours from 0, ends from 30 to 1440.
  const auto starts = motionScheduleTimeOptions(1320, 420, false);
  EXPECT_EQ(starts.size(), 47U) << "48 half hours without the end";
  EXPECT_EQ(std::count(starts.begin(), starts.end(), 420), 0);
  const auto ends = motionScheduleTimeOptions(420, 1320, true);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), 1320), 0);
  EXPECT_EQ(ends.front(), 30);
  EXPECT_EQ(ends.back(), 1440);
  // A current value between half hours, here 07:15, is inserted in sorted order, so the stored
  // time stays selectable.
  const auto offGrid = motionScheduleTimeOptions(435, 1320, false);
  const auto at = std::find(offGrid.begin(), offGrid.end(), 435);
  ASSERT_NE(at, offGrid.end());
  EXPECT_EQ(*(at - 1), 420);
  EXPECT_EQ(*(at + 1), 450);

  // Cooldown: 120 steps from 1 to 3600 land between integers and are rounded.
  EXPECT_EQ(motionSliderValue(1, 120, 1, 3600), 31);  // 30.99
  EXPECT_EQ(motionSliderValue(120, 120, 1, 3600), 3600);
  EXPECT_EQ(motionSliderValue(0, 120, 1, 3600), 1);
  // (30 - 1) * 120 / 3599 is 0.97 and rounds to step 1, which maps back to 31. A coarse slider
  // therefore does not keep every value, whereas nine steps over 1 to 10 are one apart and do.
  EXPECT_EQ(motionSliderStep(30, 120, 1, 3600), 1);
  EXPECT_EQ(motionSliderValue(motionSliderStep(7, 9, 1, 10), 9, 1, 10), 7);
}

}  // namespace
}  // namespace qf
