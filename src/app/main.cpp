// The process entry point: the error boundary first, then the toolkit, then the launch.
#include "app/startup/quillfence_launch.h"
#include "app/startup/runtime_error_boundary.h"

int main(int argc, char **argv) {
  qf::installQuillfenceRuntimeErrorBoundary();
  // The application reads no command-line options: the toolkit sees the program name only.
  int toolkitArgc = argc > 0 ? 1 : 0;
  char *toolkitArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  qf::QuillfenceApplication application(toolkitArgc, toolkitArgv);
  const qf::QuillfenceRunningApp running = qf::launchQuillfence(application);
  return application.exec();
}
