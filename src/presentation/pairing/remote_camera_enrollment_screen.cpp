#include "presentation/pairing/remote_camera_enrollment_screen.h"

#include "presentation/account/account_panel_cards.h"
#include "presentation/account/account_panel_dialogs.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QAccessible>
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

using Phase = RemoteCameraEnrollmentPhase;

const char *const kBindingText = "The exchange is bound to the six-digit pairing check and this exact relay session.";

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
  name->setFixedWidth(118);
  QLabel *shown = plainTextLabel(value, QuillfenceTextStyle::labelLarge, false);
  shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  shown->setAccessibleName(label + QStringLiteral(": ") + value);
  layout->addWidget(name);
  layout->addWidget(shown, 1);
  return row;
}

void addDetails(QVBoxLayout *column, const RemoteCameraEnrollmentState &state, bool withCamera) {
  if (withCamera && state.cameraName) column->addWidget(detailRow(QStringLiteral("Camera"), *state.cameraName));
  if (withCamera && state.cameraFingerprint) {
    column->addWidget(detailRow(QStringLiteral("Key fingerprint"), *state.cameraFingerprint));
  }
  if (state.spaceId) column->addWidget(detailRow(QStringLiteral("Space"), *state.spaceId));
  if (state.cameraId) column->addWidget(detailRow(QStringLiteral("Camera ID"), *state.cameraId));
}

QPushButton *enrollmentButton(const QString &text, ButtonKind kind, const QString &key, std::function<void()> onClick) {
  QPushButton *button = themedButton(text, kind);
  button->setObjectName(key);
  QObject::connect(button, &QPushButton::clicked, button, [onClick] { onClick(); });
  return button;
}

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

}  // namespace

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
    : QWidget(parent), config_(std::move(config)), scroll_(new QScrollArea) {
  if (!config_.controller) throw std::invalid_argument("The enrollment screen needs its controller.");
  setObjectName(QString::fromLatin1(kKey));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll_, 1);
  RemoteCameraEnrollmentController *controller = config_.controller.get();
  connect(controller, &RemoteCameraEnrollmentController::stateChanged, this, &RemoteCameraEnrollmentScreen::rebuild);
  connect(controller, &RemoteCameraEnrollmentController::cancelledByUser, this, [this] {
    if (config_.onCancelled) config_.onCancelled();
  });
  connect(controller, &RemoteCameraEnrollmentController::pendingCameraAbandoned, this,
          &RemoteCameraEnrollmentScreen::done);
  rebuild();
  controller->runStart();
}

RemoteCameraEnrollmentScreen::~RemoteCameraEnrollmentScreen() {
  disconnect(config_.controller.get(), nullptr, this, nullptr);
  // The controller stays alive until its disposal, with the steps it still runs, has ended.
  std::shared_ptr<RemoteCameraEnrollmentController> controller = std::move(config_.controller);
  const SharedOperation<> teardown =
      SharedOperation<>::start([controller] { return controller->dispose(); }, [controller](bool) {});
  if (config_.trackTeardown) config_.trackTeardown(teardown);
}

bool RemoteCameraEnrollmentScreen::requestBack() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  if (isTerminalEnrollmentPhase(state.phase)) return true;
  if (state.canCancel()) cancel();
  return false;
}

void RemoteCameraEnrollmentScreen::cancel() { config_.controller->runCancel(); }

void RemoteCameraEnrollmentScreen::done() {
  if (config_.onDone) config_.onDone();
}

void RemoteCameraEnrollmentScreen::abandonOwnerRecovery() {
  config_.controller->runAbandonPendingOwnerRecovery(
      [context = QPointer<QWidget>(this)] { return confirmRevokePendingCamera(context); });
}

void RemoteCameraEnrollmentScreen::rebuild() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  auto *page = new QWidget;
  auto *column = enrollmentColumn(page, 16);
  column->setContentsMargins(24, 0, 24, 40);
  column->addWidget(appBar());
  auto *hero = new QWidget;
  auto *heroColumn = enrollmentColumn(hero, 8);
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
    warning->setAccessibleName(QStringLiteral("Enrollment warning. ") + *state.warningMessage);
    column->addWidget(warning);
  }
  column->addWidget(phaseCard());
  column->addStretch(1);
  QWidget *old = scroll_->takeWidget();
  scroll_->setWidget(centeredColumn(page, 760, QMargins(0, 0, 0, 0)));
  if (old) old->deleteLater();
}

QWidget *RemoteCameraEnrollmentScreen::appBar() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  auto *bar = new QWidget;
  bar->setObjectName(QStringLiteral("remote-camera-enrollment-bar"));
  auto *row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 12, 0, 12);
  auto *close = new QToolButton;
  close->setObjectName(QStringLiteral("remote-camera-enrollment-close"));
  close->setText(QStringLiteral("✕"));
  close->setAutoRaise(true);
  const bool terminal = isTerminalEnrollmentPhase(state.phase);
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

QWidget *RemoteCameraEnrollmentScreen::phaseCard() {
  switch (config_.controller->state().phase) {
    case Phase::awaitingOwnerApproval: return approvalCard(true);
    case Phase::awaitingCameraAcceptance: return approvalCard(false);
    case Phase::complete:
    case Phase::savedWithoutOwnerConfirmation: return outcomeCard();
    case Phase::cancelled: {
      auto *content = new QWidget;
      auto *column = enrollmentColumn(content);
      column->addWidget(plainTextLabel(QStringLiteral("Enrollment stopped"), QuillfenceTextStyle::titleLarge));
      column->addWidget(plainTextLabel(QStringLiteral("No new camera enrollment will be completed from this route."),
                                       QuillfenceTextStyle::bodyMedium));
      column->addWidget(enrollmentButton(QStringLiteral("Close"), ButtonKind::filled,
                                         QStringLiteral("close-cancelled-enrollment"), [this] { done(); }),
                        0, Qt::AlignLeft);
      return tintedAccountCard(account_tones::kInformation, content, QStringLiteral("enrollment-cancelled"));
    }
    case Phase::error: return errorCard();
    default: return progressCard();
  }
}

QWidget *RemoteCameraEnrollmentScreen::approvalCard(bool owner) {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  column->addWidget(plainTextLabel(owner ? QStringLiteral("OWNER APPROVAL") : QStringLiteral("CAMERA APPROVAL"),
                                   QuillfenceTextStyle::labelSmall));
  column->addWidget(
      plainTextLabel(owner ? QStringLiteral("Enroll this camera?") : QStringLiteral("Save this Space enrollment?"),
                     QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      owner ? QStringLiteral("The camera proved possession of the separate key shown below. Approving adds that key to "
                             "your current private Space; it does not give the camera an owner account or member "
                             "access.")
            : QStringLiteral("The owner signed this exact receipt. Quillfence will also prove the camera key against "
                             "the server before writing the permanent enrollment."),
      QuillfenceTextStyle::bodyMedium));
  addDetails(column, state, true);
  RemoteCameraEnrollmentController *controller = config_.controller.get();
  column->addWidget(
      enrollmentButton(owner ? QStringLiteral("Enroll in my Space") : QStringLiteral("Verify server and save"),
                       ButtonKind::filled,
                       owner ? QStringLiteral("approve-camera-enrollment") : QStringLiteral("accept-camera-enrollment"),
                       [controller, owner] { owner ? controller->runApprove() : controller->runAccept(); }),
      0, Qt::AlignLeft);
  column->addWidget(enrollmentButton(QStringLiteral("Reject and close"), ButtonKind::text,
                                     QStringLiteral("reject-camera-enrollment"), [this] { cancel(); }),
                    0, Qt::AlignLeft);
  return new SurfaceCard(content, QMargins(20, 18, 20, 18));
}

QWidget *RemoteCameraEnrollmentScreen::outcomeCard() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  const bool complete = state.phase == Phase::complete;
  const bool owner = state.role == PairingRole::viewer;
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  QString title;
  QString text;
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
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
  if (state.isRecovery) {
    column->addWidget(
        plainTextLabel(QStringLiteral("A protected enrollment attempt was resumed and verified instead of "
                                      "creating a second camera."),
                       QuillfenceTextStyle::bodyMedium));
  }
  if (owner) addDetails(column, state, false);
  column->addWidget(enrollmentButton(QStringLiteral("Done"), ButtonKind::filled,
                                     QStringLiteral("finish-camera-enrollment"), [this] { done(); }),
                    0, Qt::AlignLeft);
  return tintedAccountCard(complete ? account_tones::kSuccess : account_tones::kWarning, content,
                           QStringLiteral("enrollment-outcome"));
}

QWidget *RemoteCameraEnrollmentScreen::errorCard() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  column->addWidget(plainTextLabel(QStringLiteral("Enrollment was not completed"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      state.errorMessage.value_or(QStringLiteral("The verified enrollment exchange could not continue.")),
      QuillfenceTextStyle::bodyMedium));
  column->addWidget(enrollmentButton(QStringLiteral("Close and start again"), ButtonKind::filled,
                                     QStringLiteral("close-failed-enrollment"), [this] { done(); }),
                    0, Qt::AlignLeft);
  if (state.role == PairingRole::viewer) {
    QPushButton *abandon = enrollmentButton(state.abandoning ? QStringLiteral("Confirming server revocation…")
                                                             : QStringLiteral("Revoke pending camera and retry"),
                                            ButtonKind::outlined, QStringLiteral("revoke-pending-camera"),
                                            [this] { abandonOwnerRecovery(); });
    abandon->setEnabled(!state.abandoning);
    column->addWidget(abandon, 0, Qt::AlignLeft);
  }
  return tintedAccountCard(account_tones::kError, content, QStringLiteral("enrollment-error"));
}

QWidget *RemoteCameraEnrollmentScreen::progressCard() {
  const RemoteCameraEnrollmentState &state = config_.controller->state();
  const ProgressText texts = progressText(state.phase);
  auto *content = new QWidget;
  auto *column = enrollmentColumn(content);
  column->addWidget(accountProgressIndicator());
  QLabel *title = plainTextLabel(texts.title, QuillfenceTextStyle::titleLarge);
  title->setObjectName(QStringLiteral("enrollment-progress-title"));
  column->addWidget(title);
  column->addWidget(plainTextLabel(texts.message, QuillfenceTextStyle::bodyMedium));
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
