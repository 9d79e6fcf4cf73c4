#include "webrtc/engine/engine_arguments.h"

#include "webrtc/engine/engine_error.h"

namespace qf::gst {

QString textArgument(const Json &arguments, const char *key, bool required) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
  }
  if (required) failEngine("invalid_arguments", std::string("The argument ") + key + " is missing.");
  return {};
}

qint64 integerArgument(const Json &arguments, const char *key) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_number_integer()) return it->get<qint64>();
  }
  failEngine("invalid_arguments", std::string("The argument ") + key + " is missing.");
}

Json memberOr(const Json &arguments, const char *key, Json fallback) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end()) return *it;
  }
  return fallback;
}

}  // namespace qf::gst
