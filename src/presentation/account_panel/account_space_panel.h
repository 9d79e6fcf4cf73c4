#pragma once
// The account and Space panel: the one screen where a person creates or resumes the private Space,
// sees the account and Space, switches Spaces, makes this installation a camera or removes it,
// revokes other cameras, finishes interrupted removals, repairs unreadable records, opens the Recovery
// Kit and trusted-transfer flows, manages trusted devices and deletes the account. A thin screen: it
// renders the account controller's state and its own AccountPanelController's, rebuilding on every
// change while its text fields keep their text and focus, and calls their methods. It starts no work
// of its own. UI thread only; the account controller outlives the panel.
#include "presentation/account_panel/account_panel_controller.h"
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/common/window_class.h"

#include <QDialog>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace qf {

class RedrawAfterPress;

// What the review sign-in entry is given when the panel places it.
struct ReviewAccountSignInEntryInputs {
  AccountSpacePort *port = nullptr;
  std::function<void()> onSignedIn;  // the account controller's load
  bool enabled = false;
};

struct AccountSpacePanelInputs {
  AccountSpaceController *accountSpace = nullptr;
  AccountSpacePort *accountSpacePort = nullptr;
  AccountPanelActions actions;
  // The review sign-in entry of the disconnected create form; absent: not offered.
  std::function<QWidget *(ReviewAccountSignInEntryInputs)> reviewSignInEntry;
  // The confirmations; the panel's own dialogs unless given.
  std::optional<AccountPanelDialogs> dialogs;
};

class AccountSpacePanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kKey = "account-space-panel";

  explicit AccountSpacePanel(AccountSpacePanelInputs inputs, QWidget *parent = nullptr);
  ~AccountSpacePanel() override;

  AccountPanelController *controller() const { return controller_; }
  // The notice shown now, if any.
  QString shownNotice() const;

 signals:
  void closeRequested();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  struct FormErrors {
    std::optional<QString> displayName;
    std::optional<QString> spaceName;
    std::optional<QString> timeZone;
    std::optional<QString> cameraName;
  };

  void render();
  void showNotice(const QString &text, int durationMs);
  QLineEdit *persistentField(const QString &key, const QString &accessibleName, const QString &initial,
                             const QString &hint);
  QWidget *fieldBlock(QLineEdit *field, const QString &label, const std::optional<QString> &error,
                      const QString &note = {});
  void submitCreate();
  void submitCameraEnrollment();
  // A field edited into what its check accepts loses its error at once; one still wrong keeps it
  // until the next press.
  void clearCorrectedError(QLineEdit *field);

  // Views (account_space_panel_views.cpp).
  QWidget *disconnectedView();
  QWidget *resumeForm();
  QWidget *createForm();
  QWidget *connectedView();
  QWidget *spaceHeading();
  QWidget *spacesSection();
  QWidget *trustedDevicesSection();
  QWidget *authorizedCameras();
  QWidget *cameraCard(const AccountSpaceCameraView &camera);
  QWidget *thisInstallationStatus();
  QWidget *enrollAnotherCamera();
  QWidget *dangerZone();
  QWidget *recoveryCardIfAny();
  QWidget *transferCard(bool offerWhenNone);

  AccountSpacePanelInputs inputs_;
  AccountSpaceController *account_;
  AccountPanelController *controller_;
  QWidget *header_ = nullptr;
  QScrollArea *scroll_;
  RedrawAfterPress *redrawAfterPress_;
  QLabel *notice_;
  QTimer noticeTimer_;
  QLineEdit *displayName_;
  QLineEdit *spaceName_;
  QLineEdit *timeZone_;
  QLineEdit *cameraName_;
  FormErrors errors_;
  // The fields whose last edit was cut to their length limit.
  QSet<QLineEdit *> cutFields_;
  bool renderQueued_ = false;
  // Which body the page shows: none (the first load's placeholder), disconnected or connected.
  enum class RenderedBody { none, disconnected, connected };
  RenderedBody renderedBody_ = RenderedBody::none;
  // Made once, at the first create form, and kept across renders with its open dialog.
  QPointer<QWidget> reviewEntry_;
  bool reviewEntryShown_ = false;
};

// The panel over `context` in a modal of the account window class: a sheet 92 % of the height when
// compact, else a dialog at most 680 wide and 760 high. The dialog deletes itself once closed.
QDialog *openAccountSpacePanel(QWidget *context, AccountSpacePanelInputs inputs);

}  // namespace qf
