#pragma once
// The account screens' confirmation dialogs. Each is modal over the given widget, answers yes only
// through its affirmative button, and is deleted once answered; a dismissible one counts Escape or
// its window's close as no, a deletion dialog closes only through its buttons. A dialog whose widget
// goes away answers no. Also the window class the account modals size themselves by. UI thread only.
#include "presentation/common/window_class.h"

#include <QSize>
#include <QString>

#include <QCoroTask>

#include <optional>

class QWidget;

namespace qf {

enum class ConfirmationTone { accent, caution, danger };

struct AccountConfirmation {
  QString key;
  QString title;
  QStringList texts;
  QString cancelText;
  QString cancelKey;
  QString confirmText;
  QString confirmKey;
  ConfirmationTone tone = ConfirmationTone::accent;
  bool dismissible = true;
  // A box the user must tick before the affirmative button is enabled (unticked on every opening).
  std::optional<QString> acknowledgement;
  QString acknowledgementKey;
};

// The account modal's window class from the usable size (margins the system reserves taken off): a
// usable height under 420 is compact, else by width (under 600 compact, under 1024 medium).
WindowClass accountModalWindowClass(QSize usable);
// The usable size an account modal opening over `context` is classed by: the application's window, which
// on a desktop is the screen the application is seen in (the desktop keeps its own margins outside it);
// the primary screen's available area without a context.
QSize accountModalUsableSize(const QWidget *context);
// Where a compact account modal stands: across the window's whole width at its bottom, `heightShare`
// of its height high, as a sheet from the bottom edge; in global coordinates.
QRect accountModalSheetGeometry(const QWidget *context, double heightShare);

QCoro::Task<bool> askAccountConfirmation(QWidget *context, AccountConfirmation confirmation);

QCoro::Task<bool> confirmAbandonOwnerBootstrap(QWidget *context);
QCoro::Task<bool> confirmFinishActivatedTransfer(QWidget *context);
QCoro::Task<bool> confirmDecommissionThisInstallation(QWidget *context, QString cameraName);
QCoro::Task<bool> confirmRevokeCamera(QWidget *context, QString cameraName);
QCoro::Task<bool> confirmDiscardCloudMediaKey(QWidget *context);
QCoro::Task<bool> confirmDiscardCameraRemovalJournals(QWidget *context);
QCoro::Task<bool> confirmAbandonPendingRemoteEnrollment(QWidget *context);
QCoro::Task<bool> confirmRevokeTrustedDevice(QWidget *context, QString label);

// "Permanently delete account?": enabled only once "I understand..." is ticked and the field's
// trimmed text is exactly "DELETE".
QCoro::Task<bool> confirmPermanentAccountDeletion(QWidget *context);
// "System confirmation unavailable" before a deletion the operating system could not confirm.
QCoro::Task<bool> confirmDeletionWithoutSystemAuthentication(QWidget *context);
// "System confirmation unavailable" before creating or rotating a Recovery Kit.
QCoro::Task<bool> confirmRecoveryActionWithoutSystemAuthentication(QWidget *context);

}  // namespace qf
