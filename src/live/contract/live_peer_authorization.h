#pragma once
// What a live session may carry and which side this device plays, as the signalling relay allowed
// it; plus the failure record live peers throw. Plain values.
#include "core/coded_exception.h"

#include <QString>

#include <stdexcept>
#include <string>

namespace qf {

enum class LivePeerRole { viewer, camera };

enum class LivePeerFailure {
  connection,
  localMediaUnavailable,
  negotiation,
  protocol,
  signaling,
  unsupported,
  unknown
};

struct LivePeerAuthorization {
  bool liveView = false;
  bool talk = false;
  bool cameraControl = false;
  bool receiveAudio = false;

  static LivePeerAuthorization allGranted() { return {true, true, true, true}; }
  static LivePeerAuthorization noneGranted() { return {false, false, false, false}; }
  bool operator==(const LivePeerAuthorization &) const = default;
  QString toString() const;
};

const char *livePeerFailureName(LivePeerFailure value) noexcept;

class LivePeerException : public CodedException<LivePeerFailure> {
 public:
  LivePeerException(LivePeerFailure failure, const std::string &message)
      : CodedException(failure, livePeerFailureName(failure), ExceptionText{message}) {}
};

}  // namespace qf
