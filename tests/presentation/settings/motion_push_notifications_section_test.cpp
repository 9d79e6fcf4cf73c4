// The notifications section over a real registration coordinator and its vaults, with a scripted
// native layer: the words of every phase, when the switch may move, the retry row with the fixed
// failure line after a failed action, the repair or reset button, and the stacked layout.
#include "presentation/settings/motion_push_notifications_section.h"

#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "presentation/common/quillfence_theme.h"
#include "push/port/scripted_native_push_layer.h"
#include "security/store/platform_secret_store.h"
#include "support/announcement_recorder.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <optional>

#include <gtest/gtest.h>

namespace qf::testing {
namespace {

using Phase = MotionPushRegistrationPhase;
using Issue = MotionPushRegistrationIssue;

// The control plane is never reached on these paths: every call fails as unavailable.
class UnreachableTransport final : public MotionPushRegistrationTransport {
 public:
  // These overrides contain no co_await or co_return, so they are plain functions: the exception
  // leaves the call itself, before a Task exists, and does not wait for a later co_await.
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> upsert(PlatformPushToken, qint64, QByteArray) override {
    throw ControlPlaneMotionPushApiException("network_unavailable", std::nullopt, true);
  }
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> revoke(qint64, QByteArray) override {
    throw ControlPlaneMotionPushApiException("network_unavailable", std::nullopt, true);
  }
  QCoro::Task<ControlPlaneMotionPushRegistrationStatus> status() override {
    throw ControlPlaneMotionPushApiException("network_unavailable", std::nullopt, true);
  }
  QCoro::Task<ControlPlaneMotionPushEndpointReconciliation> reconcile(PlatformPushToken) override {
    throw ControlPlaneMotionPushApiException("network_unavailable", std::nullopt, true);
  }
};

// Builds a snapshot by hand for the presentation functions, so the tests of icons, words and
// toggling need no coordinator, vault or native layer. Fields other than these three keep their
// defaults.
MotionPushRegistrationSnapshot snapshotOf(Phase phase, std::optional<bool> wanted,
                                          std::optional<Issue> issue = std::nullopt) {
  MotionPushRegistrationSnapshot snapshot;
  snapshot.phase = phase;
  snapshot.desiredEnabled = wanted;
  snapshot.issue = issue;
  return snapshot;
}

// Each status shows its own icon: one bell never stands for four states.
TEST(MotionPushNotificationsPresentation, EveryStatusHasItsIcon) {
  struct Case {
    Phase phase;
    std::optional<Issue> issue;
    const char *icon;
  };
  // Two phases need the issue as well. retryScheduled gives "lock_clock" for
  // secureStorageUnavailable and "schedule" for the two other issues listed; recoveryRequired
  // gives "build" for durableStateCorrupt and "gpp_maybe" for transientFailure. Those phases
  // therefore have one row per issue.
  const std::vector<Case> cases{
      {Phase::uninitialized, std::nullopt, "sync"},
      {Phase::unsupported, std::nullopt, "notifications_off"},
      {Phase::disabled, std::nullopt, "notifications_none"},
      {Phase::authorizing, std::nullopt, "admin_panel_settings"},
      {Phase::authorizationRequired, std::nullopt, "touch_app"},
      {Phase::authorizationDenied, std::nullopt, "notifications_paused"},
      {Phase::waitingForEndpoint, std::nullopt, "hourglass_empty"},
      {Phase::registering, std::nullopt, "shield"},
      {Phase::enabled, std::nullopt, "notifications_active"},
      {Phase::retryScheduled, Issue::authorizationUnavailable, "schedule"},
      {Phase::retryScheduled, Issue::secureStorageUnavailable, "lock_clock"},
      {Phase::retryScheduled, Issue::transientFailure, "schedule"},
      {Phase::disabling, std::nullopt, "link_off"},
      {Phase::cleanupPending, std::nullopt, "report"},
      {Phase::recoveryRequired, Issue::durableStateCorrupt, "build"},
      {Phase::recoveryRequired, Issue::transientFailure, "gpp_maybe"},
      {Phase::accountDeletionQuiesced, std::nullopt, "delete_sweep"},
      {Phase::closed, std::nullopt, "power"},
  };
  for (const Case &c : cases) {
    // The wanted value is true in all rows, so differences between icons come from the phase and
    // the issue. The failure message names the phase alone; where a phase has several rows, the
    // expected icon helps to find the right one.
    EXPECT_EQ(motionPushPresentation(snapshotOf(c.phase, true, c.issue)).icon.fontName(), QString::fromLatin1(c.icon))
        << motionPushRegistrationPhaseName(c.phase);
  }
}

TEST(MotionPushNotificationsPresentation, WordsToggleAndRetryFollowThePhase) {
  EXPECT_EQ(motionPushPresentation(snapshotOf(Phase::unsupported, false)).title,
            QStringLiteral("Unavailable on this platform"));
  // The phase is the same here and in the next check; the issue alone changes the title.
  EXPECT_EQ(motionPushPresentation(snapshotOf(Phase::retryScheduled, true, Issue::secureStorageUnavailable)).title,
            QStringLiteral("Protected storage is temporarily unavailable"));
  EXPECT_EQ(motionPushPresentation(snapshotOf(Phase::retryScheduled, true, Issue::transientFailure)).title,
            QStringLiteral("Registration will retry"));
  EXPECT_EQ(motionPushPresentation(snapshotOf(Phase::recoveryRequired, true, Issue::durableStateCorrupt)).tone,
            MotionPushTone::danger);

  struct Case {
    Phase phase;
    std::optional<bool> wanted;
    bool canToggle;
  };
  // While registering, the switch can move if the wanted value is true, so turning on can still be
  // taken back, and is locked if it is false. Unsupported behaves alike: a wish left on can be
  // turned off, but a wish that is off cannot be turned on. An unset wish in the disabled phase
  // leaves the switch free.
  for (const Case &c : {Case{Phase::disabled, std::nullopt, true}, Case{Phase::registering, true, true},
                        Case{Phase::registering, false, false}, Case{Phase::disabling, true, false},
                        Case{Phase::unsupported, false, false}, Case{Phase::unsupported, true, true},
                        Case{Phase::accountDeletionQuiesced, true, false}, Case{Phase::retryScheduled, false, true}}) {
    EXPECT_EQ(motionPushCanToggle(snapshotOf(c.phase, c.wanted)), c.canToggle)
        << motionPushRegistrationPhaseName(c.phase);
  }
  EXPECT_FALSE(motionPushShowsRetry(Phase::disabled));
  EXPECT_TRUE(motionPushShowsRetry(Phase::waitingForEndpoint));
  // The limit depends on width and text scale together: 800 keeps the switch beside the words at
  // scale 1.0 but no longer at 1.5, while 500 is too narrow even at 1.0.
  EXPECT_TRUE(motionPushSwitchBelow(500, 1.0));
  EXPECT_TRUE(motionPushSwitchBelow(800, 1.5));
  EXPECT_FALSE(motionPushSwitchBelow(800, 1.0));
}

class MotionPushNotificationsSectionTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers below, so the section already exists when these
  // answers are set; the tests call initialize() after that. With them the permission is still
  // undecided and the prompt, once requested, is refused.
  MotionPushNotificationsSectionTest() {
    native_->answerAlways("authorizationStatus", ScriptedNativePushLayer::Answer::of("notDetermined"));
    native_->answerAlways("requestAuthorization", ScriptedNativePushLayer::Answer::of("denied"));
  }
  // Teardown goes from the user to what it uses. The section was given the controller's address,
  // so it goes first; a running action is then awaited before the coordinator is closed, and the
  // port and store follow the coordinator that refers to them. Member destruction comes after this
  // body, in reverse order of declaration.
  ~MotionPushNotificationsSectionTest() override {
    delete section_;
    waitForTask(controller_.settled());
    waitForTask(coordinator_.close());
    waitForTask(port_.close());
    waitForTask(store_.quiesceForAccountDeletion());
  }

  // Widgets are looked up by object name at any depth below the section, so the keys in the tests
  // have to match the names the section sets.
  QLabel *label(const char *key) const { return section_->findChild<QLabel *>(QLatin1String(key)); }
  QAbstractButton *button(const char *key) const { return section_->findChild<QAbstractButton *>(QLatin1String(key)); }
  // Asks whether the widget would be visible if the section were. isVisible() would not do: the
  // switch test never shows the section, so it would be false for hidden and unhidden widgets
  // alike.
  bool shown(const char *key) const {
    return section_->findChild<QWidget *>(QLatin1String(key))->isVisibleTo(section_);
  }
  // A click returns while its action is still running. Waiting for the controller here lets the
  // checks that follow see the phase the action ended in.
  void settle() { waitForTask(controller_.settled()); }

  // The members below are declared in order of dependence: the vaults take the store, the
  // coordinator takes references to the port, vaults and latch, and the controller takes the
  // coordinator. Moving one above what it uses would hand out a reference to an object not yet
  // built.
  QTemporaryDir dir_;
  // Shared with the port, so a test can still script answers and count calls after the port has
  // been built.
  std::shared_ptr<ScriptedNativePushLayer> native_ = std::make_shared<ScriptedNativePushLayer>();
  MethodChannelPlatformPushPort port_{native_};
  PlatformSecretStore store_{std::make_unique<InMemoryKeychain>()};
  IoMotionPushOptInLatch latch_{ExactRecordAppSupportLatch(kMotionPushOptInLatchPath, [this] { return dir_.path(); })};
  MotionPushPreferenceVault preferences_{store_, latch_};
  MotionPushRegistrationAttemptVault attempts_{store_};
  MotionPushRegistrationStateVault states_{store_};
  UnreachableTransport transport_;
  // The scope callback below reads this at each call, so a test can sign out halfway and keep the
  // same coordinator.
  bool signedIn_ = true;
  MotionPushRegistrationCoordinator coordinator_{
      port_,
      transport_,
      preferences_,
      latch_,
      attempts_,
      states_,
      [this]() -> QCoro::Task<std::optional<MotionPushRegistrationScope>> {
        // The outer lambda is no coroutine: it reads signedIn_ at once and returns the task of an
        // inner one. The inner lambdas capture nothing, which matters because they are
        // temporaries, and a coroutine would find its captures gone once its lambda was destroyed.
        if (!signedIn_)
          return []() -> QCoro::Task<std::optional<MotionPushRegistrationScope>> { co_return std::nullopt; }();
        return []() -> QCoro::Task<std::optional<MotionPushRegistrationScope>> {
          co_return MotionPushRegistrationScope(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"),
                                                QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ"), 1, QByteArray(32, '\x07'));
        }();
      }};
  MotionPushRegistrationNotificationsController controller_{coordinator_};
  // Created without a parent, so nothing else owns it and the fixture's destructor deletes it. It
  // exists before initialize() runs, which lets a test see the state that comes first.
  MotionPushNotificationsSection *section_ = new MotionPushNotificationsSection(&controller_);
};

TEST_F(MotionPushNotificationsSectionTest, TheSwitchAsksThePromptAndAFailedActionShowsTheFixedLine) {
  EXPECT_EQ(label("motion-push-status-title")->text(), QStringLiteral("Checking notification status"));
  EXPECT_FALSE(button("motion-push-enabled-switch")->isEnabled());
  // Called on the coordinator and not through the section, yet the title changes: the section
  // follows the registration state whoever moved it.
  waitForTask(coordinator_.initialize());
  EXPECT_EQ(label("motion-push-status-title")->text(), QStringLiteral("Motion notifications are off"));
  EXPECT_FALSE(button("motion-push-enabled-switch")->isChecked());
  EXPECT_TRUE(button("motion-push-enabled-switch")->isEnabled());
  EXPECT_FALSE(shown("motion-push-retry-button"));

  // click() starts the action and returns before it ends, so the next checks meet the busy state.
  // The retry button is still hidden at this point, but its enabled state is locked as well.
  button("motion-push-enabled-switch")->click();
  EXPECT_FALSE(button("motion-push-enabled-switch")->isEnabled());  // busy
  EXPECT_FALSE(button("motion-push-retry-button")->isEnabled());
  section_->activateControl();  // a second tap while busy does nothing
  settle();
  EXPECT_EQ(label("motion-push-status-title")->text(), QStringLiteral("Permission is blocked"));
  EXPECT_TRUE(shown("motion-push-retry-button"));
  // The icon's name is readable as a property, so the test can compare names instead of pixels.
  EXPECT_EQ(section_->findChild<QWidget *>(QStringLiteral("motion-push-status-icon"))->property("iconName"),
            "notifications_paused");
  EXPECT_EQ(button("motion-push-retry-button")->property("iconName"), "refresh");
  EXPECT_FALSE(shown("motion-push-reset-recovery-button"));
  EXPECT_FALSE(shown("motion-push-action-failure"));
  // One request in total, although the control was activated twice: the tap made while busy did
  // not reach the native layer.
  EXPECT_EQ(native_->callCount("requestAuthorization"), 1);

  // Signed out: turning on ends in recovery, with the reset offered.
  signedIn_ = false;
  // click() does nothing on a disabled button, so this step also relies on the switch being usable
  // again after the refusal.
  button("motion-push-enabled-switch")->click();
  settle();
  EXPECT_EQ(label("motion-push-status-title")->text(), QStringLiteral("Notification state needs recovery"));
  EXPECT_TRUE(shown("motion-push-reset-recovery-button"));
  EXPECT_EQ(button("motion-push-reset-recovery-button")->text(), QStringLiteral("Reset notification setup"));
  EXPECT_EQ(button("motion-push-reset-recovery-button")->property("iconName"), "notifications_off");
  // Ending in recovery is a phase and not a failed action, so the failure line stays hidden.
  EXPECT_FALSE(shown("motion-push-action-failure"));

  // A reset the native layer refuses fails: only the fixed line tells so, nothing is assumed.
  native_->script("stopRegistration", ScriptedNativePushLayer::Answer::error("native_push_unavailable"));
  // Held in an optional so that recording can end at a chosen point, the reset() below, before the
  // later steps.
  std::optional<testing::AnnouncementRecorder> heard(std::in_place);
  button("motion-push-reset-recovery-button")->click();
  settle();
  EXPECT_TRUE(shown("motion-push-action-failure"));
  // The announcement is checked only where the recorder is listening; the label's text is checked
  // in either case. A count of exactly one also catches a line announced twice.
  if (heard->listening()) {
    EXPECT_EQ(
        heard->alerts.count(QStringLiteral("The request could not be completed safely. No enabled state was assumed.")),
        1)
        << heard->alerts.join(u'|').toStdString();
  }
  heard.reset();
  EXPECT_EQ(label("motion-push-action-failure")->text(),
            QStringLiteral("The request could not be completed safely. No enabled state was assumed."));
  // The refused reset leaves the phase as it was, so the person can press the same button again.
  EXPECT_EQ(label("motion-push-status-title")->text(), QStringLiteral("Notification state needs recovery"));

  // The next reset turns notifications off, and its snapshot hides the failure again.
  button("motion-push-reset-recovery-button")->click();
  // The scripted refusal served the first reset alone; this one passes without a change to the
  // script. signedIn_ is still false, so a reset works without a registration scope.
  settle();
  EXPECT_EQ(label("motion-push-status-title")->text(), QStringLiteral("Motion notifications are off"));
  EXPECT_FALSE(shown("motion-push-action-failure"));
}

TEST_F(MotionPushNotificationsSectionTest, ANarrowCardStacksTheSwitch) {
  section_->show();
  section_->resize(500, 400);
  // The layout may change only after events have been delivered, so the test waits for the
  // condition instead of reading it right after the resize.
  EXPECT_TRUE(processUntil([&] { return section_->switchBelow(); }));
  section_->resize(900, 400);
  EXPECT_TRUE(processUntil([&] { return !section_->switchBelow(); }));
  // Text scaled by 1.5 stacks it too, without any change of width.
  const QFont before = QApplication::font();
  QFont larger = before;
  // Multiplication comes first: a size of 14 gives 14 * 3 / 2 = 21, while 3 / 2 on its own would
  // be 1 in whole numbers and leave the font unchanged.
  larger.setPixelSize(QuillfenceTheme::kBodyPixelSize * 3 / 2);
  QApplication::setFont(larger);
  EXPECT_TRUE(processUntil([&] { return section_->switchBelow(); }));
  // The font belongs to the whole application, so it has to be put back for later tests. Restoring
  // it is also the second half of this check: the width is still 900, and the switch returns to
  // the side.
  QApplication::setFont(before);
  EXPECT_TRUE(processUntil([&] { return !section_->switchBelow(); }));
}

// For assistive technology the status and its switch are one toggle: the status's words, the
// switch's position and availability, and toggling it acts as the switch does.
TEST_F(MotionPushNotificationsSectionTest, AssistiveTechnologyMeetsOneToggle) {
  section_->show();
  waitForTask(coordinator_.initialize());
  QAccessibleInterface *toggle = QAccessible::queryAccessibleInterface(
      section_->findChild<QWidget *>(QStringLiteral("motion-push-enabled-control")));
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->role(), QAccessible::CheckBox);
  // The name opens with the status title and goes on with the explanation and the hint for the
  // switch. The words "Motion notifications are off." occur twice because the title and the later
  // text both contain them.
  EXPECT_EQ(toggle->text(QAccessible::Name),
            QStringLiteral("Motion notifications are off. No motion notification endpoint is active for this device. "
                           "Motion notifications are off. Turn on to request system permission."));
  // Without children, a screen reader has no separate title or switch to step into.
  EXPECT_EQ(toggle->childCount(), 0);
  EXPECT_TRUE(toggle->state().checkable);
  EXPECT_FALSE(toggle->state().checked);
  EXPECT_FALSE(toggle->state().disabled);
  // The switch inside is no second control.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(button("motion-push-enabled-switch"))->state().invisible);

  ASSERT_NE(toggle->actionInterface(), nullptr);
  toggle->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(toggle->state().disabled);  // busy: a second toggle does nothing
  toggle->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  settle();
  EXPECT_EQ(native_->callCount("requestAuthorization"), 1);
  EXPECT_TRUE(toggle->text(QAccessible::Name).startsWith(QStringLiteral("Permission is blocked. ")));
  // Compared with the switch instead of a fixed value, so the check is that the two agree,
  // wherever the refused permission left the switch.
  EXPECT_EQ(toggle->state().checked, button("motion-push-enabled-switch")->isChecked());
  EXPECT_EQ(toggle->state().disabled, !button("motion-push-enabled-switch")->isEnabled());
}

}  // namespace
}  // namespace qf::testing
