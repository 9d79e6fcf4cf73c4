#pragma once
// Failures of the application side of the WebRTC engine bridge. Wrapped calls fail with
// WebRtcBridgeException whose text is a fixed prefix and the engine's message; callers classify by
// the failure, and capture code by words of the text. Contract violations use WebRtcArgumentError
// and WebRtcStateError with fixed messages.
#include "core/coded_exception.h"

#include <stdexcept>
#include <string>

namespace qf {

enum class WebRtcBridgeFailure {
  wrappedCall,      // a wrapped engine call failed; the text carries the prefix and engine message
  unexpectedReply,  // a reply or event value of the wrong type
  nullReply,        // the engine answered null where an object was required
  renderer,         // a renderer call failed; the text is the renderer's own
  fileSystem,       // frame-capture residue could not be verified
};

inline const char *webRtcBridgeFailureName(WebRtcBridgeFailure value) noexcept {
  switch (value) {
    case WebRtcBridgeFailure::wrappedCall: return "wrappedCall";
    case WebRtcBridgeFailure::unexpectedReply: return "unexpectedReply";
    case WebRtcBridgeFailure::nullReply: return "nullReply";
    case WebRtcBridgeFailure::renderer: return "renderer";
    case WebRtcBridgeFailure::fileSystem: return "fileSystem";
  }
  return "fileSystem";
}

class WebRtcBridgeException : public CodedException<WebRtcBridgeFailure> {
 public:
  WebRtcBridgeException(WebRtcBridgeFailure failure, const std::string &text)
      : CodedException(failure, webRtcBridgeFailureName(failure), ExceptionText{text}) {}
};

// An argument error: `name()` names the argument, what() is the fixed message.
class WebRtcArgumentError : public std::invalid_argument {
 public:
  WebRtcArgumentError(std::string name, const std::string &message)
      : std::invalid_argument(message), name_(std::move(name)) {}
  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

class WebRtcStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The engine cannot perform an operation at all on this device.
class WebRtcUnsupportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qf
