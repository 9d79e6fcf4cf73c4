/*
 * Builds the device role screen, feeds it mouse and key events, and checks what it draws, which
 * choice it reports and how its two cards are laid out. Each choice has its own counter, raised by
 * the callback given to the constructor. The layout test passes empty callbacks, because it
 * measures positions and makes no choice.
 */
#include "presentation/role/device_role_screen.h"

#include "presentation/common/quillfence_theme.h"
#include "support/screen_text.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(DeviceRoleScreenTest, AsksTheQuestionAndReportsEachChoice) {
  int cameras = 0;
  int viewers = 0;
  DeviceRoleScreen screen([&] { ++cameras; }, [&] { ++viewers; });
  screen.setPalette(QuillfenceTheme::dark().palette());
  screen.setAutoFillBackground(true);
  screen.resize(900, 640);
  screen.show();
  ASSERT_NE(screen.findChild<QWidget *>("device-role-scroll-view"), nullptr);
  // One grab serves all six lookups, so the texts are judged on the same frame.
  const QImage shot = screen.grab().toImage();
  for (const char *text :
       {"Quillfence", "How will you use this device?", "Camera", "Show a QR code and pairing key for your viewer.",
        "Viewer", "Watch your cameras. Add one by QR code or pairing key."}) {
    EXPECT_TRUE(testing::screenshotShowsText(&screen, QString::fromUtf8(text), shot)) << text;
  }
  auto *camera = screen.findChild<QAbstractButton *>("choose-camera-role");
  auto *viewer = screen.findChild<QAbstractButton *>("choose-viewer-role");
  ASSERT_NE(camera, nullptr);
  ASSERT_NE(viewer, nullptr);
  // A press on the card's text counts as a press on the card.
  const QPointF centre(camera->width() / 2.0, camera->height() / 2.0);
  // A button clicks when a press inside it is followed by a release, so both are sent; the release
  // lists no held buttons because the left one has just gone up.
  QMouseEvent press(QEvent::MouseButtonPress, centre, camera->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent release(QEvent::MouseButtonRelease, centre, camera->mapToGlobal(centre), Qt::LeftButton, Qt::NoButton,
                      {});
  QApplication::sendEvent(camera, &press);
  QApplication::sendEvent(camera, &release);
  EXPECT_EQ(cameras, 1);
  viewer->setFocus();
  // Space clicks a focused button when the key is released, not when it goes down.
  QKeyEvent spacePress(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QKeyEvent spaceRelease(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QApplication::sendEvent(viewer, &spacePress);
  QApplication::sendEvent(viewer, &spaceRelease);
  EXPECT_EQ(viewers, 1);
}

TEST(DeviceRoleScreenTest, CardsSitSideBySideFrom720) {
  EXPECT_FALSE(deviceRoleCardsSideBySide(719));
  EXPECT_TRUE(deviceRoleCardsSideBySide(720));
  DeviceRoleScreen screen({}, {});
  screen.resize(719, 600);
  screen.show();
  EXPECT_FALSE(screen.cardsSideBySide());
  auto *camera = screen.findChild<QWidget *>("choose-camera-role");
  auto *viewer = screen.findChild<QWidget *>("choose-viewer-role");
  EXPECT_GT(viewer->y(), camera->y());
  screen.resize(720, 600);
  QApplication::processEvents();
  EXPECT_TRUE(screen.cardsSideBySide());
  // Layouts move widgets from posted events, so another pass runs before the new positions are
  // read.
  QApplication::processEvents();
  EXPECT_EQ(viewer->y(), camera->y());
  EXPECT_GT(viewer->x(), camera->x());
}

}  // namespace
}  // namespace qf
