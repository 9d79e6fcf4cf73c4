// The process entry point: the error boundary first, then the toolkit, then the launch.
#include "app/startup/quillfence_launch.h"
#include "app/startup/runtime_error_boundary.h"

int main(int argc, char **argv) {
  qf::installQuillfenceRuntimeErrorBoundary();
  qf::QuillfenceApplication application(argc, argv);
  const qf::QuillfenceRunningApp running = qf::launchQuillfence(application);
  return application.exec();
}
