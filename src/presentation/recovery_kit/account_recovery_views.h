#pragma once
// The Recovery Kit flow's stateless parts, each built from plain values and callbacks: the header,
// the boundary summary, the live status pill, the owner's setup and status cards, the committed
// local save card, progress, completion, retry and banners; and the clipboard steps that put a kit on
// the clipboard and take it off again only while the clipboard still holds exactly that kit. UI
// thread only.
#include "presentation/recovery_kit/account_recovery_controller.h"

#include <QDateTime>
#include <QString>

#include <functional>

class QWidget;

namespace qf {

// "2026-03-07 UTC": the date in UTC, no time of day.
QString formatRecoveryUtcDate(const QDateTime &time);

// The pill's label of a phase.
QString recoveryLiveStatusLabel(AccountRecoveryPhase phase);
// The progress card's text of a busy phase.
QString recoveryProgressLabel(AccountRecoveryPhase phase);

QWidget *recoveryHeader(AccountRecoveryEntryPoint entryPoint, std::function<void()> onClose);
QWidget *recoveryBoundarySummary(AccountRecoveryEntryPoint entryPoint);
QWidget *recoveryLiveStatus(AccountRecoveryPhase phase);
QWidget *recoveryBanner(const QString &message, bool error);
QWidget *recoveryProgress(const QString &label);
QWidget *connectedSetupCard(std::function<void()> onConfigure);
QWidget *connectedStatusCard(const AccountRecoveryStatus &status, std::function<void()> onRotate);
QWidget *committedLocalSaveCard(bool finishing, std::function<void()> onFinish);
QWidget *recoveryCompleteCard();
QWidget *recoveryRetryCard(std::function<void()> onRetry);

namespace account_recovery_clipboard {
// Throws AccountRecoveryArgumentError "value" for an empty text. Marks the copy as a secret where the
// desktop honours the hint.
void copySensitiveText(const QString &text);
// Empties the clipboard only while it holds exactly `text`.
void clearSensitiveTextIfMatches(const QString &text);
}  // namespace account_recovery_clipboard

}  // namespace qf
