/*
 * Builds the widgets that the scanner lays over its preview, and decides which decoded text counts
 * as a pairing text. The building functions return widgets without a parent, so the caller must
 * take each one over. What they show is fixed by their arguments at build time, and a change of
 * state needs a new widget. Presses run callbacks copied into the button connections. ScannerFrame
 * differs in that it works out its square from its current size at each paint.
 */
#include "presentation/pairing/pairing_qr_scanner_views.h"

#include "presentation/common/progress_ring.h"
#include "presentation/pairing/pair_device_presentation.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

namespace qf {
namespace {

const QColor kScannerBackground{0x03, 0x05, 0x07};

QPushButton *scannerButton(const QString &text, ButtonKind kind, std::optional<IconName> icon,
                           const std::function<void()> &action) {
  QPushButton *button = themedButton(text, kind, icon);
  button->setAccessibleName(text);
  // The action is captured by value because the reference may not outlive this call. An empty
  // action leaves the button unconnected, since calling an empty std::function would throw.
  if (action) QObject::connect(button, &QPushButton::clicked, button, [action] { action(); });
  return button;
}

QLabel *scannerLabel(const QString &text, QuillfenceTextStyle style, const QColor &color) {
  QLabel *label = plainTextLabel(text, style);
  label->setAlignment(Qt::AlignHCenter);
  // QColor::name() gives #rrggbb, so any transparency in the color is lost here.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  return label;
}

}  // namespace

QString pairingQrScannerFailureName(PairingQrScannerFailure failure) {
  switch (failure) {
    case PairingQrScannerFailure::permissionDenied: return QStringLiteral("PairingQrScannerFailure.permissionDenied");
    case PairingQrScannerFailure::unsupported: return QStringLiteral("PairingQrScannerFailure.unsupported");
    case PairingQrScannerFailure::cameraUnavailable: return QStringLiteral("PairingQrScannerFailure.cameraUnavailable");
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new failure kind is not handled above.
  return {};
}

// With an empty value, then 1,500 letters, then "abc", the first is skipped, the second sets
// tooLarge, and the third is accepted and clears it again. A list of nothing but empty values
// leaves both fields unset, so the caller can tell "nothing found" from "found but too large".
ScannedPairingChoice chooseScannedPairingText(const QStringList &values) {
  ScannedPairingChoice choice;
  for (const QString &value : values) {
    // Skipped before the size check so that an empty value counts neither as accepted nor as too
    // large.
    if (value.isEmpty()) continue;
    // Both bounds: 1,024 characters may still be far more UTF-8 bytes.
    if (value.size() <= kMaxScannedPairingCharacters && value.toUtf8().size() <= kMaxScannedPairingUtf8Bytes) {
      choice.accepted = value;
      // An oversized value earlier in the list may have set the flag, which must not accompany an
      // accepted text.
      choice.tooLarge = false;
      return choice;
    }
    choice.tooLarge = true;
  }
  return choice;
}

// A 480x800 area gives 480 * 0.68 = 326.4, cut to 326. A shorter side of 300 gives 204, raised to
// 220, and one of 900 gives 612, lowered to 380. An area narrower than 220 still gets 220, so the
// frame then reaches past its edges.
int scannerFrameSide(QSize area) {
  const int shorter = qMin(area.width(), area.height());
  return qBound(220, static_cast<int>(shorter * 0.68), 380);
}

ScannerFrame::ScannerFrame(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(QStringLiteral("QR positioning frame"));
}

void ScannerFrame::paintEvent(QPaintEvent *) {
  const int frameSide = side();
  // Dividing by 2.0 keeps half pixels, so the square stays exactly centred: in 481x800 the side is
  // 327 and the top lies at 236.5.
  const QRectF square((width() - frameSide) / 2.0, (height() - frameSide) / 2.0, frameSide, frameSide);
  QPainterPath veil;
  // With the odd-even rule a point inside the square lies in two shapes and stays unfilled, while
  // a point outside it lies in one and is veiled. This cuts the hole without a second path
  // operation.
  veil.setFillRule(Qt::OddEvenFill);
  veil.addRect(rect());
  veil.addRoundedRect(square, 24, 24);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(veil, QColor(0, 0, 0, 153));
  QPainterPath outline;
  outline.addRoundedRect(square, 24, 24);
  painter.setPen(QPen(pairing_tones::kSuccess, 3));
  // A new painter has no brush, so this strokes the border and leaves the inside clear.
  painter.drawPath(outline);
}

QWidget *scannerPlaceholder(const QString &text) {
  auto *placeholder = new QWidget;
  placeholder->setObjectName(QStringLiteral("scanner-placeholder"));
  // A plain child widget paints no background of its own, so without this the palette color below
  // would have no effect and the preview would show through.
  placeholder->setAutoFillBackground(true);
  QPalette palette = placeholder->palette();
  palette.setColor(QPalette::Window, kScannerBackground);
  placeholder->setPalette(palette);
  auto *column = new QVBoxLayout(placeholder);
  column->addStretch();
  column->addWidget(new ProgressRing(36, 3, Qt::white), 0, Qt::AlignHCenter);
  column->addWidget(scannerLabel(text, QuillfenceTextStyle::bodyLarge, Qt::white));
  column->addStretch();
  return placeholder;
}

QWidget *scannerFailureView(PairingQrScannerFailure failure, std::function<void()> retry,
                            std::function<void()> cancel) {
  QString title;
  QString text;
  // Each failure kind needs a case here, because one without it would show an empty title and
  // text.
  switch (failure) {
    case PairingQrScannerFailure::permissionDenied:
      title = QStringLiteral("Camera access is off");
      text = QStringLiteral("Enable camera access for Quillfence in system settings, then return and try again.");
      break;
    case PairingQrScannerFailure::unsupported:
      title = QStringLiteral("QR scanning is unavailable");
      text = QStringLiteral("This device cannot scan QR codes here. Use the manual pairing code instead.");
      break;
    case PairingQrScannerFailure::cameraUnavailable:
      title = QStringLiteral("Camera could not start");
      text = QStringLiteral("The camera is unavailable or another app is using it. Close other camera apps and retry.");
      break;
  }
  auto *view = new QWidget;
  view->setObjectName(QStringLiteral("scanner-failure"));
  auto *outer = new QVBoxLayout(view);
  auto *inner = new QWidget;
  // The cap keeps lines short in a wide window; the stretches and the centre alignment below then
  // hold the block in the middle.
  inner->setMaximumWidth(520);
  auto *column = new QVBoxLayout(inner);
  auto *icon = new IconTile(
      failure == PairingQrScannerFailure::permissionDenied ? "crossed-out-camera"_icon : "video-off-camera"_icon,
      pairing_tones::kAttention, 64, true);
  icon->setObjectName(QStringLiteral("scanner-failure-icon"));
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addWidget(scannerLabel(title, QuillfenceTextStyle::titleLarge, Qt::white));
  column->addWidget(scannerLabel(text, QuillfenceTextStyle::bodyMedium, pairing_tones::kMuted));
  // For unsupported the retry callback is never connected, which is why unsupportedScanner can
  // pass an empty one.
  if (failure != PairingQrScannerFailure::unsupported) {
    column->addWidget(scannerButton(QStringLiteral("Try camera again"), ButtonKind::filled, "refresh"_icon, retry));
  }
  // Manual entry has no callback of its own: the button runs cancel, so choosing it means leaving
  // the scan.
  column->addWidget(scannerButton(QStringLiteral("Enter code manually"), ButtonKind::outlined, std::nullopt, cancel));
  outer->addStretch();
  outer->addWidget(inner, 0, Qt::AlignHCenter);
  outer->addStretch();
  return view;
}

QWidget *unsupportedScanner(std::function<void()> cancel) {
  return scannerFailureView(
      PairingQrScannerFailure::unsupported, [] {}, std::move(cancel));
}

QWidget *scannerChrome(const ScannerChromeInputs &in) {
  auto *chrome = new QWidget;
  chrome->setObjectName(QStringLiteral("scanner-chrome"));
  auto *column = new QVBoxLayout(chrome);
  auto *top = new QHBoxLayout;
  auto *close = new QToolButton;
  setButtonIcon(close, "close"_icon, Qt::white, 24);
  close->setToolTip(QStringLiteral("Cancel QR scan"));
  close->setAccessibleName(QStringLiteral("Cancel QR scan"));
  // The callback is copied out of the inputs, which belong to the caller and may be gone by the
  // time of a click.
  if (in.cancel) QObject::connect(close, &QToolButton::clicked, close, [cancel = in.cancel] { cancel(); });
  top->addWidget(close);
  auto *titles = new QVBoxLayout;
  QLabel *title = plainTextLabel(QStringLiteral("SCAN PAIRING QR"), QuillfenceTextStyle::labelLarge, false);
  title->setStyleSheet(QStringLiteral("color: white;"));
  titles->addWidget(title);
  titles->addWidget(plainTextLabel(QStringLiteral("Camera access is used only on this screen"),
                                   QuillfenceTextStyle::bodyMedium, false));
  // The stretch factor gives the titles the spare width and so pushes the torch button to the
  // right edge.
  top->addLayout(titles, 1);
  if (in.torchAvailable) {
    auto *torch = new QToolButton;
    torch->setObjectName(QStringLiteral("scanner-torch"));
    // The tooltip names what a press will do, while the icon shows the present state, so the two
    // read as opposites.
    const QString tip = in.torchOn ? QStringLiteral("Turn flashlight off") : QStringLiteral("Turn flashlight on");
    setButtonIcon(torch, in.torchOn ? "flash-on"_icon : "flash-off"_icon, Qt::white, 24);
    torch->setToolTip(tip);
    torch->setAccessibleName(tip);
    if (in.toggleTorch) QObject::connect(torch, &QToolButton::clicked, torch, [toggle = in.toggleTorch] { toggle(); });
    top->addWidget(torch);
  }
  column->addLayout(top);
  // The stretch holds the top bar and the message box apart, leaving the middle free for the
  // positioning frame.
  column->addStretch();
  auto *box = new QFrame;
  box->setStyleSheet(QStringLiteral(
      "QFrame { background: rgba(3, 5, 7, 200); border: 1px solid rgba(255, 255, 255, 40); border-radius: 14px; }"));
  auto *boxColumn = new QVBoxLayout(box);
  // A status message takes the place of the standing instruction rather than adding a line to the
  // box.
  boxColumn->addWidget(in.statusMessage
                           ? scannerLabel(*in.statusMessage, QuillfenceTextStyle::bodyLarge, pairing_tones::kAttention)
                           : scannerLabel(QStringLiteral("Center the camera's Quillfence QR in the frame."),
                                          QuillfenceTextStyle::bodyLarge, Qt::white));
  boxColumn->addWidget(scannerLabel(QStringLiteral("The scanned value is not shown or saved on this screen."),
                                    QuillfenceTextStyle::bodyMedium, pairing_tones::kMuted));
  column->addWidget(box);
  return chrome;
}

}  // namespace qf
