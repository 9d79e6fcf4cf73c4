#pragma once
// The client's shared state and its JSON transport, private to network/event_media: the coroutines
// of a request keep the state alive while they run, so closing or dropping the client never leaves
// one of them behind a dangling pointer.
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/transport/bounded_json_http_client.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <set>

namespace qf::detail {

struct EncryptedEventClientState {
  QUrl baseUri;
  QString authenticationOrigin;
  ControlPlaneEncryptedEventMediaClientOptions options;
  std::unique_ptr<BoundedJsonHttpClient> jsonTransport;
  std::set<std::shared_ptr<BoundedJsonHttpClient>> transfers;
  std::set<std::shared_ptr<RangeSourceState>> rangeSources;
  bool closed = false;
  bool transportClosed = false;

  qint64 now() const;
  QUrl uriFor(const QString &path) const;
  std::unique_ptr<BoundedJsonHttpClient> newHttpClient() const;
};

// POST of `body` to `path`: the answer's JSON object when the status is `expectedStatus`.
QCoro::Task<Json> requestEncryptedEventJson(std::shared_ptr<EncryptedEventClientState> state, Json body,
                                            int expectedStatus, QString path, std::optional<SecretBytes> bearer);

// "client_closed" once the client is closed.
void requireOpenClient(const EncryptedEventClientState &state);
// The text of a bearer token must be canonical base64url of 32 bytes ("invalid_bearer_token").
void requireBearerToken(const SecretBytes &token);
// A capability's expiry: UTC, later than now and no later than now + 900 s + 60 s
// ("invalid_credential_expiry").
void validateCapabilityExpiry(const QDateTime &expiresAt, qint64 nowEpochMs);

}  // namespace qf::detail
