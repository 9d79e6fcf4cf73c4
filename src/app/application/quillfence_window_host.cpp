/*
 * Keeps one window whose content area holds at most one widget, and swaps that widget when a text
 * key changes. The key names the shell or the clean-up gate together with what would make it
 * stale, so a repeated call with the same key leaves the content standing. The gate and shell
 * pointers are guarded ones that turn null when their widget is deleted. drop() clears the key, so
 * the next call builds afresh in the same window.
 */
#include "app/application/quillfence_window_host.h"

#include "app/startup/quillfence_window.h"
#include "presentation/applock/app_lock_gate.h"
#include "presentation/security/native_privacy_cover_reveal_gate.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/adaptive_shell_controller.h"

#include <QStackedLayout>

namespace qf {
namespace {

constexpr std::chrono::milliseconds kRevealLimit = QuillfenceWindow::kRevealLimit;

}  // namespace

QuillfenceWindowHost::QuillfenceWindowHost() {
  // content_ is set only when the window runs this builder, which is why the other methods test it
  // for null.
  window_ = std::make_unique<QuillfenceWindow>([this](QuillfenceWindow &) {
    auto *host = new QWidget;
    host->setObjectName(QStringLiteral("quillfence-app-content"));
    content_ = new QStackedLayout(host);
    content_->setContentsMargins(0, 0, 0, 0);
    return host;
  });
}

QuillfenceWindowHost::~QuillfenceWindowHost() = default;

void QuillfenceWindowHost::replaceContent(QWidget *content) {
  while (content_->count() > 0) {
    QWidget *old = content_->widget(0);
    content_->removeWidget(old);
    // Removing a widget from the layout leaves it a child of the host, so it is hidden until its
    // deletion. The delay lets a handler of the old widget that led here return first.
    old->hide();
    old->deleteLater();
  }
  if (content) {
    content_->addWidget(content);
    content_->setCurrentWidget(content);
  }
}

AppLockGate *QuillfenceWindowHost::appLockGate() const { return appLockGate_; }
AdaptiveShell *QuillfenceWindowHost::shell() const { return shell_; }
AccountDeletionCleanupGate *QuillfenceWindowHost::cleanupGate() const { return cleanupGate_; }

void QuillfenceWindowHost::showShell(quint64 generation, AppLockController &appLock, ShellBuilder buildShell) {
  const QString key = QStringLiteral("shell:%1").arg(generation);
  // With generation 3 the key is shell:3; a second call for 3 returns here and its builder is
  // discarded.
  if (!content_ || key == shownKey_) return;
  shownKey_ = key;
  auto *gate = new AppLockGate(
      &appLock,
      [this, buildShell = std::move(buildShell)](ProtectedNavigator &navigator) -> QWidget * {
        AdaptiveShell *shell = buildShell(navigator);
        // Recorded inside the builder because the gate may build the shell later and more than
        // once; shell() is null until then.
        shell_ = shell;
        return shell;
      },
      window_->privacyCover(), window_->frameScheduler(), kRevealLimit);
  replaceContent(gate);
  appLockGate_ = gate;
}

void QuillfenceWindowHost::showCleanupGate(AccountDeletionGateMode mode, bool busy, quint64 generation,
                                           AppLockController *appLock, CleanupGateBuilder build) {
  // A pending gate carries the generation in its key, so moving from 4 to 5 rebuilds it against
  // the new runtime's App Lock. In the other modes the number is fixed at 0 and a new generation
  // alone changes nothing.
  const bool pending = accountDeletionGateModeIsPending(mode);
  // The busy flag alone changes the gate in place: a dialog the gate opened stays over it.
  const QString key = QStringLiteral("gate:%1:%2")
                          .arg(QString::fromLatin1(accountDeletionGateModeName(mode)))
                          .arg(pending ? generation : 0);
  if (!content_) return;
  if (key == shownKey_) {
    if (cleanupGate_) cleanupGate_->setBusy(busy);
    return;
  }
  shownKey_ = key;
  const auto buildGate = [this, build = std::move(build)]() -> QWidget * {
    AccountDeletionCleanupGate *gate = build();
    cleanupGate_ = gate;
    return gate;
  };
  if (pending && appLock) {
    auto *gate = new AppLockGate(
        appLock, [buildGate](ProtectedNavigator &) { return buildGate(); }, window_->privacyCover(),
        window_->frameScheduler(), kRevealLimit);
    replaceContent(gate);
    appLockGate_ = gate;
  } else {
    // The replaced gate lives until a later turn, so it is forgotten here to keep lifecycle
    // changes from still reaching it.
    appLockGate_ = nullptr;
    replaceContent(new NativePrivacyCoverRevealGate(buildGate(), window_->privacyCover(), window_->frameScheduler(),
                                                    kRevealLimit));
  }
}

void QuillfenceWindowHost::drop() {
  // Without this, a later call for the same generation would match the old key and leave the
  // window empty.
  shownKey_.clear();
  appLockGate_ = nullptr;
  shell_ = nullptr;
  cleanupGate_ = nullptr;
  if (!content_) return;
  // Synchronously: the gate and the shell point at the runtime about to go.
  while (content_->count() > 0) {
    QWidget *old = content_->widget(0);
    content_->removeWidget(old);
    delete old;
  }
}

void QuillfenceWindowHost::forwardLifecycle(Qt::ApplicationState state) {
  if (appLockGate_) appLockGate_->handleLifecycleState(state);
  // Tested only after the gate has handled the state: if that deleted the shell, the pointer is
  // null by now.
  if (shell_) shell_->controller()->handleLifecycle(state);
}

}  // namespace qf
