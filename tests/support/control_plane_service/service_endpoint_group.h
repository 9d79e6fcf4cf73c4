#pragma once
// What one feature's endpoints of the local test service see: the parsed request and the answer it
// builds. ControlPlaneTestService keeps a small route table (path prefix -> group) so every feature
// adds its endpoints in a file of its own; the transport, one-shot faults and request recording stay
// in the service and apply to every group alike. Test fixture; UI thread only.
#include "core/strict_json.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <any>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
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

  bool operator==(const ServiceResponse &) const = default;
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

// How a section's records were written. The current layout writes every key of a section, so a key
// that is missing makes the section unreadable (a damaged one); an earlier layout (the JSON section
// files, the first and second databases) left out keys it had nothing under, or that came later, and
// a missing one there reads as no records, or as the default its group gives. The store tells the
// two apart by the layout's own mark.
enum class ServiceStateLayout { current, earlier };

// Whether the records under `key` are to be read: always in the current layout (reading a missing key
// then throws), in an earlier one only when it wrote them.
inline bool keptKey(const Json &state, ServiceStateLayout layout, const char *key) {
  return layout == ServiceStateLayout::current || state.contains(key);
}

// An account being deleted, as the groups find its records: the account, its home Space and its
// device keys.
struct ServiceErasedAccount {
  QString accountId;
  QString homeSpaceId;
  std::vector<QString> deviceKeyIds;
};

// The copy of a group's records as last committed: the store learns whether they changed without
// writing them out, and puts the copy back after a failed commit. `records` is a std::tie of the
// members that hold them; every record type defaults ==.
class CommittedRecords {
 public:
  template <typename... Records>
  bool differ(const std::tuple<Records &...> &records) const {
    const auto *kept = std::any_cast<std::tuple<Records...>>(&copy_);
    return kept == nullptr || !(*kept == records);
  }
  template <typename... Records>
  void keep(const std::tuple<Records &...> &records) {
    copy_ = std::tuple<Records...>(records);
  }
  template <typename... Records>
  void putBack(std::tuple<Records &...> records) const {
    if (const auto *kept = std::any_cast<std::tuple<Records...>>(&copy_)) records = *kept;
  }

 private:
  std::any copy_;
};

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
  // of its section (its row in the service's database), or nullptr for a route into records another group keeps
  // (ServiceEndpointRoute). Every group answers, so a group added later cannot leave its records in
  // memory only.
  virtual const char *stateSection() const = 0;
  // The group's records, and the same records taken back after a restart; a shape the group does not
  // read throws and leaves the group as it was (the service then refuses to start over it); `layout`
  // says whether a missing key is damage or an earlier layout's way of writing no records. Called
  // only for a group with a section.
  virtual Json state() const = 0;
  virtual void restoreState(const Json &state, ServiceStateLayout layout) = 0;
  // Whether the records `state` writes out differ from those last kept; keeping them as committed;
  // putting the kept ones back (CommittedRecords does all three for the group's record members).
  virtual bool recordsChanged() = 0;
  virtual void keepCommittedRecords() = 0;
  virtual void putBackCommittedRecords() = 0;
  // Removes every record the group keeps of an account being deleted: what belongs to it, to its
  // device keys and to its home Space. The service commits the deletion and every group's removal in
  // one transaction. Every group answers, so a group added later cannot keep a deleted account's
  // records; a route keeps none.
  virtual void eraseAccount(const ServiceErasedAccount &account) = 0;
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
  void restoreState(const Json &state, ServiceStateLayout layout) override {
    (void)state;
    (void)layout;
  }
  void eraseAccount(const ServiceErasedAccount &account) override { (void)account; }
  bool recordsChanged() override { return false; }
  void keepCommittedRecords() override {}
  void putBackCommittedRecords() override {}

 private:
  ServiceEndpointGroup &target_;
};

}  // namespace qf::testing
