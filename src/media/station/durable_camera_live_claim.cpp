/*
 * Translates a viewer's server media policy into the sender's own priority and profile values, and
 * carries one claimed session through two ordered steps: opening its peer, then completing the
 * hand-off. Two flags in the claim hold that order. The hand-off is kept after the peer is opened,
 * because the completing step needs it again.
 */
#include "media/station/durable_camera_live_claim.h"

#include "live/contract/live_peer_errors.h"

#include <utility>

namespace qf {

LiveVideoPriority liveVideoPriorityOf(LiveViewerPriority priority) {
  switch (priority) {
    case LiveViewerPriority::primary: return LiveVideoPriority::primary;
    case LiveViewerPriority::standard: return LiveVideoPriority::standard;
    case LiveViewerPriority::background: return LiveVideoPriority::background;
  }
  return LiveVideoPriority::background;
}

LiveVideoProfile liveVideoCeilingOf(ViewerMaximumVideoProfile profile) {
  switch (profile) {
    case ViewerMaximumVideoProfile::full: return LiveVideoProfile::full;
    case ViewerMaximumVideoProfile::balanced: return LiveVideoProfile::balanced;
    case ViewerMaximumVideoProfile::saver: return LiveVideoProfile::saver;
  }
  return LiveVideoProfile::saver;
}

// With no initial profile, a full or balanced ceiling gives balanced and a saver ceiling gives
// saver; an explicit full under a balanced ceiling throws. The > comparison needs the enumerators
// declared in rising order from saver to full.
LiveVideoProfile checkedDurableCameraVideoProfile(const ViewerLiveMediaPolicy &policy,
                                                  std::optional<LiveVideoProfile> initialVideoProfile,
                                                  std::optional<LiveVideoPriority> videoPriority) {
  const LiveVideoPriority serverPriority = liveVideoPriorityOf(policy.priorityClass());
  const LiveVideoProfile ceiling = liveVideoCeilingOf(policy.maximumVideoProfile());
  // An absent priority is not compared, so callers without one accept the server's.
  if (videoPriority && *videoPriority != serverPriority) {
    throw LivePeerStateError(durable_camera_text::kPriorityMismatch);
  }
  const LiveVideoProfile initial = initialVideoProfile.value_or(
      ceiling == LiveVideoProfile::saver ? LiveVideoProfile::saver : LiveVideoProfile::balanced);
  if (initial > ceiling) throw LivePeerStateError(durable_camera_text::kProfileExceedsPolicy);
  return initial;
}

ControlPlaneDurableCameraLiveClaim::ControlPlaneDurableCameraLiveClaim(ControlPlaneCameraLiveSessionHandoff handoff,
                                                                       DurableCameraHandoffCompletion completeHandoff,
                                                                       DurableCameraLivePeerFactory createPeer)
    : handoff_(std::move(handoff)), completeHandoff_(std::move(completeHandoff)), createPeer_(std::move(createPeer)) {}

LiveVideoPriority ControlPlaneDurableCameraLiveClaim::priority() const {
  return liveVideoPriorityOf(handoff_.credential().mediaPolicy().priorityClass());
}

LiveVideoProfile ControlPlaneDurableCameraLiveClaim::serverCeiling() const {
  return liveVideoCeilingOf(handoff_.credential().mediaPolicy().maximumVideoProfile());
}

DurableLivePeerBundle ControlPlaneDurableCameraLiveClaim::openPolicyPeer(
    LiveVideoProfile initialProfile, LiveLocalMediaStreamProvider localMediaStreamProvider,
    RemoteCameraControlAvailabilityProvider availability, RemoteCameraControlHandler handler) {
  if (initialProfile > serverCeiling()) throw LivePeerStateError(durable_camera_text::kCeilingExceeded);
  if (opened_) throw LivePeerStateError(durable_camera_text::kTicketReused);
  // Set before the factory runs, so a factory that throws still leaves the claim spent. The
  // ceiling check comes earlier and does not spend it.
  opened_ = true;
  return createPeer_(DurableCameraLivePeerRequest{handoff_, initialProfile, std::move(localMediaStreamProvider),
                                                  std::move(availability), std::move(handler), priority()});
}

QCoro::Task<> ControlPlaneDurableCameraLiveClaim::completeAuthenticatedHandoff() {
  if (!opened_) throw LivePeerStateError(durable_camera_text::kNotAuthenticated);
  if (handoffCompleted_) co_return;
  auto completing = completeHandoff_(handoff_);
  co_await std::move(completing);
  // Set after the wait, so a completion that throws leaves the flag false and a later call tries
  // again, while a call after success returns at once.
  handoffCompleted_ = true;
}

std::string ControlPlaneDurableCameraLiveClaim::printed() const {
  // Of the claim's data, the two permission flags alone are printed; the session and credential
  // are fixed text, which keeps them out of logs.
  const auto word = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return "ControlPlaneDurableCameraLiveClaim(session: [REDACTED], viewerAudioAuthorized: " +
         word(viewerAudioAuthorized()) + ", cameraControlAuthorized: " + word(cameraControlAuthorized()) +
         ", credential: [REDACTED])";
}

}  // namespace qf
