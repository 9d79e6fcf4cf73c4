/*
 * Turns the controller's state into timers and a rebuilt page, and the user's actions into
 * controller calls. Changes arrive at handleControllerChanged, which drops pairing codes that are
 * no longer needed, brings both timers in line and rebuilds. syncExpiryTicker and syncSimpleFlow
 * work out from the current state whether their timer should exist, so they can be called
 * repeatedly. Work that ends later, a scan or a scheduled finish, carries the generation_ it began
 * with, so that a result from a replaced controller's flow is not applied to the new one.
 */
#include "presentation/pairing/pair_device_screen.h"

#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/applock/protected_navigator.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>

namespace qf {
namespace {

bool samePairingPayload(const PairingTransferPayload &a, const PairingTransferPayload &b) {
  return a.pairId() == b.pairId() && a.pairingSecret() == b.pairingSecret() && a.expiresAt() == b.expiresAt() &&
         a.purpose() == b.purpose();
}

constexpr auto kPairingMessageVisibleMs = std::chrono::milliseconds(4000);

}  // namespace

PairDeviceScreen::PairDeviceScreen(PairDeviceScreenConfig config, QWidget *parent)
    : QWidget(parent), config_(std::move(config)), steps_(new PairDeviceSteps(this)) {
  // Thrown before construction completes, so the destructor, which dereferences the controller,
  // does not run.
  if (!config_.controller) throw std::invalid_argument("PairDeviceScreen needs a controller");
  steps_->setController(config_.controller.get());
  connect(steps_, &PairDeviceSteps::scanned, this, &PairDeviceScreen::handleScanned);
  // Must precede the ExpiryClock and the first sync calls: they invoke utcNow, and an empty
  // std::function throws when called.
  if (!config_.utcNow) config_.utcNow = systemUtcNow;
  setObjectName(QStringLiteral("pair-device-screen"));
  setAutoFillBackground(true);
  payloadField_ = new QLineEdit(this);
  payloadField_->setObjectName(QStringLiteral("pairing-code-field"));
  payloadField_->setEchoMode(QLineEdit::Password);
  payloadField_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                     Qt::ImhHiddenText);
  payloadField_->hide();
  // A pairing code is a secret: nothing may copy it back out of the field.
  payloadField_->setContextMenuPolicy(Qt::NoContextMenu);
  // textEdited fires for the user's own edits but not for setText, so code that fills the field
  // itself has to reset entryError_ too.
  connect(payloadField_, &QLineEdit::textEdited, this, [this] {
    if (!entryError_) return;
    entryError_.reset();
    rebuild();
  });
  connect(payloadField_, &QLineEdit::returnPressed, this, &PairDeviceScreen::joinViewer);

  pageLayout_ = new QVBoxLayout(this);
  pageLayout_->setContentsMargins(0, 0, 0, 0);
  pageLayout_->setSpacing(0);
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  message_ = new QLabel;
  message_->setObjectName(QStringLiteral("pairing-message"));
  message_->setWordWrap(true);
  message_->setMargin(12);
  message_->hide();
  messageTimer_ = new QTimer(this);
  messageTimer_->setSingleShot(true);
  connect(messageTimer_, &QTimer::timeout, message_, &QLabel::hide);

  // Creation, in order: lifecycle, clock, listener, timers, then the offer.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &PairDeviceScreen::setLifecycleState);
  expiryClock_ = new ExpiryClock(config_.utcNow(), this);
  connect(config_.controller.get(), &PairingController::stateChanged, this, &PairDeviceScreen::handleControllerChanged);
  syncExpiryTicker();
  syncSimpleFlow();
  if (config_.mode == PairingMode::cameraOffer && controller()->state().phase == PairingPhase::idle) startOffer();
  rebuild();
}

PairDeviceScreen::~PairDeviceScreen() {
  // Set first, so that handlers which check it return early during the teardown.
  disposed_ = true;
  ++generation_;
  disconnect(qGuiApp, nullptr, this, nullptr);
  delete simpleSyncTimer_;
  simpleSyncTimer_ = nullptr;
  delete expiryTicker_;
  expiryTicker_ = nullptr;
  // Cut off before dispose(), or a stateChanged from it could run handleControllerChanged on an
  // object being destroyed. steps_ is a child widget's object and outlives config_; its QPointer
  // to the controller is null by then.
  disconnect(config_.controller.get(), nullptr, this, nullptr);
  config_.controller->dispose();
  clearCopiedPayloadIfOwned();
}

void PairDeviceScreen::startOffer() { steps_->createOffer(config_.purpose); }

QString PairDeviceScreen::safeMessage() const { return message_->isVisibleTo(this) ? message_->text() : QString(); }

// Going to the background ends the peer check; coming back restarts it and reschedules a simple
// finish that runScheduledFinish dropped meanwhile.
void PairDeviceScreen::setLifecycleState(Qt::ApplicationState state) {
  lifecycle_ = state;
  syncSimpleFlow();
}

// Three cases: a new controller starts a new flow; the same one with the same mode and purpose
// keeps the typed text and error; the same one with another mode or purpose clears them.
void PairDeviceScreen::replaceConfig(PairDeviceScreenConfig config) {
  if (!config.controller) throw std::invalid_argument("PairDeviceScreen needs a controller");
  if (!config.utcNow) config.utcNow = systemUtcNow;
  const bool controllerChanged = config.controller.get() != config_.controller.get();
  const bool sameFlow = config.mode == config_.mode && config.purpose == config_.purpose;
  std::unique_ptr<PairingController> previous;
  if (controllerChanged) {
    previous = std::move(config_.controller);
  } else {
    // The same controller handed in again: keep the one owned copy.
    config.controller.release();
    // Both unique_ptrs hold one pointer here. Assigning one to the other directly would delete the
    // controller and leave config_ with a dangling pointer.
    config.controller = std::move(config_.controller);
  }
  config_ = std::move(config);
  if (controllerChanged) {
    ++generation_;
    delete simpleSyncTimer_;
    simpleSyncTimer_ = nullptr;
    simpleFinished_ = false;
    // The handler reads controller(), which is already the new one, so the old controller is cut
    // off before dispose() can emit.
    disconnect(previous.get(), nullptr, this, nullptr);
    previous->dispose();
    previous.reset();
    steps_->setController(controller());
    connect(controller(), &PairingController::stateChanged, this, &PairDeviceScreen::handleControllerChanged);
    handleControllerChanged();
  } else if (sameFlow) {
    syncSimpleFlow();
    rebuild();
    return;
  }
  payloadField_->clear();
  entryError_.reset();
  if (config_.mode == PairingMode::cameraOffer && controller()->state().phase == PairingPhase::idle) startOffer();
  syncSimpleFlow();
  rebuild();
}

void PairDeviceScreen::handleControllerChanged() {
  const PairingState &state = controller()->state();
  if (!state.transferPayload) {
    encodedPayloadSource_.reset();
    encodedPayload_.reset();
  }
  if (state.phase == PairingPhase::paired || state.phase == PairingPhase::expired || !state.transferPayload) {
    clearCopiedPayloadIfOwned();
  }
  // An accepted code leaves the field: it would otherwise sit in a widget for the rest of the flow.
  if (config_.mode == PairingMode::viewerJoin && !payloadField_->text().isEmpty() &&
      (state.phase == PairingPhase::awaitingConfirmation || state.phase == PairingPhase::confirming ||
       state.phase == PairingPhase::waitingForPeer || state.phase == PairingPhase::paired)) {
    payloadField_->clear();
    payloadField_->clearFocus();
  }
  syncExpiryTicker();
  syncSimpleFlow();
  if (!disposed_) rebuild();
}

// The clock is set first so that the test uses the present time. The comparison is strict: with
// expiry at 12:05:00 the ticker runs at 12:04:59 and is gone at 12:05:00.
void PairDeviceScreen::syncExpiryTicker() {
  expiryClock_->set(config_.utcNow());
  const PairingState &state = controller()->state();
  const bool wanted = state.expiresAt && state.phase != PairingPhase::paired && state.phase != PairingPhase::expired &&
                      *state.expiresAt > expiryClock_->now();
  if (wanted && !expiryTicker_) {
    expiryTicker_ = new QTimer(this);
    expiryTicker_->setInterval(kExpiryTick);
    connect(expiryTicker_, &QTimer::timeout, this, &PairDeviceScreen::handleExpiryTick);
    expiryTicker_->start();
  } else if (!wanted && expiryTicker_) {
    delete expiryTicker_;
    expiryTicker_ = nullptr;
  }
}

void PairDeviceScreen::handleExpiryTick() {
  if (disposed_) return;
  expiryClock_->set(config_.utcNow());
  const PairingState &state = controller()->state();
  if (!state.expiresAt || *state.expiresAt > expiryClock_->now()) return;
  // The offer ran out on this clock: show it expired now, whatever the controller noticed yet.
  expiryTicker_->deleteLater();
  // This runs inside the ticker's own timeout, so it is deleted later rather than here; clearing
  // the pointer lets syncExpiryTicker create another for the next offer.
  expiryTicker_->stop();
  expiryTicker_ = nullptr;
  rebuild();
  syncSimpleFlow();
}

// Reads the clock directly, since expiryClock_ only moves on ticks and state changes. A state
// without an expiry gives false, so such an offer gets no peer check.
bool PairDeviceScreen::expiryAfterNow() const {
  const PairingState &state = controller()->state();
  return state.expiresAt && *state.expiresAt > config_.utcNow();
}

void PairDeviceScreen::syncSimpleFlow() {
  if (disposed_) return;
  const PairingState &state = controller()->state();
  // Every offer this device shows (pairing, enrollment into a Space, a trusted transfer) notices the
  // other device join on its own, for as long as the offer lasts.
  const bool checkWanted = isForeground() && config_.mode == PairingMode::cameraOffer &&
                           state.phase == PairingPhase::awaitingConfirmation && !state.peerJoined;
  if (checkWanted && expiryAfterNow()) {
    // An existing timer is left alone, so repeated calls do not put off its next tick.
    if (!simpleSyncTimer_) {
      simpleSyncTimer_ = new QTimer(this);
      simpleSyncTimer_->setInterval(kPeerCheckInterval);
      connect(simpleSyncTimer_, &QTimer::timeout, this, &PairDeviceScreen::handlePeerCheckTick);
      simpleSyncTimer_->start();
    }
  } else if (simpleSyncTimer_) {
    simpleSyncTimer_->stop();
    // Not deleted at once, because handlePeerCheckTick can lead here from this timer's own
    // timeout.
    simpleSyncTimer_->deleteLater();
    simpleSyncTimer_ = nullptr;
  }
  if (isSimple() && isForeground() && !simpleFinished_ && !simpleFinishScheduled_ &&
      state.phase == PairingPhase::paired && state.credential) {
    simpleFinishScheduled_ = true;
    const quint64 generation = generation_;
    const void *remembered = controller();
    std::optional<PairCredential> credential = state.credential;
    // Run from the event loop, so onPaired is not called inside the controller's stateChanged. The
    // remembered pointer is only compared, never dereferenced, as that controller may be gone by
    // then.
    QTimer::singleShot(0, this, [this, generation, remembered, credential] {
      runScheduledFinish(generation, remembered, credential);
    });
  }
}

void PairDeviceScreen::runScheduledFinish(quint64 generation, const void *remembered,
                                          std::optional<PairCredential> credential) {
  // Cleared before the checks, so that a finish dropped below can be scheduled again by a later
  // syncSimpleFlow.
  simpleFinishScheduled_ = false;
  if (disposed_ || simpleFinished_ || !isForeground() || !contentAccessible()) return;
  // A finish scheduled for one flow never completes another.
  const PairingState &state = controller()->state();
  if (generation != generation_ || remembered != controller() || !state.credential || !credential ||
      !state.credential->sameAs(*credential) || state.phase != PairingPhase::paired) {
    return;
  }
  if (routeIsCurrent()) finish();
}

void PairDeviceScreen::handlePeerCheckTick() {
  if (disposed_) return;
  // Locked content or a covered screen only skips this check: syncSimpleFlow looks at neither, so
  // the timer lives on and checks resume later. A background state or a passed expiry ends it.
  if (isForeground() && contentAccessible() && routeIsCurrent() && expiryAfterNow()) {
    steps_->checkPeer();
    return;
  }
  syncSimpleFlow();
}

bool PairDeviceScreen::contentAccessible() const { return AppLockAccessScope::canAccessContent(this); }

// Looks for the nearest ProtectedNavigator above and asks whether its top widget is this screen or
// contains it. An empty navigator gives false; without any navigator the screen counts as current.
bool PairDeviceScreen::routeIsCurrent() const {
  for (QWidget *ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
    if (auto *navigator = qobject_cast<ProtectedNavigator *>(ancestor)) {
      QWidget *top = navigator->top();
      return top == this || (top && top->isAncestorOf(this));
    }
  }
  return true;
}

void PairDeviceScreen::clearCopiedPayloadIfOwned() {
  // Taking the value out makes a second call do nothing, so state changes and the destructor may
  // both call this.
  const std::optional<QString> copied = std::exchange(copiedPayload_, std::nullopt);
  if (!copied) return;
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  // Text the user copied since is theirs: only our exact copy is removed.
  if (clipboard->text() == *copied) clipboard->setText(QString());
}

void PairDeviceScreen::join(const QString &text) { steps_->join(text, config_.purpose); }

void PairDeviceScreen::joinViewer() {
  if (config_.mode != PairingMode::viewerJoin || controller()->state().phase != PairingPhase::idle) return;
  // Exactly as typed: the pairing check decides what it accepts.
  const QString text = payloadField_->text();
  if (text.isEmpty()) {
    entryError_ = QStringLiteral("Paste the complete Quillfence pairing code.");
    rebuild();
    payloadField_->setFocus();
    return;
  }
  if (!joinableTypedText(text)) return;
  if (!passesKeyChecks(text)) {
    // Refused before anything is sent: the person corrects the key in place and the offer stays open.
    entryError_ = QString::fromUtf8(pairing_messages::kInvalidPayload);
    rebuild();
    payloadField_->setFocus();
    return;
  }
  entryError_.reset();
  join(text);
}

bool PairDeviceScreen::passesKeyChecks(const QString &text) const {
  try {
    // A well-formed code made for another purpose fails here just as a malformed one does.
    return PairingTransferPayload::decode(text).purpose() == config_.purpose;
  } catch (const PairingPayloadException &) {
    return false;
  }
}

bool PairDeviceScreen::joinableTypedText(const QString &text) {
  // The same bound as a paste or a scan: a longer typed text never reaches the controller.
  if (text.toUtf8().size() <= kMaxPastedUtf8Bytes) return true;
  showSafeMessage(QStringLiteral("That code cannot be used for Quillfence pairing."));
  return false;
}

void PairDeviceScreen::pastePayload() {
  QClipboard *clipboard = QGuiApplication::clipboard();
  const QString text = clipboard ? clipboard->text() : QString();
  if (text.isEmpty()) {
    showSafeMessage(QStringLiteral("Clipboard does not contain a pairing code."));
    return;
  }
  if (text.toUtf8().size() > kMaxPastedUtf8Bytes) {
    showSafeMessage(QStringLiteral("That code cannot be used for Quillfence pairing."));
    return;
  }
  payloadField_->setText(text);
  payloadField_->setCursorPosition(static_cast<int>(text.size()));
  if (entryError_) {
    entryError_.reset();
    rebuild();
  }
}

void PairDeviceScreen::scanViewer() {
  if (!config_.scanQrCode) return;
  payloadField_->clearFocus();
  steps_->scan(config_.scanQrCode, this, generation_);
}

void PairDeviceScreen::handleScanned(quint64 generation, const PairingScanOutcome &outcome) {
  if (disposed_) return;
  if (outcome.failed) {
    showSafeMessage(QStringLiteral("The QR scanner could not open. Enter the code manually."));
    return;
  }
  // No text means the user left the scanner, which needs no message; a text read for an earlier
  // controller is dropped.
  if (!outcome.text || generation != generation_) return;
  if (outcome.text->isEmpty() || outcome.text->toUtf8().size() > kMaxPastedUtf8Bytes) {
    showSafeMessage(QStringLiteral("That QR code cannot be used for Quillfence pairing."));
    return;
  }
  // Goes straight to the controller: a scanned code is not placed in the field, so with nothing
  // typed retry() restarts instead of sending it again.
  join(*outcome.text);
}

void PairDeviceScreen::retry() {
  if (config_.mode == PairingMode::cameraOffer) {
    startOffer();
    return;
  }
  if (payloadField_->text().isEmpty()) {
    restart();
    return;
  }
  if (!joinableTypedText(payloadField_->text())) return;
  join(payloadField_->text());
}

void PairDeviceScreen::restart() {
  simpleFinished_ = false;
  controller()->cancel();
  payloadField_->clear();
  entryError_.reset();
  if (config_.mode == PairingMode::cameraOffer) {
    startOffer();
  } else {
    // Queued so that the focus is set after the rebuild() below.
    QTimer::singleShot(0, this, [this] {
      if (!disposed_) payloadField_->setFocus();
    });
  }
  rebuild();
}

void PairDeviceScreen::finish() {
  if (isSimple()) {
    if (simpleFinished_) return;
    // Set before the callback, so a nested or later finish() in the same simple flow does not
    // report twice; restart() or a new controller clears it.
    simpleFinished_ = true;
  }
  if (config_.onPaired) config_.onPaired();
}

void PairDeviceScreen::cancel() {
  if (controller()->state().phase == PairingPhase::paired) {
    finish();
    return;
  }
  controller()->cancel();
  if (config_.onCancelled) config_.onCancelled();
}

void PairDeviceScreen::copyPayload(const QString &text) {
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  clipboard->setText(text);
  copiedPayload_ = text;
  showSafeMessage(
      QStringLiteral("One-time pairing code copied. Clipboard contents may sync; clear them after pairing."));
}

void PairDeviceScreen::showSafeMessage(const QString &text) {
  message_->setText(text);
  message_->show();
  messageTimer_->start(kPairingMessageVisibleMs);
}

QString PairDeviceScreen::encodedTransferPayload() {
  const PairingState &state = controller()->state();
  if (!state.transferPayload) return {};
  // The text is encoded again only when one of the compared payload fields changes. Source and
  // text are set and reset together, so a present source means the text returned below is present
  // too.
  if (!encodedPayloadSource_ || !samePairingPayload(*encodedPayloadSource_, *state.transferPayload)) {
    encodedPayloadSource_ = state.transferPayload;
    encodedPayload_ = state.transferPayload->encoded();
  }
  return *encodedPayload_;
}

void PairDeviceScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // A width of 599 gives 0, 600 and 1023 give 1, and 1024 gives 2. windowClass_ starts at -1,
  // which equals none of these, so a resize before a class has been set leads to a rebuild.
  const int windowClass = width() < 600 ? 0 : width() < 1024 ? 1 : 2;
  if (windowClass != windowClass_) rebuild();
}

}  // namespace qf
