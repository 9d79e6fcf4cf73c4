#pragma once
// The modal dialogs of the Members page: the invitation dialog (up to 16 cameras, optional Talk and
// Camera control, the expiry, a review of the scope, then the code created; a retry after a failure
// sends the same cameras, permissions and expiry time), the join dialog (a received code, pasted,
// scanned or typed, sent for review and kept in the entry when refused, so that it can be corrected)
// and the confirmations before revoking an invitation or a member and before changing a member's
// future live priority. The dialogs hold only their own input; every effect goes through the
// household sharing controller, and a dialog closes by looking at the controller's state once its
// operation ended. They start no work of their own. UI thread only; the controller outlives the
// dialogs.
#include "presentation/members/household_sharing_controller.h"
#include "presentation/pairing/pair_device_steps.h"

#include <QDialog>
#include <QPointer>

#include <map>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace qf {

class PairingQrScanRequest;

class CreateInvitationDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxCameras = 16;
  static constexpr qint64 kDefaultDurationSeconds = 86'400;

  CreateInvitationDialog(HouseholdSharingController *controller, AccountSpaceView view, QWidget *parent = nullptr);

  bool isReviewing() const { return reviewing_; }
  const std::optional<QDateTime> &fixedExpiry() const { return fixedExpiry_; }
  // Escape and the window's close button do nothing while the invitation is being created.
  void reject() override;

 private:
  struct Draft {
    bool selected = false;
    bool talk = false;
    bool cameraControl = false;
  };

  void render();
  QWidget *editingContent();
  QWidget *reviewingContent();
  QWidget *cameraEditor(const AccountSpaceCameraView &camera, int selectedCount);
  std::vector<const AccountSpaceCameraView *> selectedCameras() const;
  void create();
  void created();

  QPointer<HouseholdSharingController> controller_;
  AccountSpaceView view_;
  std::map<QString, Draft> drafts_;
  qint64 durationSeconds_ = kDefaultDurationSeconds;
  std::optional<QDateTime> fixedExpiry_;
  bool reviewing_ = false;
  bool submitting_ = false;
  std::optional<QString> error_;
  QLabel *title_ = nullptr;
  QVBoxLayout *body_ = nullptr;
  QWidget *content_ = nullptr;
  QPushButton *secondary_ = nullptr;
  QPushButton *primary_ = nullptr;
};

class JoinInvitationDialog : public QDialog {
  Q_OBJECT

 public:
  // Offers "Scan QR" only with a scanner.
  JoinInvitationDialog(HouseholdSharingController *controller, PairingQrScanLauncher scanQrCode,
                       QWidget *parent = nullptr);
  // Escape and the window's close button do nothing while the code is being reviewed.
  void reject() override;

 private:
  void review();
  void reviewed();
  void setReviewing(bool reviewing);
  void showError(const QString &text);
  // The page's notice of why the last review was refused, while that refusal is what the dialog says.
  void showReason();

  QPointer<HouseholdSharingController> controller_;
  QPlainTextEdit *entry_ = nullptr;
  QLabel *error_ = nullptr;
  QLabel *reason_ = nullptr;
  QPushButton *paste_ = nullptr;
  QPushButton *scan_ = nullptr;
  QPushButton *cancel_ = nullptr;
  QPushButton *review_ = nullptr;
  PairingQrScanRequest *scanner_ = nullptr;
  bool reviewing_ = false;
  bool refused_ = false;
};

// A confirmation with "Cancel" (keyed `cancelKey`, or `actionKey` + "-cancel" without one) and one
// action keyed `actionKey`; accepted only by the action.
QDialog *membersConfirmation(const QString &title, const QString &text, const QString &actionText,
                             const QString &actionKey, QWidget *parent, const QString &cancelKey = {});

}  // namespace qf
