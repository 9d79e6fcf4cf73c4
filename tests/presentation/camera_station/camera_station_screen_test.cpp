// The Camera Mode station as a person meets it: the engine's test patterns as the camera, the real
// controllers behind the screen, widgets found by their names and screenshots checked for texts.
#include "camera_station_rig.h"

#include "media/capture/camera_capture_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/sound/camera_sound_detection_controller.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_dialogs.h"
#include "presentation/camera_station/camera_station_views.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/scroll_wheel_guard.h"
#include "presentation/common/status_pill.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include "support/null_camera_media_driver.h"
#include "support/screen_text.h"
#include "support/wheel_turns.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using testing::screenshotShowsText;
using namespace std::chrono_literals;

// Each test gets a rig of its own, with a fresh library, preference store and engine, so a setting
// changed in one test is not there in the next.
class CameraStationScreenTest : public ::testing::Test {
 protected:
  // Needs a screen: before the rig's show() there is no controller to ask. The phase is read from
  // the current state on each call, which makes it fit for polling.
  CameraCaptureController &capture() { return rig_.screen()->controller()->capture(); }
  CameraCapturePhase phase() { return capture().state().phase; }

  // Shows the rig's default services and waits for the capture to start. On failure the
  // controller's own error message is printed, since the phase alone would not tell why. A failed
  // wait leaves this helper, not the calling test.
  void showActive(QSize size = QSize(1200, 820)) {
    rig_.show(size);
    ASSERT_TRUE(processUntil([&] { return phase() == CameraCapturePhase::active; }, 60s))
        << capture().state().errorMessage.value_or(QString()).toStdString();
  }

  // True only when the surface exists, none of its parents is hidden, and a picture has arrived. A
  // paused camera, a hidden preview and one still waiting for its first frame all give false, so
  // the tests use it in both directions.
  bool previewHasFrame() {
    auto *surface = rig_.named<CameraPreviewSurface>(QStringLiteral("camera-preview-surface"));
    return surface && surface->isVisibleTo(&rig_.window()) && !surface->frame().isNull();
  }

  // A status pill of that name shows the text and is drawn on the window.
  bool pillShown(const QString &name, const QString &text) {
    auto *pill = rig_.named<StatusPill>(name);
    if (!pill || !pill->isVisibleTo(&rig_.window()) || pill->label() != text) return false;
    // The pill's place is worked out in window coordinates, so that the last line can tell whether
    // the whole pill lies inside the window. One scrolled out of the panel fails there even though
    // Qt calls it visible.
    const QRect area(pill->mapTo(&rig_.window(), QPoint(0, 0)), pill->size());
    // On top: no page of the preview (the video surface included) is stacked above it.
    const QObjectList &stack = pill->parentWidget()->children();
    // Qt draws later children over earlier ones, so the siblings after the pill are the ones that
    // can cover it. Other pills are let through; a visible page that touches the pill's area is
    // not.
    for (qsizetype i = stack.indexOf(pill) + 1; i < stack.size(); ++i) {
      auto *above = qobject_cast<QWidget *>(stack.at(i));
      if (above && above->isVisible() && !qobject_cast<StatusPill *>(above) &&
          above->geometry().intersects(pill->geometry()))
        return false;
    }
    return rig_.window().rect().contains(area) && !pill->grab().toImage().isNull();
  }

  // Looks the button up by name for each press, because a state change can replace the controls.
  // Both a missing and a disabled button are failures, so tests poll first where a switch takes
  // time to become ready.
  void click(const QString &name) {
    auto *button = rig_.named<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    button->click();
  }

  testing::CameraStationRig rig_;
};

// How many pixels of an image are near white: the test pattern's ball on its black ground.
int brightPixels(const QImage &image) {
  // Every second pixel in every second row is looked at, so the result is about a quarter of the
  // true number. 20 here stands for some 80 bright pixels in the picture.
  int bright = 0;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.lightness() > 200) ++bright;
    }
  }
  return bright;
}

// The preview shows everything the camera captures: a wide picture in a tall panel and a tall one in
// a wide panel both keep their four corners, centred on black.
TEST(CameraPreviewSurfaceTest, ShowsTheWholePictureWhateverThePanelsShape) {
  // A grey picture with a differently coloured square in each corner; a missing colour then tells
  // which corner was cut. The square's side is an eighth of the height, 90 for 720 and 80 for 640,
  // large enough to leave solid colour after shrinking.
  const auto picture = [](QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkGray);
    const int mark = size.height() / 8;
    QPainter painter(&image);
    painter.fillRect(0, 0, mark, mark, Qt::red);
    painter.fillRect(size.width() - mark, 0, mark, mark, Qt::green);
    painter.fillRect(0, size.height() - mark, mark, mark, Qt::blue);
    painter.fillRect(size.width() - mark, size.height() - mark, mark, mark, Qt::yellow);
    return image;
  };
  // Fitted whole, 1280 x 720 in 400 x 700 shrinks to 400 x 225 and leaves 475 rows free above and
  // below. 480 x 640 in 900 x 500 shrinks to 375 x 500 and leaves 525 columns free at the sides. A
  // picture that filled the panel would lose corners in both cases.
  const struct {
    QSize picture;
    QSize panel;
  } cases[] = {{QSize(1280, 720), QSize(400, 700)}, {QSize(480, 640), QSize(900, 500)}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.panel.width());
    CameraPreviewSurface surface;
    surface.resize(c.panel);
    surface.setFrame(picture(c.picture), false);
    const QImage shot = surface.grab().toImage();
    // Looks for the exact colour. Smooth scaling may blend the edges of a square with the grey,
    // but its inside keeps the pure colour, so one matching pixel is enough.
    const auto shows = [&](QColor colour) {
      for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
          if (shot.pixelColor(x, y) == colour) return true;
        }
      }
      return false;
    };
    for (const QColor corner : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue), QColor(Qt::yellow)}) {
      EXPECT_TRUE(shows(corner)) << corner.name().toStdString();
    }
    // The room the picture leaves is black, on both sides of it.
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(Qt::black));
    // The first and last pixels lie on opposite sides of the picture in both cases, so a picture
    // pushed against one side would cover one of them.
    EXPECT_EQ(shot.pixelColor(shot.width() - 1, shot.height() - 1), QColor(Qt::black));
  }
}

TEST_F(CameraStationScreenTest, PreviewsTheTestPatternWithTheStationTexts) {
  showActive();
  ASSERT_TRUE(processUntil([&] { return previewHasFrame(); }, 30s));

  // The preview draws the camera: black ground with the white ball somewhere on it.
  auto *surface = rig_.named<CameraPreviewSurface>(QStringLiteral("camera-preview-surface"));
  // The first frame can be there before the ball is drawn bright enough, so the surface is grabbed
  // again on each poll until the ball shows.
  ASSERT_TRUE(processUntil([&] { return brightPixels(surface->grab().toImage()) > 20; }, 20s));
  const QImage shot = surface->grab().toImage();
  // The upper limit keeps a white or washed-out picture from passing. A quarter of the pixels is
  // sampled, so an eighth of the area is half of the samples: for 640 x 480 that is 38,400 out of
  // 76,800.
  EXPECT_LT(brightPixels(shot), shot.width() * shot.height() / 8);
  EXPECT_EQ(surface->accessibleName(), QStringLiteral("Live local camera preview"));

  EXPECT_EQ(rig_.text(QStringLiteral("camera-state-active")), QStringLiteral("CAMERA ACTIVE"));
  EXPECT_EQ(rig_.buttonText(QStringLiteral("privacy-shutter")), QStringLiteral("Close privacy shutter"));
  // Whether the microphone can be switched depends on the capture driver, so the expected text
  // follows the state the driver reported.
  EXPECT_EQ(rig_.text(QStringLiteral("microphone-control-value")),
            capture().state().supportsMicrophoneToggle ? QStringLiteral("Enabled") : QStringLiteral("Enabled • fixed"));
  EXPECT_EQ(rig_.text(QStringLiteral("local-preview-control-value")), QStringLiteral("Visible"));
  EXPECT_EQ(rig_.text(QStringLiteral("camera-live-status")), QStringLiteral("No viewer connected"));
  EXPECT_EQ(rig_.text(QStringLiteral("continuous-recording-status")), QStringLiteral("Unavailable on this platform"));
  EXPECT_EQ(rig_.buttonText(QStringLiteral("pair-viewer-button")), QStringLiteral("Pair a viewer"));
  EXPECT_FALSE(rig_.named(QStringLiteral("pair-viewer-button"))->isEnabled());  // no pairing flow given
  EXPECT_EQ(rig_.buttonText(QStringLiteral("enroll-camera-in-space-button")),
            QStringLiteral("Camera enrollment unavailable"));
  // Absent features show no rows: no alerts, no sharing, no Space viewers, no background mode.
  EXPECT_EQ(rig_.named(QStringLiteral("foreground-space-alerts-toggle")), nullptr);
  EXPECT_EQ(rig_.named(QStringLiteral("durable-camera-live-status")), nullptr);
  EXPECT_EQ(rig_.named(QStringLiteral("android-background-camera-mode")), nullptr);
  EXPECT_EQ(rig_.named(QStringLiteral("motion-event-clips-toggle")), nullptr);  // motion is off

  // The display is kept awake while Camera Mode is visible.
  ASSERT_TRUE(processUntil([&] { return rig_.wakeLock().enabled && rig_.shown("display-wake-lock-active"); }));
  rig_.settle();

  // One grab serves all the texts in the loop, so they are proven to stand on the screen together,
  // and the window is not drawn again for each text.
  const QImage window = rig_.window().grab().toImage();
  for (const QString &text : {QStringLiteral("CAMERA ACTIVE"), QStringLiteral("Station controls"),
                              QStringLiteral("Close privacy shutter"), QStringLiteral("On-device motion")}) {
    EXPECT_TRUE(screenshotShowsText(&rig_.window(), text, window)) << text.toStdString();
  }
  EXPECT_TRUE(pillShown(QStringLiteral("camera-preview-live-pill"), QStringLiteral("Live")));
  EXPECT_TRUE(pillShown(QStringLiteral("camera-preview-name-pill"), QStringLiteral("Test camera")));

  // Further down the controls: the viewers section, once scrolled to.
  auto *scroll = rig_.named<QScrollArea>(QStringLiteral("station-controls-scroll"));
  // The viewers section starts below the visible part of the panel. Scrolling to the stop button,
  // further down, brings it into view; the layout has to settle before the second grab, as the
  // first shows the old position.
  scroll->ensureWidgetVisible(rig_.named(QStringLiteral("stop-camera-button")));
  rig_.settle();
  const QImage lower = rig_.window().grab().toImage();
  for (const QString &text : {QStringLiteral("No viewer connected"), QStringLiteral("Stop Camera Mode")}) {
    EXPECT_TRUE(screenshotShowsText(&rig_.window(), text, lower)) << text.toStdString();
  }
  EXPECT_TRUE(pillShown(QStringLiteral("camera-live-status-pill"), QStringLiteral("Standby")));
}

TEST_F(CameraStationScreenTest, PrivacyPauseReleasesPreviewAndTracksAndResumeBringsThemBack) {
  showActive();
  ASSERT_TRUE(processUntil([&] { return previewHasFrame(); }, 30s));
  // Two local tracks are the camera and the microphone. This number is the proof of release
  // further down: it has to reach 0, not just disappear from the texts.
  EXPECT_EQ(rig_.engine().localTrackCount(), 2);

  click(QStringLiteral("privacy-shutter"));
  ASSERT_TRUE(processUntil([&] { return phase() == CameraCapturePhase::paused; }, 30s));
  // Reason and track count are read straight after the phase changed, without another wait. The
  // station may say "paused" only when the devices have already been let go.
  EXPECT_EQ(capture().state().pauseReason, CameraPauseReason::privacy);
  EXPECT_EQ(rig_.engine().localTrackCount(), 0);  // camera and microphone released
  EXPECT_FALSE(previewHasFrame());
  EXPECT_TRUE(rig_.shown(QStringLiteral("camera-privacy-paused")));
  EXPECT_EQ(rig_.text(QStringLiteral("camera-state-paused")), QStringLiteral("PRIVACY PAUSED"));
  EXPECT_EQ(rig_.buttonText(QStringLiteral("privacy-shutter")), QStringLiteral("Resume camera"));
  EXPECT_FALSE(rig_.shown(QStringLiteral("camera-preview-live-pill")));
  // The wake lock follows the phase on its own, so it is polled for; the display may sleep while
  // nothing is captured.
  ASSERT_TRUE(processUntil([&] { return !rig_.wakeLock().enabled; }));
  rig_.settle();
  const QImage paused = rig_.window().grab().toImage();
  EXPECT_TRUE(screenshotShowsText(&rig_.window(), QStringLiteral("Privacy shutter closed"), paused));
  EXPECT_TRUE(
      screenshotShowsText(&rig_.window(), QStringLiteral("The camera and microphone have been released."), paused));

  // The same button closes and opens the shutter, so its text tells what the next press does. The
  // checks after it repeat the starting state: two tracks, a picture and the wake lock.
  click(QStringLiteral("privacy-shutter"));
  ASSERT_TRUE(processUntil([&] { return phase() == CameraCapturePhase::active; }, 60s));
  EXPECT_EQ(rig_.engine().localTrackCount(), 2);
  EXPECT_TRUE(processUntil([&] { return previewHasFrame(); }, 30s));
  EXPECT_EQ(rig_.buttonText(QStringLiteral("privacy-shutter")), QStringLiteral("Close privacy shutter"));
  EXPECT_TRUE(processUntil([&] { return rig_.wakeLock().enabled; }));
}

TEST_F(CameraStationScreenTest, StopAsksFirstAndClosesOnlyOnceCaptureIsReleased) {
  showActive();

  // A back navigation is refused and asks instead; keeping Camera Mode changes nothing.
  EXPECT_FALSE(rig_.screen()->requestBack());
  QDialog *dialog = rig_.openDialog(QStringLiteral("stop-camera-mode-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(screenshotShowsText(dialog, QStringLiteral("Stop Camera Mode?")));
  EXPECT_TRUE(screenshotShowsText(
      dialog,
      QStringLiteral("Local capture will end. The camera and microphone will be released before this screen closes.")));
  dialog->findChild<QAbstractButton *>(QStringLiteral("keep-camera-running"))->click();
  // Waits the full 200 ms, so that a stop started by mistake would have changed the phase or the
  // count by now.
  processUntil([] { return false; }, 200ms);
  EXPECT_EQ(phase(), CameraCapturePhase::active);
  EXPECT_EQ(rig_.closedCount, 0);

  click(QStringLiteral("stop-camera-button"));
  dialog = rig_.openDialog(QStringLiteral("stop-camera-mode-dialog"));
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QAbstractButton *>(QStringLiteral("confirm-stop-camera"))->click();
  ASSERT_TRUE(processUntil([&] { return rig_.closedCount == 1; }, 30s));
  // No further wait comes after the closing was counted. The phase and the tracks must be final by
  // then, or the screen would have closed with the devices still in use.
  EXPECT_EQ(phase(), CameraCapturePhase::stopped);
  EXPECT_EQ(rig_.engine().localTrackCount(), 0);
  EXPECT_TRUE(rig_.screen()->controller()->stopConfirmed());
  // After the confirmed stop the same request is granted at once. The screen can still be asked
  // because the rig only counts the closing and deletes the screen itself later.
  EXPECT_TRUE(rig_.screen()->requestBack());
  EXPECT_EQ(rig_.text(QStringLiteral("camera-state-stopped")), QStringLiteral("CAMERA STOPPED"));
  EXPECT_FALSE(rig_.wakeLock().enabled);
}

TEST_F(CameraStationScreenTest, LayoutFollowsTheWindowAndKeepsItsTexts) {
  showActive();
  struct Case {
    QSize size;
    bool split;
    int controlsWidth;  // 0: the full width below the preview
  };
  const Case cases[] = {
      {QSize(1200, 820), true, 350},  // wide
      {QSize(900, 900), true, 320},   // split, narrower controls under a width of 1000
      {QSize(700, 600), true, 320},   // short window from a width of 600
      {QSize(700, 900), false, 0},    // tall and narrow: stacked
      {QSize(420, 860), false, 0},    // phone-sized
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(entry.size.width()).arg(entry.size.height()).toStdString());
    rig_.resize(entry.size);
    // The size decides the layout, and the window is resized in place, so the later cases also
    // test the switch from side by side to stacked on a running station.
    EXPECT_EQ(rig_.screen()->isSplitLayout(), entry.split);
    auto *scroll = rig_.named<QScrollArea>(QStringLiteral("station-controls-scroll"));
    auto *preview = rig_.named(QStringLiteral("camera-preview-panel"));
    if (entry.split) {
      EXPECT_EQ(scroll->width(), entry.controlsWidth);
      // A rectangle's right() is its last column inside, so two neighbours that touch pass and an
      // overlap of a single column fails. The same holds for bottom() in the stacked case.
      EXPECT_LT(preview->geometry().right(), scroll->geometry().left());
    } else {
      EXPECT_LT(preview->geometry().bottom(), scroll->geometry().top());
      EXPECT_GT(scroll->height(), preview->height());  // 5 parts against 4
    }
    const QImage shot = rig_.window().grab().toImage();
    EXPECT_TRUE(screenshotShowsText(&rig_.window(), QStringLiteral("CAMERA ACTIVE"), shot));
    EXPECT_TRUE(screenshotShowsText(&rig_.window(), QStringLiteral("Station controls"), shot));
    EXPECT_TRUE(pillShown(QStringLiteral("camera-preview-live-pill"), QStringLiteral("Live")));
  }
}

// The header's detail line is cut only where the header lacks room for it: at 1,100 wide and at full
// HD it reads whole, also after the window was narrow first; where it is cut it ends in an ellipsis.
TEST_F(CameraStationScreenTest, TheHeaderDetailReadsWholeWhereTheHeaderHasRoom) {
  showActive(QSize(1100, 760));
  const QString detail = QStringLiteral("Local camera and microphone capture active");
  // 1100 comes twice, with 360 in between. The second visit checks that a text once cut gets its
  // full length back, which would fail if the label cut what it was showing instead of the
  // original.
  for (const QSize size : {QSize(1100, 760), QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)}) {
    SCOPED_TRACE(size.width());
    rig_.resize(size);
    auto *label = rig_.named<QLabel>(QStringLiteral("camera-state-detail"));
    ASSERT_NE(label, nullptr);
    // The accessible name carries the full sentence at each size, so a screen reader gets it even
    // when the visible text is cut.
    EXPECT_EQ(label->accessibleName(), detail);
    // The room is measured with the label's own font, as text widths differ between systems. Only
    // the wider windows must have room; at 360 the label may go either way, but its text has to
    // agree with the measurement.
    const bool room = label->contentsRect().width() >= label->fontMetrics().horizontalAdvance(detail);
    if (size.width() > 360) EXPECT_TRUE(room);
    if (room) {
      EXPECT_EQ(label->text(), detail);
    } else {
      EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    }
  }
}

TEST_F(CameraStationScreenTest, HidingThePreviewKeepsCaptureRunning) {
  showActive();
  click(QStringLiteral("local-preview-control"));
  ASSERT_TRUE(processUntil([&] { return rig_.shown(QStringLiteral("camera-preview-hidden")); }));
  EXPECT_FALSE(previewHasFrame());
  EXPECT_EQ(rig_.text(QStringLiteral("local-preview-control-value")), QStringLiteral("Hidden"));
  EXPECT_TRUE(
      screenshotShowsText(&rig_.window(), QStringLiteral("Local camera and microphone capture remains active.")));
  EXPECT_EQ(phase(), CameraCapturePhase::active);
  // Both tracks stay, unlike in a privacy pause, where the count drops to 0. Hiding affects the
  // picture on this screen and not the capture behind it.
  EXPECT_EQ(rig_.engine().localTrackCount(), 2);
  click(QStringLiteral("local-preview-control"));
  EXPECT_TRUE(processUntil([&] { return previewHasFrame(); }, 30s));
}

TEST_F(CameraStationScreenTest, ASwitchTurnedLowInThePanelKeepsThePanelWhereItWasAndTheFocus) {
  showActive(QSize(1100, 520));
  auto *scroll = rig_.named<QScrollArea>(QStringLiteral("station-controls-scroll"));
  ASSERT_NE(scroll, nullptr);
  QScrollBar *bar = scroll->verticalScrollBar();
  // The lowest enabled switch, brought to the bottom edge of the panel.
  QAbstractButton *toggle = nullptr;
  // Starting at -1 lets a switch at the very top count as well. Positions are measured in the
  // panel's content, so they don't depend on how far it is scrolled.
  int lowest = -1;
  for (QAbstractButton *button : scroll->widget()->findChildren<QAbstractButton *>()) {
    const int y = button->mapTo(scroll->widget(), QPoint(0, 0)).y();
    if (button->isVisible() && button->isEnabled() && button->objectName().endsWith(QStringLiteral("-toggle")) &&
        y > lowest) {
      toggle = button;
      lowest = y;
    }
  }
  ASSERT_NE(toggle, nullptr);
  // Places the switch's lower edge on the panel's lower edge. With a switch at 900, 32 high, in a
  // panel 400 high, that is 900 + 32 - 400 = 532. The scroll bar limits the value to its range,
  // which is why it is read back below.
  bar->setValue(lowest + toggle->height() - scroll->viewport()->height());
  QApplication::processEvents();
  const int scrolled = bar->value();
  // At 0 the test would prove nothing, because a panel thrown back to its top would then look
  // unmoved.
  ASSERT_GT(scrolled, 0) << "the switch lies below the fold";
  // The name is copied before the press. The press can rebuild the rows and destroy this button,
  // so the pointer is not used after it.
  const QString key = toggle->objectName();
  toggle->setFocus();
  toggle->click();
  processUntil([] { return false; }, 300ms);
  EXPECT_EQ(bar->value(), scrolled) << key.toStdString();
  // Compared by name, since the switch with the focus may be a new object standing in the old
  // one's place. The window's own focus widget is asked, which works without the window being
  // active.
  QWidget *focused = rig_.window().focusWidget();
  EXPECT_TRUE(focused && focused->objectName() == key)
      << (focused ? focused->objectName().toStdString() : std::string("none"));
}

TEST_F(CameraStationScreenTest, MotionFromGeneratedFramesSavesAnEventClip) {
  showActive();
  CameraStationController *station = rig_.screen()->controller();
  ASSERT_TRUE(processUntil([&] { return station->motionSettings().state().confirmedPreferences.has_value(); }));

  // Motion has to be on first: the row for event clips is not built before that, and click would
  // fail on the missing switch.
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(processUntil([&] { return station->motion().state().enabled; }));
  // Event clips appear once motion is on.
  ASSERT_TRUE(processUntil([&] { return rig_.shown(QStringLiteral("motion-event-clips-toggle")); }));
  click(QStringLiteral("motion-event-clips-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return station->motionClips().state().phase == CameraMotionEventClipPhase::ready; }, 30s))
      << rig_.text(QStringLiteral("motion-event-clips-status")).toStdString();

  // The generated frames move: a committed motion event starts a clip, which is saved encrypted.
  ASSERT_TRUE(processUntil([&] { return station->motionClips().state().committedClipCount >= 1; }, 90s))
      << rig_.text(QStringLiteral("motion-event-clips-status")).toStdString();
  // At least one, not exactly one: the generated frames go on moving, and further events can be
  // committed while the first clip is being saved.
  EXPECT_GE(station->motion().state().committedEventCount, 1);
  // For the same reason the row may already be recording the next clip when it is read, so either
  // text is right.
  ASSERT_TRUE(processUntil([&] {
    return rig_.text(QStringLiteral("motion-event-clips-status")).startsWith(QStringLiteral("Ready · 1 saved")) ||
           rig_.text(QStringLiteral("motion-event-clips-status")).startsWith(QStringLiteral("Recording motion clip"));
  }));
  // The count and the text come from the controller. Listing the library checks independently that
  // a clip really was stored.
  const auto items = waitForTask(rig_.media().library().listItems());
  EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                          [](const MediaLibraryItem &item) { return item.kind() == MediaLibraryKind::clip; }));

  // Turning motion off takes the event clips with it.
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return !station->motion().state().enabled && !station->motionClips().state().enabled; }, 30s));
  // The row is removed, not merely hidden, so the lookup has to find nothing at all.
  EXPECT_TRUE(processUntil([&] { return rig_.named(QStringLiteral("motion-event-clips-toggle")) == nullptr; }));
}

TEST_F(CameraStationScreenTest, MotionFromGeneratedFramesSendsAForegroundSpaceAlertFromItsSwitch) {
  // An enrolled camera whose alerts publish at once, answering with the event's own time.
  auto published = std::make_shared<std::vector<QDateTime>>();
  // Shared with the operations, which the controller keeps for as long as the station lives. The
  // test reads the same counters from outside.
  auto revoked = std::make_shared<int>(0);
  CameraStationServices services = rig_.services();
  services.createMotionAlertController = [published, revoked] {
    CameraMotionAlertOperations operations;
    operations.hasActiveEnrollment = []() -> QCoro::Task<bool> { co_return true; };
    // The time is noted before the answer is given, so the list holds one entry for each call. The
    // answer carries the event's own time back, as both timestamps.
    operations.publish = [published](QDateTime at) -> QCoro::Task<ControlPlaneMotionAlertPublication> {
      published->push_back(at);
      const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ");
      co_return ControlPlaneMotionAlertPublication(id, id, id, 1, at.toMSecsSinceEpoch(), at.toMSecsSinceEpoch(),
                                                   false);
    };
    operations.recoverPending = []() -> QCoro::Task<bool> { co_return false; };
    operations.revokePending = [revoked]() -> QCoro::Task<> {
      ++*revoked;
      co_return;
    };
    operations.isAuthorizationFailure = [](std::exception_ptr) { return false; };
    return std::make_unique<CameraMotionAlertController>(std::move(operations));
  };
  rig_.show(QSize(1200, 820), std::move(services));
  ASSERT_TRUE(processUntil([&] { return phase() == CameraCapturePhase::active; }, 60s));
  CameraStationController *station = rig_.screen()->controller();
  ASSERT_NE(station->motionAlerts(), nullptr);
  ASSERT_TRUE(processUntil([&] { return station->motionSettings().state().confirmedPreferences.has_value(); }));

  // The switch appears with motion, off by default.
  EXPECT_FALSE(rig_.shown(QStringLiteral("foreground-space-alerts-toggle")));
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(processUntil([&] { return rig_.shown(QStringLiteral("foreground-space-alerts-toggle")); }));
  ASSERT_TRUE(processUntil([&] { return rig_.text(QStringLiteral("foreground-space-alerts-status")) == "Off"; }));
  // Enabled once motion detection has started.
  ASSERT_TRUE(processUntil(
      [&] {
        auto *toggle = rig_.named<QAbstractButton>(QStringLiteral("foreground-space-alerts-toggle"));
        return toggle && toggle->isEnabled();
      },
      30s));
  click(QStringLiteral("foreground-space-alerts-toggle"));
  ASSERT_TRUE(processUntil([&] { return station->motionAlerts()->state().enabled; }));

  // The generated frames move: each committed event is sent once, and the row counts it.
  ASSERT_TRUE(processUntil([&] { return !published->empty(); }, 90s))
      << rig_.text(QStringLiteral("foreground-space-alerts-status")).toStdString();
  // Only the end of the text is compared. Events keep coming, so the number in front may be higher
  // than one by now.
  ASSERT_TRUE(processUntil([&] {
    return rig_.text(QStringLiteral("foreground-space-alerts-status")).endsWith(QStringLiteral(" sent this session"));
  }));
  // More publications than events would mean that an event was sent twice. Fewer is fine: the
  // latest event may be committed and not yet sent.
  EXPECT_LE(static_cast<int>(published->size()), station->motion().state().committedEventCount);
  EXPECT_TRUE(testing::visibleTexts(&rig_.window())
                  .join(QLatin1Char(' '))
                  .contains(QStringLiteral("It never sends raw keys, images, clips, local paths, zones, or "
                                           "classifications.")));

  // Motion off takes the alerts with it: unsent ones leave the outbox.
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(processUntil([&] { return !station->motionAlerts()->state().enabled; }, 30s));
  // Exactly one call: switching motion off must clear the unsent alerts, and must not do it twice
  // on the way through both controllers.
  EXPECT_EQ(*revoked, 1);
  EXPECT_FALSE(rig_.shown(QStringLiteral("foreground-space-alerts-toggle")));
}

TEST_F(CameraStationScreenTest, MotionSettingsEditorOpensFromTheControlsAndSurvivesRebuilds) {
  showActive();
  CameraStationController *station = rig_.screen()->controller();
  ASSERT_TRUE(processUntil([&] { return station->motionSettings().state().confirmedPreferences.has_value(); }));
  // Kept to be compared further down with the section found after a rebuild. Equal pointers prove
  // that the section was carried over and not built again, which would have taken the open editor
  // with it.
  auto *section = rig_.named(QStringLiteral("motion-settings-section"));
  ASSERT_NE(section, nullptr);
  click(QStringLiteral("motion-settings-customize"));
  QWidget *editor = nullptr;
  // Looks through all widgets of that name for a visible one, since being found does not mean
  // being open.
  ASSERT_TRUE(processUntil([&] {
    for (auto *candidate : rig_.window().findChildren<QWidget *>(QStringLiteral("motion-settings-editor"))) {
      if (candidate->isVisible()) editor = candidate;
    }
    return editor != nullptr;
  }));
  EXPECT_EQ(station->motionSettings().state().phase, CameraMotionSettingsPhase::editing);
  // The station keeps rebuilding its rows (here: the preview toggled); the open editor stays.
  click(QStringLiteral("local-preview-control"));
  rig_.settle();
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(rig_.named(QStringLiteral("motion-settings-section")), section);
  // Privacy pause cancels the edit.
  click(QStringLiteral("privacy-shutter"));
  ASSERT_TRUE(processUntil([&] { return phase() == CameraCapturePhase::paused; }, 30s));
  // Read directly after the pause, without a wait, so the edit has to be cancelled by the time the
  // station reports the pause.
  EXPECT_NE(station->motionSettings().state().phase, CameraMotionSettingsPhase::editing);
}

// A person scrolling Camera Mode's controls with the wheel, the pointer passing over the lens box on the
// way, and then over the motion editor's sliders: with the wheel guard the application installs, the
// panel moves at each control and no lens, profile or draft value changes.
TEST_F(CameraStationScreenTest, AWheelPassingOverTheLensBoxAndTheEditorScrollsAndChangesNoSetting) {
  ScrollWheelGuard guard;
  // Installed on the application before the screen exists, so the filter also sees the wheel
  // events of widgets created later, the editor's among them.
  qApp->installEventFilter(&guard);
  showActive(QSize(1100, 760));
  CameraStationController *station = rig_.screen()->controller();
  ASSERT_TRUE(
      processUntil([&] { return station->motionSettings().state().phase == CameraMotionSettingsPhase::ready; }));
  rig_.settle();
  // A copy, taken while nothing is being edited. The later comparison is with these values and not
  // with the live state.
  const CameraMotionSettingsState before = station->motionSettings().state();

  testing::WheelTurns turns = testing::turnWheelOverEveryControl(&rig_.window());
  // The lens box must be among the controls turned over. Without this check an empty list of
  // changes could simply mean that the wheel never reached it.
  EXPECT_TRUE(turns.turnedOver.contains(QStringLiteral("motion-settings-lens-selector")))
      << turns.turnedOver.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(turns.changed.isEmpty()) << turns.changed.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(station->motionSettings().state().selectedLens, before.selectedLens);
  EXPECT_EQ(station->motionSettings().state().confirmedProfile(), before.confirmedProfile());

  click(QStringLiteral("motion-settings-customize"));
  QDialog *editor = rig_.openDialog(QStringLiteral("motion-settings-editor-dialog"));
  ASSERT_NE(editor, nullptr);
  rig_.settle();
  // The draft exists while the editor is open. It is compared as a whole afterwards, so a slider
  // that moved by one step would show, even one not named here.
  const std::optional<MotionDetectionProfile> draft = station->motionSettings().state().draft;
  ASSERT_TRUE(draft.has_value());
  turns = testing::turnWheelOverEveryControl(editor);
  EXPECT_TRUE(turns.turnedOver.contains(QStringLiteral("motion-sensitivity-control-slider")))
      << turns.turnedOver.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(turns.changed.isEmpty()) << turns.changed.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(station->motionSettings().state().draft, draft);
  qApp->removeEventFilter(&guard);
}

TEST_F(CameraStationScreenTest, SoundSnapshotsTurnOnOverTheCameraModeMicrophone) {
  showActive();
  CameraStationController *station = rig_.screen()->controller();
  EXPECT_EQ(rig_.text(QStringLiteral("sound-detection-status")), QStringLiteral("Off"));
  // The presets are absent while detection is off; they are looked up again after it has become
  // active.
  EXPECT_EQ(rig_.named(QStringLiteral("sound-sensitivity-options")), nullptr);
  // Starting takes a while, and the text carries changing details after "Active · ", so only its
  // beginning is compared.
  click(QStringLiteral("sound-detection-toggle"));
  ASSERT_TRUE(processUntil(
      [&] { return rig_.text(QStringLiteral("sound-detection-status")).startsWith(QStringLiteral("Active · ")); }, 30s))
      << rig_.text(QStringLiteral("sound-detection-status")).toStdString();
  // The presets, with the current one chosen; another one is applied.
  auto *balanced = rig_.named<QAbstractButton>(QStringLiteral("sound-sensitivity-balanced"));
  ASSERT_NE(balanced, nullptr);
  EXPECT_TRUE(balanced->isChecked());
  EXPECT_EQ(rig_.buttonText(QStringLiteral("sound-sensitivity-loudSounds")), QStringLiteral("Louder sounds"));
  EXPECT_EQ(rig_.buttonText(QStringLiteral("sound-sensitivity-quieterSounds")), QStringLiteral("Quieter sounds"));
  click(QStringLiteral("sound-sensitivity-quieterSounds"));
  // The button starts the change and the controller confirms it later, so the state is polled
  // instead of the button's look.
  ASSERT_TRUE(
      processUntil([&] { return station->sound().state().sensitivity == CameraSoundSensitivity::quieterSounds; }, 30s));
  // Privacy pause releases the microphone the engine listened to.
  click(QStringLiteral("privacy-shutter"));
  ASSERT_TRUE(processUntil([&] { return !station->sound().state().microphoneActive; }, 30s));
  // No track is left, so sound detection was listening to Camera Mode's own microphone and keeps
  // none open by itself.
  EXPECT_EQ(rig_.engine().localTrackCount(), 0);
}

// A camera the system refuses: every start fails as a denied permission would.
class RefusedCameraDriver final : public testing::NullCameraMediaDriver {
 public:
  // The counter belongs to the test and is written through this pointer, since the driver itself
  // disappears inside the controller.
  explicit RefusedCameraDriver(int *starts) : starts_(starts) {}
  QCoro::Task<CameraMediaDescriptor> start(bool, bool) override {
    ++*starts_;
    throw std::runtime_error("NotAllowedError: permission denied");
    // Not reached, but needed: it makes this function a coroutine, so the exception is stored in
    // the task and appears where the task is awaited. Without it the call itself would throw,
    // which is not how a failing asynchronous start behaves.
    co_return CameraMediaDescriptor{};
  }

 private:
  int *starts_;
};

TEST_F(CameraStationScreenTest, ARefusedCameraShowsWhyAndOffersRetry) {
  int starts = 0;
  CameraStationServices services = rig_.services();
  services.createCaptureController = [&starts] {
    return std::make_unique<CameraCaptureController>(std::make_unique<RefusedCameraDriver>(&starts));
  };
  rig_.show(QSize(1200, 820), std::move(services));
  ASSERT_TRUE(processUntil([&] { return phase() == CameraCapturePhase::error; }, 30s));
  rig_.settle();
  // The driver's raw error text is turned into advice for the person. The test looks for the
  // advice on the screen, not for the driver's words.
  const QString why =
      QStringLiteral("Camera or microphone permission was denied. Allow both in system settings, then retry.");
  EXPECT_EQ(rig_.text(QStringLiteral("camera-state-error")), QStringLiteral("CAMERA UNAVAILABLE"));
  EXPECT_TRUE(rig_.shown(QStringLiteral("camera-error")));
  EXPECT_EQ(rig_.buttonText(QStringLiteral("privacy-shutter")), QStringLiteral("Retry camera"));
  EXPECT_EQ(rig_.text(QStringLiteral("switch-camera-control-value")), QStringLiteral("Unavailable"));
  const QImage shot = rig_.window().grab().toImage();
  EXPECT_TRUE(screenshotShowsText(&rig_.window(), QStringLiteral("Camera unavailable"), shot));
  EXPECT_TRUE(screenshotShowsText(&rig_.window(), why, shot));
  EXPECT_TRUE(screenshotShowsText(&rig_.window(), QStringLiteral("Retry camera"), shot));
  EXPECT_FALSE(rig_.wakeLock().enabled);

  // Both retry buttons try the camera again.
  const int before = starts;
  click(QStringLiteral("retry-camera-button"));
  // The phase is already "error" before the press and would satisfy the wait at once. The higher
  // count proves that a new start was made and refused in its turn.
  ASSERT_TRUE(processUntil([&] { return starts > before && phase() == CameraCapturePhase::error; }, 30s));
  rig_.settle();
  click(QStringLiteral("privacy-shutter"));
  // One more than the press before, so this button too must cause a start of its own.
  EXPECT_TRUE(processUntil([&] { return starts > before + 1 && phase() == CameraCapturePhase::error; }, 30s));
}

TEST(CameraStationNameTest, EnrollmentCameraNamesFollowTheRules) {
  struct Case {
    QString name;
    bool valid;
  };
  // The limit of 128 counts bytes. This character takes three, so 42 of them make 126 and pass,
  // while 43 would make 129. 128 Latin letters fit exactly, and one more does not.
  const QString cjk128 = QString(128, QChar(0x6C34));  // 128 code points, 384 UTF-8 bytes
  const Case cases[] = {
      {QStringLiteral("Kitchen"), true},
      {QString(128, QLatin1Char('a')), true},
      {QString(129, QLatin1Char('a')), false},
      {cjk128, false},
      {QString(42, QChar(0x6C34)), true},  // 126 bytes
      {QStringLiteral("Front\tdoor"), false},
      {QStringLiteral("Back") + QChar(0x7F), false},
      {QString(), false},
      // Hidden format and bidirectional controls that the enrollment controller refuses.
      {QStringLiteral("Front") + QChar(0x200B) + QStringLiteral("door"), false},
      {QChar(0xFEFF) + QStringLiteral("Kitchen"), false},
      {QStringLiteral("Porch") + QChar(0x202E), false},
  };
  for (const auto &entry : cases) {
    EXPECT_EQ(validEnrollmentCameraName(entry.name), entry.valid) << entry.name.toStdString();
  }
}

// The camera naming dialog over `host` once it shows, or null.
QDialog *shownNameDialog(QWidget &host) {
  QDialog *dialog = nullptr;
  // The dialog is looked up on each poll because it may not exist at first. The check after the
  // loop is needed because a timeout can leave a dialog that exists but is not showing.
  processUntil([&] {
    dialog = host.findChild<QDialog *>("enrollment-camera-name-dialog");
    return dialog && dialog->isVisible();
  });
  return dialog && dialog->isVisible() ? dialog : nullptr;
}

// A name the enrollment would refuse keeps the dialog open with the reason, before any pairing is spent.
TEST(CameraStationNameTest, TheNameDialogRefusesHiddenTextBeforeAnyPairing) {
  QWidget host;
  host.show();
  // The task is kept and not waited for yet, as it finishes only with an accepted name. The test
  // works the dialog in the meantime and collects the answer at the end.
  auto asking = askInDialog(enrollmentCameraNameQuestion(&host));
  QDialog *dialog = shownNameDialog(host);
  ASSERT_NE(dialog, nullptr);
  auto *field = dialog->findChild<QLineEdit *>("enrollment-camera-name");
  auto *next = dialog->findChild<QPushButton *>("confirm-enrollment-camera-name");
  auto *problem = dialog->findChild<QLabel *>("enrollment-camera-name-error");
  // The character in the middle has no width, so on the screen this looks like an ordinary name.
  // The refusal must therefore come with a reason.
  field->setText(QStringLiteral("Front") + QChar(0x200B) + QStringLiteral("door"));
  next->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(problem->text(), "Use 128 UTF-8 bytes or fewer and no hidden text controls.");
  // Blanks alone count as no name and get the other message, so the blanks are removed before the
  // name is judged.
  field->setText(QStringLiteral("   "));
  next->click();
  EXPECT_EQ(problem->text(), "Enter a camera name.");
  field->setText(QStringLiteral(" Kitchen "));
  next->click();
  // The blanks around the name are gone from the answer, and the two refused attempts before it
  // have not ended the question.
  EXPECT_EQ(waitForTask(std::move(asking)), std::optional<QString>(QStringLiteral("Kitchen")));
}

// The field says its limit of 128 characters before anything is typed; a pasted name longer than the
// field holds is cut with the same word the account panel gives, and an edit that makes a refused name
// right takes its error away before the next press.
TEST(CameraStationNameTest, ALongNameIsCutWithAWordAndACorrectedOneLosesItsError) {
  QWidget host;
  host.show();
  auto asking = askInDialog(enrollmentCameraNameQuestion(&host));
  QDialog *dialog = shownNameDialog(host);
  ASSERT_NE(dialog, nullptr);
  auto *field = dialog->findChild<QLineEdit *>("enrollment-camera-name");
  auto *next = dialog->findChild<QPushButton *>("confirm-enrollment-camera-name");
  auto *problem = dialog->findChild<QLabel *>("enrollment-camera-name-error");
  auto *cut = dialog->findChild<QLabel *>("enrollment-camera-name-cut");
  ASSERT_NE(cut, nullptr);
  EXPECT_FALSE(cut->isVisibleTo(dialog));
  // The limit is said where the name is typed, before anything is.
  auto *limit = dialog->findChild<QLabel *>("enrollment-camera-name-limit");
  ASSERT_NE(limit, nullptr);
  EXPECT_TRUE(limit->isVisibleTo(dialog));
  EXPECT_EQ(limit->text(), "At most 128 characters.");
  const QString pasted = QStringLiteral("Porch \U0001F33B ") + QString(240, QLatin1Char('p'));
  // The text goes through the clipboard because pasting is what is tested: a paste puts more into
  // the field in one step than it can hold.
  field->clear();
  QGuiApplication::clipboard()->setText(pasted);
  field->paste();
  // The emoji takes two UTF-16 units but counts as one character. Six characters for "Porch ", the
  // emoji, a blank and 120 letters make 128 characters, and these are 129 units, the number left()
  // counts in.
  EXPECT_EQ(field->text(), pasted.left(129)) << "128 characters, the emoji counted once";
  EXPECT_TRUE(cut->isVisibleTo(dialog));
  EXPECT_EQ(cut->text(), "Cut to 128 characters, the most this field holds. Check the end of what was kept.");
  // Deleting the last letter leaves 127 characters. Nothing was cut in this edit, so the notice
  // has to go.
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_FALSE(cut->isVisibleTo(dialog)) << "the next edit that fits takes the word away";

  field->clear();
  next->click();
  ASSERT_TRUE(problem->isVisibleTo(dialog));
  EXPECT_EQ(problem->text(), "Enter a camera name.");
  // Typed key by key, as the error must react to editing. No press of the button comes between the
  // error and its disappearance.
  QTest::keyClicks(field, QStringLiteral("Porch"));
  EXPECT_FALSE(problem->isVisibleTo(dialog)) << "the name is right now";
  EXPECT_TRUE(dialog->isVisible()) << "nothing is sent before the press";
  next->click();
  EXPECT_EQ(waitForTask(std::move(asking)), std::optional<QString>(QStringLiteral("Porch")));
}

// The motion editor, opened from Camera Mode's controls the way a screen reader presses it (the page not
// scrolled to the card) and saved: once it has closed, the card's line that says the settings were
// saved stands in sight in the page it covered, in a desktop window and in the narrowest one.
TEST_F(CameraStationScreenTest, OnceTheMotionEditorClosesWhatBecameOfTheEditIsInSight) {
  showActive(QSize(1100, 760));
  CameraStationController *station = rig_.screen()->controller();
  ASSERT_TRUE(
      processUntil([&] { return station->motionSettings().state().phase == CameraMotionSettingsPhase::ready; }));
  // The same screen is used for both sizes, so the second pass starts with the settings saved in
  // the first and with its status line already there.
  for (const QSize size : {QSize(1100, 760), QSize(360, 720)}) {
    SCOPED_TRACE(size.width());
    rig_.resize(size);
    auto *scroll = rig_.named<QScrollArea>(QStringLiteral("station-controls-scroll"));
    ASSERT_NE(scroll, nullptr);
    // Puts the panel at its top before the press. The press in code does not scroll to the button,
    // so the card may be out of sight when the editor opens.
    scroll->verticalScrollBar()->setValue(0);
    click(QStringLiteral("motion-settings-customize"));
    // This pointer becomes null by itself if the editor is deleted on closing, so the wait after
    // saving can look at it without touching a destroyed widget.
    QPointer<QWidget> editor;
    ASSERT_TRUE(processUntil([&] {
      for (auto *candidate : rig_.window().findChildren<QWidget *>(QStringLiteral("motion-settings-editor"))) {
        if (candidate->isVisible()) editor = candidate;
      }
      return editor != nullptr;
    }));
    const int sensitivity = station->motionSettings().state().draft->sensitivityPercent();
    // Picks a value that differs from the current one in each pass: whatever it was becomes 40,
    // and a 40 becomes 41. Otherwise the second pass would save an unchanged setting.
    ASSERT_TRUE(station->motionSettings().setSensitivityPercent(sensitivity == 40 ? 41 : 40));
    rig_.settle();
    editor->findChild<QAbstractButton *>(QStringLiteral("motion-settings-save"))->click();
    // Closed can mean deleted or only hidden, and both count. The null check has to come first.
    ASSERT_TRUE(processUntil([&] { return !editor || !editor->isVisible(); }, 20s));
    auto *status = rig_.named<QLabel>(QStringLiteral("motion-settings-status"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Motion settings were saved on this device. Camera Mode still requires "
                                             "separate consent each session."));
    // The label's rectangle is moved into the coordinates of the panel's visible part and must lie
    // inside it completely. A line cut by the edge does not count as in sight.
    const auto inSight = [&] {
      const QRect shown(status->mapTo(scroll->viewport(), QPoint(0, 0)), status->size());
      return status->isVisible() && scroll->viewport()->rect().contains(shown);
    };
    // The page may be scrolled a moment after the editor has gone, so the position is polled for
    // up to two seconds. On failure the line's position and the page's height are printed.
    EXPECT_TRUE(processUntil(inSight, 2s))
        << "the line stands at " << status->mapTo(scroll->viewport(), QPoint(0, 0)).y() << " in a page "
        << scroll->viewport()->height() << " high";
  }
}

}  // namespace
}  // namespace qf
