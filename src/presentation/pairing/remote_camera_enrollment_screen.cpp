/*
 * Shows a camera enrollment as one page that is rebuilt from the controller's state, with no copy
 * of that state kept here. Each stateChanged signal runs rebuild(), which makes a new app bar and
 * a new body, and phaseCard() picks the approval, outcome, cancelled, error or progress card by
 * phase. Clicks that act on the enrollment go the other way: they call a run method of the
 * controller, and the page changes when the controller signals again. Leaving goes through the
 * host's onDone and onCancelled callbacks, as the page does not close itself. The controller must
 * be set at construction, and the destructor hands it over to its asynchronous disposal.
 */
#include "presentation/pairing/remote_camera_enrollment_screen.h"

#include "presentation/account_parts/account_cards.h"
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QResizeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroTask>

#include <memory>

namespace qf {
namespace {

// The share of the progress tone over the card surface behind the resumed-attempt note.
constexpr double kRecoveryNoteTint = 0.14;

using Phase = RemoteCameraEnrollmentPhase;

// Message for the phases that have nothing more specific to say, and for a phase progressText()
// does not list. It is a plain pointer turned into a QString at each use, so no QString is built
// before main().
const char *const kBindingText = "The exchange is bound to the six-digit pairing check and this exact relay session.";

// Tone of the app bar's status pill. The default covers the phases not named here, cancelled among
// them, so a cancelled enrollment keeps the information tone although enrollmentPhasePill() gives
// it a label of its own.
QRgb phaseTone(Phase phase) {
  switch (phase) {
    case Phase::complete: return account_tones::kSuccess;
    case Phase::savedWithoutOwnerConfirmation:
    case Phase::awaitingOwnerApproval:
    case Phase::awaitingCameraAcceptance: return account_tones::kWarning;
    case Phase::error: return account_tones::kError;
    default: return account_tones::kInformation;
  }
}

struct ProgressText {
  QString title;
  QString message;
};

// Title and message of the progress card. Only phases that phaseCard() sends to progressCard() get
// here, so the approval, outcome, cancelled and error phases have no case. As an example,
// sendingRequest gives "Proving the camera key" with the binding text, while an unlisted phase
// gives "Opening protected enrollment" with that same text.
ProgressText progressText(Phase phase) {
  const QString binding = QString::fromUtf8(kBindingText);
  switch (phase) {
    case Phase::waitingForPeer:
      return {QStringLiteral("Waiting for the other device"),
              QStringLiteral("Keep this screen open on both devices. The one-use credential is restricted to "
                             "enrollment messages only.")};
    case Phase::sendingRequest: return {QStringLiteral("Proving the camera key"), binding};
    case Phase::waitingForRequest: return {QStringLiteral("Waiting for the camera proof"), binding};
    case Phase::waitingForReceipt:
      return {QStringLiteral("Waiting for owner approval"),
              QStringLiteral("Review and approve the request on the owner device. No account bearer or private key "
                             "crosses this channel.")};
    case Phase::enrolling: return {QStringLiteral("Enrolling with the owner"), binding};
    case Phase::sendingReceipt: return {QStringLiteral("Sending the signed receipt"), binding};
    case Phase::saving: return {QStringLiteral("Verifying the server and saving"), binding};
    case Phase::waitingForAcknowledgement:
      return {QStringLiteral("Waiting for secure-save confirmation"),
              QStringLiteral("Quillfence will report success only after the camera proves its key to the server and "
                             "reads back secure storage.")};
    case Phase::committing: return {QStringLiteral("Finalizing owner recovery"), binding};
    case Phase::waitingForOwnerCommit:
      return {QStringLiteral("Waiting for owner commit"),
              QStringLiteral("The camera is saved. Success appears only after the owner durably finalizes this exact "
                             "receipt.")};
    default: return {QStringLiteral("Opening protected enrollment"), binding};
  }
}

// Passing the widget to the layout's constructor installs the layout on it, so the widget owns the
// column and callers need not delete it. The margins are zero because the distance to the edge
// comes from the card around it or, for the page, from rebuild().
QVBoxLayout *enrollmentColumn(QWidget *widget, int spacing = 12) {
  auto *column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

QWidget *detailRow(const QString &label, const QString &value) {
  auto *row = new QWidget;
  auto *layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel *name = plainTextLabel(label, QuillfenceTextStyle::bodyMedium, false);
  // A fixed label width lines up the value columns of all rows, since each row has its own layout
  // and knows nothing of the others.
  name->setFixedWidth(118);
  // A long camera name is drawn from its start, in at most two lines ending in "…", never cut at its
  // start; the whole value stays in the row's accessible name.
  QLabel *shown = plainTextLabel(QString(), QuillfenceTextStyle::labelLarge);
  shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setLineLimitedText(shown, value, 2);
  shown->setAccessibleName(label + QStringLiteral(": ") + value);
  layout->addWidget(name);
  layout->addWidget(shown, 1);
  return row;
}

// Adds a row for each detail the state holds; an unset optional adds no row. With withCamera the
// camera's name and key fingerprint are included, as on the approval cards; the owner's outcome
// card passes false and shows only the Space and the camera ID.
void addDetails(QVBoxLayout *column, const RemoteCameraEnrollmentState &state, bool withCamera) {
  if (withCamera && state.cameraName) column->addWidget(detailRow(QStringLiteral("Camera"), *state.cameraName));
  if (withCamera && state.cameraFingerprint) {
    column->addWidget(detailRow(QStringLiteral("Key fingerprint"), *state.cameraFingerprint));
  }
  if (state.spaceId) column->addWidget(detailRow(QStringLiteral("Space"), *state.spaceId));
  if (state.cameraId) column->addWidget(detailRow(QStringLiteral("Camera ID"), *state.cameraId));
}

QPushButton *enrollmentButton(const QString &text, ButtonKind kind, const QString &key, std::function<void()> onClick,
                              std::optional<IconName> icon = std::nullopt) {
  QPushButton *button = themedButton(text, kind, icon);
  button->setObjectName(key);
  // The button is also the connection's context, so the callback goes away with the button when
  // rebuild() replaces the page. The lambda takes no argument and thereby drops the checked flag
  // that clicked() sends.
  QObject::connect(button, &QPushButton::clicked, button, [onClick] { onClick(); });
  return button;
}

// Hands back the dialog's own task, so the bool is the user's answer. The QPointer turns null if
// the page is destroyed in the meantime, where a raw pointer would dangle.
QCoro::Task<bool> confirmRevokePendingCamera(QPointer<QWidget> context) {
  return askAccountConfirmation(
      context, {QStringLiteral("abandon-pending-camera-dialog"),
                QStringLiteral("Revoke the pending camera?"),
                {QStringLiteral("Quillfence will first reconcile the exact saved enrollment, then revoke that "
                                "camera key on the server. The retry slot is released only after revocation "
                                "is confirmed.")},
                QStringLiteral("Keep recovery"),
                QStringLiteral("keep-pending-camera"),
                QStringLiteral("Revoke camera"),
                QStringLiteral("confirm-revoke-pending-camera")});
}

// The page's side margins by window class, from the screen's width alone.
WindowClass enrollmentMarginClass(int width) {
  // The upper bounds are exclusive: 599 is compact, 600 and 1023 are medium, and 1024 is expanded.
  // The constructor, resizeEvent() and rebuild() share this function, so they agree on when the
  // margins change.
  return width < 600 ? WindowClass::compact : width < 1024 ? WindowClass::medium : WindowClass::expanded;
}

QMargins enrollmentPageMargins(WindowClass windowClass) {
  // The sides grow 16, 24, 32 with the class, while the top changes just once, from 18 to 28. A
  // width of 800 is medium and gives 24 left, 28 top, 24 right and 40 bottom. appBar() takes its
  // left and right margins from here too, so a change of the sides moves the bar along with the
  // body.
  const int side = windowClass == WindowClass::compact ? 16 : windowClass == WindowClass::medium ? 24 : 32;
  return QMargins(side, windowClass == WindowClass::compact ? 18 : 28, side, 40);
}

void fillBackground(QWidget *widget, QRgb color) {
  // Without auto fill a plain child widget lets its parent's background show, and the palette
  // colour would have no effect. Only the Window role is changed; the other roles keep their
  // colours.
  widget->setAutoFillBackground(true);
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, QColor::fromRgb(color));
  widget->setPalette(palette);
}

// The icon that heads an outcome card, `size` pixels, keyed for tests.
IconView *outcomeIcon(IconName icon, QRgb tone, int size = 48) {
  auto *view = new IconView(icon, QColor::fromRgb(tone), size);
  view->setObjectName(QStringLiteral("enrollment-card-icon"));
  return view;
}

}  // namespace

// Phases without a case read "Protected"; these are the steps that run without asking the user.
// Both approval phases share one label, so the pill does not tell which side must approve; the
// card does that.
QString enrollmentPhasePill(Phase phase) {
  switch (phase) {
    case Phase::complete: return QStringLiteral("Verified");
    case Phase::savedWithoutOwnerConfirmation: return QStringLiteral("Saved");
    case Phase::error: return QStringLiteral("Stopped");
    case Phase::cancelled: return QStringLiteral("Cancelled");
    case Phase::awaitingOwnerApproval:
    case Phase::awaitingCameraAcceptance: return QStringLiteral("Approval needed");
    default: return QStringLiteral("Protected");
  }
}

RemoteCameraEnrollmentScreen::RemoteCameraEnrollmentScreen(RemoteCameraEnrollmentScreenConfig config, QWidget *parent)
    : QWidget(parent), config_(std::move(config)), barHost_(new QWidget), scroll_(new QScrollArea) {
  // A missing controller is refused here, before the code below and the later methods dereference
  // it without a check.
  if (!config_.controller) throw std::invalid_argument("The enrollment screen needs its controller.");
  setObjectName(QString::fromLatin1(kKey));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The app bar stays on the card surface above the scrolling body on the window background.
  barHost_->setObjectName(QStringLiteral("remote-camera-enrollment-bar-host"));
  // The bar host keeps this layout for the page's life; rebuild() only swaps the single bar inside
  // it.
  new QVBoxLayout(barHost_);
  barHost_->layout()->setContentsMargins(0, 0, 0, 0);
  fillBackground(barHost_, theme_colors::kCardSurface);
  layout->addWidget(barHost_);
  // The scroll area resizes the body to its viewport, so the body follows the window's width
  // instead of staying at its size hint.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  fillBackground(scroll_->viewport(), theme_colors::kWindowBackground);
  layout->addWidget(scroll_, 1);
  marginClass_ = enrollmentMarginClass(width());
  RemoteCameraEnrollmentController *controller = config_.controller.get();
  // Connected before runStart(), so that a state change made while starting already reaches
  // rebuild().
  connect(controller, &RemoteCameraEnrollmentController::stateChanged, this, &RemoteCameraEnrollmentScreen::rebuild);
  connect(controller, &RemoteCameraEnrollmentController::cancelledByUser, this, [this] {
    if (config_.onCancelled) config_.onCancelled();
  });
  // A pending camera that was abandoned ends the page just like the Done button, through onDone,
  // so the host sees no difference between the two.
  connect(controller, &RemoteCameraEnrollmentController::pendingCameraAbandoned, this,
          &RemoteCameraEnrollmentScreen::done);
  // The first page is built before the controller starts, so the initial state is on show even if
  // no signal follows at once.
  rebuild();
  controller->runStart();
}

RemoteCameraEnrollmentScreen::~RemoteCameraEnrollmentScreen() {
  // The controller lives on during its disposal; without this, a stateChanged sent from there
  // could call rebuild() on a page that is being destroyed.
  disconnect(config_.controller.get(), nullptr, this, nullptr);
  // The controller stays alive until its disposal, with the steps it still runs, has ended.
  std::shared_ptr<RemoteCameraEnrollmentController> controller = std::move(config_.controller);
  // Both lambdas hold the shared pointer, so the controller outlives the page for as long as the
  // operation keeps them, and it is freed with the last copy. config_.controller is empty from
  // here on, so nothing may use the accessors after the move.
  const SharedOperation<> teardown =
      SharedOperation<>::start([controller] { return controller->dispose(); }, [controller](bool) {});
  // The operation has already been started at this point; the tracker only lets the host wait for
  // its end, which a destructor cannot do.
  if (config_.trackTeardown) config_.trackTeardown(teardown);
}

// There are three results. A terminal phase lets the host close the page. A phase that can be
// cancelled starts the cancel and still returns false, as the page closes later through
// cancelledByUser. In the remaining phases the gesture does nothing, so a running commit is not
// interrupted from here.
bool RemoteCameraEnrollmentScreen::requestBack() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  if (isTerminalEnrollmentPhase(state.phase)) return true;
  if (state.canCancel()) cancel();
  return false;
}

// Only asks the controller. onCancelled runs when the controller emits cancelledByUser, so callers
// must not take the page for closed on return.
void RemoteCameraEnrollmentScreen::cancel() { config_.controller->runCancel(); }

void RemoteCameraEnrollmentScreen::done() {
  if (config_.onDone) config_.onDone();
}

void RemoteCameraEnrollmentScreen::abandonOwnerRecovery() {
  // The controller gets a function and not an answer, so it decides when the question is asked.
  // The QPointer guards the context because the controller can outlive the page.
  config_.controller->runAbandonPendingOwnerRecovery(
      [context = QPointer<QWidget>(this)] { return confirmRevokePendingCamera(context); });
}

void RemoteCameraEnrollmentScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Only a change of class matters, not each pixel of a drag: going from 590 to 610 rebuilds the
  // page, going from 700 to 900 does not, as both are medium.
  if (enrollmentMarginClass(width()) != marginClass_) rebuild();
}

void RemoteCameraEnrollmentScreen::rebuild() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  // Set before appBar() is called, which reads it for its margins. It also marks the class as
  // handled, so resizeEvent() does not rebuild again for the same one.
  marginClass_ = enrollmentMarginClass(width());
  auto *page = new QWidget;
  page->setObjectName(QStringLiteral("remote-camera-enrollment-page"));
  auto *column = enrollmentColumn(page, 16);
  column->setContentsMargins(enrollmentPageMargins(marginClass_));
  // takeAt() passes the layout item to this loop but not the widget in it, so the two are freed
  // separately. On the first build the host is empty and the loop does not run.
  while (QLayoutItem *item = barHost_->layout()->takeAt(0)) {
    if (QWidget *bar = item->widget()) {
      // Off the screen at once; deleted once the event that replaced it has returned.
      bar->hide();
      bar->setParent(nullptr);
      bar->deleteLater();
    }
    delete item;
  }
  barHost_->layout()->addWidget(appBar());
  auto *hero = new QWidget;
  auto *heroColumn = enrollmentColumn(hero, 8);
  // The device with the viewer role in the pairing is the owner's; the other one is the camera.
  const bool owner = state.role == PairingRole::viewer;
  heroColumn->addWidget(plainTextLabel(
      owner ? QStringLiteral("OWNER DEVICE · PRIVATE SPACE") : QStringLiteral("CAMERA DEVICE · SEPARATE KEY"),
      QuillfenceTextStyle::labelSmall));
  heroColumn->addWidget(
      plainTextLabel(QStringLiteral("Durable camera enrollment"), QuillfenceTextStyle::headlineMedium));
  heroColumn->addWidget(plainTextLabel(QStringLiteral("This is separate from a temporary live-view pair. The "
                                                      "enrollment credential cannot carry video, audio, ICE, or "
                                                      "camera-control commands."),
                                       QuillfenceTextStyle::bodyMedium));
  column->addWidget(hero);
  if (state.warningMessage) {
    QWidget *warning =
        accountBanner(AccountBanner::warning, *state.warningMessage, QStringLiteral("enrollment-warning"));
    // The banner is announced as well as drawn, with a prefix that tells a listener what kind of
    // message follows.
    announceLiveRegion(warning, QStringLiteral("Enrollment warning. ") + *state.warningMessage);
    column->addWidget(warning);
  }
  column->addWidget(phaseCard());
  column->addStretch(1);
  // The old page is taken out first because QScrollArea::setWidget() deletes the widget it
  // replaces at once. A click on the old page may have led to this rebuild, and its button must
  // live until the click handler has returned; deleteLater() waits for that.
  QWidget *old = scroll_->takeWidget();
  QWidget *centred = centeredColumn(page, 760, QMargins(0, 0, 0, 0));
  // Lets the viewport's window background show around the page.
  centred->setAutoFillBackground(false);
  scroll_->setWidget(centred);
  if (old) old->deleteLater();
}

QWidget *RemoteCameraEnrollmentScreen::appBar() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  auto *bar = new QWidget;
  bar->setObjectName(QStringLiteral("remote-camera-enrollment-bar"));
  auto *row = new QHBoxLayout(bar);
  row->setContentsMargins(enrollmentPageMargins(marginClass_).left(), 12, enrollmentPageMargins(marginClass_).right(),
                          12);
  auto *close = new QToolButton;
  close->setObjectName(QStringLiteral("remote-camera-enrollment-close"));
  setButtonIcon(close, "close"_icon, QColor::fromRgb(theme_colors::kStrongText), 22);
  close->setAutoRaise(true);
  // Read once and captured by the click handler, so a click does what the tooltip of this same bar
  // says, either closing or cancelling.
  const bool terminal = isTerminalEnrollmentPhase(state.phase);
  // Three cases: finished, cancellable and committing. In the last one the button is disabled
  // below, and the tip gives the reason.
  const QString tip = terminal            ? QStringLiteral("Close")
                      : state.canCancel() ? QStringLiteral("Cancel camera enrollment")
                                          : QStringLiteral("Enrollment is being committed");
  close->setToolTip(tip);
  close->setAccessibleName(tip);
  close->setEnabled(terminal || state.canCancel());
  connect(close, &QToolButton::clicked, this, [this, terminal] { terminal ? done() : cancel(); });
  row->addWidget(close);
  row->addWidget(plainTextLabel(QStringLiteral("Add camera to Space"), QuillfenceTextStyle::titleLarge, false), 1);
  row->addWidget(new StatusPill(enrollmentPhasePill(state.phase), QColor::fromRgb(phaseTone(state.phase))));
  return bar;
}

// Each call builds a new card without a parent; rebuild() adds it to the page's layout, which
// makes the page its owner. The flag for approvalCard() comes from the phase and not from the
// role. The running steps share the progress card through the default.
QWidget *RemoteCameraEnrollmentScreen::phaseCard() {
  switch (config_.controller->state().phase) {
    case Phase::awaitingOwnerApproval: return approvalCard(true);
    case Phase::awaitingCameraAcceptance: return approvalCard(false);
    case Phase::complete:
    case Phase::savedWithoutOwnerConfirmation: return outcomeCard();
    case Phase::cancelled: {
      auto *content = new QWidget;
      auto *column = enrollmentColumn(content);
      column->addWidget(outcomeIcon("cancel"_icon, account_tones::kInformation));
      column->addWidget(plainTextLabel(QStringLiteral("Enrollment stopped"), QuillfenceTextStyle::titleLarge));
      column->addWidget(plainTextLabel(QStringLiteral("No new camera enrollment will be completed from this route."),
                                       QuillfenceTextStyle::bodyMedium));
      column->addWidget(enrollmentButton(
                            QStringLiteral("Close"), ButtonKind::filled, QStringLiteral("close-cancelled-enrollment"),
                            [this] { done(); }, "close"_icon),
                        0, Qt::AlignLeft);
      return tintedAccountCard(account_tones::kInformation, content, QStringLiteral("enrollment-cancelled"));
    }
    case Phase::error: return errorCard();
    default: return progressCard();
  }
}

// One layout for both approvals, where owner selects the texts, the icons, the button keys and the
// action. The main button calls runApprove() for the owner and runAccept() for the camera, and the
// result arrives as a new state and not as a return value.
QWidget *RemoteCameraEnrollmentScreen::approvalCard(bool owner) {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  auto *header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(outcomeIcon(owner ? "home"_icon : "locked-phone"_icon, account_tones::kSuccess, 28), 0,
                    Qt::AlignTop);
  auto *headings = new QVBoxLayout;
  headings->addWidget(plainTextLabel(owner ? QStringLiteral("OWNER APPROVAL") : QStringLiteral("CAMERA APPROVAL"),
                                     QuillfenceTextStyle::labelSmall));
  headings->addWidget(
      plainTextLabel(owner ? QStringLiteral("Enroll this camera?") : QStringLiteral("Save this Space enrollment?"),
                     QuillfenceTextStyle::titleLarge));
  header->addLayout(headings, 1);
  column->addLayout(header);
  column->addWidget(plainTextLabel(
      owner ? QStringLiteral("The camera proved possession of the separate key shown below. Approving adds that key to "
                             "your current private Space; it does not give the camera an owner account or member "
                             "access.")
            : QStringLiteral("The owner signed this exact receipt. Quillfence will also prove the camera key against "
                             "the server before writing the permanent enrollment."),
      QuillfenceTextStyle::bodyMedium));
  // The name and the fingerprint are included here so that the user can compare them before
  // pressing the button below.
  addDetails(column, state, true);
  // A plain pointer is enough for the lambda: the button belongs to this page, and the page keeps
  // the same controller until its destructor.
  RemoteCameraEnrollmentController *controller = config_.controller.get();
  column->addWidget(
      enrollmentButton(
          owner ? QStringLiteral("Enroll in my Space") : QStringLiteral("Verify server and save"), ButtonKind::filled,
          owner ? QStringLiteral("approve-camera-enrollment") : QStringLiteral("accept-camera-enrollment"),
          [controller, owner] { owner ? controller->runApprove() : controller->runAccept(); },
          owner ? "verified-user"_icon : "lock"_icon),
      0, Qt::AlignLeft);
  // Rejecting takes the same path as cancelling, so the host learns of both through onCancelled.
  column->addWidget(enrollmentButton(QStringLiteral("Reject and close"), ButtonKind::text,
                                     QStringLiteral("reject-camera-enrollment"), [this] { cancel(); }),
                    0, Qt::AlignLeft);
  return new SurfaceCard(content, QMargins(20, 18, 20, 18));
}

// Serves two phases. A complete enrollment has one text for the owner and one for the camera, both
// in the success tone; savedWithoutOwnerConfirmation has a single text in the warning tone.
QWidget *RemoteCameraEnrollmentScreen::outcomeCard() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  const bool complete = state.phase == Phase::complete;
  const bool owner = state.role == PairingRole::viewer;
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  QString title;
  QString text;
  // Tested before the role, so this text appears whatever the role is. It describes the camera's
  // side, where the enrollment is saved but the owner's commit was not seen.
  if (!complete) {
    title = QStringLiteral("This camera is enrolled");
    text = QStringLiteral(
        "The camera securely saved the server-verified enrollment. The protected channel closed before "
        "the owner commit arrived; refresh the owner\u2019s Space instead of enrolling this camera "
        "again.");
  } else if (owner) {
    title = QStringLiteral("Camera enrollment confirmed");
    text = QStringLiteral(
        "The camera verified the server, stored the exact receipt, and acknowledged it. The one-use "
        "enrollment channel was closed.");
  } else {
    title = QStringLiteral("This camera is now enrolled");
    text = QStringLiteral(
        "The server proved this camera key before secure storage, and the owner committed the exact "
        "saved receipt. You can now use Camera Mode with authorized Space viewers.");
  }
  column->addWidget(outcomeIcon(complete ? "verified"_icon : "cloud-done"_icon,
                                complete ? account_tones::kSuccess : account_tones::kWarning));
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
  // Independent of the choice above, so the note can follow any of the three texts.
  if (state.isRecovery) {
    // A note of its own, tinted with the progress tone, so the resumed attempt stands apart.
    column->addWidget(tintedAccountCard(
        account_tones::kInformation,
        plainTextLabel(QStringLiteral("A protected enrollment attempt was resumed and verified instead of "
                                      "creating a second camera."),
                       QuillfenceTextStyle::bodyMedium),
        QStringLiteral("enrollment-recovery-note"), kRecoveryNoteTint));
  }
  // The identifiers are shown to the owner only, without the name and fingerprint that served the
  // approval.
  if (owner) addDetails(column, state, false);
  column->addWidget(enrollmentButton(
                        QStringLiteral("Done"), ButtonKind::filled, QStringLiteral("finish-camera-enrollment"),
                        [this] { done(); }, "check"_icon),
                    0, Qt::AlignLeft);
  // The outcome card is tinted at 8 % with its tone.
  return tintedAccountCard(complete ? account_tones::kSuccess : account_tones::kWarning, content,
                           QStringLiteral("enrollment-outcome"), 0.08);
}

QWidget *RemoteCameraEnrollmentScreen::errorCard() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  column->addWidget(outcomeIcon("shield-alert"_icon, account_tones::kError));
  column->addWidget(plainTextLabel(QStringLiteral("Enrollment was not completed"), QuillfenceTextStyle::titleLarge));
  // The controller's own message comes first; the general sentence steps in when the optional is
  // unset.
  column->addWidget(plainTextLabel(
      state.errorMessage.value_or(QStringLiteral("The verified enrollment exchange could not continue.")),
      QuillfenceTextStyle::bodyMedium));
  column->addWidget(enrollmentButton(QStringLiteral("Close and start again"), ButtonKind::filled,
                                     QStringLiteral("close-failed-enrollment"), [this] { done(); }),
                    0, Qt::AlignLeft);
  // Revoking is offered on the owner's device alone, so the camera's card has just the close
  // button.
  if (state.role == PairingRole::viewer) {
    // While abandoning is set, the button stays in place with another label, disabled and busy, so
    // a second click cannot ask for a second revocation. Once the flag is cleared and the phase is
    // still error, the next rebuild enables it again.
    QPushButton *abandon = enrollmentButton(
        state.abandoning ? QStringLiteral("Confirming server revocation…")
                         : QStringLiteral("Revoke pending camera and retry"),
        ButtonKind::outlined, QStringLiteral("revoke-pending-camera"), [this] { abandonOwnerRecovery(); },
        "delete"_icon);
    abandon->setEnabled(!state.abandoning);
    setButtonBusy(abandon, state.abandoning, buttonForeground(ButtonKind::outlined));
    column->addWidget(abandon, 0, Qt::AlignLeft);
  }
  return tintedAccountCard(account_tones::kError, content, QStringLiteral("enrollment-error"));
}

QWidget *RemoteCameraEnrollmentScreen::progressCard() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  const ProgressText texts = progressText(state.phase);
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  column->addWidget(new ProgressRing(34, 3, QColor::fromRgb(account_tones::kInformation)));
  QLabel *title = plainTextLabel(texts.title, QuillfenceTextStyle::titleLarge);
  title->setObjectName(QStringLiteral("enrollment-progress-title"));
  column->addWidget(title);
  column->addWidget(plainTextLabel(texts.message, QuillfenceTextStyle::bodyMedium));
  // The same canCancel() test enables the app bar's close button during these phases, so both ways
  // to cancel come and go together. When cancelling is not possible, a line of text takes the
  // button's place.
  if (state.canCancel()) {
    column->addWidget(enrollmentButton(QStringLiteral("Cancel enrollment"), ButtonKind::text,
                                       QStringLiteral("cancel-camera-enrollment"), [this] { cancel(); }),
                      0, Qt::AlignLeft);
  } else {
    column->addWidget(plainTextLabel(QStringLiteral("Secure commit in progress"), QuillfenceTextStyle::bodyMedium));
  }
  return new SurfaceCard(content, QMargins(20, 18, 20, 18));
}

}  // namespace qf
