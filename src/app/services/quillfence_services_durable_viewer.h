#pragma once
// Live video of a Space camera as the composition root builds it for a viewer: one durable viewer
// session controller per opened camera view, with its control-plane authorization port over the
// durable camera service, the peer factory that builds each grant's live peer over the durable
// signalling channel and the grant's relay lease, and, when any viewer feature is on, the capture
// factory for saved snapshots and clips of the view. UI thread only; the root outlives every
// controller made here, and the owner disposes each controller before the root.
#include "media/durable_viewer/durable_viewer_session_controller.h"

#include <memory>

namespace qf {

class QuillfenceServices;

struct DurableViewerSessionSettings {
  QString spaceId;
  QString cameraId;
  LiveViewerPriority priority = LiveViewerPriority::primary;
  ViewerLiveSessionMode mode = ViewerLiveSessionMode::focused;
  bool allowPriorityPreemption = false;
  bool requireRecovery = false;
  bool initialRemoteAudioMuted = false;
  // Talk, camera control and camera audio: all on, or all off (monitor tiles).
  bool featuresEnabled = true;
};

// Refuses a disposed root or one without an authentication origin (QuillfenceServicesStateError), ids
// that are not control-plane identifiers ("invalid_space_id", "invalid_camera_id") and the
// controller's own construction errors.
std::unique_ptr<DurableViewerSessionController> createDurableViewerSessionController(
    QuillfenceServices &services, const DurableViewerSessionSettings &settings);

// The live peer of one viewer grant: a viewer controller over a durable signalling adapter whose
// sessions drive the engine through the grant's relay lease (or the configured servers without one).
std::shared_ptr<DurableLivePeerBundle> createDurableViewerLivePeer(
    QuillfenceServices &services, const ControlPlaneViewerLiveSessionCredential &credential,
    bool initialRemoteAudioMuted, LivePeerViewerFeaturePolicy featurePolicy);

// The viewer's captures of a Space camera, kept under its camera id and registered with the
// producer registry.
QCoro::Task<std::shared_ptr<DurableViewerCapture>> createDurableViewerCaptureService(QuillfenceServices &services,
                                                                                     QString cameraId);

}  // namespace qf
