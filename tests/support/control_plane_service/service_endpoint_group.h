#pragma once
// What one feature's endpoints of the local test service see: the parsed request and the answer it
// builds. ControlPlaneTestService keeps a small route table (path prefix -> group) so every feature
// adds its endpoints in a file of its own; the transport, one-shot faults and request recording stay
// in the service and apply to every group alike. Test fixture; UI thread only.
#include "core/strict_json.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace qf::testing {

struct ServiceRequest {
  QByteArray method;
  QString path;
  QByteArray contentType;
  // The text after "Bearer " of an authorization header (empty for another scheme).
  std::optional<QByteArray> bearer;
  QByteArray body;
};

struct ServiceResponse {
  int status = 200;
  Json json;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
};

// The exact error body every endpoint of the service uses.
inline Json serviceErrorBody(const char *code, const char *message) {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}

inline ServiceResponse serviceError(int status, const char *code, const char *message) {
  return ServiceResponse{status, serviceErrorBody(code, message), {}};
}

// A POST with a JSON object body, or the refusal the service gives for anything else.
inline std::optional<ServiceResponse> refuseUnlessJsonPost(const ServiceRequest &request, Json &body) {
  if (request.method != "POST") return serviceError(404, "invalid_request", "Unknown endpoint.");
  const QByteArray mediaType = request.contentType.split(';').value(0).trimmed().toLower();
  if (mediaType != "application/json") return serviceError(415, "unsupported_media_type", "JSON bodies only.");
  auto parsed = parseStrictJson(request.body);
  if (!parsed || !parsed->is_object()) return serviceError(400, "invalid_json", "The body is not a JSON object.");
  body = std::move(*parsed);
  return std::nullopt;
}

class ServiceEndpointGroup {
 public:
  virtual ~ServiceEndpointGroup() = default;
  // Every request whose path is the group's prefix or lies below it.
  virtual ServiceResponse handle(const ServiceRequest &request) = 0;
};

}  // namespace qf::testing
