#pragma once
// The launch of the runtime for an accepted configuration: saved-clip playback first, then the
// production composition root, then the application object with a services factory for the same
// configuration (used after a permanent account deletion). If any step throws, whatever was built
// is disposed and the error passes on, so the launch shows the unavailable application. UI thread,
// before the first frame.
#include "app/application/quillfence_app.h"

namespace qf {

struct QuillfenceRuntimeLaunchSteps {
  // initializeSavedClipPlayback unless given.
  std::function<void()> initializePlayback;
  // QuillfenceServices::production unless given; every call builds a new root.
  std::function<std::unique_ptr<QuillfenceServices>(const QuillfenceConfiguration &)> services;
  // The application's options; its services factory is set here.
  QuillfenceApp::Options app;
};

// The development build's certificate authorities: only those of the local service, from the file the
// run script names; nothing trusted at all when that file is absent. Nothing in a distribution build.
std::optional<QList<QSslCertificate>> developmentTrustedAuthorities();

// Whether the development build's test camera numbers its pictures (QF_TEST_CAMERA_FRAME_NUMBERS=1,
// which the end-to-end roads set to read the moment a picture on the screen or in a snapshot shows).
// Never in a distribution build.
bool developmentTestCameraFrameNumbers();

std::unique_ptr<QuillfenceApp> launchQuillfenceRuntime(const QuillfenceConfiguration &configuration,
                                                       QuillfenceRuntimeLaunchSteps steps = {});

}  // namespace qf
