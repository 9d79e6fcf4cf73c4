#pragma once
// How a durable live session ended as far as trying again goes, and the one value a durable
// signalling port offers for it. The viewer session and the camera's live runtime read it to choose
// between a fresh session, waiting for the next viewer and giving up. Plain values.
#include <optional>

namespace qf {

enum class DurableLiveTerminalDisposition {
  retryable,             // the session may be replaced by a new one (network loss, expiry, server-side end)
  nonRetryable,          // no ground for a new session (local hang-up, errors of no known kind)
  priorityPreempted,     // a viewer of higher priority took this viewer's place
  authorizationRevoked,  // the viewer's access to the camera was withdrawn
  protocolViolation,     // a peer or the server broke the protocol or the authorised scope
};

inline const char *durableLiveTerminalDispositionName(DurableLiveTerminalDisposition value) {
  switch (value) {
    case DurableLiveTerminalDisposition::retryable: return "retryable";
    case DurableLiveTerminalDisposition::nonRetryable: return "nonRetryable";
    case DurableLiveTerminalDisposition::priorityPreempted: return "priorityPreempted";
    case DurableLiveTerminalDisposition::authorizationRevoked: return "authorizationRevoked";
    case DurableLiveTerminalDisposition::protocolViolation: return "protocolViolation";
  }
  return "nonRetryable";
}

class DurableLiveTerminalDispositionSource {
 public:
  virtual ~DurableLiveTerminalDispositionSource() = default;
  // Absent while the session has not failed.
  virtual std::optional<DurableLiveTerminalDisposition> terminalDisposition() const = 0;
  // The session ended because its other side left it (the relay said so), not through this side's
  // own network or the server.
  virtual bool endedByOtherSide() const { return false; }
};

}  // namespace qf
