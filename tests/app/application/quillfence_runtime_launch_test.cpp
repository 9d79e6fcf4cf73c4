// The launch of the real runtime for an accepted configuration on the offscreen platform, and its
// fallback to the unavailable application when any step fails.
#include "app/application/quillfence_runtime_launch.h"

#include "platform/session/session_lifecycle_monitor.h"
#include "app/startup/quillfence_window.h"
#include "app/services/quillfence_services_media.h"
#include "core/async/wait_for_task.h"
#include "media/recording/media_producer_registry.h"
#include "platform/keychain/in_memory_keychain.h"
#include "presentation/role/device_role_screen.h"
#include "presentation/startup/configuration_unavailable_screen.h"
#include "security/local/app_lock_policy_latch.h"
#include "support/fake_local_authentication.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

// The resolve step in launch() returns this with no failure beside it, so the launch goes on to
// build the runtime.
QuillfenceConfiguration launchConfiguration() {
  return QuillfenceConfiguration(QUrl(QStringLiteral("https://127.0.0.1:48443")), false, std::nullopt,
                                 QStringLiteral("quillfence-control-plane"),
                                 QStringLiteral("quillfence-live-signaling"), {});
}

// Raises the count before it reports the release, so whoever waits for the release finds the close
// already counted. `closes` points into the rig, which must outlive the close.
QCoro::Task<> countClose(int *closes, SharedOperation<> released) {
  ++*closes;
  released.succeed();
  co_return;
}

// What a launch was given and what it built.
struct LaunchRig {
  // The steps capture the rig and read its fail flags when they run, not here, so a test sets the
  // flags before launch() and keeps the rig alive as long as what was launched.
  QuillfenceRuntimeLaunchSteps steps() {
    QuillfenceRuntimeLaunchSteps steps;
    steps.initializePlayback = [this] {
      // Counted before the throw, so a failed attempt counts too.
      ++playbackInitialized;
      if (failPlayback) throw std::runtime_error("playback unavailable");
    };
    steps.services = [this](const QuillfenceConfiguration &configuration) {
      if (failServices) throw std::runtime_error("keychain unavailable");
      QuillfenceServicesOptions options;
      // Media files go to the rig's temporary directory, which is removed with the rig.
      options.fixedMediaBaseDirectory = directory.path();
      options.cameraHealthOnSystemBus = false;
      // The latch's lambda holds its own copy of the path, so it needs nothing from the rig when
      // it is called.
      const QString base = directory.path();
      auto services =
          std::make_unique<QuillfenceServices>(configuration, std::make_unique<InMemoryKeychain>(),
                                               std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                   kAppLockPolicyLatchPath, [base] { return base; })),
                                               std::move(options));
      // Disposal closes every media producer: a registered one shows when the root was disposed.
      SharedOperation<> released;
      services->media().mediaProducerRegistry().registerProducer(
          [this, released] { return countClose(&disposals, released); }, released);
      // Reached only once the root is whole and its producer registered, so each root counted here
      // can also be counted in `disposals`.
      ++servicesBuilt;
      return services;
    };
    auto authentication = std::make_shared<testing::FakeLocalAuthentication::Shared>();
    steps.app.authentication = [this, authentication]() -> std::unique_ptr<LocalAuthentication> {
      // Throws when a root already exists, which makes this the case where the launch has
      // something to dispose.
      if (failApplication) throw std::runtime_error("no authenticator");
      return std::make_unique<testing::FakeLocalAuthentication>(authentication);
    };
    steps.app.sessionLifecycle = [] {
      // No connection was opened under this name, so Qt gives a disconnected one and the monitor
      // hears nothing from the machine's real session service.
      return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
    };
    steps.app.watchConnectivity = false;
    return steps;
  }

  // Goes through the same launchQuillfence() entry with only the resolve and runtime steps
  // replaced. A QApplication must already exist, as the cast below is unchecked.
  QuillfenceRunningApp launch() {
    QuillfenceLaunchOptions options;
    options.resolve = [] { return QuillfenceBootstrapResolution{launchConfiguration(), std::nullopt}; };
    options.launchRuntime = [this](const QuillfenceConfiguration &configuration) {
      return std::unique_ptr<QuillfenceRunningRuntime>(launchQuillfenceRuntime(configuration, steps()));
    };
    return launchQuillfence(*static_cast<QApplication *>(QCoreApplication::instance()), options);
  }

  QTemporaryDir directory;
  bool failPlayback = false;
  bool failServices = false;
  bool failApplication = false;
  int playbackInitialized = 0;
  int servicesBuilt = 0;
  int disposals = 0;
};

TEST(QuillfenceRuntimeLaunchTest, AnAcceptedConfigurationStartsAtTheRoleScreen) {
  // Declared before `running`, so it is destroyed after it: the runtime's callbacks still write to
  // the rig's counters.
  LaunchRig rig;
  QuillfenceRunningApp running = rig.launch();
  auto *runtime = std::get_if<std::unique_ptr<QuillfenceRunningRuntime>>(&running);
  ASSERT_NE(runtime, nullptr);
  auto *app = dynamic_cast<QuillfenceApp *>(runtime->get());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(rig.playbackInitialized, 1);
  EXPECT_EQ(rig.servicesBuilt, 1);
  QuillfenceWindow *window = app->window();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Quillfence");
  // The role screen comes up through the event loop, and the privacy cover must be off before the
  // screenshot below can show the texts.
  ASSERT_TRUE(processUntil([&] {
    auto *role = window->findChild<DeviceRoleScreen *>();
    return role && role->isVisible() && !window->privacyCover()->isCovered();
  }));
  for (const char *text : {"How will you use this device?", "Camera", "Viewer"}) {
    EXPECT_TRUE(testing::screenshotShowsText(window, QString::fromUtf8(text))) << text;
  }
  waitForTask(app->dispose());
  EXPECT_EQ(rig.disposals, 1);
}

TEST(QuillfenceRuntimeLaunchTest, AFailingStepDisposesWhatWasBuiltAndShowsTheUnavailableApplication) {
  struct Case {
    const char *name;
    bool failPlayback;
    bool failServices;
    bool failApplication;
    int servicesBuilt;
  };
  // The last number is both the roots built and the disposals expected: a failure in the first two
  // steps leaves 0 of each, one in the application step leaves 1 of each.
  const std::vector<Case> cases = {
      {"saved-clip playback", true, false, false, 0},
      {"composition root", false, true, false, 0},
      {"application object", false, false, true, 1},
  };
  for (const Case &c : cases) {
    LaunchRig rig;
    rig.failPlayback = c.failPlayback;
    rig.failServices = c.failServices;
    rig.failApplication = c.failApplication;
    QuillfenceRunningApp running = rig.launch();
    auto *unavailable = std::get_if<std::unique_ptr<QuillfenceConfigurationUnavailableApp>>(&running);
    ASSERT_NE(unavailable, nullptr) << c.name;
    // Whichever step throws, the failure shown is the same one.
    EXPECT_EQ((*unavailable)->failure(), QuillfenceBootstrapFailure::unexpected) << c.name;
    EXPECT_NE((*unavailable)->window()->findChild<ConfigurationUnavailableScreen *>(), nullptr) << c.name;
    EXPECT_EQ(rig.servicesBuilt, c.servicesBuilt) << c.name;
    // A root that was built is disposed exactly once, and nothing else was.
    ASSERT_TRUE(processUntil([&] { return rig.disposals == c.servicesBuilt; })) << c.name;
  }
}

// The development build's test camera numbers its pictures when its environment asks for exactly that.
TEST(QuillfenceRuntimeLaunchTest, TheDevelopmentTestCameraNumbersItsPicturesOnlyWhenAsked) {
  const QByteArray kept = qgetenv("QF_TEST_CAMERA_FRAME_NUMBERS");
  // qgetenv() returns an empty array both for an unset variable and for an empty one, so this flag
  // is what tells them apart when restoring.
  const bool wasSet = qEnvironmentVariableIsSet("QF_TEST_CAMERA_FRAME_NUMBERS");
  // Only "1" turns numbering on. The empty string sets the variable to nothing, while nullptr
  // removes it.
  for (const auto &[value, numbered] : std::vector<std::pair<const char *, bool>>{
           {"1", true}, {"0", false}, {"", false}, {"yes", false}, {nullptr, false}}) {
    if (value == nullptr) {
      qunsetenv("QF_TEST_CAMERA_FRAME_NUMBERS");
    } else {
      qputenv("QF_TEST_CAMERA_FRAME_NUMBERS", value);
    }
    // The variable changes on each pass, so the function has to read it anew at every call. EXPECT
    // rather than ASSERT lets a failure still reach the restore below.
    EXPECT_EQ(developmentTestCameraFrameNumbers(), numbered) << (value ? value : "unset");
  }
  // The environment belongs to the whole process, so later tests must find it as it was.
  if (wasSet) {
    qputenv("QF_TEST_CAMERA_FRAME_NUMBERS", kept);
  } else {
    qunsetenv("QF_TEST_CAMERA_FRAME_NUMBERS");
  }
}

}  // namespace
}  // namespace qf
