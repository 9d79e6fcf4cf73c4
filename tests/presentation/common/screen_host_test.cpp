/*
 * Checks that a screen host shows the closed surface in place of a screen that throws while being
 * built or reports a failure later.
 */
#include "presentation/common/screen_host.h"

#include "presentation/common/runtime_closed_surface.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <stdexcept>

namespace qf {
namespace {

TEST(ScreenHostTest, AScreenWhoseBuildThrowsShowsTheClosedSurface) {
  ScreenHost host([]() -> QWidget * { throw std::runtime_error("secret detail"); });
  EXPECT_TRUE(host.isClosed());
  const auto *surface = host.findChild<QuillfenceRuntimeClosedSurface *>();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->accessibleName(), "Quillfence is closed because the application failed.");
  EXPECT_EQ(surface->layoutDirection(), Qt::LeftToRight);
  EXPECT_STREQ(QuillfenceRuntimeClosedSurface::kText, "Quillfence is unavailable");
  // The builder's exception text must not reach the user, so the surface may not hold any label.
  EXPECT_TRUE(host.findChildren<QLabel *>().isEmpty()) << "no error details are shown";
}

TEST(ScreenHostTest, FailingLaterReplacesTheScreen) {
  ScreenHost host([] { return new QLabel("Devices"); });
  ASSERT_FALSE(host.isClosed());
  QPointer<QWidget> screen = host.screen();
  auto *inner = new QWidget(screen);
  // The call gets only a nested widget, so the host has to be found from it.
  ScreenHost::failClosedAround(inner);
  EXPECT_FALSE(host.isClosed()) << "replacement waits until the failing event has unwound";
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_TRUE(host.isClosed());
  // Processing events does not deliver deferred deletions outside a running event loop, so they
  // are sent explicitly before the old screen is expected to be gone.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(screen.isNull());
}

}  // namespace
}  // namespace qf
