/*
 * Builds the card that stands in for the shell while an account deletion is checked or waits for
 * the user. Small switches over the mode supply the icon, colour, title and text, and the
 * constructor stacks these in one column, then adds the controls that the mode allows. A press
 * runs a callback given to the constructor; nothing here contacts a server or erases data. The
 * mode is fixed at construction, so showing another one takes a new gate.
 */
#include "app/application/account_deletion_cleanup_gate.h"

#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {
namespace {

IconName gateIcon(AccountDeletionGateMode mode) {
  switch (mode) {
    case AccountDeletionGateMode::checking: return "delete-sweep"_icon;
    case AccountDeletionGateMode::cleanupFailure: return "shield"_icon;
    case AccountDeletionGateMode::runtimeReplacementUnavailable: return "restart"_icon;
    case AccountDeletionGateMode::pendingCancelable: return "undo"_icon;
    case AccountDeletionGateMode::pendingUncertain: return "policy"_icon;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler with switch warnings on can point out a new mode that lacks a case.
  return "shield"_icon;
}

// Modes that need the user's attention draw their icon in the error colour.
bool gateNeedsAttention(AccountDeletionGateMode mode) {
  // pendingCancelable stays in the accent colour although it waits for a choice, since its request
  // was not sent. This set differs from the pending modes: cleanupFailure is in this one only,
  // pendingUncertain in both.
  return mode == AccountDeletionGateMode::cleanupFailure ||
         mode == AccountDeletionGateMode::runtimeReplacementUnavailable ||
         mode == AccountDeletionGateMode::pendingUncertain;
}

// Appends one button to the column, spacingBefore pixels below what is already there. The key
// becomes the object name, by which the button can be found whatever its visible text.
QPushButton *gateButton(QVBoxLayout *column, int spacingBefore, const QString &text, ButtonKind kind, IconName icon,
                        const char *key, bool enabled, std::function<void()> action) {
  column->addSpacing(spacingBefore);
  QPushButton *button = themedButton(text, kind, icon);
  button->setObjectName(QString::fromLatin1(key));
  button->setAccessibleName(text);
  // An empty action disables the button even when enabled is true. This test must come before the
  // connect below, which moves the action away and may leave it empty.
  button->setEnabled(enabled && action);
  // An empty std::function throws when called, so it is never connected. The button is also the
  // connection's context, so the callback cannot run once the button is gone.
  if (action) QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
  column->addWidget(button);
  return button;
}

}  // namespace

// The names are string literals, valid for the whole run and not to be freed by the caller.
const char *accountDeletionGateModeName(AccountDeletionGateMode mode) noexcept {
  switch (mode) {
    case AccountDeletionGateMode::checking: return "checking";
    case AccountDeletionGateMode::cleanupFailure: return "cleanupFailure";
    case AccountDeletionGateMode::runtimeReplacementUnavailable: return "runtimeReplacementUnavailable";
    case AccountDeletionGateMode::pendingCancelable: return "pendingCancelable";
    case AccountDeletionGateMode::pendingUncertain: return "pendingUncertain";
  }
  return "checking";
}

bool accountDeletionGateModeIsPending(AccountDeletionGateMode mode) noexcept {
  return mode == AccountDeletionGateMode::pendingCancelable || mode == AccountDeletionGateMode::pendingUncertain;
}

// These sentences promise what the buttons do, for example that checking the status sends no new
// deletion. The gate cannot enforce that, so the callbacks passed to it have to keep to the
// wording.
AccountDeletionGateTexts accountDeletionGateTexts(AccountDeletionGateMode mode) {
  switch (mode) {
    case AccountDeletionGateMode::checking:
      return {QStringLiteral("Checking private account state…"),
              QStringLiteral("Quillfence is checking for a committed deletion receipt or confirmed local cleanup. "
                             "This check cannot send a new deletion request.")};
    case AccountDeletionGateMode::cleanupFailure:
      return {QStringLiteral("Local cleanup needs attention"),
              QStringLiteral("Quillfence remains closed because confirmed account-deletion cleanup could not finish "
                             "safely. Restore app-private storage access, then retry.")};
    case AccountDeletionGateMode::runtimeReplacementUnavailable:
      return {QStringLiteral("Runtime restart required"),
              QStringLiteral("Confirmed account deletion and local cleanup completed, but this embedded app did not "
                             "provide a replacement runtime. Restart Quillfence with a replacement runtime before "
                             "continuing.")};
    case AccountDeletionGateMode::pendingCancelable:
      return {QStringLiteral("Deletion was not sent"),
              QStringLiteral("The prepared request stopped before an authenticated deletion could be dispatched. You "
                             "may safely keep this account, check again, or explicitly re-confirm deletion.")};
    case AccountDeletionGateMode::pendingUncertain:
      return {QStringLiteral("Deletion status needs confirmation"),
              QStringLiteral("A previous authenticated request may have reached Quillfence. Keep account atomically "
                             "asks the server to fence that exact capability; if deletion already committed, verified "
                             "cleanup resumes instead. Checking status sends no new deletion.")};
  }
  return {};
}

AccountDeletionCleanupGate::AccountDeletionCleanupGate(AccountDeletionGateMode mode, bool busy,
                                                       std::function<void()> retry, std::function<void()> keep,
                                                       std::function<void(QWidget *context)> continueDeletion,
                                                       QWidget *parent)
    : QWidget(parent), mode_(mode) {
  setObjectName(QStringLiteral("account-deletion-cleanup-gate"));
  const AccountDeletionGateTexts texts = accountDeletionGateTexts(mode);
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  // With no spacing of its own, the layout leaves the explicit addSpacing calls as the whole gap
  // between items: the pending modes get 18 before their first button and 10 before each of the
  // other two.
  column->setSpacing(0);
  auto *icon =
      new IconView(gateIcon(mode), QColor(gateNeedsAttention(mode) ? theme_colors::kError : theme_colors::kAccent), 48);
  icon->setObjectName(QStringLiteral("account-deletion-cleanup-icon"));
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  column->addWidget(plainTextLabel(texts.title, QuillfenceTextStyle::headlineMedium));
  column->addSpacing(10);
  column->addWidget(plainTextLabel(texts.text, QuillfenceTextStyle::bodyLarge));

  // Only the controls differ by mode. With pendingCancelable, busy false and an empty keep, for
  // instance, three buttons appear and the middle one is disabled.
  switch (mode) {
    case AccountDeletionGateMode::checking: {
      // This mode has no buttons, so busy and the three callbacks have no effect on it.
      column->addSpacing(20);
      auto *progress = new ProgressRing(36, 3);
      progress->setObjectName(QString::fromLatin1(kProgressKey));
      column->addWidget(progress, 0, Qt::AlignHCenter);
      break;
    }
    case AccountDeletionGateMode::cleanupFailure:
      gateButton(column, 18, QStringLiteral("Retry cleanup"), ButtonKind::filled, "refresh"_icon, kRetryCleanupKey,
                 !busy, retry);
      break;
    case AccountDeletionGateMode::pendingCancelable:
    case AccountDeletionGateMode::pendingUncertain: {
      // The same retry callback serves here and in cleanupFailure; only the label, style and key
      // tell the two buttons apart.
      gateButton(column, 18, QStringLiteral("Check deletion status"), ButtonKind::outlined, "refresh"_icon,
                 kRetryStatusKey, !busy, retry);
      gateButton(column, 10, QStringLiteral("Keep account"), ButtonKind::filled, "undo"_icon, kKeepKey, !busy, keep);
      std::function<void()> continueAction;
      // Wrapped only when present: a lambda around an empty continueDeletion would itself count as
      // an action, enabling a button whose click throws. The gate passes itself as the context
      // widget, so the callback has something to open a dialog over.
      if (continueDeletion) continueAction = [this, continueDeletion] { continueDeletion(this); };
      gateButton(column, 10, QStringLiteral("Re-confirm deletion"), ButtonKind::text, "delete-forever"_icon,
                 kContinueKey, !busy, continueAction);
      break;
    }
    // Nothing to press here, as the text asks for a restart from outside the gate.
    case AccountDeletionGateMode::runtimeReplacementUnavailable: break;
  }

  auto *scroll = new QScrollArea;
  // Lets the content follow the viewport's width, and scroll when the window is too low for the
  // whole card.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(centeredColumn(new SurfaceCard(content, QMargins(24, 24, 24, 24)), 560));
  auto *layout = new QVBoxLayout(this);
  // Without margins the scroll area reaches the gate's edges; the space around the text comes from
  // the card's own margins of 24.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
}

}  // namespace qf
