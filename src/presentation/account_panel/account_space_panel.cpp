#include "presentation/account_panel/account_space_panel.h"

#include "presentation/account_panel/account_panel_cards.h"
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/account_parts/field_character_limit.h"
#include "presentation/common/panel_over_window.h"
#include "presentation/common/redraw_after_press.h"
#include "presentation/common/scrolled_page.h"
#include "presentation/parts/screen_parts.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qf {
namespace {

constexpr int kMaxFieldCharacters = 128;

AccountPanelDialogs panelDialogs(QWidget *panel) {
  QPointer<QWidget> context(panel);
  AccountPanelDialogs dialogs;
  dialogs.abandonOwnerBootstrap = [context] { return confirmAbandonOwnerBootstrap(context); };
  dialogs.finishActivatedTransfer = [context] { return confirmFinishActivatedTransfer(context); };
  dialogs.decommissionThisInstallation = [context](QString name) {
    return confirmDecommissionThisInstallation(context, std::move(name));
  };
  dialogs.revokeCamera = [context](QString name) { return confirmRevokeCamera(context, std::move(name)); };
  dialogs.discardCloudMediaKey = [context] { return confirmDiscardCloudMediaKey(context); };
  dialogs.discardCameraRemovalJournals = [context] { return confirmDiscardCameraRemovalJournals(context); };
  dialogs.abandonPendingRemoteEnrollment = [context] { return confirmAbandonPendingRemoteEnrollment(context); };
  dialogs.revokeTrustedDevice = [context](QString label) {
    return confirmRevokeTrustedDevice(context, std::move(label));
  };
  dialogs.permanentAccountDeletion = [context] { return confirmPermanentAccountDeletion(context); };
  return dialogs;
}

}  // namespace

AccountSpacePanel::AccountSpacePanel(AccountSpacePanelInputs inputs, QWidget *parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      account_(inputs_.accountSpace),
      redrawAfterPress_(new RedrawAfterPress(this, [this] { render(); })),
      notice_(new QLabel(this)) {
  if (!account_) throw std::invalid_argument("The account panel needs the account controller.");
  setObjectName(QString::fromLatin1(kKey));
  controller_ = new AccountPanelController(*account_, inputs_.actions,
                                           inputs_.dialogs ? *inputs_.dialogs : panelDialogs(this), this);
  displayName_ = persistentField(QStringLiteral("account-display-name"), QStringLiteral("Your display name"), {},
                                 QStringLiteral("Maya"));
  spaceName_ = persistentField(QStringLiteral("account-space-name"), QStringLiteral("Space name"),
                               QStringLiteral("Home"), QStringLiteral("Home"));
  timeZone_ = persistentField(QStringLiteral("account-time-zone"), QStringLiteral("IANA time zone"),
                              QStringLiteral("Etc/UTC"), QStringLiteral("Asia/Jerusalem"));
  cameraName_ = persistentField(QStringLiteral("durable-camera-name"), QStringLiteral("Camera name"),
                                QStringLiteral("This device"), QStringLiteral("This device"));
  connect(timeZone_, &QLineEdit::returnPressed, this, &AccountSpacePanel::submitCreate);
  for (QLineEdit *field : {displayName_, spaceName_, timeZone_, cameraName_}) {
    connect(field, &QLineEdit::textEdited, this, [this, field] { clearCorrectedError(field); });
  }
  connect(cameraName_, &QLineEdit::returnPressed, this, &AccountSpacePanel::submitCameraEnrollment);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("account-space-scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll_, 1);

  notice_->setObjectName(QStringLiteral("account-space-notice"));
  notice_->setWordWrap(true);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setStyleSheet(
      QStringLiteral("QLabel { background: %1; color: %2; border-radius: 10px; padding: 12px; }")
          .arg(QColor::fromRgb(theme_colors::kFieldFill).name(), QColor::fromRgb(theme_colors::kStrongText).name()));
  notice_->hide();
  noticeTimer_.setSingleShot(true);
  connect(&noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);

  connect(account_, &AccountSpaceController::stateChanged, this, &AccountSpacePanel::render);
  connect(controller_, &AccountPanelController::stateChanged, this, &AccountSpacePanel::render);
  connect(controller_, &AccountPanelController::noticeRequested, this, &AccountSpacePanel::showNotice);
  connect(controller_, &AccountPanelController::closeRequested, this, &AccountSpacePanel::closeRequested);
  render();
}

AccountSpacePanel::~AccountSpacePanel() { controller_->dispose(); }

QLineEdit *AccountSpacePanel::persistentField(const QString &key, const QString &accessibleName, const QString &initial,
                                              const QString &hint) {
  auto *field = new QLineEdit(initial, this);
  field->setObjectName(key);
  field->setAccessibleName(accessibleName);
  field->setPlaceholderText(hint);
  // A longer paste is cut to the limit, and the field says so until the next edit.
  QPointer<AccountSpacePanel> self(this);
  limitFieldCharacters(field, kMaxFieldCharacters, [self, field](bool cut) {
    if (!self || self->cutFields_.contains(field) == cut) return;
    if (cut) {
      self->cutFields_.insert(field);
    } else {
      self->cutFields_.remove(field);
    }
    self->render();
  });
  field->hide();
  return field;
}

QWidget *AccountSpacePanel::fieldBlock(QLineEdit *field, const QString &label, const std::optional<QString> &error,
                                       const QString &note) {
  auto *block = new QWidget;
  auto *column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(plainTextLabel(label, QuillfenceTextStyle::labelLarge));
  column->addWidget(field);
  field->show();
  if (!note.isEmpty()) column->addWidget(plainTextLabel(note, QuillfenceTextStyle::bodyMedium));
  // The limit is said before anything is typed, not only once a longer paste has been cut.
  QLabel *limit = plainTextLabel(fieldLimitNote(kMaxFieldCharacters), QuillfenceTextStyle::bodyMedium);
  limit->setObjectName(field->objectName() + QStringLiteral("-limit"));
  column->addWidget(limit);
  if (cutFields_.contains(field)) {
    QLabel *cut = plainTextLabel(fieldCutNotice(kMaxFieldCharacters), QuillfenceTextStyle::bodyMedium);
    cut->setObjectName(field->objectName() + QStringLiteral("-cut"));
    cut->setStyleSheet(QStringLiteral("color: %1;").arg(QColor(account_tones::kWarning).name()));
    column->addWidget(cut);
  }
  if (error) {
    QLabel *message = plainTextLabel(*error, QuillfenceTextStyle::bodyMedium);
    message->setObjectName(field->objectName() + QStringLiteral("-error"));
    message->setStyleSheet(QStringLiteral("color: #FF6675;"));
    column->addWidget(message);
  }
  return block;
}

QString AccountSpacePanel::shownNotice() const { return notice_->isVisible() ? notice_->text() : QString(); }

void AccountSpacePanel::showNotice(const QString &text, int durationMs) {
  notice_->setText(text);
  notice_->setGeometry(16, height() - 88, std::max(0, width() - 32), 64);
  notice_->raise();
  notice_->show();
  noticeTimer_.start(durationMs);
}

void AccountSpacePanel::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  notice_->setGeometry(16, height() - 88, std::max(0, width() - 32), 64);
}

void AccountSpacePanel::render() {
  // The loads that come in as the panel opens (its devices, a pending enrollment) each draw it anew: a
  // press on one of its buttons ends first.
  if (redrawAfterPress_->defers(scroll_->widget())) return;
  // The widgets a person may be using (the text fields, the review sign-in entry with its dialog)
  // leave the old content before it goes and come back into the new one, with their focus; the page
  // keeps its scroll offset.
  QWidget *focused = QApplication::focusWidget();
  const bool fieldFocused =
      focused == displayName_ || focused == spaceName_ || focused == timeZone_ || focused == cameraName_;
  const int scrolled = scrolledPageOffset(scroll_);
  for (QLineEdit *field : {displayName_, spaceName_, timeZone_, cameraName_}) {
    field->hide();
    field->setParent(this);
  }
  if (reviewEntry_) {
    reviewEntryShown_ = !reviewEntry_->isHidden();
    reviewEntry_->setParent(this);
    reviewEntry_->hide();
  }
  const AccountSpaceState &state = account_->state();
  auto *page = new QWidget;
  page->setObjectName(QStringLiteral("account-space-content"));
  auto *column = new QVBoxLayout(page);
  column->setContentsMargins(20, 8, 20, 24);
  column->setSpacing(14);
  QPointer<AccountSpacePanel> self(this);
  column->addWidget(accountPanelHeader(state.view.has_value(), [self] {
    if (self) emit self->closeRequested();
  }));
  column->addWidget(dividerBlock());
  // The loading placeholder stands only until the first answer: a later reload (the shell's every
  // 30 s while signed out) keeps what the person is looking at, busy, instead of taking it away.
  const RenderedBody body = state.phase == AccountSpacePhase::loading && renderedBody_ == RenderedBody::none
                                ? RenderedBody::none
                            : state.view ? RenderedBody::connected
                                         : RenderedBody::disconnected;
  if (body == RenderedBody::none) {
    column->addWidget(accountLoadingState());
  } else {
    column->addWidget(body == RenderedBody::connected ? connectedView() : disconnectedView());
  }
  column->addStretch(1);
  replaceScrolledPage(scroll_, page, body == renderedBody_ ? scrolled : 0);
  renderedBody_ = body;
  if (fieldFocused && focused->isVisibleTo(this)) focused->setFocus(Qt::OtherFocusReason);
  notice_->raise();
}

void AccountSpacePanel::submitCreate() {
  if (account_->state().isBusy() || !account_->isConfigured()) return;
  errors_.displayName = accountFieldError(displayName_->text());
  errors_.spaceName = accountFieldError(spaceName_->text());
  errors_.timeZone = accountTimeZoneError(timeZone_->text());
  const bool valid = !errors_.displayName && !errors_.spaceName && !errors_.timeZone;
  render();
  if (valid) controller_->createPrivateSpace(displayName_->text(), spaceName_->text(), timeZone_->text());
}

void AccountSpacePanel::submitCameraEnrollment() {
  if (account_->state().isBusy()) return;
  errors_.cameraName = requiredCameraNameError(cameraName_->text());
  render();
  if (!errors_.cameraName) controller_->enrollThisInstallation(cameraName_->text());
}

void AccountSpacePanel::clearCorrectedError(QLineEdit *field) {
  std::optional<QString> &error = field == displayName_ ? errors_.displayName
                                  : field == spaceName_ ? errors_.spaceName
                                  : field == timeZone_  ? errors_.timeZone
                                                        : errors_.cameraName;
  if (!error) return;
  const QString text = field->text();
  const std::optional<QString> now = field == timeZone_     ? accountTimeZoneError(text)
                                     : field == cameraName_ ? requiredCameraNameError(text)
                                                            : accountFieldError(text);
  if (now) return;
  error.reset();
  render();
}

// --- The modal ---

QDialog *openAccountSpacePanel(QWidget *context, AccountSpacePanelInputs inputs) {
  auto *dialog = new QDialog(context);
  dialog->setObjectName(QStringLiteral("account-space-modal"));
  dialog->setWindowTitle(QStringLiteral("Account and Space"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  auto *panel = new AccountSpacePanel(std::move(inputs));
  layout->addWidget(panel);
  QObject::connect(panel, &AccountSpacePanel::closeRequested, dialog, &QDialog::accept);
  const QSize window = accountModalUsableSize(context);
  if (accountModalWindowClass(window) == WindowClass::compact) {
    // A sheet from the bottom: the window's width, 92 % of its height.
    dialog->setGeometry(accountModalSheetGeometry(context, 0.92));
  } else {
    dialog->resize(std::min(680, window.width()), std::min(760, window.height()));
  }
  // Over the window as a modal dialog would stand, yet closing the application's window still ends it.
  showPanelOverWindow(dialog);
  return dialog;
}

}  // namespace qf
