#pragma once
// Operations of the conformance probe: each takes the parsed request and returns the answer
// object. A handler throws ProbeBadRequest for a request it cannot read.
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>
#include <string>

namespace qf::probe {

class ProbeBadRequest : public std::runtime_error {
 public:
  ProbeBadRequest() : std::runtime_error("bad_request") {}
};

using ProbeHandler = std::function<Json(const Json &request)>;

bool registerOperation(const std::string &name, ProbeHandler handler);
const ProbeHandler *findOperation(const std::string &name);

// Field readers that throw ProbeBadRequest when the field is missing or of another type, over the
// system's one field reader: a text keeps every character it was sent with, a leading byte order
// mark included, so the operation judges exactly what it was given.
std::string requireString(const Json &request, const char *key);
QString requireQString(const Json &request, const char *key);
qint64 requireInteger(const Json &request, const char *key);
bool requireBool(const Json &request, const char *key);
QByteArray requireHex(const Json &request, const char *key);
std::string toHex(const QByteArray &bytes);

}  // namespace qf::probe

#define QF_PROBE_CONCAT_INNER(a, b) a##b
#define QF_PROBE_CONCAT(a, b) QF_PROBE_CONCAT_INNER(a, b)
// Registers a probe operation at start-up: QF_PROBE_OPERATION("sha256", [](const Json &r) { ... }).
// __COUNTER__ rather than __LINE__: the operation files are compiled as one batch.
#define QF_PROBE_OPERATION(name, ...) \
  static const bool QF_PROBE_CONCAT(qfProbeRegistered, __COUNTER__) = ::qf::probe::registerOperation(name, __VA_ARGS__)
