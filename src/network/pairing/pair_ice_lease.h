#pragma once
// The relay side of a paired live session: the relay session id derived from the pair id, the checks
// a pair credential must pass before a relay lease is asked for or accepted, and the reading of the
// pairing service's relay lease answer. Failures are PairingProtocolException. Pure functions; any
// thread.
#include "core/monotonic_clock.h"
#include "core/strict_json.h"
#include "domain/pairing/pair_credential.h"
#include "domain/pairing/utc_micros.h"
#include "domain/ice/quillfence_ice_server_lease.h"

#include <QString>

namespace qf {

// The first 16 bytes of SHA-256 over "quillfence-legacy-pair-ice-v1", one zero byte and the pair id,
// in unpadded base64url (22 characters). Only a 24-character pair id has one, else "invalid_pair_id".
QString pairIceSessionId(const QString &pairId);

// The credential's token, device id and relay session id must be valid; its purpose the live one
// ("pairing_purpose_mismatch"); `wallNow` after the epoch ("invalid_ice_lease_clock"); and its expiry
// after `wallNow` ("invalid_ice_credential_expiry").
void validatePairIceCredential(const PairCredential &credential, UtcMicros wallNow);

// The relay lease of `credential` from the service's answer `body`, read with the monotonic and UTC
// readings taken after the answer (`monotonicAfter`, `wallAfter`) and before the request
// (`monotonicBefore`, `wallBefore`). The lease keeps only what is usable: the server's lifetime and the
// credential's remaining time, each less the time the exchange took. Codes beyond the credential's:
// "invalid_ice_lease_clock", "invalid_ice_response_shape", "ice_lease_scope_mismatch",
// "invalid_ice_lease_expiry", "invalid_ice_lease_duration", "ice_lease_too_short",
// "invalid_ice_servers", "invalid_ice_lease". `wallClock` becomes the lease's clock.
QuillfenceIceServerLease parsePairIceLease(const Json &body, const PairCredential &credential, Micros monotonicAfter,
                                           UtcMicros wallAfter, Micros monotonicBefore, UtcMicros wallBefore,
                                           IceLeaseWallClock wallClock = {});

}  // namespace qf
