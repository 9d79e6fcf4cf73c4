/*
 * Builds the cards, the top bar and the intro of the pairing screen as widget trees from plain
 * input values. A card panel starts from flowCard, fills the column it hands back and connects its
 * buttons to the caller's callbacks through pairingButton. The panels hold no pairing state: a new
 * state is shown by building a new panel, and only the expiry pill and the comparison code change
 * by themselves, on a clock tick and on a resize. Widgets are returned without a parent, so the
 * caller must place them in a layout or delete them.
 */
#include "presentation/pairing/pair_device_panels.h"

#include "presentation/common/break_anywhere_label.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/pairing/qr_code_view.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace qf {
namespace {

bool isTransfer(PairingPurpose purpose) { return purpose == PairingPurpose::accountDeviceTransfer; }

// Makes a themed button that runs `action` when clicked; with an empty action the button is drawn
// but does nothing.
QPushButton *pairingButton(const QString &text, ButtonKind kind, std::optional<IconName> icon,
                           const PanelAction &action) {
  QPushButton *button = themedButton(text, kind, icon);
  button->setAccessibleName(text);
  // The action is copied into the lambda, because the inputs it comes from are often locals of the
  // caller and are gone by the time of the click. With the button as context the connection ends
  // when the button is deleted.
  if (action) QObject::connect(button, &QPushButton::clicked, button, [action] { action(); });
  return button;
}

// A maximum width of 0 means no limit. A label with a limit should go into its column through
// addCentredText, which keeps it centred once it stops growing.
QLabel *centredLabel(const QString &text, QuillfenceTextStyle style, int maxWidth = 0) {
  QLabel *label = plainTextLabel(text, style);
  label->setAlignment(Qt::AlignHCenter);
  if (maxWidth > 0) label->setMaximumWidth(maxWidth);
  return label;
}

// Adds a wrapped label centred in the column at most its maximum width: a label aligned in the
// column would keep its preferred width (a fraction of the card) and the height reckoned for it,
// which cuts its text after two lines. Between stretches it takes the width it is given and the height
// its text needs at that width.
void addCentredText(QVBoxLayout *column, QLabel *label) {
  auto *row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  // In a column of 700 a label limited to 500 stops there and the two stretches share the
  // remaining 200. A label without a limit takes 1000 parts of 1002, practically the whole row.
  row->addWidget(label, 1000);
  row->addStretch(1);
  column->addLayout(row);
}

// A flow panel: a surface card with an inner margin of 16 around a column.
QWidget *flowCard(QVBoxLayout *&column) {
  // Gives back two things: the card as the result and, through the reference, the column that the
  // caller fills afterwards. The column belongs to the inner widget, so it must not be used once
  // the card has been deleted.
  auto *inner = new QWidget;
  column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  return new SurfaceCard(inner, QMargins(16, 16, 16, 16));
}

// A tile of 40 with two lines beside it. The stretch of 1 gives the lines all the width that the
// tile leaves, so a long title has the whole rest of the row.
QWidget *cardHeader(const QString &eyebrow, const QString &title, IconName icon) {
  auto *header = new QWidget;
  auto *row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new IconTile(icon, pairing_tones::kSuccess, 40, false));
  auto *lines = new QVBoxLayout;
  QLabel *eyebrowLabel = plainTextLabel(eyebrow, QuillfenceTextStyle::labelLarge, false);
  eyebrowLabel->setStyleSheet(QStringLiteral("color: %1; letter-spacing: 1px;").arg(pairing_tones::kSuccess.name()));
  lines->addWidget(eyebrowLabel);
  lines->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  row->addLayout(lines, 1);
  return header;
}

// Holds one pill and swaps it for a new one when the remaining time reads differently. Without a
// clock it shows the value for the moment it was built and stays at that.
class ExpiryPillView : public QWidget {
 public:
  ExpiryPillView(UtcMicros expiry, ExpiryClock *clock) : expiry_(expiry) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setAlignment(Qt::AlignHCenter);
    redraw(clock ? clock->now() : systemUtcNow());
    // The view is the context object, so ticks stop reaching it once its panel is deleted, even
    // though the clock lives on for the next panel.
    if (clock) QObject::connect(clock, &ExpiryClock::changed, this, [this, clock] { redraw(clock->now()); });
  }

 private:
  // Only the pill's value is rebuilt on a tick.
  void redraw(UtcMicros now) {
    const ExpiryPillValue value = expiryPillValueFor(expiry_, now);
    // The text alone decides: a tick that leaves it the same keeps the pill and spares the layout.
    // A new tone or accessible name is therefore taken over together with the next new text.
    if (pill_ && pill_->label() == value.text) return;
    // Deleting the pill also removes it from the layout, so the new one takes its place and does
    // not stand beside it. On the first call the pointer is null and the deletion does nothing.
    delete pill_;
    pill_ = new StatusPill(value.text, value.tone, "timer"_icon, true);
    pill_->setAccessibleName(value.accessibleLabel);
    // Fixed in both directions, so the pill keeps the size of its text and is not stretched over
    // the width of the card.
    pill_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout_->addWidget(pill_);
  }

  UtcMicros expiry_;
  QHBoxLayout *layout_ = nullptr;
  StatusPill *pill_ = nullptr;
};

// The comparison code in one line at the display size, shrunk (never below half of it) when its box
// is narrower than the digits, so that every glyph is drawn whole at any width the card allows.
class ComparisonCodeLabel : public QLabel {
 public:
  explicit ComparisonCodeLabel(const QString &text) : QLabel(text) {
    setTextFormat(Qt::PlainText);
    // The digits cannot be selected or copied with the mouse; they are there to be compared by
    // eye.
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAlignment(Qt::AlignCenter);
    setWordWrap(false);
    QuillfenceTheme::dark().styleLabel(this, QuillfenceTextStyle::displaySmall);
    // Read after the label was styled, so that it starts from the display size. The sizes further
    // down are worked out from pixelSize(), which is -1 for a font set in points, so the display
    // style must give its size in pixels.
    baseFont_ = font();
    baseFont_.setLetterSpacing(QFont::AbsoluteSpacing, 7.0);
    baseFont_.setBold(true);
    setFont(baseFont_);
    // Preferred lets a narrow card press the label down to its minimum width. The fixed height
    // keeps the box as tall as the full-size digits even when they are drawn smaller.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  // Measured with the base font, not the font in use: a hint taken from a shrunk font would ask
  // for less room and could keep the code small after the card has widened again.
  QSize sizeHint() const override { return boxFor(baseFont_); }

  // The width is that of the digits at half the base size, so the label does not force a narrow
  // card wider. The height stays that of the full size, so the card does not jump as the font
  // changes.
  QSize minimumSizeHint() const override {
    QFont smallest = baseFont_;
    smallest.setPixelSize(baseFont_.pixelSize() / 2);
    return QSize(boxFor(smallest).width(), sizeHint().height());
  }

 protected:
  void changeEvent(QEvent *event) override {
    QLabel::changeEvent(event);
    // The panel sets the style sheet with the padding and border only after the label is built.
    // That changes the space around the text, so the layout must ask for the size hints again.
    if (event->type() == QEvent::StyleChange) updateGeometry();
  }

  void resizeEvent(QResizeEvent *event) override {
    QLabel::resizeEvent(event);
    fitFont();
  }

 private:
  // Frame, border, padding and margins around the text, as the style lays them out.
  QSize chrome() const { return size() - contentsRect().size(); }

  QSize boxFor(const QFont &font) const {
    const QFontMetrics metrics(font);
    // The 2 spare pixels are the same as in fitFont, so a label given exactly the width it asks
    // for keeps the full font size.
    return QSize(metrics.horizontalAdvance(text()) + 2, metrics.height()) + chrome();
  }

  // Starts from the base size on each resize and goes down pixel by pixel, 40, 39, 38 and so on
  // for a base of 40, until the digits fit. Starting from the top is what lets the code grow again
  // in a wider box.
  void fitFont() {
    const int room = contentsRect().width();
    QFont fitted = baseFont_;
    for (int pixels = baseFont_.pixelSize(); pixels > baseFont_.pixelSize() / 2; --pixels) {
      fitted.setPixelSize(pixels);
      // Measured at each step instead of scaled from the first width, because the letter spacing
      // is a fixed 7 pixels and does not shrink with the glyphs.
      if (QFontMetrics(fitted).horizontalAdvance(text()) + 2 <= room) break;
    }
    // Setting a font makes the label and its layout update even when nothing changed, so an equal
    // font is left alone and most resizes cost only the measuring.
    if (fitted != font()) setFont(fitted);
  }

  QFont baseFont_;
};

}  // namespace

// Callers see only a plain widget; the view class stays local to these functions and needs no
// declaration elsewhere.
QWidget *expiryPill(UtcMicros expiry, ExpiryClock *clock) { return new ExpiryPillView(expiry, clock); }

// Builds the row with the close button, the purpose and the status pill. It does not follow the
// state by itself, so it has to be built again when the presentation changes. `paired` changes
// only the words of the close button.
QWidget *pairingTopBar(PairingMode mode, PairingPurpose purpose, const PairingPhasePresentation &presentation,
                       bool paired, PanelAction close) {
  auto *bar = new QWidget;
  bar->setObjectName(QStringLiteral("pairing-top-bar"));
  auto *row = new QHBoxLayout(bar);
  auto *closeButton = new QToolButton;
  setButtonIcon(closeButton, "close"_icon, pairing_tones::kMuted, 22);
  // The button shows only an icon, so this text serves both as its tooltip and as its name for
  // screen readers.
  const QString closeText = paired ? QStringLiteral("Finish pairing") : QStringLiteral("Cancel pairing");
  closeButton->setToolTip(closeText);
  closeButton->setAccessibleName(closeText);
  if (close) QObject::connect(closeButton, &QToolButton::clicked, closeButton, [close] { close(); });
  row->addWidget(closeButton);
  const bool offer = mode == PairingMode::cameraOffer;
  // Only a transfer has icons of its own; camera enrollment shares those of live pairing, so the
  // two are told apart by the text beside the tile.
  const IconName tileIcon = isTransfer(purpose) ? (offer ? "person-add"_icon : "shield-with-person"_icon)
                                                : (offer ? "shield-with-plus"_icon : "phone-with-check"_icon);
  auto *tile = new IconTile(tileIcon, pairing_tones::kSuccess, 36, false);
  tile->setObjectName(QStringLiteral("pairing-top-bar-icon"));
  row->addWidget(tile);
  QString eyebrow;
  QString subtitle;
  // There is no default case: a purpose added to the enumeration needs its own case here, or the
  // bar shows two empty lines.
  switch (purpose) {
    case PairingPurpose::legacyLive:
      eyebrow = QStringLiteral("PROTECTED PAIRING");
      subtitle = offer ? QStringLiteral("Camera offers access") : QStringLiteral("Viewer joins camera");
      break;
    case PairingPurpose::cameraEnrollment:
      eyebrow = QStringLiteral("CAMERA ENROLLMENT");
      subtitle = offer ? QStringLiteral("Camera requests a private Space")
                       : QStringLiteral("Owner verifies a separate camera");
      break;
    case PairingPurpose::accountDeviceTransfer:
      eyebrow = QStringLiteral("TRUSTED DEVICE TRANSFER");
      subtitle = offer ? QStringLiteral("New device requests account access")
                       : QStringLiteral("Trusted account device reviews request");
      break;
  }
  auto *lines = new QVBoxLayout;
  // Both wrap beside the status pill in a narrow window.
  lines->addWidget(plainTextLabel(eyebrow, QuillfenceTextStyle::labelLarge));
  lines->addWidget(plainTextLabel(subtitle, QuillfenceTextStyle::titleMedium));
  // The lines take the spare width and give way first when the window narrows, while the pill
  // after them keeps its own size.
  row->addLayout(lines, 1);
  auto *pill = new StatusPill(presentation.label, presentation.tone, presentation.icon, true);
  pill->setAccessibleName(presentation.label);
  pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(pill);
  return bar;
}

// Builds the explanation that stands beside or above the flow. Title and body depend on purpose
// and role, and the points under them end with one that depends on the purpose. `compact` changes
// sizes only, not words: a tile of 48 instead of 56 and a smaller title.
QWidget *pairingIntro(PairingMode mode, PairingPurpose purpose, bool compact) {
  const bool offer = mode == PairingMode::cameraOffer;
  QString title;
  QString body;
  switch (purpose) {
    case PairingPurpose::legacyLive:
      title = offer ? QStringLiteral("Pair a trusted viewer") : QStringLiteral("Join a trusted camera");
      body = offer ? QStringLiteral(
                         "Show this short-lived offer only to the person setting up the viewer. Both screens "
                         "must agree before access is granted.")
                   : QStringLiteral(
                         "Use the one-time offer from the camera, then compare both screens before approving "
                         "access.");
      break;
    case PairingPurpose::cameraEnrollment:
      title = offer ? QStringLiteral("Add this camera to a Space") : QStringLiteral("Verify another camera");
      body = offer ? QStringLiteral(
                         "Show this one-use offer to the owner device. After both screens agree, each device "
                         "gets a separate enrollment approval before anything is stored.")
                   : QStringLiteral(
                         "Use the one-use offer from the camera. Comparing both screens verifies the devices; "
                         "it does not yet authorize the Space change.");
      break;
    case PairingPurpose::accountDeviceTransfer:
      title = offer ? QStringLiteral("Request access on this device") : QStringLiteral("Review the new trusted device");
      body = offer ? QStringLiteral(
                         "This new installation generated its own viewer-only account key. Show the one-use "
                         "offer to a surviving signed-in trusted device, compare both screens, then review and "
                         "accept the approved transfer.")
                   : QStringLiteral(
                         "Scan the offer from the new installation. Comparing both screens verifies the pair "
                         "only; account access still requires your explicit approval here and explicit "
                         "acceptance on the destination.");
      break;
  }
  auto *intro = new QWidget;
  intro->setObjectName(QStringLiteral("pairing-intro"));
  auto *column = new QVBoxLayout(intro);
  column->addWidget(new IconTile(offer ? "qr-code"_icon : "scanner"_icon, pairing_tones::kSuccess, compact ? 48 : 56,
                                 false, nullptr, compact ? 27 : 31));
  column->addWidget(
      plainTextLabel(title, compact ? QuillfenceTextStyle::titleLarge : QuillfenceTextStyle::headlineMedium));
  column->addWidget(plainTextLabel(body, QuillfenceTextStyle::bodyMedium));
  // Adds one row of icon, title and text to the intro's column. The lambda copies the column
  // pointer and is used only while the intro is being built.
  const auto trustPoint = [column](IconName icon, const QString &pointTitle, const QString &text) {
    auto *point = new QWidget;
    auto *row = new QHBoxLayout(point);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new IconTile(icon, pairing_tones::kSuccess, 36, false), 0, Qt::AlignTop);
    auto *lines = new QVBoxLayout;
    lines->addWidget(plainTextLabel(pointTitle, QuillfenceTextStyle::titleMedium));
    lines->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
    row->addLayout(lines, 1);
    column->addWidget(point);
  };
  trustPoint("timer"_icon, QStringLiteral("Short-lived"), QStringLiteral("The offer expires and cannot be replayed."));
  trustPoint("visibility"_icon, QStringLiteral("Human verified"),
             QStringLiteral("A six-digit visual check binds both devices."));
  // Shared by enrollment and transfer, whose pairing by itself grants no live access. Live pairing
  // gets a point about storage instead.
  const QString scopedText = QStringLiteral("This credential cannot carry video, audio, ICE, or controls.");
  switch (purpose) {
    case PairingPurpose::legacyLive:
      trustPoint("lock"_icon, QStringLiteral("Stored securely"),
                 QStringLiteral("Access is saved only after both sides confirm."));
      break;
    case PairingPurpose::cameraEnrollment:
      trustPoint("block"_icon, QStringLiteral("Enrollment only"), scopedText);
      break;
    case PairingPurpose::accountDeviceTransfer:
      trustPoint("block"_icon, QStringLiteral("Transfer only"), scopedText);
      break;
  }
  return intro;
}

// Has two forms, chosen by whether a pairing key is given. With a key the card stands alone, so it
// shows the key and ends with a waiting line. Without one it is step 1 next to the comparison card
// and offers the longer code through the copy button only.
QWidget *cameraOfferPanel(const CameraOfferPanelInputs &in) {
  QVBoxLayout *column = nullptr;
  QWidget *card = flowCard(column);
  card->setObjectName(QStringLiteral("pairing-offer-panel"));
  const bool key = in.pairingKey.has_value();
  const bool transfer = isTransfer(in.purpose);
  // A transfer is tested before the key, here and in the instruction, so its wording wins if both
  // apply; the small heading depends on the key alone.
  const QString title = transfer ? QStringLiteral("Scan on a trusted device")
                        : key    ? QStringLiteral("Connect your viewer")
                                 : QStringLiteral("Scan on the viewer");
  column->addWidget(cardHeader(key ? QStringLiteral("CAMERA") : QStringLiteral("STEP 1"), title, "qr-code"_icon));
  const QString instruction =
      transfer ? QStringLiteral(
                     "Keep this screen open. The QR carries only the short-lived transfer rendezvous and is "
                     "valid once.")
      : key ? QStringLiteral("On your other device, choose Viewer, then scan this QR or enter the pairing key below.")
            : QStringLiteral("Keep this screen open. The QR is rendered here on this device and is valid once.");
  column->addWidget(plainTextLabel(instruction, QuillfenceTextStyle::bodyMedium));
  // The QR holds the full offer text in both forms; the pairing key is only the way in for a
  // viewer that cannot scan.
  auto *qr = new QrCodeView(in.qrText);
  qr->setObjectName(QStringLiteral("pairing-qr-code"));
  column->addWidget(qr, 0, Qt::AlignHCenter);
  // An offer without an expiry gets no pill at all instead of an empty one.
  if (in.expiry) column->addWidget(expiryPill(*in.expiry, in.clock));
  column->addWidget(plainTextLabel(key ? QStringLiteral("Pairing key") : QStringLiteral("Can't scan the QR?"),
                                   QuillfenceTextStyle::titleMedium));
  if (key) {
    // The key wraps between any two characters: a narrow window shows it whole over several lines.
    auto *keyLabel = new BreakAnywhereLabel(*in.pairingKey);
    QuillfenceTheme::dark().styleLabel(keyLabel, QuillfenceTextStyle::bodyLarge);
    keyLabel->setObjectName(QStringLiteral("pairing-manual-key"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    keyLabel->setFont(mono);
    // The key cannot be selected on screen, so the copy button below is the way to the clipboard.
    keyLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    // Stands in for the key itself, so that a screen reader describes the label instead of reading
    // the secret aloud.
    keyLabel->setAccessibleName(QStringLiteral("One-time pairing key. Use the copy button to transfer it."));
    column->addWidget(keyLabel);
  } else {
    column->addWidget(plainTextLabel(
        transfer
            ? QStringLiteral("Copy the protected payload and paste it into Quillfence on the surviving trusted device.")
            : QStringLiteral("Copy the protected payload and paste it into Quillfence on the viewer."),
        QuillfenceTextStyle::bodyMedium));
  }
  column->addWidget(plainTextLabel(
      QStringLiteral("Clipboard contents may sync through the operating system. Clear the copied one-time code after "
                     "pairing."),
      QuillfenceTextStyle::bodyMedium));
  // The panel does not know what is copied: the caller's action decides, and it must match the
  // label, the key with a key and the complete code without one.
  column->addWidget(pairingButton(key ? QStringLiteral("Copy pairing key") : QStringLiteral("Copy manual code"),
                                  ButtonKind::outlined, "copy"_icon, in.copy));
  // Only the form with a key needs this line; in the other form the comparison card beside it says
  // what is being waited for.
  if (key) {
    QLabel *waiting = centredLabel(QStringLiteral("Waiting for your viewer… Camera access starts after you compare the "
                                                  "code on both devices."),
                                   QuillfenceTextStyle::bodyMedium);
    // Room below the last line, whose descenders would otherwise sit on the label's last pixel row.
    waiting->setContentsMargins(0, 0, 0, 3);
    addCentredText(column, waiting);
  }
  return card;
}

// Shows the code to compare, or a note in its place, and the button that confirms it. What may be
// done comes in ready decided: canConfirm governs the button and waitingForJoin the manual check,
// and the panel does not work out either from the code.
QWidget *verificationPanel(const VerificationPanelInputs &in) {
  QVBoxLayout *column = nullptr;
  QWidget *card = flowCard(column);
  card->setObjectName(QStringLiteral("pairing-verification-panel"));
  column->addWidget(cardHeader(QStringLiteral("STEP 2"), QStringLiteral("Compare both screens"), "verified-user"_icon));
  column->addWidget(plainTextLabel(
      isTransfer(in.purpose)
          ? QStringLiteral(
                "Make sure this exact six-digit code appears on the new device and the trusted account device. "
                "If it differs, cancel immediately.")
          : QStringLiteral(
                "Make sure this exact six-digit code appears on the camera and viewer. If it differs, cancel "
                "immediately."),
      QuillfenceTextStyle::bodyMedium));
  QLabel *codeBox = nullptr;
  if (in.code) {
    // The label shrinks its font with the card, which a plain label would not do: it would cut off
    // digits in a narrow window.
    codeBox = new ComparisonCodeLabel(groupedComparisonCode(*in.code));
    // Border and padding together add 34 in each direction, 1 and 16 on both sides. The label
    // counts them in its size hints, so a change here also changes the narrowest width of the
    // card.
    codeBox->setStyleSheet(
        QStringLiteral("background: #05080C; border: 1px solid %1; border-radius: 14px; padding: 16px;")
            .arg(pairing_tones::kSuccess.name()));
    // Replaces the digits for screen readers, which would otherwise read out the label's text.
    codeBox->setAccessibleName(
        QStringLiteral("Six-digit visual comparison code. Compare it on both devices; the digits are intentionally not "
                       "spoken."));
  } else {
    codeBox =
        centredLabel(QStringLiteral("The peer-derived comparison code appears only after the other device joins."),
                     QuillfenceTextStyle::bodyMedium);
    codeBox->setStyleSheet(QStringLiteral("background: #05080C; border-radius: 14px; padding: 16px;"));
  }
  // Both forms of the box carry the same name, so finding it does not mean that a code is shown.
  codeBox->setObjectName(QStringLiteral("pairing-comparison-code"));
  column->addWidget(codeBox);
  if (in.expiry) column->addWidget(expiryPill(*in.expiry, in.clock));
  QPushButton *confirm =
      pairingButton(QStringLiteral("Codes match — confirm"), ButtonKind::filled, "check"_icon, in.confirm);
  // The button is there from the start and merely disabled, so it does not appear under the
  // pointer when the other device joins.
  confirm->setEnabled(in.canConfirm);
  column->addWidget(confirm);
  if (!in.canConfirm) {
    column->addWidget(centredLabel(QStringLiteral("Waiting for the other device to join before confirmation."),
                                   QuillfenceTextStyle::bodyMedium));
    // Only a camera still without its peer has something to ask for. In other cases where
    // confirming is not possible the note above stands alone.
    if (in.waitingForJoin) {
      column->addWidget(
          pairingButton(QStringLiteral("Check for the other device"), ButtonKind::outlined, "sync"_icon, in.check));
    }
  }
  column->addWidget(pairingButton(QStringLiteral("Cancel pairing"), ButtonKind::text, std::nullopt, in.cancel));
  return card;
}

// Builds the form in which the joining side scans, pastes or types a code. The text field comes
// from the caller and outlives the card; everything else is made here. `simple` shortens the words
// and speaks of a key, where the full form speaks of a complete protected code.
QWidget *viewerEntryPanel(const ViewerEntryPanelInputs &in) {
  QVBoxLayout *column = nullptr;
  QWidget *card = flowCard(column);
  card->setObjectName(QStringLiteral("pairing-entry-panel"));
  const bool transfer = isTransfer(in.purpose);
  // `simple` is tested before the purpose, here and in the join button's text, so a simple form
  // reads the same for each purpose.
  const QString title = in.simple  ? QStringLiteral("Add a camera")
                        : transfer ? QStringLiteral("Scan or enter the new device code")
                                   : QStringLiteral("Scan or enter the camera code");
  column->addWidget(
      cardHeader(in.simple ? QStringLiteral("VIEWER") : QStringLiteral("ONE-TIME OFFER"), title, "scanner"_icon));
  QString instruction;
  if (in.simple) {
    instruction = QStringLiteral("Choose Camera on your other device. Scan its QR code or enter its pairing key.");
  } else if (in.scanningAvailable) {
    instruction = transfer ? QStringLiteral(
                                 "Scan the QR shown on the new device, or use its manual code. This only opens "
                                 "the protected transfer review.")
                           : QStringLiteral(
                                 "Scan the QR shown on the camera, or use its manual code. The exact value goes "
                                 "only to the protected pairing check.");
  } else {
    instruction = transfer ? QStringLiteral(
                                 "QR scanning is unavailable on this computer. Copy the new device's manual "
                                 "transfer code and paste it below.")
                           : QStringLiteral(
                                 "QR scanning is unavailable on this computer. Copy the camera's manual code "
                                 "and paste it below.");
  }
  column->addWidget(plainTextLabel(instruction, QuillfenceTextStyle::bodyMedium));
  // With scanning, the manual entry below is introduced as the second choice. Without it a note
  // takes the button's place, so the card does not offer an action that cannot run.
  if (in.scanningAvailable) {
    column->addWidget(pairingButton(QStringLiteral("Scan QR code"), ButtonKind::filled, "scanner"_icon, in.scan));
    QLabel *divider = centredLabel(in.simple ? QStringLiteral("Or enter pairing key") : QStringLiteral("Manual code"),
                                   QuillfenceTextStyle::labelLarge);
    column->addWidget(divider);
  } else {
    auto *note = new QHBoxLayout;
    note->addWidget(new IconView("desktop"_icon, pairing_tones::kProgress, 20), 0, Qt::AlignTop);
    note->addWidget(plainTextLabel(QStringLiteral("Manual pairing remains fully supported on this device."),
                                   QuillfenceTextStyle::bodyMedium),
                    1);
    column->addLayout(note);
  }
  column->addWidget(plainTextLabel(in.simple ? QStringLiteral("Pairing key") : QStringLiteral("Protected pairing code"),
                                   QuillfenceTextStyle::titleMedium));
  auto *fieldRow = new QHBoxLayout;
  fieldRow->addWidget(new IconView("key"_icon, pairing_tones::kMuted, 20));
  if (in.field) {
    // Set on each build, because the same field is used again and would otherwise keep the words
    // of an earlier form.
    in.field->setPlaceholderText(in.simple ? QStringLiteral("Enter or paste the camera key")
                                           : QStringLiteral("Paste the complete code"));
    in.field->setAccessibleName(in.simple ? QStringLiteral("Pairing key") : QStringLiteral("Protected pairing code"));
    // Needed because the screen hides the field explicitly between panels, and a widget hidden
    // that way does not appear along with its new parent.
    in.field->show();
    fieldRow->addWidget(in.field, 1);
  }
  auto *pasteButton = new QToolButton;
  setButtonIcon(pasteButton, "paste"_icon, pairing_tones::kMuted, 20);
  pasteButton->setToolTip(QStringLiteral("Paste pairing code"));
  pasteButton->setAccessibleName(QStringLiteral("Paste pairing code"));
  // Copies the action out of the inputs, which are passed by reference and may be gone when the
  // click comes.
  if (in.paste) QObject::connect(pasteButton, &QToolButton::clicked, pasteButton, [paste = in.paste] { paste(); });
  fieldRow->addWidget(pasteButton);
  column->addLayout(fieldRow);
  // The error stands directly under the field it concerns. It is fixed when the card is built, so
  // a new error, or clearing the old one, needs a rebuild.
  if (in.error) {
    QLabel *error = plainTextLabel(*in.error, QuillfenceTextStyle::bodyMedium);
    error->setObjectName(QStringLiteral("pairing-entry-error"));
    error->setStyleSheet(QStringLiteral("color: %1;").arg(pairing_tones::kError.name()));
    column->addWidget(error);
  }
  // The warning about spaces belongs to the complete code, which is pasted as it stands; the
  // simple form with its short key leaves it out.
  if (!in.simple) {
    auto *info = new QHBoxLayout;
    info->addWidget(new IconView("info"_icon, pairing_tones::kProgress, 20), 0, Qt::AlignTop);
    info->addWidget(
        plainTextLabel(QStringLiteral("Spaces and line breaks are significant; Quillfence does not silently alter the "
                                      "code."),
                       QuillfenceTextStyle::bodyMedium),
        1);
    column->addLayout(info);
  }
  const QString joinText = in.simple  ? QStringLiteral("Connect camera")
                           : transfer ? QStringLiteral("Join transfer")
                                      : QStringLiteral("Join camera");
  column->addWidget(pairingButton(joinText, ButtonKind::filled, "link"_icon, in.join));
  column->addWidget(pairingButton(QStringLiteral("Cancel pairing"), ButtonKind::text, std::nullopt, in.cancel));
  return card;
}

// A spinning ring with a title, a message and Cancel, for phases in which the person can only
// wait. The object name is a general one that the caller may replace.
QWidget *progressPanel(const QString &title, const QString &message, PanelAction cancel) {
  QVBoxLayout *column = nullptr;
  QWidget *card = flowCard(column);
  card->setObjectName(QStringLiteral("pairing-progress-panel"));
  column->addWidget(new ProgressRing(38, 3, pairing_tones::kProgress), 0, Qt::AlignHCenter);
  column->addWidget(centredLabel(title, QuillfenceTextStyle::titleLarge));
  // The message stops at 500 so that its lines stay short in a wide card, and for that it needs
  // the centring row. The title has no limit and goes straight into the column.
  addCentredText(column, centredLabel(message, QuillfenceTextStyle::bodyMedium, 500));
  column->addWidget(pairingButton(QStringLiteral("Cancel pairing"), ButtonKind::text, std::nullopt, cancel));
  return card;
}

// Shown after this device has confirmed and while the other has not. There is nothing left to
// confirm here, so the only action is to cancel, and the pill shows how long the offer still
// holds.
QWidget *waitingPanel(std::optional<UtcMicros> expiry, ExpiryClock *clock, PanelAction cancel, PairingPurpose purpose) {
  QVBoxLayout *column = nullptr;
  QWidget *card = flowCard(column);
  card->setObjectName(QStringLiteral("pairing-waiting-panel"));
  const bool transfer = isTransfer(purpose);
  column->addWidget(new IconTile("hourglass"_icon, pairing_tones::kProgress, 56, true), 0, Qt::AlignHCenter);
  column->addWidget(centredLabel(
      transfer ? QStringLiteral("Visual check confirmed here") : QStringLiteral("This device is confirmed"),
      QuillfenceTextStyle::titleLarge));
  column->addWidget(centredLabel(
      transfer
          ? QStringLiteral("Waiting for the other device to confirm the same code. Account access is still "
                           "unavailable and cannot be activated from this screen.")
          : QStringLiteral("Waiting for the other device to confirm the same code. Access remains unavailable until "
                           "both sides agree."),
      QuillfenceTextStyle::bodyMedium));
  if (expiry) column->addWidget(expiryPill(*expiry, clock));
  column->addWidget(pairingButton(QStringLiteral("Cancel pairing"), ButtonKind::outlined, std::nullopt, cancel));
  return card;
}

// The end of the flow, with one button and no Cancel. The words depend on the purpose because only
// live pairing is complete at this point; the other two still need an approval, which their button
// leads to.
QWidget *pairedPanel(PairingPurpose purpose, PanelAction finish) {
  QVBoxLayout *column = nullptr;
  QWidget *card = flowCard(column);
  card->setObjectName(QStringLiteral("pairing-paired-panel"));
  column->addWidget(new IconTile("verified"_icon, pairing_tones::kSuccess, 56, true), 0, Qt::AlignHCenter);
  QString text;
  QString button;
  // As there is no default case, a new purpose needs one here, or the card gets an empty message
  // and a button without text.
  switch (purpose) {
    case PairingPurpose::legacyLive:
      text = QStringLiteral(
          "Both devices confirmed the visual code. This installation can now use its securely stored, "
          "role-scoped access.");
      button = QStringLiteral("Continue");
      break;
    case PairingPurpose::cameraEnrollment:
      text = QStringLiteral(
          "Both devices confirmed the visual code. Continue to review the camera key and approve the "
          "durable Space enrollment; no live-view credential was stored.");
      button = QStringLiteral("Review enrollment");
      break;
    case PairingPurpose::accountDeviceTransfer:
      text = QStringLiteral(
          "Both devices confirmed the visual code. Continue to review the new viewer-only account key. "
          "The trusted source must approve it, then the destination must accept it; no access was "
          "activated by pairing.");
      button = QStringLiteral("Review transfer");
      break;
  }
  // The title follows the same split: "paired" for live pairing, only "verified" for the two
  // purposes that still need an approval.
  column->addWidget(centredLabel(
      purpose == PairingPurpose::legacyLive ? QStringLiteral("Devices paired") : QStringLiteral("Devices verified"),
      QuillfenceTextStyle::titleLarge));
  column->addWidget(centredLabel(text, QuillfenceTextStyle::bodyMedium));
  column->addWidget(pairingButton(button, ButtonKind::filled, "arrow"_icon, finish));
  return card;
}

// The common card for flows that have stopped: expired, failed, without a usable key or without a
// comparison code. The caller supplies icon, words and actions and names the card, since no object
// name is set for it here.
QWidget *terminalPanel(const TerminalPanelInputs &in) {
  QVBoxLayout *column = nullptr;
  QWidget *card = flowCard(column);
  auto *terminalIcon = new IconTile(in.icon, in.tone, 56, true);
  terminalIcon->setObjectName(QStringLiteral("pairing-terminal-icon"));
  column->addWidget(terminalIcon, 0, Qt::AlignHCenter);
  column->addWidget(centredLabel(in.title, QuillfenceTextStyle::titleLarge));
  addCentredText(column, centredLabel(in.message, QuillfenceTextStyle::bodyMedium, 520));
  auto *buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  // The stretches on both sides keep the buttons together in the middle, whether there is one or
  // two.
  buttons->addStretch();
  buttons->addWidget(pairingButton(in.primaryLabel, ButtonKind::filled, std::nullopt, in.primary));
  // Label and action must both be set: a label without an action would make a dead button, and an
  // action without a label an empty one.
  if (in.secondaryLabel && in.secondary) {
    buttons->addWidget(pairingButton(*in.secondaryLabel, ButtonKind::outlined, std::nullopt, in.secondary));
  }
  buttons->addStretch();
  column->addLayout(buttons);
  column->addWidget(pairingButton(QStringLiteral("Cancel pairing"), ButtonKind::text, std::nullopt, in.cancel));
  return card;
}

// Fills in terminalPanel for a confirmation step whose code is missing or malformed. It offers no
// way to confirm, only to start over or to cancel.
QWidget *verificationUnavailablePanel(PanelAction restart, PanelAction cancel) {
  TerminalPanelInputs in;
  in.icon = "error"_icon;
  in.tone = pairing_tones::kError;
  in.title = QStringLiteral("Verification unavailable");
  in.message = QStringLiteral("The pairing service did not provide a valid comparison code. No device was paired.");
  in.primaryLabel = QStringLiteral("Start over");
  // The callbacks were passed by value, so they can be moved into the inputs. These are gone when
  // this function returns, but the buttons hold their own copies.
  in.primary = std::move(restart);
  in.cancel = std::move(cancel);
  QWidget *panel = terminalPanel(in);
  panel->setObjectName(QStringLiteral("pairing-invalid-state-panel"));
  return panel;
}

}  // namespace qf
