#pragma once
// What one feature's endpoints of the local test service see: the parsed request and the answer it
// builds. ControlPlaneTestService keeps a small route table (path prefix -> group) so every feature
// adds its endpoints in a file of its own; the transport, one-shot faults and request recording stay
// in the service and apply to every group alike. Test fixture; UI thread only.
#include "core/strict_json.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qf::testing {

// Where a group streams a large request body as it arrives (a ciphertext upload) instead of the
// service holding it whole.
class ServiceBodySink {
 public:
  virtual ~ServiceBodySink() = default;
  virtual qint64 maxBytes() const = 0;
  virtual void write(const QByteArray &bytes) = 0;
};

struct ServiceRequest {
  QByteArray method;
  QString path;
  QByteArray contentType;
  // The text after "Bearer " of an authorization header (empty for another scheme).
  std::optional<QByteArray> bearer;
  QByteArray body;
  qint64 contentLength = 0;
  // Every header, names in lower case, in the order sent.
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  // The sink the group opened for this request's body, which then never reaches `body`.
  std::shared_ptr<ServiceBodySink> bodySink;

  std::optional<QByteArray> header(const QByteArray &lowerName) const {
    for (const auto &[name, value] : headers) {
      if (name == lowerName) return value;
    }
    return std::nullopt;
  }
};

struct ServiceResponse {
  int status = 200;
  Json json;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  // A body other than JSON (with its content type, empty for none) in place of `json`.
  std::optional<QByteArray> rawBody;
  QByteArray rawContentType;
  // The content length to declare when it is not the body's (the head of a HEAD answer).
  std::optional<qint64> declaredLength;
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
  // Given a request's head, a sink for a body the group streams itself, or none (the service then
  // reads bodies of at most 64 KiB).
  virtual std::shared_ptr<ServiceBodySink> openBodySink(const ServiceRequest &head) {
    (void)head;
    return nullptr;
  }
  // Where the group's records go across a restart of the service, as a server keeps them: the name
  // of its section in the state folder, or nullptr for a route into records another group keeps
  // (ServiceEndpointRoute). Every group answers, so a group added later cannot leave its records in
  // memory only.
  virtual const char *stateSection() const = 0;
  // The group's records, and the same records taken back after a restart; a shape the group does not
  // read throws (the group then starts empty). Called only for a group with a section.
  virtual Json state() const = 0;
  virtual void restoreState(const Json &state) = 0;
};

// A second path into a group's endpoints: it serves the group's records and keeps none of its own.
class ServiceEndpointRoute final : public ServiceEndpointGroup {
 public:
  explicit ServiceEndpointRoute(ServiceEndpointGroup &target) : target_(target) {}
  ServiceResponse handle(const ServiceRequest &request) override { return target_.handle(request); }
  std::shared_ptr<ServiceBodySink> openBodySink(const ServiceRequest &head) override {
    return target_.openBodySink(head);
  }
  const char *stateSection() const override { return nullptr; }
  Json state() const override { return Json::object(); }
  void restoreState(const Json &state) override { (void)state; }

 private:
  ServiceEndpointGroup &target_;
};

}  // namespace qf::testing
