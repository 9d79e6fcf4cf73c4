// The viewer controls card and the talk control on real widgets: which controls a live state, a
// capture state and this viewer's display enable, what each says when it cannot act, and how the
// talk control tells a click, a hold, a cancelled hold and the keyboard apart; every control, of the
// card and of the focus tray, acts alike for a click and for assistive technology's toggle.
#include "presentation/live_view/focused_live_tray.h"
#include "presentation/live_view/talk_control.h"
#include "presentation/live_view/viewer_controls_card.h"

#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QTest>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

// Baseline state for the tests: connected, with remote video and audio present and no talk failure
// set. The remote camera control capabilities stay at their defaults, which the card reads as not
// announced yet, so tests about those controls must set them.
LivePeerState connectedViewer() {
  LivePeerState state;
  state.phase = LivePeerPhase::connected;
  state.role = LivePeerRole::viewer;
  state.sessionId = QStringLiteral("pair-card");
  state.remoteVideoAvailable = true;
  state.remoteAudioAvailable = true;
  state.capabilities.talk = true;
  state.capabilities.receiveAudio = true;
  state.capabilities.remoteAudioControl = true;
  // The talk capability alone does not enable talking: the stopping row of the talk cases keeps
  // the capability and is still disabled. The phase has to be set to ready as well.
  state.talkPhase = LiveTalkPhase::ready;
  return state;
}

// Returns a fresh value on each call, so a table row changes only the fields it names and nothing
// carries over from the row before.
ViewerControlsInputs liveInputs() {
  ViewerControlsInputs inputs;
  inputs.live = connectedViewer();
  // Without this flag and the next one the snapshot and record buttons are disabled with their
  // storage hints, as the "no service" capture row expects.
  inputs.localCaptureAvailable = true;
  inputs.recordingSupported = true;
  return inputs;
}

// Each test gets its own card, but within a test one card takes all table rows in turn. Every
// setInputs call must therefore fully replace what the previous inputs showed, not only add to it.
class ViewerControlsCardTest : public ::testing::Test {
 protected:
  // No action is supplied, so tests on this fixture only read what the card shows. What the
  // controls call is covered by the use test further down, which passes counting actions.
  ViewerControlsCard card{ViewerControlsActions{}};

  void SetUp() override {
    card.resize(380, 900);
    // The card must be shown: isVisible() is false for every child of a hidden window, and the
    // camera control and retry checks depend on it.
    card.show();
  }
  // Returns null when no push button carries the key. Callers use the result directly, so a key
  // has to match an object name in the card exactly.
  QPushButton *control(const char *key) { return card.findChild<QPushButton *>(QString::fromLatin1(key)); }
  QString text(const char *key) { return card.findChild<QLabel *>(QString::fromLatin1(key))->text(); }
};

// The rows sit at both ends of the zoom range and between them: at 1.0 zooming out is disabled, at
// 4.0 zooming in is, and at 3.5 both work. A disabled zoom button's tooltip gives the reason. The
// last row shows that one quarter turn at 1.0 is enough to enable the reset.
TEST_F(ViewerControlsCardTest, ZoomAndResetFollowTheDisplay) {
  const struct {
    double scale;
    int quarterTurns;
    bool zoomOut, zoomIn, reset;
    const char *zoomOutHint, *zoomInHint, *resetHint;
  } cases[] = {
      {1.0, 0, false, true, false, "Video is already at 1 times zoom", "Zoom in", "The local display is already reset"},
      {4.0, 0, true, false, true, "Zoom out", "Video is already at 4 times zoom",
       "Reset zoom, pan, rotation, and low-light display"},
      {3.5, 0, true, true, true, "Zoom out", "Zoom in", "Reset zoom, pan, rotation, and low-light display"},
      {1.0, 1, false, true, true, "Video is already at 1 times zoom", "Zoom in",
       "Reset zoom, pan, rotation, and low-light display"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scale);
    ViewerControlsInputs inputs = liveInputs();
    inputs.presentation.scale = c.scale;
    inputs.presentation.quarterTurns = c.quarterTurns;
    // The order of rows adds a check: after 3.5 has enabled zooming out, the last row goes back to
    // 1.0 and must disable it again.
    card.setInputs(inputs);
    EXPECT_EQ(control("paired-live-zoom-out")->isEnabled(), c.zoomOut);
    EXPECT_EQ(control("paired-live-zoom-in")->isEnabled(), c.zoomIn);
    EXPECT_EQ(control("paired-live-reset-view")->isEnabled(), c.reset);
    EXPECT_EQ(control("paired-live-zoom-out")->toolTip(), QString::fromUtf8(c.zoomOutHint));
    EXPECT_EQ(control("paired-live-zoom-in")->toolTip(), QString::fromUtf8(c.zoomInHint));
    EXPECT_EQ(control("paired-live-reset-view")->toolTip(), QString::fromUtf8(c.resetHint));
  }
  ViewerControlsInputs rotated = liveInputs();
  // The empty braces leave the second member at its default. One quarter turn reads as 90° in the
  // status text, and the gentle level must show in the button's label, in its checked state and in
  // the accessible name.
  rotated.presentation = {3.5, {}, 1, ViewerLowLightLevel::gentle};
  card.setInputs(rotated);
  EXPECT_EQ(text("paired-live-view-transform-status"), QStringLiteral("3.5×  ·  90°"));
  EXPECT_EQ(control("paired-live-low-light")->text(), QStringLiteral("Lift Gentle"));
  EXPECT_TRUE(control("paired-live-low-light")->isChecked());
  // The group's accessible name repeats scale, rotation and low-light level in words, so the state
  // is available without the visual status line.
  EXPECT_EQ(card.findChild<QWidget *>("paired-live-display-controls")->accessibleName(),
            QStringLiteral("Local live view controls. 3.5 times zoom. Rotated 90 degrees. Low-light display Gentle."));
}

// Changing a control's label (the low-light level, muting, recording) moves no display control and
// resizes no control: a click aimed at the next control after a change still lands on it.
TEST_F(ViewerControlsCardTest, ControlsKeepTheirPlacesWhenTheirLabelsChange) {
  // The first entry doubles as the vertical origin of the group in the lambda below, so it must
  // stay a control of this group.
  const char *display[] = {"paired-live-remote-audio", "paired-live-low-light", "paired-live-zoom-out",
                           "paired-live-zoom-in",      "paired-live-rotate",    "paired-live-reset-view"};
  // Where each control sits in its row of controls and how wide it is; texts elsewhere in the card
  // may move a whole row up or down, never a control within it.
  const auto places = [&] {
    // A changed label only posts a layout request. Without running events here the geometry read
    // would still be that of the old labels, and the comparison could pass without testing
    // anything.
    QApplication::processEvents();
    const QPoint origin = control(display[0])->mapTo(&card, QPoint(0, 0));
    std::vector<std::string> rects;
    for (const char *key : display) {
      QPushButton *button = control(key);
      // Only the vertical origin is taken off; x stays relative to the card. If the first control
      // is at y 200 and another at 248, they give 0 and 48, and still do when a text above pushes
      // both down by 20.
      const QPoint at = button->mapTo(&card, QPoint(0, 0)) - QPoint(0, origin.y());
      rects.push_back(QStringLiteral("%1 at %2,%3 %4x%5")
                          .arg(QString::fromLatin1(key))
                          .arg(at.x())
                          .arg(at.y())
                          .arg(button->width())
                          .arg(button->height())
                          .toStdString());
    }
    // For the two capture buttons only x and width are compared, since their height in the card
    // may change with the texts above them.
    for (const char *key : {"paired-live-snapshot", "paired-live-record"}) {
      QPushButton *button = control(key);
      rects.push_back(QStringLiteral("%1 at x %2 width %3")
                          .arg(QString::fromLatin1(key))
                          .arg(button->mapTo(&card, QPoint(0, 0)).x())
                          .arg(button->width())
                          .toStdString());
    }
    // Places are compared as strings, so a failure prints the control's key with its old and new
    // numbers.
    return rects;
  };
  const struct {
    const char *name;
    std::function<void(ViewerControlsInputs &)> change;
  } cases[] = {
      {"lift gentle", [](ViewerControlsInputs &in) { in.presentation.lowLightLevel = ViewerLowLightLevel::gentle; }},
      {"lift balanced",
       [](ViewerControlsInputs &in) { in.presentation.lowLightLevel = ViewerLowLightLevel::balanced; }},
      {"lift strong", [](ViewerControlsInputs &in) { in.presentation.lowLightLevel = ViewerLowLightLevel::strong; }},
      {"muted", [](ViewerControlsInputs &in) { in.live.remoteAudioMuted = true; }},
      {"recording", [](ViewerControlsInputs &in) { in.capture.recordingPhase = ViewerRecordingPhase::recording; }},
  };
  // The baseline is measured again for each width, because the places at 300 need not be those at
  // 520. Only a change of label at the same width has to leave them alone.
  for (const int width : {300, 380, 520}) {
    card.resize(width, 900);
    card.setInputs(liveInputs());
    const std::vector<std::string> before = places();
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(width) + " " + c.name);
      // Each case starts from the baseline inputs, so one label differs from it at a time,
      // although the card itself goes straight from one changed state to the next.
      ViewerControlsInputs changed = liveInputs();
      c.change(changed);
      card.setInputs(changed);
      EXPECT_EQ(places(), before);
    }
  }
}

// The rows separate starting a capture from stopping one. A recording can be stopped after the
// live video has gone, while a snapshot needs video and is disabled during a recording. A running
// snapshot blocks the record button too, which then says that recording is changing state.
TEST_F(ViewerControlsCardTest, CapturesFollowTheCaptureState) {
  const struct {
    const char *name;
    bool service, liveVideo, captureAction, snapshotInProgress;
    ViewerRecordingPhase phase;
    bool snapshotEnabled;
    const char *snapshotHint;
    bool recordEnabled;
    const char *recordLabel, *recordHint;
  } cases[] = {
      {"idle", true, true, false, false, ViewerRecordingPhase::idle, true, "Save a snapshot on this device", true,
       "Record", "Record live video on this device"},
      {"recording without video", true, false, false, false, ViewerRecordingPhase::recording, false,
       "Snapshot requires active live video", true, "Stop", "Stop and save this recording"},
      {"recording", true, true, false, false, ViewerRecordingPhase::recording, false, "Save a snapshot on this device",
       true, "Stop", "Stop and save this recording"},
      {"snapshot running", true, true, true, true, ViewerRecordingPhase::idle, false,
       "Snapshot capture is already in progress", false, "Record", "Recording is changing state"},
      {"no service", false, true, false, false, ViewerRecordingPhase::idle, false,
       "Local snapshot storage is unavailable", false, "Record", "Local recording storage is unavailable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ViewerControlsInputs inputs = liveInputs();
    // One column drives both flags, so the last row takes away snapshot storage and recording
    // support together, and each button must name its own missing storage.
    inputs.localCaptureAvailable = inputs.recordingSupported = c.service;
    inputs.live.remoteVideoAvailable = c.liveVideo;
    inputs.captureActionRunning = c.captureAction;
    inputs.capture.snapshotInProgress = c.snapshotInProgress;
    inputs.capture.recordingPhase = c.phase;
    card.setInputs(inputs);
    EXPECT_EQ(control("paired-live-snapshot")->isEnabled(), c.snapshotEnabled);
    EXPECT_EQ(control("paired-live-snapshot")->toolTip(), QString::fromUtf8(c.snapshotHint));
    EXPECT_EQ(control("paired-live-record")->isEnabled(), c.recordEnabled);
    EXPECT_EQ(control("paired-live-record")->text(), QString::fromUtf8(c.recordLabel));
    EXPECT_EQ(control("paired-live-record")->toolTip(), QString::fromUtf8(c.recordHint));
  }
  // Reads what the last row left on the card, so the "no service" row has to stay last in the
  // table.
  EXPECT_EQ(text("paired-live-storage-note"), QStringLiteral("Local capture storage could not be opened."));
}

// Walks one set of inputs through the stages of an announcement: nothing known, known but nothing
// allowed, one command allowed, and a command pending. Each stage keeps the fields set before it,
// so the order of the steps matters.
TEST_F(ViewerControlsCardTest, CameraControlsShowOnlyWhatTheCameraOffered) {
  ViewerControlsInputs inputs = liveInputs();
  card.setInputs(inputs);
  EXPECT_EQ(text("paired-live-camera-hardware-status"),
            QStringLiteral("Waiting for the camera device to announce explicit permission."));
  inputs.live.remoteCameraControlCapabilitiesKnown = true;
  card.setInputs(inputs);
  EXPECT_EQ(text("paired-live-camera-hardware-status"),
            QStringLiteral("The camera device has not allowed remote hardware controls."));
  // A single torch command stands for two buttons, one for on and one for off, which is why the
  // expected list below has two entries.
  inputs.live.availableRemoteCameraControls = {RemoteCameraControlCommand::setTorch};
  card.setInputs(inputs);
  QStringList shown;
  for (QPushButton *button :
       card.findChild<QWidget *>("paired-live-camera-hardware-controls")->findChildren<QPushButton *>()) {
    // findChildren also returns hidden buttons, so only the visible ones count as offered.
    if (button->isVisible()) shown << button->text();
  }
  EXPECT_EQ(shown, (QStringList{QStringLiteral("Light on"), QStringLiteral("Light off")}));
  // The light control stays offered while a command is pending, but it must not accept another.
  inputs.live.pendingRemoteCameraControlCount = 1;
  card.setInputs(inputs);
  EXPECT_FALSE(control("paired-live-remote-light-on")->isEnabled());
}

// Opens the chooser directly with each of the two dialog names, instead of through the card's
// buttons. The cancel button's name is the dialog's name with "-cancel" added.
TEST_F(ViewerControlsCardTest, ACameraChoiceCanBeLeftWithCancelAndChangesNothing) {
  int chosen = 0;
  for (const char *key : {"paired-live-video-quality-dialog", "paired-live-sensor-zoom-dialog"}) {
    SCOPED_TRACE(key);
    QWidget *dialog =
        openLiveViewChooser(&card, QString::fromLatin1(key), QStringLiteral("Choose"), QString(),
                            {{QStringLiteral("one"), QStringLiteral("One"), QString()}}, [&chosen](int) { ++chosen; });
    // The dialog may be deleted or merely hidden when it closes. QPointer turns null on deletion,
    // so the wait below can test for both without touching a dead object.
    QPointer<QWidget> open(dialog);
    auto *cancel = dialog->findChild<QPushButton *>(QString::fromLatin1(key) + QStringLiteral("-cancel"));
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    cancel->click();
    EXPECT_TRUE(processUntil([&] { return open.isNull() || !open->isVisible(); }));
  }
  // The counter is shared by both dialogs and read after both have closed, so a late choice from
  // the first one would show here too.
  EXPECT_EQ(chosen, 0);
}

// Every control shows the icon of what it does now: muted audio the speaker off, a lifted display the
// filled night mark, a recording the stop mark; the camera controls lead with the outdoor camera.
TEST_F(ViewerControlsCardTest, EachControlShowsTheIconOfWhatItDoes) {
  // Looks for any widget, not only buttons, since one of the keys names an icon. A missing widget
  // yields a text that matches no icon name, so the check fails with the key printed instead of
  // crashing.
  const auto icon = [&](const char *key) {
    QWidget *widget = card.findChild<QWidget *>(QString::fromLatin1(key));
    return widget ? widget->property("iconName").toString() : QStringLiteral("<missing>");
  };
  // The second row lists just the three icons that differ from the first. The same card gets both
  // rows, so these icons must change on a card that already shows the others.
  const struct {
    bool muted;
    ViewerLowLightLevel level;
    ViewerRecordingPhase recording;
    std::vector<std::pair<const char *, const char *>> icons;
  } cases[] = {
      {false,
       ViewerLowLightLevel::off,
       ViewerRecordingPhase::idle,
       {{"paired-live-remote-audio", "volume_up"},
        {"paired-live-low-light", "nightlight"},
        {"paired-live-zoom-out", "zoom_out"},
        {"paired-live-zoom-in", "zoom_in"},
        {"paired-live-rotate", "rotate_right"},
        {"paired-live-reset-view", "fit_screen"},
        {"paired-live-snapshot", "photo_camera"},
        {"paired-live-record", "fiber_manual_record"},
        {"paired-live-hangup", "call_end"},
        {"paired-live-camera-controls-icon", "camera_outdoor"}}},
      {true,
       ViewerLowLightLevel::strong,
       ViewerRecordingPhase::recording,
       {{"paired-live-remote-audio", "volume_off"},
        {"paired-live-low-light", "dark_mode"},
        {"paired-live-record", "stop"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.muted);
    ViewerControlsInputs inputs = liveInputs();
    inputs.live.remoteAudioMuted = c.muted;
    inputs.presentation.lowLightLevel = c.level;
    inputs.capture.recordingPhase = c.recording;
    card.setInputs(inputs);
    for (const auto &[key, name] : c.icons) EXPECT_EQ(icon(key), QString::fromLatin1(name)) << key;
  }
}

// The first half sets the ending flag while the phase is still connected, so the flag alone must
// disable the session controls. The second half changes the phase and the route to decide about
// the retry button.
TEST_F(ViewerControlsCardTest, EndingDisablesSessionControlsButNotCaptures) {
  ViewerControlsInputs inputs = liveInputs();
  inputs.ending = true;
  inputs.live.remoteCameraControlCapabilitiesKnown = true;
  // The lens command is offered on purpose: without it the switch-lens button would have a
  // different reason to be unavailable, and the check would say nothing about ending.
  inputs.live.availableRemoteCameraControls = {RemoteCameraControlCommand::switchLens};
  card.setInputs(inputs);
  for (const char *key :
       {"paired-live-remote-audio", "paired-live-remote-switch-lens", "paired-live-talk", "paired-live-hangup"}) {
    EXPECT_FALSE(control(key)->isEnabled()) << key;
  }
  EXPECT_EQ(control("paired-live-hangup")->text(), QStringLiteral("Ending…"));
  // The inputs still report live video and local storage, and captures depend on those, so they
  // stay usable while the session is being ended.
  EXPECT_TRUE(control("paired-live-snapshot")->isEnabled());
  EXPECT_TRUE(control("paired-live-record")->isEnabled());

  // A paired session that ended offers to watch again; a durable one never shows retry.
  inputs = liveInputs();
  // The route is left at its default here, for which an ended session shows the button with the
  // "Watch again" text.
  inputs.live.phase = LivePeerPhase::ended;
  card.setInputs(inputs);
  EXPECT_TRUE(control("paired-live-retry")->isVisible());
  EXPECT_EQ(control("paired-live-retry")->text(), QStringLiteral("Watch again"));
  inputs.live.phase = LivePeerPhase::reconnecting;
  // The retry test below uses this same reconnecting phase with the default route and expects the
  // button to appear, so it is the route that hides it here.
  inputs.pairedRoute = false;
  card.setInputs(inputs);
  EXPECT_FALSE(control("paired-live-retry")->isVisible());
}

// The panel stands where its person left it (down at Talk) when the session is lost: Retry, at the top
// of the card, is brought into view as it appears.
TEST(ViewerControlsRetryTest, RetryIsBroughtIntoViewWhenItAppears) {
  QScrollArea panel;
  panel.setWidgetResizable(true);
  // QScrollArea takes ownership of the card in setWidget, hence the plain new without a matching
  // delete.
  auto *card = new ViewerControlsCard(ViewerControlsActions{});
  panel.setWidget(card);
  panel.resize(380, 300);
  panel.show();
  card->setInputs(liveInputs());
  // Waits until the card is taller than the 300 pixel panel. Without a scroll range the button
  // could never be out of view and the test would prove nothing.
  ASSERT_TRUE(processUntil([&] { return panel.verticalScrollBar()->maximum() > 0; }));
  // Scrolls to the very end, so the top of the card has left the viewport before the session is
  // lost.
  panel.verticalScrollBar()->setValue(panel.verticalScrollBar()->maximum());
  QApplication::processEvents();

  ViewerControlsInputs lost = liveInputs();
  lost.live.phase = LivePeerPhase::reconnecting;
  card->setInputs(lost);
  auto *retry = card->findChild<QPushButton *>(QStringLiteral("paired-live-retry"));
  ASSERT_NE(retry, nullptr);
  // The button's rectangle is mapped into the viewport and must lie wholly inside it. With the
  // panel scrolled down by 400, a button at y 20 in the card maps to -380 and is rejected, even
  // though isVisible() is already true. Waiting allows for layout and scrolling that finish later.
  EXPECT_TRUE(processUntil([&] {
    const QRect shown(retry->mapTo(panel.viewport(), QPoint(0, 0)), retry->size());
    return retry->isVisible() && panel.viewport()->rect().contains(shown);
  }));
}

// Every control acts once for each use, whichever way a person uses it: a click, or the toggle that
// assistive technology (a screen reader) offers for a checkable control. Neither changes what the
// control shows, which follows the inputs alone. Talk opens the microphone by the toggle, never by a
// plain click.
TEST(ViewerControlsUseTest, AClickAndAnAssistiveToggleEachActOnceAndLeaveTheLookToTheInputs) {
  std::map<std::string, int> calls;
  // The returned action keeps a reference to the counters and a copy of the name pointer. The map
  // must therefore outlive the card and the tray, which is why it is declared before them; the
  // names are literals and last for the whole run.
  const auto count = [&calls](const char *name) { return [&calls, name] { ++calls[name]; }; };
  ViewerControlsActions actions;
  actions.toggleRemoteAudio = count("audio");
  actions.chooseLowLightLevel = count("low light");
  actions.zoomOut = count("zoom out");
  actions.zoomIn = count("zoom in");
  actions.rotate = count("rotate");
  actions.resetDisplay = count("reset");
  actions.takeSnapshot = count("snapshot");
  actions.toggleRecording = count("record");
  actions.switchLens = count("lens");
  actions.startTalking = count("talk");
  ViewerControlsCard card{actions};
  FocusedLiveTray tray{actions};
  ViewerControlsInputs inputs = liveInputs();
  inputs.live.remoteAudioMuted = true;  // shown checked
  // The inputs are chosen so that every control in the table is enabled: 2.0 lies strictly between
  // the zoom limits, so zooming out, zooming in and reset all work.
  inputs.presentation.scale = 2.0;
  // Together with the muted audio this gives controls that start out checked, so the test covers
  // keeping a checked look as well as an unchecked one.
  inputs.presentation.lowLightLevel = ViewerLowLightLevel::gentle;
  inputs.live.remoteCameraControlCapabilitiesKnown = true;
  inputs.live.availableRemoteCameraControls = {RemoteCameraControlCommand::switchLens};
  // The casts give both list entries the same type. Both roots must be shown before the simulated
  // clicks reach their buttons.
  for (QWidget *root : {static_cast<QWidget *>(&card), static_cast<QWidget *>(&tray)}) {
    root->resize(520, 900);
    root->show();
  }
  card.setInputs(inputs);
  tray.setInputs(inputs);
  // The last column is the number of calls expected from one plain click. It is 0 for both talk
  // controls, which act only on the assistive toggle here.
  const struct {
    QWidget *root;
    const char *key, *action;
    int byClick;
  } cases[] = {
      {&card, "paired-live-remote-audio", "audio", 1},      {&card, "paired-live-low-light", "low light", 1},
      {&card, "paired-live-zoom-out", "zoom out", 1},       {&card, "paired-live-zoom-in", "zoom in", 1},
      {&card, "paired-live-rotate", "rotate", 1},           {&card, "paired-live-reset-view", "reset", 1},
      {&card, "paired-live-snapshot", "snapshot", 1},       {&card, "paired-live-record", "record", 1},
      {&card, "paired-live-remote-switch-lens", "lens", 1}, {&card, "paired-live-talk", "talk", 0},
      {&tray, "paired-live-focus-audio", "audio", 1},       {&tray, "paired-live-focus-record", "record", 1},
      {&tray, "paired-live-focus-talk", "talk", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    // The card and the tray share the same counters, for example "audio", so each row has to start
    // from zero.
    calls.clear();
    auto *button = c.root->findChild<QAbstractButton *>(QString::fromLatin1(c.key));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    const bool shown = button->isChecked();
    QTest::mouseClick(button, Qt::LeftButton);
    // The predicate is never true, so this simply runs events for 20 ms. A second call that
    // arrives late would then be counted against the control.
    processUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(calls[c.action], c.byClick) << "by a click";
    // No new inputs are sent after the click, so a checkable button that kept its own flipped
    // state would be caught here.
    EXPECT_EQ(button->isChecked(), shown) << "after a click";
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    // Qt offers the toggle action for checkable buttons, so the zoom, snapshot and talk controls
    // must offer it as well, although some of them have no lasting on state.
    ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    // Qt's own button interface carries this out with QAbstractButton::toggle(), which emits no
    // clicked signal. A control listening for clicks alone would miss it, and one listening for
    // both must still act just once.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    // The count runs on from the click: audio goes from 1 to 2, while talk goes from 0 to 1.
    EXPECT_EQ(calls[c.action], c.byClick + 1) << "by the assistive toggle";
    EXPECT_EQ(button->isChecked(), shown) << "after the assistive toggle";
  }
}

// The talk control alone, over a live state the test sets.
class TalkControlTest : public ::testing::Test {
 protected:
  int starts = 0;
  int stops = 0;
  TalkControl talk{QStringLiteral("paired-live-talk"), false, [this] { ++starts; }, [this] { ++stops; }};
  // The hold time comes from the platform's style hints, so the waits below follow the setting of
  // the machine the tests run on.
  const int holdMs = QGuiApplication::styleHints()->mousePressAndHoldInterval();

  void SetUp() override {
    talk.setInputs(connectedViewer(), false);
    talk.resize(120, 48);
    talk.show();
  }
  // Lets events run for the whole time given, for checks that something does not happen.
  void settle(int ms) {
    processUntil([] { return false; }, std::chrono::milliseconds(ms));
  }
};

// The test never feeds a new talk phase back, so the live state stays ready throughout. Stopping
// on release or on hiding must therefore come from the control's own memory of the hold, not from
// the phase.
TEST_F(TalkControlTest, AClickNeverTalksAHoldTalksUntilReleasedOrCancelled) {
  QTest::mouseClick(&talk, Qt::LeftButton);
  // Twice the hold interval is long enough for a timer left running by the press to fire, which
  // would show up as a start.
  settle(2 * holdMs);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(stops, 0);

  QTest::mousePress(&talk, Qt::LeftButton);
  ASSERT_TRUE(processUntil([&] { return starts == 1; }));
  EXPECT_TRUE(talk.pointerTalking());
  QTest::mouseRelease(&talk, Qt::LeftButton);
  // Read straight after the release without running events, so the microphone has to be stopped
  // within the release itself.
  EXPECT_EQ(stops, 1);
  settle(50);
  EXPECT_EQ(starts, 1) << "the release's click is no toggle";

  // The hold is cancelled when the control goes away under the pointer.
  QTest::mousePress(&talk, Qt::LeftButton);
  ASSERT_TRUE(processUntil([&] { return starts == 2; }));
  // No release follows. Hiding the control must end the hold at once, or the microphone would stay
  // open with nothing left to release.
  talk.hide();
  EXPECT_EQ(stops, 2);
  EXPECT_FALSE(talk.pointerTalking());
}

// A key press acts at once, with no hold. The test plays the owner's part and passes in the phase
// that follows a start; in that phase the same key must stop instead of starting again.
TEST_F(TalkControlTest, KeyboardTogglesAndTextsFollowTheTalkPhase) {
  talk.setFocus();
  QTest::keyClick(&talk, Qt::Key_Return);
  EXPECT_EQ(starts, 1);
  LivePeerState state = connectedViewer();
  state.talkPhase = LiveTalkPhase::requestingPermission;
  talk.setInputs(state, false);
  EXPECT_EQ(talk.text(), QStringLiteral("Opening mic"));
  EXPECT_EQ(talk.toolTip(), QStringLiteral("Release to cancel microphone access"));
  QTest::keyClick(&talk, Qt::Key_Return);
  EXPECT_EQ(stops, 1);

  // Texts by situation: capability first, then a transport failure, then the phase.
  const struct {
    const char *name;
    bool talkCapability;
    std::optional<LiveTalkFailure> failure;
    LiveTalkPhase phase;
    bool enabled;
    const char *label, *tooltip;
  } cases[] = {
      {"active", true, std::nullopt, LiveTalkPhase::active, true, "Talking", "Release to stop talking"},
      {"stopping", true, std::nullopt, LiveTalkPhase::stopping, false, "Stopping", "Press and hold to talk"},
      {"transport", true, LiveTalkFailure::transport, LiveTalkPhase::error, false, "Talk",
       "Talk is disabled until the live session reconnects"},
      {"capture failed", true, LiveTalkFailure::capture, LiveTalkPhase::error, true, "Talk", "Press and hold to talk"},
      {"no talk", false, LiveTalkFailure::transport, LiveTalkPhase::unavailable, false, "Talk",
       "Talk is unavailable until a compatible live session connects"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the baseline in each row, so a failure set by one row, such as transport,
    // does not reach the next.
    state = connectedViewer();
    state.capabilities.talk = c.talkCapability;
    state.talkFailure = c.failure;
    state.talkPhase = c.phase;
    // The rows show the precedence. "no talk" also carries a transport failure, yet gives the
    // capability text; "transport" and "capture failed" share the error phase, but only the
    // transport failure disables the control, so talking can be tried again after a failed
    // capture.
    talk.setInputs(state, false);
    EXPECT_EQ(talk.isEnabled(), c.enabled);
    EXPECT_EQ(talk.text(), QString::fromUtf8(c.label));
    EXPECT_EQ(talk.toolTip(), QString::fromUtf8(c.tooltip));
    // An enabled control describes how to use it; a disabled one repeats its tooltip as the
    // description.
    EXPECT_EQ(talk.accessibleDescription(),
              c.enabled ? QStringLiteral("Press and hold. Assistive activation toggles the microphone.")
                        : QString::fromUtf8(c.tooltip));
  }
  // Disabled by the view ending, whatever the live state allows.
  talk.setInputs(connectedViewer(), true);
  // The same live state lets the control talk in the other tests, so only the second argument can
  // be what disables it here.
  EXPECT_FALSE(talk.isEnabled());
}

}  // namespace
}  // namespace qf
