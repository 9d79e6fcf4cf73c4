#include "app/startup/runtime_error_boundary.h"

#include "platform/filesystem/local_file_layer.h"
#include "presentation/common/screen_host.h"
#include "presentation/common/scroll_area_accessibility.h"

namespace qf {
namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

}  // namespace

void installQuillfenceRuntimeErrorBoundary() {
  qInstallMessageHandler(dropMessage);
  ignoreFileSizeLimitSignal();
}

QuillfenceApplication::QuillfenceApplication(int &argc, char **argv) : QApplication(argc, argv) {
  installScrollAreaAccessibility();
}

bool QuillfenceApplication::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // No details are kept. A failing screen gives way to the closed surface.
    ScreenHost::failClosedAround(receiver);
    return false;
  }
}

}  // namespace qf
