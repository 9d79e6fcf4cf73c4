/*
 * Calls launchQuillfence with substituted resolve and launchRuntime steps and checks that a
 * refusal, an exception or an empty result in either one ends in the unavailable application,
 * which carries the failure reason. The helper unavailable extracts that application from the
 * returned variant. The last test skips the launch and gives QuillfenceWindow a screen factory
 * that throws. Checks on the privacy cover depend on order: it is lifted while processUntil runs
 * the event loop, so screen visibility is asserted after that.
 */
#include "app/startup/quillfence_launch.h"

#include "presentation/common/runtime_closed_surface.h"
#include "presentation/startup/configuration_unavailable_screen.h"
#include "support/test_helpers.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

// The cast is unchecked: a QApplication, not a plain QCoreApplication, must exist before a test
// calls this.
QApplication &application() { return *static_cast<QApplication *>(QCoreApplication::instance()); }

// Constructed directly, without a resolver, for the tests in which resolving has to succeed so
// that the runtime step decides the outcome.
QuillfenceConfiguration localConfiguration() {
  return QuillfenceConfiguration(QUrl("https://127.0.0.1:48443"), false, std::nullopt, "quillfence-control-plane",
                                 "quillfence-live-signaling", {});
}

// Returns a borrowed pointer, valid while the variant lives, or null when the variant holds
// another alternative. Calls that pass a temporary are fine within one expression, because the
// temporary lasts until that full expression ends.
QuillfenceConfigurationUnavailableApp *unavailable(const QuillfenceRunningApp &running) {
  const auto *app = std::get_if<std::unique_ptr<QuillfenceConfigurationUnavailableApp>>(&running);
  return app ? app->get() : nullptr;
}

TEST(QuillfenceLaunchTest, ARejectedConfigurationShowsOnlyTheUnavailableScreen) {
  QuillfenceLaunchOptions options;
  options.resolve = [] {
    return QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure::deploymentConfiguration);
  };
  // The flag separates a runtime step that was skipped from one that ran and returned null, since
  // both could end in the same unavailable application.
  bool runtimeLaunched = false;
  options.launchRuntime = [&runtimeLaunched](const QuillfenceConfiguration &) {
    runtimeLaunched = true;
    return std::unique_ptr<QuillfenceRunningRuntime>();
  };
  const QuillfenceRunningApp running = launchQuillfence(application(), options);
  QuillfenceConfigurationUnavailableApp *app = unavailable(running);
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(runtimeLaunched);
  EXPECT_EQ(app->failure(), QuillfenceBootstrapFailure::deploymentConfiguration);
  QuillfenceWindow *window = app->window();
  EXPECT_EQ(window->windowTitle(), "Quillfence");
  EXPECT_TRUE(window->isVisible());
  // No events have been processed by the test since the launch returned, so the cover is still
  // expected to be on. Moving this below processUntil would make it fail.
  EXPECT_TRUE(window->privacyCover()->isCovered());
  // The cover comes off once a frame of the screen has been drawn.
  ASSERT_TRUE(processUntil([window] { return !window->privacyCover()->isCovered(); }));
  const auto *screen = window->findChild<ConfigurationUnavailableScreen *>();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->isVisible());
  const auto *heading = screen->findChild<QLabel *>("deployment-configuration-unavailable-heading");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->text(), "Deployment configuration unavailable");
  EXPECT_TRUE(heading->isVisible());
}

TEST(QuillfenceLaunchTest, EveryStartUpFailureEndsInTheUnavailableApplication) {
  // The exception comes from the resolver itself, outside any resolution it could return, so the
  // launch has to turn it into a failure of its own.
  QuillfenceLaunchOptions throwingResolve;
  throwingResolve.resolve = []() -> QuillfenceBootstrapResolution { throw std::runtime_error("resolver failed"); };
  EXPECT_EQ(unavailable(launchQuillfence(application(), throwingResolve))->failure(),
            QuillfenceBootstrapFailure::unexpected);

  QuillfenceLaunchOptions empty;
  // This resolution has neither a configuration nor a failure. It must not pass for success, and
  // as it names no reason, the unexpected one is reported.
  empty.resolve = [] { return QuillfenceBootstrapResolution{}; };
  EXPECT_EQ(unavailable(launchQuillfence(application(), empty))->failure(), QuillfenceBootstrapFailure::unexpected);

  QuillfenceLaunchOptions failingRuntime;
  // Resolving succeeds here, so the failure can come just from the runtime step that throws.
  failingRuntime.resolve = [] { return QuillfenceBootstrapResolution{localConfiguration(), std::nullopt}; };
  failingRuntime.launchRuntime = [](const QuillfenceConfiguration &) -> std::unique_ptr<QuillfenceRunningRuntime> {
    throw std::runtime_error("composition failed");
  };
  EXPECT_EQ(unavailable(launchQuillfence(application(), failingRuntime))->failure(),
            QuillfenceBootstrapFailure::unexpected);
}

TEST(QuillfenceLaunchTest, AnAcceptedConfigurationWithoutARuntimeIsUnavailable) {
  QuillfenceLaunchOptions options;
  // launchRuntime keeps its default value, so an accepted configuration alone must not count as a
  // running application.
  options.resolve = [] { return QuillfenceBootstrapResolution{localConfiguration(), std::nullopt}; };
  EXPECT_EQ(unavailable(launchQuillfence(application(), options))->failure(), QuillfenceBootstrapFailure::unexpected);
}

TEST(QuillfenceLaunchTest, AHomeScreenThatFailsToBuildShowsTheClosedSurfaceUnderTheCover) {
  // The factory's exception has to be contained by the window. If it escaped the constructor or
  // show, the test would fail before reaching its first check.
  QuillfenceWindow window([]() -> QWidget * { throw std::runtime_error("screen failed"); });
  window.show();
  EXPECT_TRUE(window.screenHost()->isClosed());
  ASSERT_TRUE(processUntil([&window] { return !window.privacyCover()->isCovered(); }));
  const auto *surface = window.findChild<QuillfenceRuntimeClosedSurface *>();
  ASSERT_NE(surface, nullptr);
  EXPECT_TRUE(surface->isVisible());
}

}  // namespace
}  // namespace qf
