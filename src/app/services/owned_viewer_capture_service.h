#pragma once
// A viewer's snapshots and recordings of one camera, with the engine adapter and library store the
// service writes through. The root's producer registry may close it too: both share one disposal. The
// owner awaits dispose() before destroying it, and destroys it before the root. UI thread only.
#include "core/async/shared_operation.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace qf {

class LocalMediaLibrary;
class MediaLibraryFileSystem;
class ViewerCaptureService;
class WebRTC;
class WebRtcFrameCaptureCoordinator;

class OwnedViewerCaptureService {
 public:
  OwnedViewerCaptureService(WebRTC &webrtc, WebRtcFrameCaptureCoordinator *frames, const QString &cameraId,
                            MediaLibraryFileSystem *fileSystem, LocalMediaLibrary *library);
  ~OwnedViewerCaptureService();
  OwnedViewerCaptureService(const OwnedViewerCaptureService &) = delete;
  OwnedViewerCaptureService &operator=(const OwnedViewerCaptureService &) = delete;

  ViewerCaptureService &service() const;
  // Single flight; completes once the service has released everything it reserved.
  QCoro::Task<> dispose();
  // Settles when a disposal has succeeded (what the producer registry waits for).
  SharedOperation<> released() const;
  // The same disposal for the producer registry; it keeps the parts alive until they are released,
  // even after the owner let go of them.
  std::function<QCoro::Task<>()> closer() const;

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace qf
