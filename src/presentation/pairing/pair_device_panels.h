#pragma once
// The stateless panels of the pair device screen: top bar, introduction, and one flow panel at a time
// (offer, comparison, code entry, progress, waiting, paired, terminal). Each builder returns a new
// widget with the fixed texts of its mode and purpose; actions are the caller's. Expiry pills follow
// an ExpiryClock and redraw alone. UI thread only.
#include "presentation/pairing/pair_device_presentation.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;

namespace qf {

// The screen's sampled UTC time; pills listen to it. Tells listeners only when the value changes.
class ExpiryClock : public QObject {
  Q_OBJECT

 public:
  explicit ExpiryClock(UtcMicros now, QObject *parent = nullptr) : QObject(parent), now_(now) {}
  UtcMicros now() const { return now_; }
  void set(UtcMicros now) {
    if (now == now_) return;
    now_ = now;
    emit changed();
  }

 signals:
  void changed();

 private:
  UtcMicros now_;
};

using PanelAction = std::function<void()>;

QWidget *pairingTopBar(PairingMode mode, PairingPurpose purpose, const PairingPhasePresentation &presentation,
                       bool paired, PanelAction close);
QWidget *pairingIntro(PairingMode mode, PairingPurpose purpose, bool compact);
QWidget *expiryPill(UtcMicros expiry, ExpiryClock *clock);

struct CameraOfferPanelInputs {
  QString qrText;
  std::optional<QString> pairingKey;  // the simple flow only
  std::optional<UtcMicros> expiry;
  ExpiryClock *clock = nullptr;
  PanelAction copy;
  PairingPurpose purpose = PairingPurpose::legacyLive;
};
QWidget *cameraOfferPanel(const CameraOfferPanelInputs &inputs);

struct VerificationPanelInputs {
  std::optional<QString> code;
  std::optional<UtcMicros> expiry;
  bool canConfirm = false;
  PanelAction confirm;
  bool waitingForJoin = false;
  PanelAction check;
  PanelAction cancel;
  PairingPurpose purpose = PairingPurpose::legacyLive;
  ExpiryClock *clock = nullptr;
};
QWidget *verificationPanel(const VerificationPanelInputs &inputs);

struct ViewerEntryPanelInputs {
  QLineEdit *field = nullptr;  // the screen's entry field; the panel reparents it
  std::optional<QString> error;
  bool scanningAvailable = true;
  PanelAction scan;
  PanelAction paste;
  PanelAction join;
  PanelAction cancel;
  PairingPurpose purpose = PairingPurpose::legacyLive;
  bool simple = false;
};
QWidget *viewerEntryPanel(const ViewerEntryPanelInputs &inputs);

QWidget *progressPanel(const QString &title, const QString &message, PanelAction cancel);
QWidget *waitingPanel(std::optional<UtcMicros> expiry, ExpiryClock *clock, PanelAction cancel, PairingPurpose purpose);
QWidget *pairedPanel(PairingPurpose purpose, PanelAction finish);

struct TerminalPanelInputs {
  IconName icon = "shield"_icon;
  QColor tone;
  QString title;
  QString message;
  QString primaryLabel;
  PanelAction primary;
  std::optional<QString> secondaryLabel;
  PanelAction secondary;
  PanelAction cancel;
};
QWidget *terminalPanel(const TerminalPanelInputs &inputs);
// The comparison code the service gave cannot be compared (not six digits, or missing where one is
// due): nothing was paired, and the person starts over.
QWidget *verificationUnavailablePanel(PanelAction restart, PanelAction cancel);

}  // namespace qf
