/*
 * Shows a scanner page and suspends the caller until that page reports a text or is destroyed;
 * both events settle one outcome that the handlers and the coroutine share. The page goes to the
 * closest ProtectedNavigator among the context and its ancestors, or into a window when there is
 * none.
 */
#include "presentation/pairing/pairing_qr_scanner_launch.h"

#include "core/async/shared_operation.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/pairing/pairing_qr_scanner_screen.h"

#include <QPointer>

namespace qf {

QCoro::Task<std::optional<QString>> launchPairingQrScanner(QWidget *context, PairingQrCameraFactory cameras,
                                                           std::chrono::milliseconds stopBound) {
  SharedOperation<std::optional<QString>> outcome;
  auto *screen = new PairingQrScannerScreen(cameras ? cameras() : nullptr, stopBound);
  QPointer<ProtectedNavigator> navigator;
  for (QWidget *ancestor = context; ancestor; ancestor = ancestor->parentWidget()) {
    if (auto *found = qobject_cast<ProtectedNavigator *>(ancestor)) {
      navigator = found;
      break;
    }
  }
  QPointer<PairingQrScannerScreen> page(screen);
  QObject::connect(screen, &PairingQrScannerScreen::finished, screen,
                   [outcome, page, navigator](std::optional<QString> text) mutable {
                     // This runs while the page is still emitting finished, so when no navigator
                     // takes it off, deleteLater puts the deletion off until the event loop runs
                     // again.
                     if (page) {
                       if (!navigator || !navigator->popPage(page)) page->deleteLater();
                     }
                     outcome.succeed(std::move(text));
                   });
  // A page retired with its navigator (a lock) ends the scan without a result.
  QObject::connect(screen, &QObject::destroyed, [outcome]() mutable { outcome.succeed(std::nullopt); });
  if (navigator) {
    navigator->push(screen);
  } else {
    // A window of its own, still inside the opener's App Lock scope (and gone with the opener).
    if (context) screen->setParent(context->window(), Qt::Window);
    // Closing the window by hand deletes the page, and its destroyed signal then resolves the wait
    // with nothing.
    screen->setAttribute(Qt::WA_DeleteOnClose);
    screen->resize(context ? context->window()->size() : QSize(480, 800));
    screen->show();
  }
  auto waiting = outcome.result();
  std::optional<QString> text = co_await std::move(waiting);
  co_return text;
}

}  // namespace qf
