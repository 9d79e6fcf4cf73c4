#pragma once
// What a live session may carry and which side this device plays, as the signalling relay allowed
// it; plus the failure record live peers throw. Plain values.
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

class LivePeerException : public std::runtime_error {
 public:
  LivePeerException(LivePeerFailure failure, const std::string &message)
      : std::runtime_error(message), failure_(failure) {}
  LivePeerFailure failure() const { return failure_; }

 private:
  LivePeerFailure failure_;
};

}  // namespace qf
