// Camera Mode's encrypted motion clip sharing section as a person meets it: off by default, offered
// only once motion, event clips and foreground alerts are on, and switched on only after the
// confirmation dialog; switching it off needs no confirmation.
#include "camera_station_rig.h"

#include "media/capture/camera_capture_controller.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/motion/camera_motion_detection_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_controls.h"
#include "presentation/camera_station/camera_station_flows.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include "support/screen_text.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <optional>

namespace qf {
namespace {

using testing::processUntil;
using testing::screenshotShowsText;
using namespace std::chrono_literals;

// A cloud port of an enrolled camera with one registered recipient (until `enrolled` is set, of a camera
// not enrolled yet); bindings are handed out and forgotten, uploads are stored. What the port does with
// them is tested with the real port.
class ReadyCloudPort final : public EncryptedMotionClipCloudPort {
 public:
  // The enrolment flag is shared, not copied: the port is handed to the sharing controller, and
  // the test can still flip the flag afterwards through its own pointer. With the default
  // arguments the port stands for an enrolled camera with nothing left to resolve.
  explicit ReadyCloudPort(int confirmedPending = 0, std::shared_ptr<bool> enrolled = std::make_shared<bool>(true))
      : confirmedPending_(confirmedPending), enrolled_(std::move(enrolled)) {}
  // The flag is read when readiness is asked for, not when the port is built. A port that answered
  // "none" at first therefore answers with one recipient on the next load after the flag turns
  // true, which the enrolment test relies on.
  QCoro::Task<EncryptedMotionClipCloudReadiness> loadReadiness() override {
    if (!*enrolled_) co_return EncryptedMotionClipCloudReadiness::none();
    // The same count fills both last arguments, so a port built with 2 reports two uploads in
    // either place. The button that resolves them then reads "Resolve 2 server-started uploads".
    co_return EncryptedMotionClipCloudReadiness(true, true, 1, confirmedPending_, confirmedPending_);
  }
  // Counting up before use makes the first binding number 1. Its handle is padded on the left to
  // 43 characters, 42 times "h" and then "1", and its 32 bytes all hold the value 1. The next one
  // ends in "2" and holds twos, so bindings made close together differ in both handle and bytes.
  QCoro::Task<EncryptedMotionClipEventBinding> prepareEventBinding(QDateTime at) override {
    ++bindings_;
    const QString handle = QString::number(bindings_).rightJustified(43, QLatin1Char('h'));
    co_return EncryptedMotionClipEventBinding(handle, at.toUTC(), QByteArray(32, static_cast<char>(bindings_)));
  }
  QCoro::Task<> recordLocalClip(EncryptedMotionClipEventBinding, MediaLibraryItem) override { co_return; }
  QCoro::Task<> recordAlertPublished(EncryptedMotionClipEventBinding, EncryptedMotionClipAlertPublication) override {
    co_return;
  }
  // The answer is "stored" for any binding and item, without a look at either, so an upload in
  // these tests never waits on a network or ends in a retry.
  QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadCommittedClip(EncryptedMotionClipEventBinding,
                                                                        MediaLibraryItem) override {
    co_return EncryptedMotionClipCloudUploadResult(EncryptedMotionClipCloudUploadOutcome::stored);
  }
  QCoro::Task<> abandonEventBinding(EncryptedMotionClipEventBinding) override { co_return; }
  QCoro::Task<int> resumePendingUploads() override { co_return 0; }
  QCoro::Task<int> recoverConfirmedPendingUploads() override { co_return 0; }
  QCoro::Task<> repairUploadJournal() override { co_return; }
  QCoro::Task<> cancelActiveTransport() override { co_return; }
  QCoro::Task<> close() override { co_return; }

 private:
  int confirmedPending_;
  // Held together with the test and, in the enrolment test, with the station's services. A plain
  // bool here would keep its first value.
  std::shared_ptr<bool> enrolled_;
  int bindings_ = 0;
};

// A complete set of alert operations that answer without a server. The enrolment test takes this
// set and replaces hasActiveEnrollment, which here says yes from the start.
CameraMotionAlertOperations publishingAlerts() {
  CameraMotionAlertOperations operations;
  operations.hasActiveEnrollment = []() -> QCoro::Task<bool> { co_return true; };
  // The two publishing operations below each take their own copy of this helper, because the
  // operations outlive this function. The event's time goes in as both timestamps, so the
  // publication matches the event it answers.
  const auto answer = [](QDateTime at) {
    const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ");
    return ControlPlaneMotionAlertPublication(id, id, id, 1, at.toMSecsSinceEpoch(), at.toMSecsSinceEpoch(), false);
  };
  operations.publish = [answer](QDateTime at) -> QCoro::Task<ControlPlaneMotionAlertPublication> {
    co_return answer(at);
  };
  // With sharing on, an alert can be published together with a binding. The bytes are ignored here
  // and the answer is the same as for a plain alert.
  operations.publishBound = [answer](QDateTime at, QByteArray) -> QCoro::Task<ControlPlaneMotionAlertPublication> {
    co_return answer(at);
  };
  operations.recoverPending = []() -> QCoro::Task<bool> { co_return false; };
  operations.revokePending = []() -> QCoro::Task<> { co_return; };
  operations.isAuthorizationFailure = [](std::exception_ptr) { return false; };
  return operations;
}

// The rig is a member, so its destructor closes the screen after each test, including one that a
// failed assertion ended early.
class CameraStationClipSharingTest : public ::testing::Test {
 protected:
  // The button is looked up anew on each call, since the station rebuilds its controls and an
  // earlier pointer may be gone. A failed ASSERT leaves this helper only, not the test that called
  // it, so the failure is reported and the test goes on.
  void click(const QString &name) {
    auto *button = rig_.named<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    button->click();
  }
  // A missing button counts as not enabled. That lets a test poll for a switch which has not been
  // built yet, where click would fail at once.
  bool enabled(const QString &name) {
    auto *button = rig_.named<QAbstractButton>(name);
    return button && button->isEnabled();
  }
  // Gives an empty string while the section has no status label, so comparisons with a full text
  // simply stay false until the label appears.
  QString status() { return rig_.text(QStringLiteral("encrypted-motion-clip-sharing-status")); }

  testing::CameraStationRig rig_;
};

TEST_F(CameraStationClipSharingTest, SharingIsOffByDefaultAndTurnsOnOnlyAfterTheConfirmation) {
  // Starts from the rig's full set and adds the two factories it leaves out. Passing only these
  // two would not do: show() falls back to its own services when the capture factory is missing.
  CameraStationServices services = rig_.services();
  services.createMotionAlertController = [] {
    return std::make_unique<CameraMotionAlertController>(publishingAlerts());
  };
  services.createEncryptedMotionClipShareController = [] {
    return std::make_unique<CameraEncryptedMotionClipShareController>(std::make_shared<ReadyCloudPort>());
  };
  rig_.show(QSize(1200, 900), std::move(services));
  CameraStationController *station = rig_.screen()->controller();
  // Capture start and the loading of the motion preferences run on their own, in no fixed order.
  // Both must be done before the motion switch is pressed, since click demands an enabled button
  // right away.
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  ASSERT_TRUE(processUntil([&] { return station->motionSettings().state().confirmedPreferences.has_value(); }));
  ASSERT_NE(station->clipSharing(), nullptr);

  // The section comes with motion detection; until clips and alerts are on it only says what is missing.
  EXPECT_FALSE(rig_.shown(QStringLiteral("encrypted-motion-clip-sharing-toggle")));
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(processUntil([&] { return rig_.shown(QStringLiteral("encrypted-motion-clip-sharing-toggle")); }));
  ASSERT_TRUE(processUntil([&] {
    return status() ==
           QStringLiteral("Enable motion detection, 10–30 second event clips, and foreground Space alerts first.");
  }));
  EXPECT_FALSE(enabled(QStringLiteral("encrypted-motion-clip-sharing-toggle")));
  EXPECT_TRUE(testing::visibleTexts(&rig_.window())
                  .join(QLatin1Char(' '))
                  .contains(QStringLiteral("a separately encrypted stream lets the server store ciphertext only.")));

  // Clips come before alerts, and the alerts switch is polled for, because it may still be
  // disabled while motion detection is starting. Only with all three on does the status change
  // from what is missing to "Off".
  click(QStringLiteral("motion-event-clips-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return station->motionClips().state().phase == CameraMotionEventClipPhase::ready; }, 30s));
  ASSERT_TRUE(processUntil([&] { return enabled(QStringLiteral("foreground-space-alerts-toggle")); }, 30s));
  click(QStringLiteral("foreground-space-alerts-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return status() == QStringLiteral("Off · applies only to newly committed clips"); }, 30s))
      << status().toStdString();
  ASSERT_TRUE(enabled(QStringLiteral("encrypted-motion-clip-sharing-toggle")));

  // The switch asks first; "Cancel" leaves sharing off. The clips' own switch has finished its work first,
  // so nothing else draws the screen again while the question is answered.
  ASSERT_TRUE(processUntil([&] { return !station->flows().recordingModeChangeInProgress(); }, 30s));
  click(QStringLiteral("encrypted-motion-clip-sharing-toggle"));
  QDialog *dialog = rig_.openDialog(QStringLiteral("encrypted-motion-clip-sharing-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(screenshotShowsText(dialog, QStringLiteral("Share new motion clips?")));
  // Once the answer is taken (the dialog goes right after), the switch shows it: off, as sharing is. It is
  // not left on until something else happens to draw the screen again; the next press would then turn it
  // off without asking.
  std::optional<bool> shownOnAnswer;
  // The dialog's destruction marks the moment after the answer, and the switch is read right then,
  // before a later redraw could hide a wrong state. The optional keeps "not destroyed yet" apart
  // from "shown as off", so the wait below cannot end too early.
  QObject::connect(dialog, &QObject::destroyed, [this, &shownOnAnswer] {
    shownOnAnswer = rig_.named<QAbstractButton>(QStringLiteral("encrypted-motion-clip-sharing-toggle"))->isChecked();
  });
  dialog->findChild<QAbstractButton *>(QStringLiteral("cancel-encrypted-motion-clip-sharing"))->click();
  ASSERT_TRUE(processUntil([&] { return shownOnAnswer.has_value(); }));
  EXPECT_FALSE(*shownOnAnswer);
  // The condition can't come true, so this runs the event loop for the full 300 ms. A late change
  // to the sharing state would have happened by the time the checks below look.
  processUntil([] { return false; }, 300ms);
  EXPECT_FALSE(station->clipSharing()->state().enabled);
  EXPECT_EQ(status(), QStringLiteral("Off · applies only to newly committed clips"));

  // "Share new clips" turns it on.
  click(QStringLiteral("encrypted-motion-clip-sharing-toggle"));
  dialog = rig_.openDialog(QStringLiteral("encrypted-motion-clip-sharing-dialog"));
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QAbstractButton *>(QStringLiteral("confirm-encrypted-motion-clip-sharing"))->click();
  ASSERT_TRUE(processUntil([&] { return station->clipSharing()->state().enabled; }, 10s));
  // Several texts are accepted because the generated frames keep showing motion. By the time the
  // status is read, a clip may already be on its way or stored, and the "waiting" text is then
  // gone.
  ASSERT_TRUE(processUntil([&] {
    return status() == QStringLiteral("On · waiting for a newly committed local clip and matching alert") ||
           status().startsWith(QStringLiteral("Encrypt")) || status().startsWith(QStringLiteral("Encrypted cloud"));
  }));

  // Off needs no confirmation.
  click(QStringLiteral("encrypted-motion-clip-sharing-toggle"));
  ASSERT_TRUE(processUntil([&] { return !station->clipSharing()->state().enabled; }, 10s));
  processUntil([] { return false; }, 300ms);
  // An answered dialog may still exist as a hidden child of the window, so finding one proves
  // nothing. What counts is that none of them is visible after sharing went off.
  for (auto *open : rig_.window().findChildren<QDialog *>(QStringLiteral("encrypted-motion-clip-sharing-dialog"))) {
    EXPECT_FALSE(open->isVisible());
  }
}

// Uploads the server already started are resolved from a button with the cloud-sync icon.
TEST_F(CameraStationClipSharingTest, ServerStartedUploadsAreResolvedFromTheirCloudSyncButton) {
  CameraStationServices services = rig_.services();
  services.createMotionAlertController = [] {
    return std::make_unique<CameraMotionAlertController>(publishingAlerts());
  };
  services.createEncryptedMotionClipShareController = [] {
    // Two confirmed pending uploads are there from the first readiness answer, although this test
    // never switches sharing on.
    return std::make_unique<CameraEncryptedMotionClipShareController>(std::make_shared<ReadyCloudPort>(2));
  };
  rig_.show(QSize(1200, 900), std::move(services));
  CameraStationController *station = rig_.screen()->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  ASSERT_TRUE(processUntil([&] { return station->motionSettings().state().confirmedPreferences.has_value(); }));
  // The same order as in the test above: motion, clips, alerts. The sharing switch itself stays
  // untouched, and so no confirmation dialog comes up before the recovery button shows.
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(processUntil([&] { return rig_.shown(QStringLiteral("encrypted-motion-clip-sharing-toggle")); }));
  click(QStringLiteral("motion-event-clips-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return station->motionClips().state().phase == CameraMotionEventClipPhase::ready; }, 30s));
  ASSERT_TRUE(processUntil([&] { return enabled(QStringLiteral("foreground-space-alerts-toggle")); }, 30s));
  click(QStringLiteral("foreground-space-alerts-toggle"));
  const QString key = QStringLiteral("recover-confirmed-encrypted-motion-upload");
  ASSERT_TRUE(processUntil([&] { return rig_.shown(key); }, 30s));
  EXPECT_EQ(rig_.buttonText(key), QStringLiteral("Resolve 2 server-started uploads"));
  // The icon leaves no trace in the button's text, so its name is read from the property the
  // button carries.
  EXPECT_EQ(rig_.named<QAbstractButton>(key)->property("iconName"), "cloud_sync");
}

// A camera enrolled from Camera Mode itself may share clips at once: the sharing section reads the new
// enrollment as the alerts do, with no "Recheck encrypted sharing" needed.
TEST_F(CameraStationClipSharingTest, ACameraEnrolledFromCameraModeMayShareWithoutARecheck) {
  // One flag stands for the camera's enrolment everywhere: the station's own question, the alerts
  // and the cloud port read it, and enrollInSpace sets it. They can't disagree, so a sharing
  // section that stays behind must have failed to ask again.
  auto enrolled = std::make_shared<bool>(false);
  CameraStationServices services = rig_.services();
  services.hasCameraEnrollment = [enrolled]() -> QCoro::Task<bool> { co_return *enrolled; };
  // The chosen name is dropped and the enrolment succeeds at once; setting the flag is its whole
  // effect.
  services.enrollInSpace = [enrolled](QString) -> QCoro::Task<bool> {
    *enrolled = true;
    co_return true;
  };
  services.createMotionAlertController = [enrolled] {
    CameraMotionAlertOperations operations = publishingAlerts();
    operations.hasActiveEnrollment = [enrolled]() -> QCoro::Task<bool> { co_return *enrolled; };
    return std::make_unique<CameraMotionAlertController>(std::move(operations));
  };
  services.createEncryptedMotionClipShareController = [enrolled] {
    return std::make_unique<CameraEncryptedMotionClipShareController>(std::make_shared<ReadyCloudPort>(0, enrolled));
  };
  rig_.show(QSize(1200, 900), std::move(services));
  CameraStationController *station = rig_.screen()->controller();
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  ASSERT_TRUE(processUntil([&] { return station->motionSettings().state().confirmedPreferences.has_value(); }));
  // With motion on and the flag still false, the port reports no readiness. Waiting for this text
  // makes sure the section has read the old state, so the change further down is a real one.
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(processUntil([&] {
    return status() ==
           QStringLiteral(
               "Encrypted sharing needs an enrolled camera and a current non-empty authorized recipient set.");
  })) << status().toStdString();

  // The flow is started directly, without its button. It asks for a name first, so the test has to
  // answer that dialog before the enrolment can go through.
  station->flows().enrollInSpace();
  QDialog *naming = rig_.openDialog(QStringLiteral("enrollment-camera-name-dialog"));
  ASSERT_NE(naming, nullptr);
  naming->findChild<QLineEdit *>(QStringLiteral("enrollment-camera-name"))->setText(QStringLiteral("Porch"));
  naming->findChild<QAbstractButton *>(QStringLiteral("confirm-enrollment-camera-name"))->click();
  // No recheck is pressed between the enrolment and here. Reaching the "Off" status below
  // therefore shows that the section asked for readiness again by itself.
  click(QStringLiteral("motion-event-clips-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return station->motionClips().state().phase == CameraMotionEventClipPhase::ready; }, 30s));
  ASSERT_TRUE(processUntil([&] { return enabled(QStringLiteral("foreground-space-alerts-toggle")); }, 30s));
  click(QStringLiteral("foreground-space-alerts-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return status() == QStringLiteral("Off · applies only to newly committed clips"); }, 30s))
      << status().toStdString();
  EXPECT_TRUE(enabled(QStringLiteral("encrypted-motion-clip-sharing-toggle")));
}

// The count in the text is the upload under way plus the waiting ones: nothing pending gives "1
// new clip", two pending give "3 new clips". A set message wins over the phase, which is still
// uploading in the last check.
TEST(EncryptedMotionClipShareStatus, FollowsThePhaseUnlessAMessageIsSet) {
  CameraEncryptedMotionClipShareState state;
  state.phase = CameraEncryptedMotionClipSharePhase::uploading;
  EXPECT_EQ(encryptedMotionClipShareStatus(state), QStringLiteral("Encrypting and sharing 1 new clip…"));
  state.pendingUploadCount = 2;
  EXPECT_EQ(encryptedMotionClipShareStatus(state), QStringLiteral("Encrypting and sharing 3 new clips…"));
  state.statusMessage = QStringLiteral("A message");
  EXPECT_EQ(encryptedMotionClipShareStatus(state), QStringLiteral("A message"));
}

}  // namespace
}  // namespace qf
