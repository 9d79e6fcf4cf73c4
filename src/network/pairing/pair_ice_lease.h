#pragma once
// The relay side of a paired live session that does not depend on the lease model: the relay session
// id derived from the pair id, and the checks a pair credential must pass before a relay lease is
// asked for or accepted. Failures are PairingProtocolException. Pure functions; any thread.
#include "domain/pairing/pair_credential.h"
#include "domain/pairing/utc_micros.h"

#include <QString>

namespace qf {

// The first 16 bytes of SHA-256 over "quillfence-legacy-pair-ice-v1", one zero byte and the pair id,
// in unpadded base64url (22 characters). Only a 24-character pair id has one, else "invalid_pair_id".
QString pairIceSessionId(const QString &pairId);

// The credential's token, device id and relay session id must be valid; its purpose the live one
// ("pairing_purpose_mismatch"); `wallNow` after the epoch ("invalid_ice_lease_clock"); and its expiry
// after `wallNow` ("invalid_ice_credential_expiry").
void validatePairIceCredential(const PairCredential &credential, UtcMicros wallNow);

}  // namespace qf
