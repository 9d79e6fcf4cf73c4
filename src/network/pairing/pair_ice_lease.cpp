/*
 * Turns the pairing service's relay answer into a lease that can be used at once, or refuses it
 * with a code. parsePairIceLease checks the credential at both wall readings, then the monotonic
 * readings, the exact set of members, the scope and the expiry, and parses the servers only after
 * those pass. The client runs the same credential check before it sends, so request and answer are
 * held to one rule. Nothing is kept between calls; the caller supplies the clock readings.
 */
#include "network/pairing/pair_ice_lease.h"

#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "domain/pairing/pairing_values.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

#include <algorithm>

namespace qf {
namespace {

// The bound is exclusive: exactly 60 seconds left is refused, one microsecond more passes.
constexpr Micros kMinUsableLeaseLifetime{60'000'000};
constexpr qint64 kMaxLeaseLifetimeMs = 900'000;

[[noreturn]] void refuseIceLease(const char *code) { throw PairingProtocolException(code); }

WallInstant wallInstantOf(UtcMicros instant) {
  // Whole milliseconds, rounded down, as the lease keeps them.
  const qint64 micros = epochMicros(instant);
  // Integer division rounds toward zero, so negative values need their own branch: -1500 gives
  // -((1500 + 999) / 1000) = -2, where plain division would give -1.
  return WallInstant{micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000), true};
}

}  // namespace

QString pairIceSessionId(const QString &pairId) {
  // "\\z" is used because "$" would also match before a final newline. What passes is pure ASCII,
  // so toLatin1 below loses nothing.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{24}\\z"));
  if (!pattern.match(pairId).hasMatch()) throw PairingProtocolException("invalid_pair_id");
  QByteArray input("quillfence-legacy-pair-ice-v1");
  input.append('\0');
  input.append(pairId.toLatin1());
  const QByteArray digest = sha256(input);
  return QString::fromLatin1(digest.left(16).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void validatePairIceCredential(const PairCredential &credential, UtcMicros wallNow) {
  validateAccessToken(credential.accessToken());
  validateDeviceId(credential.deviceId());
  // Called only for its refusal of a malformed pair id; the derived id is dropped.
  pairIceSessionId(credential.pairId());
  if (credential.purpose() != PairingPurpose::legacyLive) throw PairingProtocolException("pairing_purpose_mismatch");
  if (epochMicros(wallNow) <= 0) throw PairingProtocolException("invalid_ice_lease_clock");
  if (credential.expiresAt() <= wallNow) throw PairingProtocolException("invalid_ice_credential_expiry");
}

QuillfenceIceServerLease parsePairIceLease(const Json &body, const PairCredential &credential, Micros monotonicAfter,
                                           UtcMicros wallAfter, Micros monotonicBefore, UtcMicros wallBefore,
                                           IceLeaseWallClock wallClock) {
  // Checked at both readings because the credential may expire while the exchange runs.
  validatePairIceCredential(credential, wallBefore);
  validatePairIceCredential(credential, wallAfter);
  if (monotonicBefore < Micros::zero() || monotonicAfter < monotonicBefore) refuseIceLease("invalid_ice_lease_clock");
  if (!hasExactKeys(body, {"pairId", "role", "iceSessionId", "iceServers", "iceServersExpiresAtEpochMs",
                           "iceServersRemainingLifetimeMs"})) {
    refuseIceLease("invalid_ice_response_shape");
  }

  const QString sessionId = pairIceSessionId(credential.pairId());
  // A member of the wrong type reads as an empty optional, which equals no value, so it is refused
  // here as a mismatch.
  if (exactField<QString>(body, "pairId") != credential.pairId() ||
      exactField<QString>(body, "role") != pairingRoleName(credential.role()) ||
      exactField<QString>(body, "iceSessionId") != sessionId) {
    refuseIceLease("ice_lease_scope_mismatch");
  }

  const qint64 expiresAtMs =
      requireField<qint64>(body, "iceServersExpiresAtEpochMs", PairingProtocolException("invalid_ice_lease_expiry"));
  if (!isRepresentableEpochMs(expiresAtMs)) refuseIceLease("invalid_ice_lease_expiry");
  const qint64 lifetimeMs = requireField<qint64>(body, "iceServersRemainingLifetimeMs",
                                                 PairingProtocolException("invalid_ice_lease_duration"));
  const UtcMicros expiresAt = utcFromEpochMs(expiresAtMs);
  // The expiry must fall on a whole second, at most 900 seconds after wallAfter; one equal to the
  // credential's own expiry still passes.
  if (expiresAtMs % 1000 != 0 || expiresAt > credential.expiresAt() || expiresAt <= wallAfter ||
      expiresAt - wallAfter > std::chrono::seconds(900) || lifetimeMs <= 0 || lifetimeMs > kMaxLeaseLifetimeMs) {
    refuseIceLease("invalid_ice_lease_expiry");
  }

  // The exchange itself used up part of both lifetimes.
  const Micros exchange = monotonicAfter - monotonicBefore;
  // With a lifetime of 600 s, 300 s left on the credential at wallBefore and an exchange of 2 s,
  // these are 598 s and 298 s, so 298 s is usable. A negative remainder fails the minimum below.
  const Micros serverLeft = std::chrono::milliseconds(lifetimeMs) - exchange;
  const Micros credentialLeft = (credential.expiresAt() - wallBefore) - exchange;
  const Micros usable = std::min(serverLeft, credentialLeft);
  if (usable <= kMinUsableLeaseLifetime) refuseIceLease("ice_lease_too_short");

  QuillfenceIceServerList servers;
  try {
    servers = QuillfenceIceServer::parseObjectValue(body["iceServers"], true);
  } catch (const QuillfenceIceConfigurationException &) {
    refuseIceLease("invalid_ice_servers");
  }
  const auto role = credential.role() == PairingRole::camera ? QuillfenceIceServerLeaseRole::camera
                                                             : QuillfenceIceServerLeaseRole::viewer;
  try {
    QuillfenceIceServerLease lease(WallInstant{expiresAtMs, true}, std::move(servers), usable, monotonicAfter, role,
                                   sessionId, 0, std::move(wallClock));
    // The new lease must hold at the readings it was built from, so the caller never receives one
    // that is already unusable.
    lease.requireUsableAt(monotonicAfter, wallInstantOf(wallAfter));
    return lease;
  } catch (const QuillfenceIceServerLeaseException &) {
    refuseIceLease("invalid_ice_lease");
  }
}

}  // namespace qf
