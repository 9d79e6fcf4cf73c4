#pragma once
// The QR scanner's pieces below its screen state: the failure kinds and their fixed texts, the rule
// that picks the text to accept from one detection, the positioning frame, the placeholder, the
// failure view and the chrome. UI thread only.
#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

namespace qf {

enum class PairingQrScannerFailure { permissionDenied, unsupported, cameraUnavailable };

// "PairingQrScannerFailure." followed by the value's name.
QString pairingQrScannerFailureName(PairingQrScannerFailure failure);

inline constexpr qsizetype kMaxScannedPairingCharacters = 1024;
inline constexpr qsizetype kMaxScannedPairingUtf8Bytes = 1024;

struct ScannedPairingChoice {
  std::optional<QString> accepted;  // the first non-empty value within both bounds
  bool tooLarge = false;            // nothing accepted, but some non-empty value was over a bound
};

// Takes the values of one detection in order, skipping empty ones; stops at the first acceptable one.
ScannedPairingChoice chooseScannedPairingText(const QStringList &values);

namespace scanner_messages {
inline constexpr char kUnreadableFrames[] = "Some camera frames could not be read. Keep the QR steady.";
inline constexpr char kTooLarge[] = "That QR code is too large for Quillfence pairing.";
inline constexpr char kTorchUnavailable[] = "The flashlight is unavailable right now.";
}  // namespace scanner_messages

// The positioning frame's side for an area: the shorter side times 0.68, clamped to [220, 380].
int scannerFrameSide(QSize area);

// Veils everything outside a centred rounded square (radius 24) in black at 60 % and outlines the
// square 3 wide in the success tone. Lets mouse events pass through; announced as "QR positioning frame".
class ScannerFrame : public QWidget {
  Q_OBJECT

 public:
  explicit ScannerFrame(QWidget *parent = nullptr);
  int side() const { return scannerFrameSide(size()); }

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A circular spinner above `text` in white on the scanner's background.
QWidget *scannerPlaceholder(const QString &text);

// The view of a failure: icon, title, text, "Try camera again" (not for unsupported) and
// "Enter code manually".
QWidget *scannerFailureView(PairingQrScannerFailure failure, std::function<void()> retry, std::function<void()> cancel);

// The unsupported view: only "Enter code manually" leads anywhere.
QWidget *unsupportedScanner(std::function<void()> cancel);

struct ScannerChromeInputs {
  std::optional<QString> statusMessage;
  bool torchAvailable = false;
  bool torchOn = false;
  std::function<void()> cancel;
  std::function<void()> toggleTorch;
};
QWidget *scannerChrome(const ScannerChromeInputs &inputs);

}  // namespace qf
