// The motion settings editor as a person meets it on Qt's offscreen platform: a zone drawn by dragging
// on the map and saved through the real preference store, exact fields typed and submitted, typed
// values followed at once by the sliders and the map, hints and the banner naming what was refused, a
// typed value the profile refuses, an unconfirmed save resumed with its inputs shown disabled, the
// schedule and zone cards, the dialog or sheet by window width and its fit at every size, and a saved
// profile the station could not apply.
#include "presentation/motion_settings/camera_motion_settings_editor.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/motion_settings/camera_motion_zone_map.h"

#include "motion_settings_screen_rig.h"
#include "support/applied_theme.h"
#include "support/scaled_text.h"
#include "support/screen_text.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <algorithm>

namespace qf {
namespace {

using Phase = CameraMotionSettingsPhase;
using testing::isShownIn;
using testing::namedIn;
using testing::typeInto;

class CameraMotionSettingsEditorTest : public ::testing::Test {
 protected:
  CameraMotionSettingsEditorTest() : controller_(rig_.makeController()) {
    waitForTask(controller_->ensureLoaded());
    // The application's theme reaches the editor's own window as it does in the product.
    window_.setAttribute(Qt::WA_WindowPropagation);
    window_.setPalette(QuillfenceTheme::dark().palette());
  }

  ~CameraMotionSettingsEditorTest() override {
    if (host_) host_->done(QDialog::Rejected);
    testing::processUntil([&] { return !opening_ || opening_->isSettled(); });
  }

  CameraMotionSettingsEditorHost *open(int windowWidth, int windowHeight = 900) {
    window_.resize(windowWidth, windowHeight);
    window_.show();
    opening_ = SharedOperation<>::start([this] {
      return showCameraMotionSettingsEditor(&window_, controller_.get(), testing::recordingCallback(&confirmed_));
    });
    testing::processUntil([&] {
      for (auto *candidate : window_.findChildren<CameraMotionSettingsEditorHost *>()) {
        if (candidate->isVisible()) host_ = candidate;
      }
      return host_ && host_->isVisible();
    });
    return host_;
  }

  bool closed() {
    return testing::processUntil([&] { return opening_->isSettled(); });
  }

  template <typename T = QWidget>
  T *named(const QString &name) {
    return namedIn<T>(host_, name);
  }
  QLineEdit *field(const QString &name) { return named<QLineEdit>(name); }
  // The error text a field shows under it, or nothing while it is valid.
  QString errorOf(const QString &name) {
    auto *owner = qobject_cast<MotionSettingsFormField *>(field(name)->parentWidget());
    return owner && !owner->errorLabel()->isHidden() ? owner->errorLabel()->text() : QString();
  }
  const MotionDetectionProfile &draft() const { return *controller_->state().draft; }

  testing::MotionSettingsRig rig_;
  std::unique_ptr<CameraMotionSettingsController> controller_;
  testing::ConfirmedProfiles confirmed_;
  QWidget window_;
  QPointer<CameraMotionSettingsEditorHost> host_;
  std::optional<SharedOperation<>> opening_;
};

TEST_F(CameraMotionSettingsEditorTest, ZoneDrawnByDraggingIsSavedVerifiedAndAppliedThenTheEditorCloses) {
  ASSERT_TRUE(open(1000));
  EXPECT_EQ(host_->objectName(), QStringLiteral("motion-settings-editor-dialog"));
  EXPECT_EQ(controller_->state().phase, Phase::editing);
  ASSERT_TRUE(named(QStringLiteral("motion-settings-layout-two-columns")));
  for (const char *text : {"Customize motion", "Detection", "Motion zones", "Save settings", "Cancel", "Sensitivity",
                           "This diagram contains no camera image. Drag a vertex, or use the exact 0.01% coordinate "
                           "fields below."}) {
    EXPECT_TRUE(testing::screenshotShowsText(host_, QString::fromUtf8(text))) << text;
  }
  const QStringList texts = testing::visibleTexts(host_);
  for (const char *text :
       {"Schedule", "Cooldown", "Add motion zone", "Environment lens \u00B7 unsaved edits stay in this editor"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }

  auto *map = named<MotionZoneMap>(QStringLiteral("motion-zone-map"));
  ASSERT_TRUE(map);
  const auto transform = map->transform();
  ASSERT_TRUE(transform);
  const QSizeF size = transform->viewportSize();
  // The full-frame zone's bottom-right corner, pulled in to three quarters of the frame.
  QTest::mousePress(map, Qt::LeftButton, {}, QPoint(int(size.width()) - 3, int(size.height()) - 3));
  QTest::mouseMove(map, QPoint(int(size.width() * 0.6), int(size.height() * 0.6)));
  const QPoint end(int(std::round(size.width() * 0.75)), int(std::round(size.height() * 0.75)));
  QTest::mouseMove(map, end);
  QTest::mouseRelease(map, Qt::LeftButton, {}, end);
  const auto expected = motionZoneDragPoint(QPointF(end), *transform);
  ASSERT_TRUE(expected);
  EXPECT_EQ(draft().zones()[0].vertices()[2], *expected);
  EXPECT_EQ(field(QStringLiteral("motion-zone-full-frame-v2-x"))->text(), formatMotionBasisPoints(expected->x))
      << "the exact field follows the draft";
  EXPECT_EQ(controller_->state().statusMessage, QStringLiteral("Changes are not saved yet."));

  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  ASSERT_TRUE(closed());
  EXPECT_EQ(controller_->state().phase, Phase::ready);
  ASSERT_EQ(confirmed_.applied.size(), 1U);
  const auto saved = rig_.reread().environment();
  EXPECT_EQ(confirmed_.applied[0], saved);
  EXPECT_EQ(saved.zones()[0].vertices()[2], *expected);
  // The detector's configuration built from the saved profile ignores the corner that was cut away.
  const MotionDetectionConfig config = saved.toConfig();
  EXPECT_TRUE(config.zones()[0].contains(0.5, 0.5));
  EXPECT_FALSE(config.zones()[0].contains(0.95, 0.95));
}

// An exact field the person leaves with Tab applies what was typed, as Return does; a decimal in a
// whole-number field is refused with its range instead of turning into another number.
TEST_F(CameraMotionSettingsEditorTest, AnExactFieldLeftWithTabAppliesItsValue) {
  ASSERT_TRUE(open(1000));
  QWidget *window = host_->window();
  window->activateWindow();
  ASSERT_TRUE(testing::processUntil([&] { return window->isActiveWindow(); }));
  auto *hits = field(QStringLiteral("motion-hits-control-2-input"));
  ASSERT_TRUE(hits);
  hits->setFocus();
  ASSERT_TRUE(testing::processUntil([&] { return hits->hasFocus(); }));
  typeInto(hits, QStringLiteral("7"));
  QTest::keyClick(hits, Qt::Key_Tab);
  EXPECT_EQ(draft().consecutiveHits(), 7);
  EXPECT_EQ(named<QSlider>(QStringLiteral("motion-hits-control-slider"))->value(), 6);

  auto *again = field(QStringLiteral("motion-hits-control-7-input"));
  ASSERT_TRUE(again);
  typeInto(again, QStringLiteral("0.1"), true);
  EXPECT_EQ(again->text(), QStringLiteral("0.1"));
  EXPECT_EQ(draft().consecutiveHits(), 7);
  EXPECT_EQ(errorOf(QStringLiteral("motion-hits-control-7-input")), QStringLiteral("1\u201310"));
}

TEST_F(CameraMotionSettingsEditorTest, ExactFieldsValidateSubmitAndNeverSaveRefusedInput) {
  ASSERT_TRUE(open(1000));
  const QByteArray before = rig_.document();

  // Out of range: the field shows its range and Save stops at validation.
  typeInto(field(QStringLiteral("motion-hits-control-2-input")), QStringLiteral("0"));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  EXPECT_EQ(controller_->state().phase, Phase::editing);
  auto *hitsField = field(QStringLiteral("motion-hits-control-2-input"));
  ASSERT_TRUE(hitsField);
  EXPECT_EQ(errorOf(QStringLiteral("motion-hits-control-2-input")), QStringLiteral("1\u201310"));
  EXPECT_TRUE(testing::visibleTexts(host_).contains(QStringLiteral("1\u201310")));
  typeInto(hitsField, QStringLiteral("4"), true);
  EXPECT_EQ(draft().consecutiveHits(), 4);
  ASSERT_TRUE(field(QStringLiteral("motion-hits-control-4-input"))) << "the exact field is named by its value";
  EXPECT_EQ(named<QSlider>(QStringLiteral("motion-hits-control-slider"))->value(), 3);

  // The Cooldown slider has 120 steps from 1 to 3600; a step lands between integers and is rounded.
  auto *cooldown = named<QSlider>(QStringLiteral("motion-cooldown-control-slider"));
  ASSERT_TRUE(cooldown);
  EXPECT_EQ(cooldown->maximum(), 120);
  EXPECT_EQ(cooldown->value(), 1) << "30 seconds is nearest the first step";
  QTest::keyClick(cooldown, Qt::Key_Right);
  EXPECT_EQ(draft().cooldownSeconds(), 61) << "1 + 2 x 3599 / 120 = 60.98";
  EXPECT_EQ(field(QStringLiteral("motion-cooldown-control-61-input"))->text(), QStringLiteral("61"));

  // Two decimals of percent, rounded halves away from zero.
  typeInto(field(QStringLiteral("motion-zone-full-frame-v0-x")), QStringLiteral("15.555"), true);
  EXPECT_EQ(draft().zones()[0].vertices()[0], MotionDetectionProfilePoint(1556, 0));
  EXPECT_EQ(field(QStringLiteral("motion-zone-full-frame-v0-x"))->text(), QStringLiteral("15.56"));

  // A lone full stop is invalid; Save stops. The coordinates were collapsed, but their fields still
  // validate, and Save says so: the banner names the field and the field opens into sight with the focus.
  EXPECT_FALSE(field(QStringLiteral("motion-zone-full-frame-v1-y"))->isVisibleTo(host_));
  typeInto(field(QStringLiteral("motion-zone-full-frame-v1-y")), QStringLiteral("."));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  EXPECT_EQ(errorOf(QStringLiteral("motion-zone-full-frame-v1-y")), QStringLiteral("0\u2013100"));
  EXPECT_TRUE(field(QStringLiteral("motion-zone-full-frame-v1-y"))->isVisibleTo(host_));
  EXPECT_EQ(host_->focusWidget(), field(QStringLiteral("motion-zone-full-frame-v1-y")));
  EXPECT_TRUE(isShownIn(host_, QStringLiteral("motion-settings-input-rejected")));
  EXPECT_EQ(testing::namedIn<QLabel>(host_, QStringLiteral("motion-settings-input-rejected"))->text(),
            QStringLiteral("Full frame, Point 2 Y percent: enter a number from 0 to 100; nothing was saved."));
  EXPECT_EQ(controller_->state().phase, Phase::editing);
  typeInto(field(QStringLiteral("motion-zone-full-frame-v1-y")), QStringLiteral("0"));

  // A name of spaces: the field shows its error, the red banner marks the rejection, the name stays.
  typeInto(field(QStringLiteral("motion-zone-name-full-frame")), QStringLiteral("   "), true);
  EXPECT_TRUE(isShownIn(host_, QStringLiteral("motion-settings-input-rejected")));
  EXPECT_TRUE(testing::visibleTexts(host_).contains(QStringLiteral("Enter a safe name up to 64 characters")));
  EXPECT_EQ(draft().zones()[0].displayName(), QStringLiteral("Full frame"));
  typeInto(field(QStringLiteral("motion-zone-name-full-frame")), QStringLiteral("Driveway"), true);
  EXPECT_FALSE(isShownIn(host_, QStringLiteral("motion-settings-input-rejected"))) << "an accepted change clears it";

  // A typed value the validator accepts but the profile refuses (a vertex onto its neighbour): the draft
  // keeps the vertex where it was, the banner names the geometry, and the form commit puts back the
  // draft as Save found it and saves nothing.
  typeInto(field(QStringLiteral("motion-zone-full-frame-v0-x")), QStringLiteral("100"));
  EXPECT_EQ(draft().zones()[0].vertices()[0], MotionDetectionProfilePoint(1556, 0)) << "where it was before";
  EXPECT_EQ(testing::namedIn<QLabel>(host_, QStringLiteral("motion-settings-input-rejected"))->text(),
            QString::fromUtf8(kMotionGeometryRejectedMessage));
  const MotionDetectionProfile remembered = draft();
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  EXPECT_EQ(draft(), remembered);
  EXPECT_TRUE(isShownIn(host_, QStringLiteral("motion-settings-input-rejected")));
  EXPECT_EQ(controller_->state().phase, Phase::editing);
  EXPECT_EQ(rig_.document(), before) << "nothing reached the store";
  EXPECT_TRUE(confirmed_.applied.empty());
}

// What stops a save is said and shown: Save over an out-of-range value names its field in the banner
// and brings the field, with the focus, into sight (the short range under it is read with the field's
// name); a letter typed in a coordinate is said, not dropped silently; a message under one of two
// coordinates side by side keeps their labels level; the icon-only controls are spoken by their names.
TEST_F(CameraMotionSettingsEditorTest, WhatStopsASaveIsNamedAndShownAndTheIconControlsAreNamed) {
  // One column, as a sheet over a window of 700: the two coordinates of a point side by side.
  ASSERT_TRUE(open(700));
  const auto banner = [&] {
    auto *label = named<QLabel>(QStringLiteral("motion-settings-input-rejected"));
    return label && label->isVisibleTo(host_) ? label->text() : QString();
  };
  QLineEdit *sensitivity = field(QStringLiteral("motion-sensitivity-control-65-input"));
  typeInto(sensitivity, QStringLiteral("250"));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  EXPECT_EQ(controller_->state().phase, Phase::editing);
  EXPECT_EQ(banner(), QStringLiteral("Sensitivity exact: enter a whole number from 0 to 100; nothing was saved."));
  EXPECT_EQ(host_->focusWidget(), sensitivity);
  EXPECT_EQ(errorOf(QStringLiteral("motion-sensitivity-control-65-input")), QStringLiteral("0\u2013100"));
  EXPECT_EQ(sensitivity->accessibleDescription(), QStringLiteral("Sensitivity exact: 0\u2013100"));
  typeInto(sensitivity, QStringLiteral("70"));
  EXPECT_EQ(banner(), QString());
  EXPECT_EQ(field(QStringLiteral("motion-sensitivity-control-70-input"))->accessibleDescription(), QString());

  // Letters in a coordinate: the field keeps what it held and says why.
  named<QToolButton>(QStringLiteral("motion-zone-coordinates-full-frame"))->click();
  QLineEdit *x = field(QStringLiteral("motion-zone-full-frame-v1-x"));
  QLineEdit *y = field(QStringLiteral("motion-zone-full-frame-v1-y"));
  ASSERT_TRUE(x && y && x->isVisibleTo(host_));
  const QString held = x->text();
  x->setFocus();
  x->end(false);
  QTest::keyClicks(x, QStringLiteral("ab"));
  EXPECT_EQ(x->text(), held);
  EXPECT_EQ(errorOf(QStringLiteral("motion-zone-full-frame-v1-x")),
            QStringLiteral("Only digits and a full stop can be typed here."));

  // Out of range on X, Y as it was: the two labels stay on one line.
  typeInto(x, QStringLiteral("250"), true);
  EXPECT_EQ(errorOf(QStringLiteral("motion-zone-full-frame-v1-x")), QStringLiteral("0\u2013100"));
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  const auto labelTop = [&](QLineEdit *edit) {
    QLabel *label = edit->parentWidget()->findChildren<QLabel *>().value(0);
    return label ? label->mapTo(host_, QPoint(0, 0)).y() : -1;
  };
  EXPECT_EQ(labelTop(x), labelTop(y)) << "\"Point 2 X percent\" is out of line with \"Point 2 Y percent\" ("
                                      << x->mapTo(host_, QPoint(0, 0)).x() << " and "
                                      << y->mapTo(host_, QPoint(0, 0)).x() << " across)";

  // An icon control is spoken by its own short name; what its tooltip adds is its description.
  const struct {
    const char *key;
    const char *name;
    const char *description;
  } icons[] = {
      {"motion-settings-editor-close", "Close", "Cancel and close"},
      {"motion-zone-delete-full-frame", "Delete Full frame", "At least one motion zone is required"},
  };
  for (const auto &icon : icons) {
    SCOPED_TRACE(icon.key);
    QAbstractButton *button = named<QAbstractButton>(QString::fromLatin1(icon.key));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->accessibleName(), QString::fromLatin1(icon.name));
    EXPECT_EQ(button->accessibleDescription(), QString::fromLatin1(icon.description));
  }
}

// What a press answers is said where the press was: in a window 360 wide, a coordinate of 150 submitted
// in its field, or stopping Save, is answered by the whole sentence under that field, the field and the
// sentence in sight together, not only by the field's range under it with the sentence out of sight at
// the editor's top; a number refused by its own setting is answered under that setting the same way.
TEST_F(CameraMotionSettingsEditorTest, ARefusedValueIsAnsweredUnderItsFieldAndInSight) {
  struct Case {
    const char *how;
    const char *field;
    const char *typed;
    bool bySave;
    const char *answer;
  } cases[] = {
      {"Return in a coordinate", "motion-zone-full-frame-v2-y", "150", false,
       "Full frame, Point 3 Y percent: enter a number from 0 to 100; nothing was saved."},
      {"Save with a coordinate", "motion-zone-full-frame-v2-y", "150", true,
       "Full frame, Point 3 Y percent: enter a number from 0 to 100; nothing was saved."},
      {"Return in a setting", "motion-cooldown-control-30-input", "4000", false,
       "Cooldown exact: enter a whole number from 1 to 3600; nothing was saved."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(open(360, 720));
    ASSERT_TRUE(host_->isSheet());
    named<QToolButton>(QStringLiteral("motion-zone-coordinates-full-frame"))->click();
    auto *scroll = named<QScrollArea>(QStringLiteral("motion-settings-editor-scroll"));
    QLineEdit *edit = field(QString::fromLatin1(c.field));
    ASSERT_TRUE(scroll && edit);
    // Scrolled to, as a person scrolls to a field before typing in it.
    testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
    scroll->ensureWidgetVisible(edit, 24, 24);
    edit->setFocus();
    typeInto(edit, QString::fromLatin1(c.typed), !c.bySave);
    if (c.bySave) QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
    testing::processUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(controller_->state().phase, Phase::editing);
    auto *banner = named<QLabel>(QStringLiteral("motion-settings-input-rejected"));
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisibleTo(host_));
    EXPECT_EQ(banner->text(), QString::fromUtf8(c.answer));
    const auto inSight = [&](QWidget *widget) {
      const QRect shown(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
      return widget->isVisibleTo(host_) && scroll->viewport()->rect().contains(shown);
    };
    EXPECT_TRUE(inSight(banner)) << "the answer is out of sight";
    EXPECT_TRUE(inSight(edit)) << "the field is out of sight";
    const int below = banner->mapTo(host_, QPoint(0, 0)).y() - (edit->mapTo(host_, QPoint(0, 0)).y() + edit->height());
    EXPECT_GE(below, 0) << "the answer stands above its field";
    EXPECT_LE(below, 160) << "the answer stands " << below << " px under its field";
    host_->done(QDialog::Rejected);
    ASSERT_TRUE(closed());
    host_ = nullptr;
  }
}

// What a person types shows at once where Save would take it from: the slider and its value label
// follow the exact field, and the zone map follows the exact coordinates, before anything is pressed.
TEST_F(CameraMotionSettingsEditorTest, TypedValuesShowOnTheSlidersLabelsAndMapBeforeSaving) {
  ASSERT_TRUE(open(1000));
  const struct {
    const char *field;
    const char *typed;
    const char *slider;
    int step;
    const char *label;
  } cases[] = {
      {"motion-sensitivity-control-65-input", "95", "motion-sensitivity-control-slider", 95, "95%"},
      {"motion-threshold-control-5-input", "1", "motion-threshold-control-slider", 0, "1%"},
      {"motion-cooldown-control-30-input", "60", "motion-cooldown-control-slider", 2, "60 sec"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.field);
    auto *edit = field(QString::fromLatin1(c.field));
    ASSERT_TRUE(edit);
    typeInto(edit, QString::fromLatin1(c.typed));
    EXPECT_EQ(named<QSlider>(QString::fromLatin1(c.slider))->value(), c.step);
    EXPECT_TRUE(testing::visibleTexts(host_).contains(QString::fromUtf8(c.label)));
    EXPECT_EQ(edit->text(), QString::fromLatin1(c.typed)) << "what was typed stays as typed";
  }
  EXPECT_EQ(draft().sensitivityPercent(), 95);
  EXPECT_EQ(draft().changedAreaPercent(), 1);
  EXPECT_EQ(draft().cooldownSeconds(), 60);

  // The full frame's bottom-right corner typed to the middle: its handle is drawn there at once.
  named<QAbstractButton>(QStringLiteral("motion-zone-coordinates-full-frame"))->click();
  auto *map = named<MotionZoneMap>(QStringLiteral("motion-zone-map"));
  ASSERT_TRUE(map && map->transform());
  const QPoint middle(int(map->transform()->viewportSize().width() / 2),
                      int(map->transform()->viewportSize().height() / 2));
  const auto handleColor = [&] { return map->grab().toImage().pixelColor(middle * map->devicePixelRatioF()); };
  EXPECT_NE(handleColor(), motionZoneColor(0));
  typeInto(field(QStringLiteral("motion-zone-full-frame-v2-x")), QStringLiteral("50"));
  typeInto(field(QStringLiteral("motion-zone-full-frame-v2-y")), QStringLiteral("50"));
  EXPECT_EQ(draft().zones()[0].vertices()[2], MotionDetectionProfilePoint(5000, 5000));
  EXPECT_EQ(handleColor(), motionZoneColor(0));
  EXPECT_FALSE(isShownIn(host_, QStringLiteral("motion-settings-input-rejected")));
}

// A range hint goes as soon as the text is valid again, however the text changed; leaving a field
// with a bad number, or submitting one, shows its hint and raises a banner that names its field and
// what it takes, and only a refused geometry names the geometry.
TEST_F(CameraMotionSettingsEditorTest, HintsFollowTheTextAndTheBannerNamesWhatWasRefused) {
  ASSERT_TRUE(open(1000));
  QWidget *window = host_->window();
  window->activateWindow();
  ASSERT_TRUE(testing::processUntil([&] { return window->isActiveWindow(); }));
  const auto banner = [&] {
    auto *label = named<QLabel>(QStringLiteral("motion-settings-input-rejected"));
    return label && label->isVisibleTo(host_) ? label->text() : QString();
  };

  auto *hits = field(QStringLiteral("motion-hits-control-2-input"));
  hits->setFocus();
  ASSERT_TRUE(testing::processUntil([&] { return hits->hasFocus(); }));
  typeInto(hits, QStringLiteral("0"));
  QTest::keyClick(hits, Qt::Key_Tab);
  // Left with a value out of its range, the field gives its range and the banner says which field
  // that is and what it takes; the draft keeps what it held.
  EXPECT_EQ(errorOf(QStringLiteral("motion-hits-control-2-input")), QStringLiteral("1\u201310"));
  EXPECT_EQ(banner(), QStringLiteral("Consecutive hits exact: enter a whole number from 1 to 10; nothing was saved."));
  EXPECT_EQ(draft().consecutiveHits(), 2);
  // A good value set through assistive technology, as a screen reader's user enters it.
  QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(hits);
  ASSERT_TRUE(accessible && accessible->editableTextInterface());
  accessible->editableTextInterface()->replaceText(0, int(hits->text().size()), QStringLiteral("6"));
  EXPECT_EQ(draft().consecutiveHits(), 6);
  EXPECT_EQ(errorOf(QStringLiteral("motion-hits-control-6-input")), QString()) << "the hint goes with the bad value";

  // Typed on the way to a bad number, "2" and "20" came and went: the slider is back where it was.
  QLineEdit *sensitivity = field(QStringLiteral("motion-sensitivity-control-65-input"));
  typeInto(sensitivity, QStringLiteral("200"), true);
  EXPECT_EQ(banner(), QStringLiteral("Sensitivity exact: enter a whole number from 0 to 100; nothing was saved."));
  EXPECT_EQ(draft().sensitivityPercent(), 65);
  EXPECT_EQ(named<QSlider>(QStringLiteral("motion-sensitivity-control-slider"))->value(), 65);
  typeInto(sensitivity, QStringLiteral("80"));
  EXPECT_EQ(banner(), QString());
  EXPECT_EQ(errorOf(QStringLiteral("motion-sensitivity-control-80-input")), QString());

  auto *name = field(QStringLiteral("motion-zone-name-full-frame"));
  name->setFocus();
  ASSERT_TRUE(testing::processUntil([&] { return name->hasFocus(); }));
  typeInto(name, QString());
  QTest::keyClick(name, Qt::Key_Tab);
  EXPECT_EQ(errorOf(QStringLiteral("motion-zone-name-full-frame")),
            QStringLiteral("Enter a safe name up to 64 characters"));
  EXPECT_EQ(banner(), QStringLiteral("Zone name: enter a safe name up to 64 characters; nothing was saved."));
  typeInto(name, QStringLiteral("Porch"));
  EXPECT_EQ(banner(), QString());
  typeInto(name, QString(), true);
  EXPECT_EQ(banner(), QStringLiteral("Zone name: enter a safe name up to 64 characters; nothing was saved."));
  typeInto(name, QStringLiteral("Porch"));
  EXPECT_EQ(banner(), QString());
  EXPECT_EQ(draft().zones()[0].displayName(), QStringLiteral("Porch"));

  named<QAbstractButton>(QStringLiteral("motion-zone-coordinates-full-frame"))->click();
  typeInto(field(QStringLiteral("motion-zone-full-frame-v1-y")), QStringLiteral("."), true);
  EXPECT_EQ(banner(), QStringLiteral("Porch, Point 2 Y percent: enter a number from 0 to 100; nothing was saved."));
  typeInto(field(QStringLiteral("motion-zone-full-frame-v1-y")), QStringLiteral("0"));
  EXPECT_EQ(banner(), QString());
  typeInto(field(QStringLiteral("motion-zone-full-frame-v0-x")), QStringLiteral("100"), true);
  EXPECT_EQ(banner(), QString::fromUtf8(kMotionGeometryRejectedMessage));
}

// With two zones, each zone's card says which shape of the map it is (its colour there), and the zone
// being edited, chosen by the focus in its card or by a vertex taken on the map, is drawn out from the
// other on the map and said so on its card.
TEST_F(CameraMotionSettingsEditorTest, WithTwoZonesTheMapAndTheCardsSayWhichZoneIsChosen) {
  ASSERT_TRUE(open(1000));
  QWidget *window = host_->window();
  window->activateWindow();
  ASSERT_TRUE(testing::processUntil([&] { return window->isActiveWindow(); }));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-zone-add")), Qt::LeftButton);
  ASSERT_EQ(draft().zones().size(), 2U);
  named<QAbstractButton>(QStringLiteral("motion-zone-coordinates-full-frame"))->click();
  typeInto(field(QStringLiteral("motion-zone-full-frame-v2-x")), QStringLiteral("50"));
  typeInto(field(QStringLiteral("motion-zone-full-frame-v2-y")), QStringLiteral("50"));
  auto *map = named<MotionZoneMap>(QStringLiteral("motion-zone-map"));
  ASSERT_TRUE(map && map->transform());
  const QString added = draft().zones()[1].id();
  const auto said = [&](const QString &zone) {
    auto *label = named<QLabel>(QStringLiteral("motion-zone-on-map-") + zone);
    return label ? label->text() : QString();
  };
  const auto handleAt = [&](const MotionDetectionProfilePoint &vertex) {
    const QSizeF size = map->transform()->viewportSize();
    return QPoint(int(vertex.x / 10000.0 * size.width()), int(vertex.y / 10000.0 * size.height()));
  };
  const auto drawnAt = [&](QPoint point) { return map->grab().toImage().pixelColor(point * map->devicePixelRatioF()); };
  const QPoint fullFrame = handleAt(draft().zones()[0].vertices()[2]);
  const QPoint second = handleAt(draft().zones()[1].vertices()[0]);
  EXPECT_EQ(said(QStringLiteral("full-frame")), QStringLiteral("Teal on the map"));
  EXPECT_EQ(said(added), QStringLiteral("Blue on the map"));

  auto *name = field(QStringLiteral("motion-zone-name-") + added);
  name->setFocus();
  ASSERT_TRUE(testing::processUntil([&] { return name->hasFocus(); }));
  EXPECT_EQ(said(added), QStringLiteral("Blue on the map \u00B7 chosen"));
  EXPECT_EQ(said(QStringLiteral("full-frame")), QStringLiteral("Teal on the map"));
  EXPECT_EQ(drawnAt(second), motionZoneColor(1)) << "the chosen zone's handle in its own colour";
  EXPECT_NE(drawnAt(fullFrame), motionZoneColor(0)) << "the other zone's handle drawn fainter";

  // A vertex of the other zone taken on the map chooses that zone.
  QTest::mousePress(map, Qt::LeftButton, {}, fullFrame);
  QTest::mouseRelease(map, Qt::LeftButton, {}, fullFrame);
  EXPECT_EQ(said(QStringLiteral("full-frame")), QStringLiteral("Teal on the map \u00B7 chosen"));
  EXPECT_EQ(said(added), QStringLiteral("Blue on the map"));
  EXPECT_EQ(drawnAt(fullFrame), motionZoneColor(0));
  EXPECT_NE(drawnAt(second), motionZoneColor(1));

  // Leaving a coordinate of it with a value out of range names the zone and the point in the banner.
  QLineEdit *x = field(QStringLiteral("motion-zone-full-frame-v1-x"));
  x->setFocus();
  ASSERT_TRUE(testing::processUntil([&] { return x->hasFocus(); }));
  typeInto(x, QStringLiteral("250"));
  QTest::keyClick(x, Qt::Key_Tab);
  EXPECT_EQ(errorOf(QStringLiteral("motion-zone-full-frame-v1-x")), QStringLiteral("0\u2013100"));
  EXPECT_EQ(namedIn<QLabel>(host_, QStringLiteral("motion-settings-input-rejected"))->text(),
            QStringLiteral("Full frame, Point 2 X percent: enter a number from 0 to 100; nothing was saved."));
}

// While the editor cannot take input (a save that could not be confirmed), its inputs read as disabled:
// the checked schedule chip and the sliders give up the accent colour they carry while editable.
TEST_F(CameraMotionSettingsEditorTest, InputsThatCannotBeUsedLookDisabled) {
  testing::AppliedTheme theme;
  ASSERT_TRUE(open(1000));
  const QColor accent = QColor::fromRgb(theme_colors::kAccent);
  const auto accentPixels = [&](const QString &name) {
    QWidget *widget = named(name);
    const QImage image = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        const int distance = std::abs(pixel.red() - accent.red()) + std::abs(pixel.green() - accent.green()) +
                             std::abs(pixel.blue() - accent.blue());
        count += distance < 48 ? 1 : 0;
      }
    }
    return count;
  };
  const QStringList inputs{QStringLiteral("motion-schedule-always"),
                           QStringLiteral("motion-sensitivity-control-slider")};
  for (const QString &input : inputs) EXPECT_GT(accentPixels(input), 0) << input.toStdString() << " while editable";

  rig_.saveBehindTheScenes(MotionDetectionLens::user,
                           MotionDetectionProfile::defaults().copyWith({.consecutiveHits = 5}));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return controller_->state().phase == Phase::failure; }));
  ASSERT_TRUE(testing::processUntil([&] { return !host_->editor()->isSaving(); }));
  for (const QString &input : inputs) {
    EXPECT_FALSE(named(input)->isEnabled());
    EXPECT_EQ(accentPixels(input), 0) << input.toStdString() << " while disabled";
  }
}

TEST_F(CameraMotionSettingsEditorTest, UnconfirmedSaveKeepsTheEditorOpenUntilTheUserReturnsToEditing) {
  ASSERT_TRUE(open(1000));
  typeInto(field(QStringLiteral("motion-cooldown-control-30-input")), QStringLiteral("90"), true);
  rig_.saveBehindTheScenes(MotionDetectionLens::user,
                           MotionDetectionProfile::defaults().copyWith({.consecutiveHits = 5}));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return controller_->state().phase == Phase::failure; }));
  ASSERT_TRUE(testing::processUntil([&] { return !host_->editor()->isSaving(); }));
  EXPECT_TRUE(isShownIn(host_, QStringLiteral("motion-settings-editor-failure")));
  EXPECT_TRUE(testing::screenshotShowsText(
      host_, QStringLiteral("The new motion settings could not be confirmed. Saved settings were re-read from this "
                            "device; review them before retrying.")));
  EXPECT_FALSE(field(QStringLiteral("motion-cooldown-control-90-input"))->isEnabled()) << "inputs are disabled";
  EXPECT_FALSE(isShownIn(host_, QStringLiteral("motion-settings-save")));
  auto *resume = named<QPushButton>(QStringLiteral("motion-settings-resume-editing"));
  ASSERT_TRUE(resume && resume->isVisibleTo(host_));
  QTest::mouseClick(resume, Qt::LeftButton);
  EXPECT_EQ(controller_->state().phase, Phase::editing);
  EXPECT_EQ(draft().cooldownSeconds(), 90) << "the same draft resumes";
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  ASSERT_TRUE(closed());
  EXPECT_EQ(rig_.reread().environment().cooldownSeconds(), 90);
  EXPECT_EQ(rig_.reread().user().consecutiveHits(), 5);
}

TEST_F(CameraMotionSettingsEditorTest, ScheduleAndZoneCardsChangeTheDraftWithinTheirLimits) {
  ASSERT_TRUE(open(1000));
  EXPECT_FALSE(isShownIn(host_, QStringLiteral("motion-schedule-start")));
  EXPECT_TRUE(testing::visibleTexts(host_).contains(QStringLiteral(
      "Custom times use this device\u2019s local wall clock. Daylight-saving changes follow the operating system; "
      "skipped or repeated local times can shorten, skip, or repeat part of a window.")));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-schedule-custom")), Qt::LeftButton);
  ASSERT_EQ(draft().schedule().windowList().size(), 7U);
  EXPECT_TRUE(isShownIn(host_, QStringLiteral("motion-schedule-overnight-copy")));
  auto *start = named<QComboBox>(QStringLiteral("motion-schedule-start"));
  auto *end = named<QComboBox>(QStringLiteral("motion-schedule-end"));
  EXPECT_EQ(start->currentText(), QStringLiteral("22:00"));
  EXPECT_EQ(end->currentText(), QStringLiteral("07:00"));
  EXPECT_EQ(start->findText(QStringLiteral("07:00")), -1);
  EXPECT_EQ(end->findText(QStringLiteral("22:00")), -1);
  QTest::keyClick(end, Qt::Key_Down);
  EXPECT_EQ(controller_->customScheduleShape()->endMinuteOfDay, 450);

  for (int weekday = 1; weekday <= 6; ++weekday) {
    QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-schedule-weekday-%1").arg(weekday)), Qt::LeftButton);
  }
  auto *sunday = named<QPushButton>(QStringLiteral("motion-schedule-weekday-7"));
  QTest::mouseClick(sunday, Qt::LeftButton);
  EXPECT_TRUE(sunday->isChecked()) << "the only selected weekday stays selected";
  EXPECT_EQ(controller_->customScheduleShape()->weekdays, std::set<int>{7});
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-schedule-custom")), Qt::LeftButton);
  EXPECT_TRUE(named<QPushButton>(QStringLiteral("motion-schedule-custom"))->isChecked()) << "deselecting does nothing";

  auto *onlyDelete = named<QPushButton>(QStringLiteral("motion-zone-delete-full-frame"));
  EXPECT_FALSE(onlyDelete->isEnabled());
  EXPECT_EQ(onlyDelete->toolTip(), QStringLiteral("At least one motion zone is required"));
  auto *add = named<QPushButton>(QStringLiteral("motion-zone-add"));
  for (int i = 0; i < 3; ++i) QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(draft().zones().size(), 4U);
  EXPECT_EQ(add->text(), QStringLiteral("Four-zone limit reached"));
  EXPECT_FALSE(add->isEnabled());
  EXPECT_EQ(named<MotionZoneMap>(QStringLiteral("motion-zone-map"))->accessibleName(),
            QStringLiteral("Motion-zone map, normalized 16 by 9 frame, 4 zones. Drag a vertex or use the exact "
                           "coordinate fields."));
  auto *deleteSecond = named<QPushButton>(QStringLiteral("motion-zone-delete-zone-2"));
  ASSERT_TRUE(deleteSecond);
  EXPECT_EQ(deleteSecond->toolTip(), QStringLiteral("Delete Zone 2"));
  QTest::mouseClick(deleteSecond, Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return !named(QStringLiteral("motion-zone-zone-2")); }));
  EXPECT_EQ(draft().zones().size(), 3U);
  EXPECT_EQ(add->text(), QStringLiteral("Add motion zone"));
  auto *coordinates = named<QAbstractButton>(QStringLiteral("motion-zone-coordinates-zone-3"));
  ASSERT_TRUE(coordinates);
  EXPECT_FALSE(isShownIn(host_, QStringLiteral("motion-zone-zone-3-v0-x"))) << "collapsed at first";
  QTest::mouseClick(coordinates, Qt::LeftButton);
  EXPECT_TRUE(isShownIn(host_, QStringLiteral("motion-zone-zone-3-v0-x")));
  EXPECT_EQ(field(QStringLiteral("motion-zone-zone-3-v0-x"))->text(), QStringLiteral("30"));
  EXPECT_TRUE(testing::visibleTexts(host_).contains(QStringLiteral("4 points \u00B7 0.01% precision")));
}

TEST_F(CameraMotionSettingsEditorTest, StoredSchedulesAreShownAsTheyWereSaved) {
  ASSERT_TRUE(open(1000));
  struct Case {
    const char *label;
    MotionDetectionSchedulePreferences schedule;
    bool shared;
    const char *start;
    const char *end;
    bool overnight;
    bool utc;
  };
  const std::vector<Case> cases = {
      {"an end of 0 reads as 24:00",
       MotionDetectionSchedulePreferences::windows(MotionScheduleClock::local, {MotionScheduleWindow(1, 60, 0)}), true,
       "01:00", "24:00", false, false},
      {"an off-grid start is listed",
       MotionDetectionSchedulePreferences::windows(
           MotionScheduleClock::utc, {MotionScheduleWindow(2, 435, 1020), MotionScheduleWindow(4, 435, 1020)}),
       true, "07:15", "17:00", false, true},
      {"different times by day",
       MotionDetectionSchedulePreferences::windows(
           MotionScheduleClock::utc, {MotionScheduleWindow(1, 60, 120), MotionScheduleWindow(2, 60, 180)}),
       false, nullptr, nullptr, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(controller_->replaceDraft(MotionDetectionProfile::defaults().copyWith({.schedule = c.schedule})));
    EXPECT_EQ(isShownIn(host_, QStringLiteral("motion-schedule-start")), c.shared);
    EXPECT_EQ(isShownIn(host_, QStringLiteral("motion-schedule-different-times")), !c.shared);
    EXPECT_FALSE(isShownIn(host_, QStringLiteral("motion-schedule-overnight-copy")));
    if (c.shared) {
      auto *start = named<QComboBox>(QStringLiteral("motion-schedule-start"));
      EXPECT_EQ(start->currentText(), QString::fromLatin1(c.start));
      EXPECT_EQ(named<QComboBox>(QStringLiteral("motion-schedule-end"))->currentText(), QString::fromLatin1(c.end));
      const int at = start->findText(QString::fromLatin1(c.start));
      EXPECT_EQ(start->itemText(at + 1).right(2), QStringLiteral("30")) << "among the half-hour steps";
    }
    EXPECT_EQ(named<QLabel>(QStringLiteral("motion-schedule-dst-copy"))
                  ->text()
                  .startsWith(QStringLiteral("This imported profile uses UTC.")),
              c.utc);
  }
  EXPECT_TRUE(testing::visibleTexts(host_).contains(QStringLiteral(
      "This saved schedule has different times by day. Choose Always, then Custom, to replace it with one "
      "shared daily window.")));
  EXPECT_FALSE(controller_->setScheduleStartMinute(0)) << "no shared window to change";
}

TEST_F(CameraMotionSettingsEditorTest, NarrowWindowsGetASheetAndClosingAlwaysDiscardsTheDraft) {
  struct Case {
    int width;
    const char *host;
    const char *layout;
  };
  for (const Case c : {Case{759, "motion-settings-editor-sheet", "motion-settings-layout-one-column"},
                       Case{760, "motion-settings-editor-dialog", nullptr}}) {
    SCOPED_TRACE(c.width);
    ASSERT_TRUE(open(c.width));
    EXPECT_EQ(host_->objectName(), QString::fromLatin1(c.host));
    if (c.layout) {
      EXPECT_TRUE(named(QString::fromLatin1(c.layout)));
    }
    typeInto(field(QStringLiteral("motion-sensitivity-control-65-input")), QStringLiteral("70"), true);
    EXPECT_EQ(draft().sensitivityPercent(), 70);
    if (c.width == 759) {
      QTest::keyClick(host_, Qt::Key_Escape);
    } else {
      QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-cancel")), Qt::LeftButton);
    }
    ASSERT_TRUE(closed());
    EXPECT_EQ(controller_->state().phase, Phase::ready);
    EXPECT_FALSE(controller_->state().draft.has_value());
    EXPECT_EQ(controller_->state().statusMessage, QStringLiteral("Unsaved motion-setting changes were discarded."));
    host_ = nullptr;
  }
  EXPECT_TRUE(rig_.document().isEmpty()) << "nothing was saved";
}

// Over a window 955 or 1,100 wide, or a full-HD one, the editor's dialog leaves the room around it a
// dialog has (40 at the sides, 24 above and below), so that its own frame and title bar never hang
// past the window; it stands within the window wherever the screen holds the whole window.
TEST_F(CameraMotionSettingsEditorTest, TheDialogStandsWithinItsWindowWithRoomForItsFrame) {
  // 780 x 700 is a window the test screen holds whole.
  for (const QSize window : {QSize(780, 700), QSize(955, 760), QSize(1100, 760), QSize(1920, 1080)}) {
    SCOPED_TRACE(window.width());
    ASSERT_TRUE(open(window.width(), window.height()));
    EXPECT_FALSE(host_->isSheet());
    EXPECT_LE(host_->width(), window.width() - 80);
    EXPECT_LE(host_->height(), window.height() - 48);
    const QRect shown(window_.mapToGlobal(QPoint(0, 0)), window_.size());
    if (window_.screen()->availableGeometry().contains(window_.frameGeometry())) {
      EXPECT_TRUE(shown.contains(host_->frameGeometry()));
    } else {
      EXPECT_GT(window.width(), 800) << "only a window larger than the test screen goes unchecked";
    }
    host_->done(QDialog::Rejected);
    ASSERT_TRUE(closed());
    host_ = nullptr;
  }
}

class CameraMotionSettingsEditorFitTest : public CameraMotionSettingsEditorTest,
                                          public ::testing::WithParamInterface<double> {};

// In the narrowest window the application allows (a sheet), a laptop's and a full-HD one (a dialog),
// at both text sizes: the editor stays within its window, the screen's available area and its own
// bounds, scrolls inside itself with its header and actions in view, and shows every text whole and
// legible, with the coordinates open.
TEST_P(CameraMotionSettingsEditorFitTest, TheEditorFitsItsWindowAndShowsEveryTextWhole) {
  testing::AppliedTheme theme;
  testing::ScaledText text(GetParam());
  QStringList findings;
  for (const QSize window : {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)}) {
    SCOPED_TRACE(window.width());
    ASSERT_TRUE(open(window.width(), window.height()));
    const QRect available = window_.screen()->availableGeometry();
    EXPECT_LE(host_->height(), std::min({window.height(), available.height(), 920}));
    EXPECT_LE(host_->width(), std::min({window.width(), available.width(), 1180}));
    named<QAbstractButton>(QStringLiteral("motion-zone-coordinates-full-frame"))->click();
    ASSERT_TRUE(named(QStringLiteral("motion-zone-full-frame-v1-y"))->isVisible());
    for (const char *always : {"motion-settings-save", "motion-settings-cancel", "motion-settings-editor-close"}) {
      QWidget *shown = named(QString::fromLatin1(always));
      const QRect area(shown->mapTo(host_, QPoint(0, 0)), shown->size());
      EXPECT_TRUE(host_->rect().contains(area)) << always << " stays in view";
    }
    QStringList found;
    testing::processUntil([&] {
      found = testing::cutTexts(host_) + testing::lowContrastTexts(host_);
      return found.isEmpty();
    });
    for (const QString &finding : found) {
      findings << QStringLiteral("%1x%2: %3").arg(window.width()).arg(window.height()).arg(finding);
    }
    host_->done(QDialog::Rejected);
    ASSERT_TRUE(closed());
    host_ = nullptr;
  }
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, CameraMotionSettingsEditorFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

TEST_F(CameraMotionSettingsEditorTest, ProfileSavedButNotAppliedKeepsTheEditorOpenWithItsMessage) {
  confirmed_.failToApply = true;
  ASSERT_TRUE(open(1000));
  typeInto(field(QStringLiteral("motion-threshold-control-5-input")), QStringLiteral("12"), true);
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-save")), Qt::LeftButton);
  ASSERT_TRUE(testing::processUntil([&] { return controller_->state().phase == Phase::ready; }));
  ASSERT_TRUE(testing::processUntil([&] { return !host_->editor()->isSaving(); }));
  EXPECT_EQ(rig_.reread().environment().changedAreaPercent(), 12) << "stored";
  EXPECT_TRUE(host_->isVisible());
  EXPECT_TRUE(testing::screenshotShowsText(
      host_, QStringLiteral("Settings were saved, but this Camera Mode session could not apply them. Restart Camera "
                            "Mode to use the saved profile.")));
  QTest::mouseClick(named<QPushButton>(QStringLiteral("motion-settings-cancel")), Qt::LeftButton);
  ASSERT_TRUE(closed());
}

}  // namespace
}  // namespace qf
