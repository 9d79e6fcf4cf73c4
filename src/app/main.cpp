// The process entry point: the error boundary first, then the toolkit, then the launch. GStreamer's
// start (on a fresh profile, a scan of every plugin) waits until the window has drawn its first ready
// screen and a second more, the moment in which a person or their screen reader takes that screen
// in, then runs on its own thread; the engine is built without waiting for it and its operations
// await it (the first of them begins it if it has not begun), so the first screen is drawn and read
// without the scan competing for the machine. When the event loop ends, the runtime is disposed and its
// teardown awaited before the process exits.
#include "app/application/quillfence_runtime_launch.h"
#include "app/startup/quillfence_launch.h"
#include "app/startup/runtime_error_boundary.h"
#include "core/async/wait_for_task.h"
#include "webrtc/engine/gst_runtime.h"

#include <chrono>

namespace {

constexpr std::chrono::seconds kFirstScreenToItself{1};

}  // namespace

int main(int argc, char **argv) {
  qf::installQuillfenceRuntimeErrorBoundary();
  qf::gst::deferGstreamerStart();
  // The application reads no command-line options: the toolkit sees the program name only.
  int toolkitArgc = argc > 0 ? 1 : 0;
  char *toolkitArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  qf::QuillfenceApplication application(toolkitArgc, toolkitArgv);
  qf::QuillfenceLaunchOptions options;
  options.launchRuntime = [](const qf::QuillfenceConfiguration &configuration) {
    qf::QuillfenceRuntimeLaunchSteps steps;
    steps.app.afterFirstReadyFrame = [] { qf::gst::startGstreamerInBackgroundAfter(kFirstScreenToItself); };
    return std::unique_ptr<qf::QuillfenceRunningRuntime>(qf::launchQuillfenceRuntime(configuration, std::move(steps)));
  };
  qf::QuillfenceRunningApp running = qf::launchQuillfence(application, options);
  const int status = application.exec();
  qf::gst::joinGstreamerStart();
  if (auto *runtime = std::get_if<std::unique_ptr<qf::QuillfenceRunningRuntime>>(&running)) {
    if (auto *app = dynamic_cast<qf::QuillfenceApp *>(runtime->get())) {
      try {
        qf::waitForTask(app->dispose());
      } catch (...) {
      }
    }
  }
  return status;
}
