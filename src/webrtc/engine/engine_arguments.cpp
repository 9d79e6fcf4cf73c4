/*
 * Lenient reads of a method's arguments, which answer with a default where the strict reader would
 * throw, and the error for a required one.
 */
#include "webrtc/engine/engine_arguments.h"

namespace qf::gst {

EngineError missingArgument(const char *key) {
  return EngineError{"invalid_arguments", std::string("The argument ") + key + " is missing."};
}

QString optionalTextArgument(const Json &arguments, const char *key) {
  // A type of its own, so the catch below takes just this mismatch.
  struct NotText {};
  try {
    return optionalField<QString>(arguments, key, NotText{}).value_or(QString());
  } catch (const NotText &) {
    return {};
  }
}

Json memberOr(const Json &arguments, const char *key, Json fallback) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end()) return *it;
  }
  return fallback;
}

}  // namespace qf::gst
