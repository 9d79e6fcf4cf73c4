#pragma once
// The HTTPS client of the pairing service under "/v1/pairs": offer, join, confirmation, status poll,
// revocation and the relay lease of a paired live session. Every call is one bounded exchange (12 s
// for the whole exchange, 65,536-byte answers, no redirects, no retry); requests are validated before
// sending and answers read strictly. Failures: PairingApiException (refusals with their fixed user
// texts, transport failures), PairingProtocolException (malformed values or answers).
// One client per flow; close() ends it, later calls and late answers fail with "client_closed".
// UI thread only; calls may overlap. The client may be destroyed with calls in flight.
#include "core/monotonic_clock.h"
#include "domain/pairing/pair_credential.h"
#include "domain/pairing/pairing_types.h"
#include "domain/pairing/pairing_values.h"
#include "network/pairing/pairing_api_exception.h"
#include "domain/ice/quillfence_ice_server_lease.h"
#include "network/pairing/pairing_models.h"
#include "network/transport/bounded_json_http.h"
#include "network/transport/bounded_json_http_client.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace qf {

inline constexpr qint64 kPairingResponseCapBytes = 65536;

struct PairingApiClientOptions {
  // Without one, the client trusts the system's certificate authorities.
  std::unique_ptr<BoundedJsonHttpClient> httpClient;
  // Only tests of time-outs shorten it.
  std::chrono::milliseconds requestTimeout = kBoundedJsonExchangeBudget;
  // The UTC wall clock and the monotonic clock of the relay lease; the system's unless given.
  UtcClock utcClock;
  const MonotonicClock *monotonicClock = nullptr;
};

class PairingApiClient {
 public:
  // Throws std::invalid_argument("Invalid base URI: …") for a URI the bounded transport refuses.
  PairingApiClient(bool allowInsecureLoopback, const QUrl &baseUri, PairingApiClientOptions options = {});
  ~PairingApiClient();
  PairingApiClient(const PairingApiClient &) = delete;
  PairingApiClient &operator=(const PairingApiClient &) = delete;

  QCoro::Task<PairingOffer> createOffer(QString deviceId, QString cameraProof, PairingPurpose purpose);
  QCoro::Task<PairingJoinResult> joinOffer(QString pairId, QString deviceId, QString pairingSecret, QString viewerProof,
                                           PairingPurpose purpose);
  QCoro::Task<PairingConfirmationResult> confirm(QString pairId, QString deviceId, PairingRole role, QString proof,
                                                 QString confirmationCode, PairingPurpose purpose);
  QCoro::Task<PairingConfirmationResult> pollStatus(QString pairId, QString deviceId, PairingRole role, QString proof,
                                                    PairingPurpose purpose);
  QCoro::Task<void> revokePair(PairCredential credential);
  // The relay lease of a live pair's session (see parsePairIceLease). A missing relay endpoint (404
  // "server_error") is reported as "relay_unavailable".
  QCoro::Task<QuillfenceIceServerLease> fetchIceServers(PairCredential credential);

  // Once only: closes the HTTP client, aborting exchanges in flight.
  void close();
  bool isClosed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
