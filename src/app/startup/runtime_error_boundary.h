#pragma once
// The process-wide error boundary. Nothing is printed, written or sent for diagnostics:
// - every Qt message (warnings, criticals, the framework's own reports) is dropped;
// - an exception escaping the delivery of any event (a slot, a timer, a paint or layout of a screen)
//   is caught at the application; when it came from a screen, that screen is replaced by the closed
//   surface; the process goes on;
// - asynchronous tasks keep their failures in their own result, so an unawaited failure never ends
//   the process.
// - a write past a file-size limit (ulimit -f) fails like a write to a full disk, and each writer
//   refuses cleanly, instead of the limit's signal ending the process.
#include <QApplication>

namespace qf {

// Installs the handlers that exist before the application object; call once, first thing in main.
void installQuillfenceRuntimeErrorBoundary();

// The application object with the event barrier; it also reads scroll areas to assistive technology
// safely (presentation/common/scroll_area_accessibility.h).
class QuillfenceApplication : public QApplication {
  Q_OBJECT

 public:
  QuillfenceApplication(int &argc, char **argv);

  bool notify(QObject *receiver, QEvent *event) override;
};

}  // namespace qf
