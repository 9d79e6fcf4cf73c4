#pragma once
// What the composition root's live factories hand out beside controllers: the camera-side providers
// of a paired live peer, and a viewer capture service that owns the engine adapter and library store
// it works through. Also the relay lease check of a paired session. UI thread only.
#include "core/async/shared_operation.h"
#include "domain/pairing/pair_credential.h"
#include "media/live/live_peer_driver.h"
#include "media/live/remote_camera_control.h"

#include <QString>

#include <functional>
#include <memory>

namespace qf {

class LocalMediaLibrary;
class LocalMediaLibraryViewerCaptureStore;
class MediaLibraryFileSystem;
class QuillfenceIceServerLease;
class ViewerCaptureService;
class WebRTC;
class WebRtcFrameCaptureCoordinator;
class WebRtcViewerMediaCaptureAdapter;

namespace live_messages {
inline constexpr char kLivePairRequired[] = "A live-pair credential is required for media.";
inline constexpr char kRelayOnlyForLivePair[] = "Only a paired live camera can request a relay connection.";
inline constexpr char kRelayLinkExpiring[] =
    "This camera link has expired or is about to expire. Pair the devices again.";
inline constexpr char kRelayUnreachable[] = "The video relay could not be reached. Please retry the live connection.";
inline constexpr char kRelayUnverified[] = "The video relay response could not be verified.";
inline constexpr char kRelayLeaseMismatch[] = "The video relay lease does not match this camera link.";
inline constexpr char kViewerScopedCredentialRequired[] = "Viewer captures require a viewer-scoped credential.";
}  // namespace live_messages

// The camera side's media and control of a paired live peer; a viewer gives none.
struct PairedLivePeerProviders {
  LiveLocalMediaStreamProvider localMediaStreamProvider;
  RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider;
  RemoteCameraControlHandler remoteCameraControlHandler;
};

// A viewer's snapshots and recordings of one camera, with the adapter and store the service writes
// through. The root's producer registry may close it too: both share one disposal. The owner awaits
// dispose() before destroying it, and destroys it before the root.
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

namespace detail {
// A relay lease is usable for a paired session only when it is for this device's side of the pair,
// for the pair's relay session, of ICE generation 0, and ends no later than the credential; otherwise
// LivePeerException(protocol, "The video relay lease does not match this camera link.").
void requirePairedRelayLeaseMatches(const QuillfenceIceServerLease &lease, const PairCredential &credential);
}  // namespace detail

}  // namespace qf
