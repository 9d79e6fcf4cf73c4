#pragma once
// Small steps the live peer driver's sources share: the completed step a serial chain starts from,
// running one step after the previous one whatever its outcome, clean-up waits that swallow failures
// and the engine's transceiver direction of a plan direction.
#include "core/async/shared_operation.h"
#include "webrtc/channel/rtc_rtp_parameters.h"
#include "live/contract/live_media_authorization_plan.h"

#include <functional>
#include <memory>

namespace qf::live_driver_detail {

SharedOperation<> completedLiveDriverStep();
// Awaits `previous` (its failure ignored), then runs `step` unless its owner is gone.
QCoro::Task<> runLiveDriverStepAfter(SharedOperation<> previous, std::weak_ptr<bool> owner,
                                     std::function<QCoro::Task<>()> step);
QCoro::Task<> ignoreLiveDriverFailure(QCoro::Task<> task);
TransceiverDirection transceiverDirectionOf(LiveMediaDirection direction);

}  // namespace qf::live_driver_detail
