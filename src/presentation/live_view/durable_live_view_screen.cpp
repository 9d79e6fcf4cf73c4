#include "presentation/live_view/durable_live_view_screen.h"

#include "core/async/next_signal.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/live_view/paired_live_view_screen.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>

#include <QCoroTask>

namespace qf {

namespace {

using P = DurableViewerSessionPhase;

constexpr char kAbandonFailed[] = "Saved recovery could not be removed.";

QString priorityName(LiveViewerPriority priority) {
  switch (priority) {
    case LiveViewerPriority::primary: return QStringLiteral("Primary");
    case LiveViewerPriority::standard: return QStringLiteral("Standard");
    case LiveViewerPriority::background: return QStringLiteral("Background");
  }
  return QStringLiteral("Primary");
}

QString profileName(std::optional<ViewerMaximumVideoProfile> profile) {
  if (!profile) return QStringLiteral("Unavailable");
  switch (*profile) {
    case ViewerMaximumVideoProfile::full: return QStringLiteral("Full");
    case ViewerMaximumVideoProfile::balanced: return QStringLiteral("Balanced");
    case ViewerMaximumVideoProfile::saver: return QStringLiteral("Saver");
  }
  return QStringLiteral("Unavailable");
}

bool isSettled(P phase) { return phase == P::cancelled || phase == P::recoveryAbandoned || phase == P::failed; }

QPushButton *dialogButton(QDialog *dialog, const QString &text, const char *key, ButtonKind kind) {
  QPushButton *button = themedButton(text, kind, std::nullopt, dialog);
  button->setObjectName(QString::fromLatin1(key));
  button->setAutoDefault(false);
  return button;
}

QDialog *questionDialog(QWidget *parent, const char *key, const QString &title, const QString &text) {
  auto *dialog = new QDialog(parent);
  dialog->setObjectName(QString::fromLatin1(key));
  dialog->setWindowTitle(title);
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(16);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
  return dialog;
}

}  // namespace

QDialog *DurableLiveViewScreen::recoveryExitDialog(QWidget *parent) {
  QDialog *dialog = questionDialog(
      parent, "durable-live-leave-recovery-dialog", QStringLiteral("Saved recovery still needs review"),
      QStringLiteral("Keeping the exact retry key is safest and the Glimboard recovery card remains available even if "
                     "the camera is not ready. Abandoning removes only the local key; it does not confirm server "
                     "revocation, so any old authorization must expire."));
  QPushButton *stay =
      dialogButton(dialog, QStringLiteral("Stay and review"), "durable-live-stay-with-recovery", ButtonKind::text);
  QPushButton *keep =
      dialogButton(dialog, QStringLiteral("Leave and keep"), "durable-live-leave-and-keep-recovery", ButtonKind::text);
  QPushButton *abandon =
      dialogButton(dialog, QStringLiteral("Abandon and leave"), "durable-live-abandon-and-leave", ButtonKind::filled);
  // The irreversible choice is never what Enter does: keeping the retry key is the safe default.
  keep->setDefault(true);
  auto *row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(stay);
  row->addWidget(keep);
  row->addWidget(abandon);
  qobject_cast<QVBoxLayout *>(dialog->layout())->addLayout(row);
  auto choose = [dialog](DurableRecoveryLeaveChoice choice) {
    dialog->setProperty("choice", static_cast<int>(choice));
    dialog->accept();
  };
  QObject::connect(stay, &QPushButton::clicked, dialog, [choose] { choose(DurableRecoveryLeaveChoice::stay); });
  QObject::connect(keep, &QPushButton::clicked, dialog, [choose] { choose(DurableRecoveryLeaveChoice::keep); });
  QObject::connect(abandon, &QPushButton::clicked, dialog, [choose] { choose(DurableRecoveryLeaveChoice::abandon); });
  keep->setFocus();
  return dialog;
}

QDialog *DurableLiveViewScreen::abandonRecoveryDialog(QWidget *parent) {
  QDialog *dialog = questionDialog(
      parent, "durable-live-abandon-recovery-dialog", QStringLiteral("Abandon saved recovery?"),
      QStringLiteral("This removes only the saved local retry key. It does not confirm that the server revoked the old "
                     "live session; that authorization must expire. Quillfence will not reuse it."));
  QPushButton *keep =
      dialogButton(dialog, QStringLiteral("Keep recovery"), "durable-live-keep-recovery", ButtonKind::text);
  QPushButton *abandon = dialogButton(dialog, QStringLiteral("Abandon recovery"),
                                      "durable-live-confirm-abandon-recovery", ButtonKind::filled);
  keep->setDefault(true);
  auto *row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(keep);
  row->addWidget(abandon);
  qobject_cast<QVBoxLayout *>(dialog->layout())->addLayout(row);
  QObject::connect(keep, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(abandon, &QPushButton::clicked, dialog, &QDialog::accept);
  return dialog;
}

DurableLiveViewScreen::DurableLiveViewScreen(DurableViewerSessionController *session, QString cameraName,
                                             QStringList permissions, std::function<bool()> canAccessContent,
                                             QWidget *parent)
    : QWidget(parent),
      session_(session),
      cameraLabel_(durableCameraLabel(cameraName)),
      permissions_(std::move(permissions)),
      canAccessContent_(std::move(canAccessContent)) {
  if (!session) throw std::invalid_argument("A durable live view needs its session.");
  setObjectName(QStringLiteral("durable-live-view"));
  stack_ = new QStackedLayout(this);

  surface_ = new QWidget;
  surface_->setObjectName(QStringLiteral("durable-live-authorization-screen"));
  surface_->setAutoFillBackground(true);
  QPalette palette = surface_->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(0xFF05070A));
  surface_->setPalette(palette);
  auto *column = new QVBoxLayout(surface_);
  column->setContentsMargins(16, 12, 16, 16);
  auto *top = new QHBoxLayout;
  closeButton_ = new QPushButton(QStringLiteral("←"));
  closeButton_->setObjectName(QStringLiteral("durable-live-close"));
  connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
  top->addWidget(closeButton_, 0, Qt::AlignTop);
  auto *titles = new QVBoxLayout;
  titles->setSpacing(0);
  QLabel *title = plainTextLabel(cameraLabel_, QuillfenceTextStyle::titleLarge, false);
  title->setObjectName(QStringLiteral("durable-live-title"));
  titles->addWidget(title);
  titles->addWidget(plainTextLabel(QStringLiteral("Authorized Space camera"), QuillfenceTextStyle::bodyMedium));
  top->addLayout(titles, 1);
  pillHost_ = new QWidget;
  pillHost_->setLayout(new QHBoxLayout);
  pillHost_->layout()->setContentsMargins(0, 0, 0, 0);
  top->addWidget(pillHost_, 0, Qt::AlignTop);
  column->addLayout(top);

  // Status card.
  auto *statusContent = new QWidget;
  auto *statusColumn = new QVBoxLayout(statusContent);
  statusColumn->setAlignment(Qt::AlignHCenter);
  progress_ = plainTextLabel(QString(), QuillfenceTextStyle::titleLarge, false);
  progress_->setObjectName(QStringLiteral("durable-live-progress"));
  progress_->setAlignment(Qt::AlignCenter);
  statusColumn->addWidget(progress_);
  headline_ = plainTextLabel(QString(), QuillfenceTextStyle::headlineMedium);
  headline_->setObjectName(QStringLiteral("durable-live-headline"));
  headline_->setAlignment(Qt::AlignCenter);
  statusColumn->addWidget(headline_);
  message_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  message_->setObjectName(QStringLiteral("durable-live-message"));
  message_->setAlignment(Qt::AlignCenter);
  statusColumn->addWidget(message_);
  abandonFailed_ =
      plainTextLabel(QStringLiteral("Saved recovery could not be removed. It remains available for safe retry."),
                     QuillfenceTextStyle::bodyMedium);
  abandonFailed_->setObjectName(QStringLiteral("durable-live-recovery-abandon-failed"));
  statusColumn->addWidget(abandonFailed_);
  abandonButton_ = themedButton(QStringLiteral("Abandon saved recovery"), ButtonKind::outlined);
  abandonButton_->setObjectName(QStringLiteral("durable-live-abandon-saved-recovery"));
  connect(abandonButton_, &QPushButton::clicked, this, [this] { confirmAbandonRecovery(); });
  statusColumn->addWidget(abandonButton_);
  backButton_ = themedButton(QStringLiteral("Back to Glimboard"), ButtonKind::filled, Glyph::arrowBack);
  backButton_->setObjectName(QStringLiteral("durable-live-back-after-failure"));
  connect(backButton_, &QPushButton::clicked, this, [this] { close(); });
  statusColumn->addWidget(backButton_);
  note_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  note_->setObjectName(QStringLiteral("durable-live-failure-note"));
  note_->setAlignment(Qt::AlignCenter);
  statusColumn->addWidget(note_);
  statusColumn->addStretch(1);
  statusHost_ = new SurfaceCard(statusContent, QMargins(16, 16, 16, 16));

  // Details card.
  auto *detailsContent = new QWidget;
  auto *detailsColumn = new QVBoxLayout(detailsContent);
  detailsColumn->addWidget(plainTextLabel(QStringLiteral("This session"), QuillfenceTextStyle::titleMedium));
  detailsColumn->addWidget(plainTextLabel(
      QStringLiteral("Each role-specific credential is used once. A retryable network loss revokes that exact session "
                     "before a fresh, non-preemptive session is requested."),
      QuillfenceTextStyle::bodyMedium));
  mediaPolicy_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  mediaPolicy_->setObjectName(QStringLiteral("durable-live-media-policy"));
  detailsColumn->addWidget(mediaPolicy_);
  permissionRows_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  permissionRows_->setObjectName(QStringLiteral("durable-live-permissions"));
  detailsColumn->addWidget(permissionRows_);
  permissionSource_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  permissionSource_->setObjectName(QStringLiteral("durable-live-permission-source"));
  detailsColumn->addWidget(permissionSource_);
  detailsColumn->addWidget(dividerBlock());
  waitingNote_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  detailsColumn->addWidget(waitingNote_);
  detailsColumn->addStretch(1);
  auto *details = new SurfaceCard(detailsContent, QMargins(16, 16, 16, 16));
  details->setObjectName(QStringLiteral("durable-live-permission-details"));

  auto *bodyHost = new QWidget;
  body_ = new QBoxLayout(QBoxLayout::LeftToRight, bodyHost);
  body_->setSpacing(20);
  body_->addWidget(statusHost_, 3);
  body_->addWidget(details, 2);
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(bodyHost);
  column->addWidget(scroll, 1);

  transient_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  transient_->setObjectName(QStringLiteral("durable-live-message-banner"));
  transient_->hide();
  column->addWidget(transient_);
  transientTimer_ = new QTimer(this);
  transientTimer_->setSingleShot(true);
  transientTimer_->setInterval(4000);
  connect(transientTimer_, &QTimer::timeout, transient_, &QWidget::hide);

  liveHost_ = new QWidget;
  liveHost_->setObjectName(QStringLiteral("durable-live-embedded"));
  auto *liveLayout = new QVBoxLayout(liveHost_);
  liveLayout->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(surface_);
  stack_->addWidget(liveHost_);

  connect(session_, &DurableViewerSessionController::stateChanged, this, [this] {
    if (!disposed_) render();
  });
  if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applyLifecycleState(state); });
    lifecycleState_ = QGuiApplication::applicationState();
  }
  render();
  arrange(width());
  if (lifecycleState_ && hiddenIn(*lifecycleState_)) {
    lifecycleSuspended_ = true;
    QCoro::connect(session_->suspendReconnectForLifecycle(), this, [] {});
  } else {
    QCoro::connect(session_->start(), this, [] {});
  }
}

DurableLiveViewScreen::~DurableLiveViewScreen() { disposed_ = true; }

QString DurableLiveViewScreen::transientMessage() const {
  return transient_->isVisibleTo(this) ? transient_->text() : QString();
}

bool DurableLiveViewScreen::hiddenIn(Qt::ApplicationState state) const {
  if (canAccessContent_ && !canAccessContent_()) return true;
  return state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended;
}

void DurableLiveViewScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  arrange(event->size().width());
}

void DurableLiveViewScreen::arrange(int width) {
  const bool tablet = width >= kTabletMinWidth;
  body_->setDirection(tablet ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  body_->parentWidget()->setObjectName(tablet ? QStringLiteral("durable-live-tablet-layout")
                                              : QStringLiteral("durable-live-compact-layout"));
}

void DurableLiveViewScreen::render() {
  if (!session_) return;
  const DurableViewerSessionState &state = session_->state();
  DurableLivePeerBundle *bundle = session_->peerBundle();
  const std::optional<QString> sessionId = session_->sessionId();
  const bool showLive = !busy_ && state.phase == P::live && bundle && sessionId;
  if (showLive) {
    if (!liveView_ || lastRenderedSession_ != *sessionId) {
      // A new live session gets a fresh embedded view; the old one leaves its own session.
      if (liveView_) liveView_->deleteLater();
      PairedLiveViewOptions options;
      options.cameraLabel = cameraLabel_;
      options.sessionId = *sessionId;
      options.autoStart = false;
      options.canAccessContent = canAccessContent_;
      options.captureService = session_->captureService() ? &session_->captureService()->service() : nullptr;
      liveView_ = new PairedLiveViewScreen(&bundle->controller(), options, liveHost_);
      liveHost_->layout()->addWidget(liveView_);
      connect(liveView_, &PairedLiveViewScreen::closeRequested, this, [this] { close(); });
      lastRenderedSession_ = *sessionId;
    }
    stack_->setCurrentWidget(liveHost_);
    return;
  }
  if (liveView_) {
    liveView_->deleteLater();
    liveView_ = nullptr;
  }
  stack_->setCurrentWidget(surface_);
  renderSurface();
}

void DurableLiveViewScreen::renderSurface() {
  const DurableViewerSessionState &state = session_->state();
  const bool ended = session_->everHandedOff();
  const bool canAbandon = session_->canAbandonFailedRecovery();
  const DurableAuthorizationPresentation shown = durableAuthorizationPresentation(state, ended);
  surface_->setProperty("phase", QString::fromLatin1(durableViewerSessionPhaseName(state.phase)));
  statusHost_->setObjectName(QStringLiteral("durable-live-phase-") +
                             QString::fromLatin1(durableViewerSessionPhaseName(state.phase)));
  closeButton_->setToolTip(state.isBusy() ? QStringLiteral("Cancel live session")
                                          : QStringLiteral("Back to Glimboard"));
  closeButton_->setAccessibleName(closeButton_->toolTip());
  closeButton_->setEnabled(!busy_);
  if (status_) status_->deleteLater();
  status_ = new StatusPill(shown.status, shown.color, glyphIcon(shown.glyph, shown.color, 16), false, pillHost_);
  status_->setObjectName(QStringLiteral("durable-live-status"));
  pillHost_->layout()->addWidget(status_);
  progress_->setVisible(state.isBusy() && !busy_);
  progress_->setText(QStringLiteral("…"));
  headline_->setText(busy_ ? QStringLiteral("Closing this live request") : shown.title);
  message_->setText(busy_ ? QStringLiteral("Quillfence is closing the one-use connection and confirming cancellation "
                                           "when required.")
                          : shown.message);
  abandonFailed_->setVisible(state.recoveryAbandonFailed);
  const bool finished = state.phase == P::failed || state.phase == P::cancelled || state.phase == P::recoveryAbandoned;
  abandonButton_->setVisible(state.phase == P::failed && state.cancellationConfirmed == false && canAbandon);
  abandonButton_->setEnabled(!busy_);
  backButton_->setVisible(finished);
  backButton_->setEnabled(!busy_);
  const QString note = finished ? durableFailureNote(state, canAbandon, ended) : QString();
  note_->setText(note);
  note_->setVisible(!note.isEmpty());

  const QStringList effective = durableEffectivePermissions(state, permissions_, session_->options().featurePolicy);
  QStringList rows;
  if (effective.contains(QStringLiteral("live_view"))) rows << QStringLiteral("✓ Live view");
  if (effective.contains(QStringLiteral("talk"))) rows << QStringLiteral("✓ Talk");
  if (effective.contains(QStringLiteral("camera_control"))) rows << QStringLiteral("✓ Camera control");
  if (!effective.contains(QStringLiteral("talk"))) rows << QStringLiteral("⊘ Talk not granted");
  if (!effective.contains(QStringLiteral("camera_control"))) rows << QStringLiteral("⊘ Camera control not granted");
  permissionRows_->setText(rows.join(QLatin1Char('\n')));
  permissionSource_->setText(state.authorizationResolved
                                 ? QStringLiteral("Permissions confirmed by this live authorization.")
                                 : QStringLiteral("Permissions from the latest Space snapshot; the live authorization "
                                                  "will be checked again."));
  if (state.authorizationResolved && state.effectivePriority) {
    const QString priority = priorityName(*state.effectivePriority);
    const QString profile = profileName(state.maximumVideoProfile);
    mediaPolicy_->setText(priority + QStringLiteral(" priority · ") + profile + QStringLiteral(" profile cap"));
    mediaPolicy_->setAccessibleName(
        priority + QStringLiteral(" priority. ") + profile + QStringLiteral(" video profile ceiling. ") +
        (state.replacedLowerPriorityViewer ? QStringLiteral("One lower-priority view was replaced with confirmation.")
                                           : QStringLiteral("No lower-priority view was replaced.")));
    mediaPolicy_->show();
  } else {
    mediaPolicy_->hide();
  }
  waitingNote_->setText(state.phase == P::waitingForCamera || state.phase == P::reconnecting
                            ? QStringLiteral("Your viewer is authenticated. Waiting for the separately authenticated "
                                             "camera before media negotiation.")
                            : QStringLiteral("Account and camera credentials never reach this screen."));
}

void DurableLiveViewScreen::showTransient(const QString &message) {
  transient_->setText(message);
  transient_->show();
  transientTimer_->start();
}

void DurableLiveViewScreen::finish() {
  if (disposed_ || mayPop_) return;
  mayPop_ = true;
  emit popRequested();
}

void DurableLiveViewScreen::close() {
  if (busy_ || !session_) return;
  if (session_->canAbandonFailedRecovery()) {
    chooseRecoveryExit();
    return;
  }
  busy_ = true;
  render();
  QCoro::connect(session_->cancelOrEnd(), this, [this] {
    if (!session_) return;
    if (session_->canAbandonFailedRecovery()) {
      busy_ = false;
      render();
      chooseRecoveryExit();
      return;
    }
    finish();
  });
}

void DurableLiveViewScreen::chooseRecoveryExit() {
  QDialog *dialog = recoveryExitDialog(this);
  DialogQuestion<DurableRecoveryLeaveChoice> question;
  question.dialog = dialog;
  question.answer = [dialog]() -> std::optional<DurableRecoveryLeaveChoice> {
    const QVariant choice = dialog->property("choice");
    if (!choice.isValid()) return std::nullopt;
    return static_cast<DurableRecoveryLeaveChoice>(choice.toInt());
  };
  QCoro::connect(askInDialog(std::move(question)), this, [this](std::optional<DurableRecoveryLeaveChoice> choice) {
    const DurableRecoveryLeaveChoice chosen = choice.value_or(DurableRecoveryLeaveChoice::stay);
    if (chosen == DurableRecoveryLeaveChoice::stay) return;
    busy_ = true;
    render();
    if (chosen == DurableRecoveryLeaveChoice::keep) {
      finish();
      return;
    }
    abandonAndReport(true);
  });
}

void DurableLiveViewScreen::abandonAndReport(bool popOnSuccess) {
  if (!session_) return;
  QCoro::connect(session_->abandonFailedRecovery(), this, [this, popOnSuccess](bool removed) {
    busy_ = false;
    if (removed && popOnSuccess) {
      busy_ = true;
      finish();
      return;
    }
    render();
    if (!removed) showTransient(QString::fromLatin1(kAbandonFailed));
  });
}

void DurableLiveViewScreen::confirmAbandonRecovery() {
  if (busy_ || !session_ || !session_->canAbandonFailedRecovery()) return;
  QCoro::connect(confirmInDialog(abandonRecoveryDialog(this)), this, [this](bool confirmed) {
    if (confirmed) abandonAndReport(false);
  });
}

void DurableLiveViewScreen::applyLifecycleState(Qt::ApplicationState state) {
  lifecycleState_ = state;
  if (!session_ || disposed_) return;
  const P phase = session_->state().phase;
  if (hiddenIn(state)) {
    if (phase == P::live) {
      lifecycleSuspended_ = true;
      mustExit_ = true;
      auto suspending = session_->suspendReconnectForLifecycle();
      QCoro::connect(std::move(suspending), this, [] {});
      if (!lifecycleEnd_) {
        QPointer<DurableViewerSessionController> session = session_;
        lifecycleEnd_ = SharedOperation<>::start([session]() -> QCoro::Task<> { return session->cancelOrEnd(); });
      }
    } else if (phase == P::requestingAuthorization || phase == P::waitingForCamera || phase == P::reconnecting ||
               phase == P::offline) {
      lifecycleSuspended_ = true;
      mustExit_ = true;
      if (!lifecycleEnd_) {
        QPointer<DurableViewerSessionController> session = session_;
        lifecycleEnd_ =
            SharedOperation<>::start([session]() -> QCoro::Task<> { return session->suspendReconnectForLifecycle(); });
      }
    } else if (!lifecycleSuspended_) {
      lifecycleSuspended_ = true;
      QCoro::connect(session_->suspendReconnectForLifecycle(), this, [] {});
    }
    return;
  }
  if (!lifecycleSuspended_) return;
  lifecycleSuspended_ = false;
  if (mustExit_) {
    leaveAfterLifecycleEnd();
    return;
  }
  session_->resumeReconnectAfterLifecycle();
  QCoro::connect(session_->start(), this, [] {});
}

void DurableLiveViewScreen::leaveAfterLifecycleEnd() {
  if (exitStarted_) return;
  exitStarted_ = true;
  if (!lifecycleEnd_ || isSettled(session_->state().phase)) {
    finish();
    return;
  }
  QCoro::connect(lifecycleEnd_->result(), this, [this] { finish(); });
}

}  // namespace qf
