#pragma once
// Review sign-in on screen: the entry under the account panel's create form, shown only while this
// installation can sign in for review, and the dialog in which the user types the review account's
// user name and password. Each dialog gets a fresh controller, disposed when it closes; after a
// submitted attempt the panel's account view is reloaded. Nothing typed is kept: both fields are
// emptied on submit and when the dialog goes. UI thread only; the port outlives the entry.
#include "presentation/account_panel/account_space_panel.h"
#include "presentation/review_sign_in/review_account_sign_in_controller.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qf {

class ReviewAccountSignInDialog : public QDialog {
  Q_OBJECT

 public:
  // Owns `controller` and disposes it when it goes; `onAttempted` runs for each validated submission.
  ReviewAccountSignInDialog(std::unique_ptr<ReviewAccountSignInController> controller,
                            std::function<void()> onAttempted, QWidget *parent = nullptr);
  ~ReviewAccountSignInDialog() override;

  ReviewAccountSignInController &controller() const { return *controller_; }
  void reject() override;

 private:
  void render();
  void submit();

  std::unique_ptr<ReviewAccountSignInController> controller_;
  std::function<void()> onAttempted_;
  QLineEdit *username_;
  QLineEdit *password_;
  QLabel *usernameError_;
  QLabel *passwordError_;
  QProgressBar *progress_;
  QLabel *message_;
  QLabel *signingIn_;
  QPushButton *close_;
  QPushButton *submit_;
};

// The entry as the account panel places it; it takes no space unless review sign-in is available.
class ReviewAccountSignInEntry : public QWidget {
  Q_OBJECT

 public:
  explicit ReviewAccountSignInEntry(ReviewAccountSignInEntryInputs inputs, QWidget *parent = nullptr);
  ~ReviewAccountSignInEntry() override;

  ReviewAccountSignInDialog *dialog() const { return dialog_; }

 protected:
  void changeEvent(QEvent *event) override;

 private:
  void open();
  void dialogClosed();
  void render();

  ReviewAccountSignInEntryInputs inputs_;
  std::unique_ptr<ReviewAccountSignInController> availability_;
  QPushButton *button_;
  QPointer<ReviewAccountSignInDialog> dialog_;
  bool attempted_ = false;
};

}  // namespace qf
