/*
 * Keeps one process-wide table from operation names to handlers and gives the handlers their
 * strict field readers. The QF_PROBE_OPERATION statics fill the table during start-up, and the
 * main loop then looks up one handler for each request line. A missing or mistyped field becomes
 * ProbeBadRequest, which the main loop answers as bad_request.
 */
#include "probe/probe_registry.h"

#include "core/json_fields.h"

#include <map>

namespace qf::probe {
namespace {

// The table is a local static, built on first use, because registrations run from static
// initialisers of other files whose order is not fixed.
std::map<std::string, ProbeHandler> &operations() {
  static std::map<std::string, ProbeHandler> table;
  return table;
}

}  // namespace

// A name registered twice keeps the later handler. The returned true only serves to initialise the
// macro's static constant.
bool registerOperation(const std::string &name, ProbeHandler handler) {
  operations()[name] = std::move(handler);
  return true;
}

// Gives null for an unknown name. The pointer stays valid as more operations are added, since map
// entries do not move.
const ProbeHandler *findOperation(const std::string &name) {
  const auto it = operations().find(name);
  return it == operations().end() ? nullptr : &it->second;
}

std::string requireString(const Json &request, const char *key) {
  return requireField<std::string>(request, key, ProbeBadRequest());
}

QString requireQString(const Json &request, const char *key) {
  return requireField<QString>(request, key, ProbeBadRequest());
}

qint64 requireInteger(const Json &request, const char *key) {
  return requireField<qint64>(request, key, ProbeBadRequest());
}

bool requireBool(const Json &request, const char *key) { return requireField<bool>(request, key, ProbeBadRequest()); }

QByteArray requireHex(const Json &request, const char *key) {
  const std::string text = requireString(request, key);
  if (text.size() % 2 != 0) throw ProbeBadRequest();
  // QByteArray::fromHex skips characters that are not hex digits, so without this check "0g1" plus
  // a digit would decode quietly. An empty text passes and gives an empty array.
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw ProbeBadRequest();
  }
  return QByteArray::fromHex(QByteArray::fromStdString(text));
}

std::string toHex(const QByteArray &bytes) { return bytes.toHex().toStdString(); }

}  // namespace qf::probe
