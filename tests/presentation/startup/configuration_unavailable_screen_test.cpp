/*
 * Shows the screen for rejected deployment values and checks it from outside, through object names
 * and child widgets. The test pins the full wording, the absence of buttons and input fields, and
 * that wrapped text is not cut off at 800 by 600.
 */
#include "presentation/startup/configuration_unavailable_screen.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ConfigurationUnavailableScreenTest, ShowsExactlyItsThreeTextsAndNoControls) {
  ConfigurationUnavailableScreen screen;
  screen.resize(800, 600);
  screen.show();
  ASSERT_NE(screen.findChild<QWidget *>("deployment-configuration-unavailable"), nullptr);
  const auto *heading = screen.findChild<QLabel *>("deployment-configuration-unavailable-heading");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->text(), "Deployment configuration unavailable");
  EXPECT_EQ(heading->accessibleName(), "Deployment configuration unavailable");

  // Labels without text are skipped, and the rest are compared as one ordered list, so an added,
  // missing or reordered text fails the test.
  QStringList texts;
  for (const QLabel *label : screen.findChildren<QLabel *>()) {
    if (!label->text().isEmpty()) texts << label->text();
  }
  EXPECT_EQ(texts, (QStringList{
                       "Deployment configuration unavailable",
                       "This build is not connected to a trusted Quillfence service. Pairing, accounts, live "
                       "sessions, and shared media remain closed.",
                       "This build's deployment values (service address, authentication origin, protocol "
                       "audiences, or ICE configuration) were rejected. Ask the administrator to rebuild "
                       "Quillfence with values accepted by the distribution preflight.",
                   }));
  // QAbstractButton is the base of push buttons, tool buttons and check boxes, so this rules out
  // all of them at once.
  EXPECT_TRUE(screen.findChildren<QAbstractButton *>().isEmpty());
  EXPECT_TRUE(screen.findChildren<QLineEdit *>().isEmpty());
  // Every text is fully visible: wrapped labels get their whole height.
  for (const QLabel *label : screen.findChildren<QLabel *>()) {
    // A wrapped label's needed height depends on the width the layout gave it, so the two are
    // compared at the label's current width.
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    }
  }
}

}  // namespace
}  // namespace qf
