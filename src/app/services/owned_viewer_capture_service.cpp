/*
 * Builds a capture service with its adapter and store and closes the three as a unit. They sit in
 * one shared block, so the owner and the function from closer() work on the same parts and the
 * same disposal. A successful disposal settles `released`; a failed one leaves it open and clears
 * the way for another attempt.
 */
#include "app/services/owned_viewer_capture_service.h"

#include "media/capture_viewer/viewer_capture_service.h"
#include "media/capture_viewer/webrtc_viewer_media_capture_adapter.h"
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"

#include <optional>

namespace qf {

struct OwnedViewerCaptureService::Parts {
  std::unique_ptr<WebRtcViewerMediaCaptureAdapter> adapter;
  std::unique_ptr<LocalMediaLibraryViewerCaptureStore> store;
  std::unique_ptr<ViewerCaptureService> service;
  SharedOperation<> released;
  // The service is declared last, so it goes before the adapter and the store it releases through.
  std::optional<SharedOperation<>> disposal;
};

namespace {

// If the service's dispose() throws, the line that settles `released` is not reached, and those
// waiting on it go on waiting for a later attempt.
QCoro::Task<> disposeCaptureParts(std::shared_ptr<OwnedViewerCaptureService::Parts> parts) {
  auto disposing = parts->service->dispose();
  co_await std::move(disposing);
  if (!parts->released.isSettled()) parts->released.succeed();
}

// Single flight; a failed disposal is forgotten so that a later call (the registry's, the owner's)
// tries again.
QCoro::Task<> disposeCaptureOnce(std::shared_ptr<OwnedViewerCaptureService::Parts> parts) {
  if (parts->disposal) return parts->disposal->result();
  SharedOperation<> operation;
  // Stored before run(), so that a call arriving during the run joins it, and a failure during the
  // run finds the entry it has to clear.
  parts->disposal = operation;
  std::weak_ptr<OwnedViewerCaptureService::Parts> weak = parts;
  // The running work holds the parts strongly and the completion callback only weakly. The
  // sameAs() test keeps a late failure from clearing a newer attempt.
  operation.run([parts] { return disposeCaptureParts(parts); },
                [weak, operation](bool failed) {
                  const auto held = weak.lock();
                  if (failed && held && held->disposal && held->disposal->sameAs(operation)) held->disposal.reset();
                });
  // It may have failed (and been forgotten) already.
  return operation.result();
}

}  // namespace

OwnedViewerCaptureService::OwnedViewerCaptureService(WebRTC &webrtc, WebRtcFrameCaptureCoordinator *frames,
                                                     const QString &cameraId, MediaLibraryFileSystem *fileSystem,
                                                     LocalMediaLibrary *library)
    : parts_(std::make_shared<Parts>()) {
  parts_->adapter = std::make_unique<WebRtcViewerMediaCaptureAdapter>(webrtc, frames);
  parts_->store = std::make_unique<LocalMediaLibraryViewerCaptureStore>(cameraId, fileSystem, library);
  // The store fills two roles of the service. All three arguments are raw pointers, so the adapter
  // and store must outlive the service.
  parts_->service =
      std::make_unique<ViewerCaptureService>(parts_->adapter.get(), parts_->store.get(), parts_->store.get());
}

// Does not start a disposal; it only gives up this owner's share of the parts.
OwnedViewerCaptureService::~OwnedViewerCaptureService() = default;

ViewerCaptureService &OwnedViewerCaptureService::service() const { return *parts_->service; }

QCoro::Task<> OwnedViewerCaptureService::dispose() { return disposeCaptureOnce(parts_); }

SharedOperation<> OwnedViewerCaptureService::released() const { return parts_->released; }

std::function<QCoro::Task<>()> OwnedViewerCaptureService::closer() const {
  // Captures the parts and not `this`, so the function still works once the owner is gone.
  return [parts = parts_] { return disposeCaptureOnce(parts); };
}

}  // namespace qf
