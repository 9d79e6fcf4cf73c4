#pragma once
// The platform errors of the engine: a snake_case (or DOM exception) code and a fixed message.
// The engine turns them into the channel's platform exception at its one entry point.
#include <string>

namespace qf::gst {

struct EngineError {
  std::string code;
  std::string message;
};

[[noreturn]] inline void failEngine(const char *code, const std::string &message) { throw EngineError{code, message}; }

}  // namespace qf::gst
