// Review sign-in as a person meets it, on the offscreen platform, over a real root and the local
// service whose review account and password are settings given here (a fresh random password per
// run): the entry appears only where review sign-in is possible, a blank user name is refused before
// anything is sent, a wrong password shows the fixed failure with both fields emptied, and the right
// one opens the Review Space and has the panel reload its account view.
#include "presentation/review_sign_in/review_account_sign_in.h"

#include "account_app_rig.h"
#include "app/live_root_fixture.h"
#include "app/services/quillfence_services_accounts.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

// A review password as the service issues them: 32 random bytes, canonical base64url.
QString freshReviewPassword() {
  const QByteArray bytes = secureRandomBytes(32);
  std::vector<int> values;
  for (const char byte : bytes) values.push_back(static_cast<unsigned char>(byte));
  return canonicalBase64Url(values);
}

class ReviewAccountSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    password_ = freshReviewPassword();
    server_.addReviewAccount(kUsername, password_);
    root_ = std::make_unique<testing::LiveRoot>(server_);
    port_ = (*root_)->accounts().createAccountSpacePort();
    ReviewAccountSignInEntryInputs inputs{port_.get(), [this] { ++reloads_; }, true};
    // The entry in a window of a compact window's height: the dialog opens within the window it opens
    // over, and grows within it for its messages.
    host_.resize(480, 720);
    entry_ = new ReviewAccountSignInEntry(std::move(inputs), &host_);
    host_.show();
  }
  void TearDown() override {
    delete entry_;
    processUntil([] { return false; }, std::chrono::milliseconds(50));
    port_.reset();
    root_.reset();
  }

  ReviewAccountSignInDialog *openDialog() {
    if (!processUntil([&] { return entry_->isVisible(); })) return nullptr;
    entry_->findChild<QPushButton *>(QStringLiteral("open-review-account-sign-in"))->click();
    ReviewAccountSignInDialog *dialog = entry_->dialog();
    if (!dialog ||
        !processUntil([&] { return dialog->controller().state().phase == ReviewAccountSignInPhase::ready; })) {
      return nullptr;
    }
    return dialog;
  }
  static void type(ReviewAccountSignInDialog *dialog, const QString &username, const QString &password) {
    dialog->findChild<QLineEdit *>(QStringLiteral("review-account-username"))->setText(username);
    dialog->findChild<QLineEdit *>(QStringLiteral("review-account-password"))->setText(password);
    dialog->findChild<QPushButton *>(QStringLiteral("submit-review-account-sign-in"))->click();
  }

  inline static const QString kUsername = QStringLiteral("reviewer@example");
  testing::ControlPlaneTestService server_;
  QString password_;
  std::unique_ptr<testing::LiveRoot> root_;
  std::unique_ptr<AccountSpacePort> port_;
  QWidget host_;
  ReviewAccountSignInEntry *entry_ = nullptr;
  int reloads_ = 0;
};

TEST_F(ReviewAccountSignInTest, AWrongPasswordIsRefusedAndTheRightOneOpensTheReviewSpace) {
  ReviewAccountSignInDialog *dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  auto *username = dialog->findChild<QLineEdit *>(QStringLiteral("review-account-username"));
  auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("review-account-password"));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);

  type(dialog, QStringLiteral("   "), password_);
  EXPECT_TRUE(testing::visibleTexts(dialog).contains(QStringLiteral("Enter the review username.")));
  EXPECT_EQ(dialog->controller().state().phase, ReviewAccountSignInPhase::ready) << "nothing was sent";

  type(dialog, QStringLiteral("  ") + kUsername + QStringLiteral(" "), freshReviewPassword());
  EXPECT_TRUE(username->text().isEmpty() && password->text().isEmpty()) << "emptied at once";
  ASSERT_TRUE(processUntil([&] { return dialog->controller().state().phase == ReviewAccountSignInPhase::error; }));
  auto *message = dialog->findChild<QLabel *>(QStringLiteral("review-account-sign-in-message"));
  EXPECT_EQ(message->text(),
            QStringLiteral("Review sign-in could not be completed. Check the credentials and connection, then try "
                           "again. If setup reached the server, its protected retry is kept for this device."));
  EXPECT_TRUE(username->isEnabled());
  // The message shows whole and in view: the dialog grew for it.
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  const QStringList cut = testing::cutTexts(dialog);
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  for (QScrollArea *area : dialog->findChildren<QScrollArea *>()) {
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "the message scrolled out of view";
  }

  QPointer<ReviewAccountSignInDialog> watched(dialog);
  type(dialog, kUsername, password_);
  // While signing in, a small spinner stands in the button's label.
  auto *submit = dialog->findChild<QPushButton *>(QStringLiteral("submit-review-account-sign-in"));
  EXPECT_EQ(dialog->controller().state().phase, ReviewAccountSignInPhase::signingIn);
  EXPECT_TRUE(submit->property("busy").toBool());
  EXPECT_TRUE(submit->text().isEmpty());
  EXPECT_EQ(submit->accessibleName(), QStringLiteral("Sign in"));
  ASSERT_TRUE(processUntil([&] { return !watched || !watched->isVisible(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(processUntil([&] { return reloads_ == 1; }));
  const auto view = waitForTask(port_->load());
  ASSERT_TRUE(view.has_value()) << "this installation is signed in to the Review Space";
}

TEST_F(ReviewAccountSignInTest, CancellingWithoutASubmissionDoesNotReloadThePanel) {
  ReviewAccountSignInDialog *dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QPushButton *>(QStringLiteral("close-review-account-sign-in"))->click();
  ASSERT_TRUE(processUntil([&] { return entry_->dialog() == nullptr; }));
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(reloads_, 0);
}

// In the running application, from the account panel: a wrong password leaves the dialog open with
// its message, and the panel behind it stays.
TEST(ReviewAccountSignInAppTest, AFirstFailureFromThePanelKeepsTheDialogWithItsMessage) {
  testing::ControlPlaneTestService service;
  ASSERT_TRUE(service.listen());
  service.addReviewAccount(QStringLiteral("reviewer@example"), freshReviewPassword());
  testing::AccountInstallation installation(service);
  testing::RunningApp running(installation);
  running.enterViewer();
  ASSERT_NE(running.openPanel(), nullptr);
  running.click(QStringLiteral("open-review-account-sign-in"));
  ReviewAccountSignInDialog *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] {
    dialog = running.findAs<ReviewAccountSignInDialog>(QStringLiteral("review-account-sign-in-dialog"));
    return dialog && dialog->isVisible() && dialog->controller().state().phase == ReviewAccountSignInPhase::ready;
  }));
  QPointer<ReviewAccountSignInDialog> watched(dialog);
  dialog->findChild<QLineEdit *>(QStringLiteral("review-account-username"))
      ->setText(QStringLiteral("reviewer@example"));
  dialog->findChild<QLineEdit *>(QStringLiteral("review-account-password"))->setText(freshReviewPassword());
  dialog->findChild<QPushButton *>(QStringLiteral("submit-review-account-sign-in"))->click();
  ASSERT_TRUE(
      processUntil([&] { return !watched || watched->controller().state().phase == ReviewAccountSignInPhase::error; }));
  processUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_TRUE(watched && watched->isVisible()) << "the dialog closed on the failure";
  auto *message = watched->findChild<QLabel *>(QStringLiteral("review-account-sign-in-message"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_FALSE(message->text().isEmpty());
}

}  // namespace
}  // namespace qf
