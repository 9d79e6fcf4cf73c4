#pragma once
// One displayed Recovery Kit, for saving: its text and QR code, "Copy Recovery Kit", the saved
// confirmation and "Finish". A card belongs to exactly one kit, so its confirmation box survives the
// screen's redraws for that kit and a new kit gets a fresh card. A kit this card copied is taken off
// the clipboard when a save confirmation ends and when the card goes, unless the clipboard has since
// been given something else. UI thread only; the controller outlives the card or the card is told.
#include "presentation/recovery_kit/account_recovery_controller.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QPushButton;

namespace qf {

class RecoveryKitCard : public QWidget {
  Q_OBJECT

 public:
  RecoveryKitCard(AccountRecoveryController *controller, AccountRecoveryKitView kit, AccountRecoveryKitPurpose purpose,
                  std::function<void(const QString &)> notify, QWidget *parent = nullptr);
  ~RecoveryKitCard() override;

  const AccountRecoveryKitView &kit() const { return kit_; }
  AccountRecoveryKitPurpose purpose() const { return purpose_; }
  // Confirming locks the card; the end of a confirmation clears a copied kit from the clipboard.
  void setConfirming(bool confirming);

 private:
  void copyKit();
  void clearCopiedKit();
  void updateEnabled();

  QPointer<AccountRecoveryController> controller_;
  AccountRecoveryKitView kit_;
  AccountRecoveryKitPurpose purpose_;
  std::function<void(const QString &)> notify_;
  QCheckBox *saved_;
  QPushButton *copy_;
  QPushButton *finish_;
  std::optional<QString> copied_;
  bool confirming_ = false;
};

}  // namespace qf
