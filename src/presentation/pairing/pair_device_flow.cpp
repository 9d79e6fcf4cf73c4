// The pair device screen's layout and its choice of flow panel per phase.
#include "presentation/pairing/pair_device_screen.h"

#include "presentation/common/quillfence_theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

namespace qf {
namespace {

constexpr int kPairingContentMaxWidth = 1180;
constexpr int kPairingSimpleMaxWidth = 560;
constexpr int kPairingIntroWidth = 360;
// Compared with the width of the whole screen, not with the room the two cards get. At 720 the
// margins of 24 on each side leave 672 for the pair; at 1024 the margins of 32 and the intro's 360
// leave less than 600.
constexpr int kPairingSideBySideMinWidth = 720;

bool pairingIsTransfer(PairingPurpose purpose) { return purpose == PairingPurpose::accountDeviceTransfer; }

// What progressPanel shows for one phase. `key` is never shown: buildFlow sets it as the panel's
// object name.
struct PairingProgressText {
  QString title;
  QString message;
  QString key;
};

// Picks the words by phase and then by purpose, while the key depends on the phase alone, so both
// purposes share one object name per phase. The default branch serves an idle camera, which
// buildFlow lets fall through to here, and it also catches a phase that has no words of its own.
PairingProgressText pairingProgressText(PairingPhase phase, bool transfer) {
  switch (phase) {
    case PairingPhase::creatingOffer:
      return transfer
                 ? PairingProgressText{QStringLiteral("Preparing a transfer request"),
                                       QStringLiteral("Creating a one-use rendezvous for this new device. No account "
                                                      "access is granted at this step."),
                                       QStringLiteral("pairing-creating-offer")}
                 : PairingProgressText{QStringLiteral("Creating a protected offer"),
                                       QStringLiteral("Generating a one-use secret and asking the pairing service "
                                                      "for a short-lived rendezvous."),
                                       QStringLiteral("pairing-creating-offer")};
    case PairingPhase::joiningOffer:
      return transfer
                 ? PairingProgressText{QStringLiteral("Opening the transfer request"),
                                       QStringLiteral("Checking the one-use offer before this trusted device reviews "
                                                      "the new account key."),
                                       QStringLiteral("pairing-joining-offer")}
                 : PairingProgressText{QStringLiteral("Joining securely"),
                                       QStringLiteral("Checking the one-use offer and preparing this viewer for "
                                                      "visual verification."),
                                       QStringLiteral("pairing-joining-offer")};
    case PairingPhase::confirming:
      return transfer
                 ? PairingProgressText{QStringLiteral("Confirming the visual check"),
                                       QStringLiteral("Both devices must confirm the same code. Account access still "
                                                      "requires a separate source approval and destination "
                                                      "acceptance."),
                                       QStringLiteral("pairing-confirming")}
                 : PairingProgressText{QStringLiteral("Confirming this device"),
                                       QStringLiteral("Sending this device's confirmation. A credential is issued "
                                                      "only after both devices agree."),
                                       QStringLiteral("pairing-confirming")};
    default:
      return transfer ? PairingProgressText{QStringLiteral("Preparing transfer"),
                                            QStringLiteral("Starting a protected one-use request on this new device."),
                                            QStringLiteral("pairing-preparing-offer")}
                      : PairingProgressText{QStringLiteral("Preparing pairing"),
                                            QStringLiteral("Starting a protected one-use offer on this camera."),
                                            QStringLiteral("pairing-preparing-offer")};
  }
}

}  // namespace

// Builds the page anew from the controller's state. The top bar and the content are replaced,
// while the entry field, the scroll area and the message widget are kept and placed again. Focus
// and scroll position are read first, because detaching the field and taking the content out would
// lose them; both are put back at the end.
void PairDeviceScreen::rebuild() {
  if (disposed_) return;
  const int width = this->width();
  // The class is worked out once per rebuild and sets margins, intro and columns: 599 gives 0, 600
  // and 1023 give 1, 1024 gives 2.
  windowClass_ = width < 600 ? 0 : width < 1024 ? 1 : 2;
  const PairingState &state = controller()->state();
  // The entry field outlives the panels: it keeps its text and focus across rebuilds.
  const bool fieldHadFocus = payloadField_->hasFocus();
  // A state change rebuilds the page under the person's eyes: it stays where they scrolled.
  const int scrolledTo = scroll_->verticalScrollBar()->value();
  // Must come before the old content is retired: the field may sit inside that content, and a
  // widget is deleted together with its parent. The field stays hidden until viewerEntryPanel
  // shows it again.
  payloadField_->setParent(this);
  payloadField_->hide();
  // Rebuilds may run from a button of the old panel: retire it after the click has returned.
  if (topBar_) {
    // Hidden at once, because the deferred deletion would leave the old bar visible beside the new
    // one until the event loop runs.
    topBar_->hide();
    topBar_->deleteLater();
  }
  if (content_) {
    // Takes the old content back from the scroll area, since setWidget deletes at once whatever
    // widget it still holds, and that may be the parent of the button whose click is running.
    scroll_->takeWidget();
    content_->hide();
    content_->deleteLater();
  }
  while (pageLayout_->count() > 0) pageLayout_->takeAt(0);

  topBar_ = pairingTopBar(config_.mode, config_.purpose, PairingPhasePresentation::forState(state, expiryClock_->now()),
                          state.phase == PairingPhase::paired, [this] { cancel(); });
  pageLayout_->addWidget(topBar_);
  // Shown now, with the content, rather than on a later turn of the loop.
  topBar_->show();
  pageLayout_->addWidget(scroll_, 1);
  pageLayout_->addWidget(message_);

  content_ = new QWidget;
  auto *outer = new QHBoxLayout(content_);
  const int margin = windowClass_ == 0 ? 16 : windowClass_ == 1 ? 24 : 32;
  outer->setContentsMargins(margin, 16, margin, 24);
  auto *centred = new QWidget;
  centred->setMaximumWidth(kPairingContentMaxWidth);
  outer->addStretch();
  // The stretches have factor 0, so the centred box takes all the width up to its maximum and only
  // the rest goes to the sides. In a window of 1400 the margins leave 1336; the box stops at 1180
  // and about 78 remains on each side.
  outer->addWidget(centred, 100);
  outer->addStretch();

  // Built before the layouts below but without a parent; whichever branch runs adds it to a layout
  // of `centred`, which then owns it.
  QWidget *flow = buildFlow();
  if (isSimple()) {
    auto *column = new QVBoxLayout(centred);
    column->setContentsMargins(0, 0, 0, 0);
    // Centred by stretches, not by alignment: an aligned card keeps its preferred width while its
    // height is reckoned for the whole column, which cuts off wrapped text and the comparison code.
    flow->setMaximumWidth(kPairingSimpleMaxWidth);
    // Expanding lets the card grow past its preferred width, up to the maximum set above.
    flow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *flowRow = new QHBoxLayout;
    flowRow->addStretch(1);
    // With 1000 against 1 and 1 the card takes nearly the whole row until it reaches its maximum.
    // In a row of 800 it stops at 560 and the two stretches share the other 240.
    flowRow->addWidget(flow, 1000);
    flowRow->addStretch(1);
    // A camera with paired viewers is most often started again: that choice comes first, above the
    // new offer, where it shows without scrolling.
    if (config_.mode == PairingMode::cameraOffer && config_.onStartExistingCamera) {
      QPushButton *existing =
          themedButton(QStringLiteral("Start my already paired camera"), ButtonKind::outlined, "video-camera"_icon);
      existing->setAccessibleName(existing->text());
      existing->setMaximumWidth(kPairingSimpleMaxWidth);
      connect(existing, &QPushButton::clicked, this, [this] {
        if (config_.onStartExistingCamera) config_.onStartExistingCamera();
      });
      column->addWidget(existing, 0, Qt::AlignHCenter);
      column->addSpacing(16);
    }
    column->addLayout(flowRow);
    // Takes the spare height, so that a short card stays at the top instead of being drawn out.
    column->addStretch();
  } else if (windowClass_ == 2) {
    auto *row = new QHBoxLayout(centred);
    row->setContentsMargins(0, 0, 0, 0);
    QWidget *intro = pairingIntro(config_.mode, config_.purpose, false);
    intro->setFixedWidth(kPairingIntroWidth);
    row->addWidget(intro, 0, Qt::AlignTop);
    // Both columns are aligned to the top, so the shorter of intro and flow keeps its own height
    // instead of being stretched to match the other.
    row->addWidget(flow, 1, Qt::AlignTop);
  } else {
    auto *column = new QVBoxLayout(centred);
    column->setContentsMargins(0, 0, 0, 0);
    // Only the narrowest class, below 600, gets the compact intro.
    column->addWidget(pairingIntro(config_.mode, config_.purpose, windowClass_ == 0));
    column->addWidget(flow);
    column->addStretch();
  }
  // From here the scroll area owns the content. The scroll position can be restored only after
  // this, because the bar's range comes from the widget set here.
  scroll_->setWidget(content_);
  restoreScroll(scrolledTo);
  // The field is visible only when the new flow is the viewer's entry panel; in the other flows it
  // stays a hidden child of the screen and must not take the focus. isVisibleTo also answers
  // rightly while the screen itself is not yet shown.
  if (fieldHadFocus && payloadField_->isVisibleTo(this)) payloadField_->setFocus();
}

// Puts the page back where it was scrolled, in two tries: at once, and again on the next turn of
// the event loop if the range was still too short.
void PairDeviceScreen::restoreScroll(int value) {
  if (value <= 0) return;
  // The new content's height is known once its layout has run; the range then allows the old place.
  content_->layout()->activate();
  // The bar clamps to its range: asked for 400 while the range ends at 250, it stands at 250, the
  // test below fails and the second try is queued.
  scroll_->verticalScrollBar()->setValue(value);
  if (scroll_->verticalScrollBar()->value() == value) return;
  // Another rebuild may replace or delete this content before the timer fires. The guarded pointer
  // and the comparison with content_ keep an old position from being applied to a newer page, and
  // `this` as the timer's context drops the call if the screen is gone.
  QPointer<QWidget> content = content_;
  QTimer::singleShot(0, this, [this, content, value] {
    if (!disposed_ && content && content == content_) scroll_->verticalScrollBar()->setValue(value);
  });
}

// Chooses the one panel for the current state, and the order of the tests is the rule. Paired
// comes first, so a finished pairing never turns into an expired one. Expiry comes next and so
// overrides the error, waiting and confirmation phases. Only then does the phase decide. The panel
// is returned without a parent, for rebuild to place.
QWidget *PairDeviceScreen::buildFlow() {
  const PairingState &state = controller()->state();
  const bool offer = config_.mode == PairingMode::cameraOffer;
  const bool transfer = pairingIsTransfer(config_.purpose);
  const auto cancelAction = [this] { cancel(); };
  if (state.phase == PairingPhase::paired) {
    QWidget *panel = pairedPanel(config_.purpose, [this] { finish(); });
    return panel;
  }
  if (pairingOfferExpired(state, expiryClock_->now())) {
    TerminalPanelInputs in;
    // The panel shows the code's timer; the status pill above says it is off.
    in.icon = "timer"_icon;
    in.tone = pairing_tones::kAttention;
    in.title = QStringLiteral("Pairing code expired");
    in.message = QStringLiteral("This one-time offer is no longer valid. Create or enter a fresh code to continue.");
    // The two roles differ only in this label; the button calls restart() for both.
    in.primaryLabel = offer ? QStringLiteral("Create new code") : QStringLiteral("Enter another code");
    in.primary = [this] { restart(); };
    in.cancel = cancelAction;
    QWidget *panel = terminalPanel(in);
    panel->setObjectName(QStringLiteral("pairing-expired-panel"));
    return panel;
  }
  switch (state.phase) {
    case PairingPhase::error: {
      TerminalPanelInputs in;
      in.icon = "error"_icon;
      in.tone = pairing_tones::kError;
      if (offer) {
        in.title = QStringLiteral("Couldn't create the pairing offer");
        in.message = transfer ? QStringLiteral(
                                    "The code may be invalid, expired, already used, or the protected service "
                                    "may be unavailable. No account access was granted.")
                              : QStringLiteral(
                                    "The protected pairing service is unavailable or returned an invalid "
                                    "response. No device was paired.");
      } else {
        in.title =
            transfer ? QStringLiteral("Couldn't join this transfer") : QStringLiteral("Couldn't join this camera");
        in.message = transfer ? QStringLiteral(
                                    "The code may be invalid, expired, already used, or the protected service "
                                    "may be unavailable. No account access was granted.")
                              : QStringLiteral(
                                    "The code may be invalid, expired, already used, or the service may be "
                                    "unavailable. No device was paired.");
        // Only the joining side gets a second way out, since the code it entered may itself be the
        // cause. The camera side entered nothing and is offered Retry alone.
        in.secondaryLabel = QStringLiteral("Enter another code");
        in.secondary = [this] { restart(); };
      }
      in.primaryLabel = QStringLiteral("Retry");
      in.primary = [this] { retry(); };
      in.cancel = cancelAction;
      QWidget *panel = terminalPanel(in);
      // terminalPanel leaves its card unnamed, so each caller gives it the object name that tells
      // the cases apart.
      panel->setObjectName(QStringLiteral("pairing-error-panel"));
      return panel;
    }
    case PairingPhase::waitingForPeer:
      return waitingPanel(state.expiresAt, expiryClock_, cancelAction, config_.purpose);
    case PairingPhase::awaitingConfirmation: return buildConfirmationFlow();
    case PairingPhase::idle:
      if (!offer) {
        ViewerEntryPanelInputs in;
        // The panel only borrows the field: its layout makes the field a child of the card, and
        // the next rebuild takes it back before the card is deleted.
        in.field = payloadField_;
        in.error = entryError_;
        in.scanningAvailable = true;
        in.scan = [this] { scanViewer(); };
        in.paste = [this] { pastePayload(); };
        in.join = [this] { joinViewer(); };
        in.cancel = cancelAction;
        in.purpose = config_.purpose;
        in.simple = isSimple();
        return viewerEntryPanel(in);
      }
      // An idle camera has nothing to enter, so it shows the preparing text of
      // pairingProgressText.
      [[fallthrough]];
    default: {
      const PairingProgressText text = pairingProgressText(state.phase, transfer);
      QWidget *panel = progressPanel(text.title, text.message, cancelAction);
      // Replaces the general name set by progressPanel with the one for this phase.
      panel->setObjectName(text.key);
      return panel;
    }
  }
}

// Chooses what stands beside or in place of the comparison. A state without a usable code ends in
// the unavailable panel, and a viewer or an empty payload gets the comparison alone. Otherwise the
// camera shows its offer as well: both cards together in the full layout, one after the other in
// the simple one.
QWidget *PairDeviceScreen::buildConfirmationFlow() {
  const PairingState &state = controller()->state();
  const bool cameraRole = state.role == PairingRole::camera;
  // A code that is present must have six digits. A missing code is acceptable only on a camera
  // whose peer has not joined yet; a viewer without a code, or a camera without one after the
  // join, cannot compare anything.
  const bool unusable = state.sas ? !isSixDigitComparisonCode(*state.sas) : (!cameraRole || state.peerJoined);
  if (unusable) return verificationUnavailablePanel([this] { restart(); }, [this] { cancel(); });
  VerificationPanelInputs verification;
  verification.code = state.sas;
  verification.expiry = state.expiresAt;
  verification.canConfirm = state.canUserConfirm();
  verification.confirm = [this] { steps_->confirm(); };
  verification.waitingForJoin = cameraRole && !state.peerJoined;
  verification.check = [this] { steps_->checkPeer(); };
  verification.cancel = [this] { cancel(); };
  verification.purpose = config_.purpose;
  verification.clock = expiryClock_;

  const QString qrText = encodedTransferPayload();
  if (config_.mode == PairingMode::viewerJoin || qrText.isEmpty()) return verificationPanel(verification);
  if (!isSimple()) {
    CameraOfferPanelInputs offer;
    offer.qrText = qrText;
    offer.expiry = state.expiresAt;
    offer.clock = expiryClock_;
    offer.copy = [this, qrText] { copyPayload(qrText); };
    offer.purpose = config_.purpose;
    auto *pair = new QWidget;
    // The casts give both branches one type, which the conditional operator needs: a pointer to
    // one of the two layouts does not convert to a pointer to the other.
    QBoxLayout *layout = width() >= kPairingSideBySideMinWidth ? static_cast<QBoxLayout *>(new QHBoxLayout(pair))
                                                               : static_cast<QBoxLayout *>(new QVBoxLayout(pair));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(cameraOfferPanel(offer), 1, Qt::AlignTop);
    layout->addWidget(verificationPanel(verification), 1, Qt::AlignTop);
    return pair;
  }
  // The simple layout shows one card at a time: the offer until the viewer has joined, then the
  // comparison in its place.
  if (state.peerJoined) return verificationPanel(verification);
  std::optional<QString> key;
  try {
    // The payload may have no valid manual key, which it reports by throwing. The exception is
    // turned into a panel here, so that it does not leave rebuild with the page half built.
    key = state.transferPayload->manualKey();
  } catch (const PairingPayloadException &) {
    TerminalPanelInputs in;
    in.icon = "key-off"_icon;
    in.tone = pairing_tones::kAttention;
    in.title = QStringLiteral("Couldn't prepare this pairing key");
    in.message = QStringLiteral("Create a new code to connect your viewer.");
    in.primaryLabel = QStringLiteral("Create new code");
    in.primary = [this] { restart(); };
    in.cancel = [this] { cancel(); };
    QWidget *panel = terminalPanel(in);
    panel->setObjectName(QStringLiteral("pairing-invalid-key-panel"));
    return panel;
  }
  CameraOfferPanelInputs offer;
  offer.qrText = qrText;
  // A key switches cameraOfferPanel to its self-contained form, with the key written out and a
  // waiting line at the end.
  offer.pairingKey = key;
  offer.expiry = state.expiresAt;
  offer.clock = expiryClock_;
  // The lambda keeps its own copy of the key, because the click comes long after this function has
  // returned. In this form the button copies the short key, not the QR text as in the full layout.
  offer.copy = [this, manualKey = *key] { copyPayload(manualKey); };
  offer.purpose = config_.purpose;
  return cameraOfferPanel(offer);
}

}  // namespace qf
