#pragma once
// The one screen through which two devices pair: it renders its PairingController's state as one flow
// panel at a time and turns the user's actions into controller calls. It owns the controller and
// disposes it when closed or replaced. It keeps the offer's expiry on the local clock (a 1 s ticker),
// asks every 4 s whether the viewer joined in the simple camera flow while shown, finishes the
// simple flow by itself once paired, keeps the person's scroll position across state changes, and clears a pairing code
// it copied from the clipboard when the flow ends, unless the clipboard holds other text by then. UI thread only.
#include "pairing/controller/pairing_controller.h"
#include "presentation/pairing/pair_device_panels.h"
#include "presentation/pairing/pair_device_steps.h"

#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qf {

struct PairDeviceScreenConfig {
  std::unique_ptr<PairingController> controller;
  PairingMode mode = PairingMode::viewerJoin;
  PairingPurpose purpose = PairingPurpose::legacyLive;
  std::function<void()> onCancelled;
  std::function<void()> onPaired;
  PairingQrScanLauncher scanQrCode;
  UtcClock utcNow;
  bool simpleFlow = false;
  std::function<void()> onStartExistingCamera;
};

class PairDeviceScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kExpiryTick{1000};
  static constexpr std::chrono::milliseconds kPeerCheckInterval{4000};
  static constexpr qsizetype kMaxPastedUtf8Bytes = 1024;

  explicit PairDeviceScreen(PairDeviceScreenConfig config, QWidget *parent = nullptr);
  ~PairDeviceScreen() override;

  // The host rebuilds the screen with new inputs.
  void replaceConfig(PairDeviceScreenConfig config);

  PairingController *controller() const { return config_.controller.get(); }
  bool isSimple() const { return config_.simpleFlow && config_.purpose == PairingPurpose::legacyLive; }
  // Shown on screen, with or without the focus: a camera beside another window still notices its viewer.
  bool isForeground() const {
    return !lifecycle_ || *lifecycle_ == Qt::ApplicationActive || *lifecycle_ == Qt::ApplicationInactive;
  }
  bool expiryTickerRunning() const { return expiryTicker_ != nullptr; }
  bool peerCheckRunning() const { return simpleSyncTimer_ != nullptr; }
  const ExpiryClock &expiryClock() const { return *expiryClock_; }
  // The transient message shown last, or empty.
  QString safeMessage() const;

  // The application lifecycle; the application object's changes arrive here.
  void setLifecycleState(Qt::ApplicationState state);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void handleControllerChanged();
  void syncExpiryTicker();
  void handleExpiryTick();
  void syncSimpleFlow();
  void handlePeerCheckTick();
  void runScheduledFinish(quint64 generation, const void *controller, std::optional<PairCredential> credential);
  void clearCopiedPayloadIfOwned();
  bool contentAccessible() const;
  bool routeIsCurrent() const;
  bool expiryAfterNow() const;
  void startOffer();
  void handleScanned(quint64 generation, const PairingScanOutcome &outcome);

  // Actions.
  void joinViewer();
  // True for a typed text of at most kMaxPastedUtf8Bytes; otherwise shows why it is not joined.
  bool joinableTypedText(const QString &text);
  // Whether the text passes the key's own checks (its form, its canonical secret and expiry, its purpose).
  bool passesKeyChecks(const QString &text) const;
  void pastePayload();
  void scanViewer();
  void retry();
  void restart();
  void finish();
  void cancel();
  void copyPayload(const QString &text);
  void showSafeMessage(const QString &text);
  void join(const QString &text);

  void rebuild();
  void restoreScroll(int value);
  QWidget *buildFlow();
  QWidget *buildConfirmationFlow();
  QString encodedTransferPayload();

  PairDeviceScreenConfig config_;
  PairDeviceSteps *steps_;
  QLineEdit *payloadField_;
  ExpiryClock *expiryClock_;
  QTimer *expiryTicker_ = nullptr;
  QTimer *simpleSyncTimer_ = nullptr;
  bool simpleFinishScheduled_ = false;
  bool simpleFinished_ = false;
  std::optional<PairingTransferPayload> encodedPayloadSource_;
  std::optional<QString> encodedPayload_;
  std::optional<QString> copiedPayload_;
  std::optional<QString> entryError_;
  std::optional<Qt::ApplicationState> lifecycle_;
  quint64 generation_ = 0;  // raised on controller replacement and disposal
  bool disposed_ = false;

  QVBoxLayout *pageLayout_;
  QWidget *topBar_ = nullptr;
  QScrollArea *scroll_;
  QWidget *content_ = nullptr;
  QLabel *message_;
  QTimer *messageTimer_;
  int windowClass_ = -1;
};

}  // namespace qf
