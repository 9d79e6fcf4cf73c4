#pragma once
// A time-bounded grant of exactly one TURN relay entry for one live session, one role and one ICE
// generation. The TURN user name is bound to those values and the credential must be the canonical
// form of an HMAC-SHA1, so a lease for another session, role or generation is refused when built. Its
// remaining lifetime is the smaller of a monotonic and a UTC wall-clock remainder, so neither a
// changed wall clock nor a suspended process stretches it. Immutable; any thread.
#include "core/coded_exception.h"
#include "core/monotonic_clock.h"
#include "domain/ice/quillfence_ice_server.h"

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

enum class QuillfenceIceServerLeaseRole { camera, viewer };
// "camera" or "viewer"; part of the TURN user name.
QString quillfenceIceServerLeaseRoleName(QuillfenceIceServerLeaseRole role);

// A lease that cannot be built or used; the code is one of the lease's fixed codes.
class QuillfenceIceServerLeaseException : public CodedException<std::string> {
 public:
  explicit QuillfenceIceServerLeaseException(std::string code)
      : CodedException("QuillfenceIceServerLeaseException", code) {}
  // "QuillfenceIceServerLeaseException(<code>)".
  const std::string &printed() const noexcept { return describe(); }
};

// The current UTC wall time.
using IceLeaseWallClock = std::function<WallInstant()>;
WallInstant systemIceLeaseWallNow();

class QuillfenceIceServerLease {
 public:
  static constexpr Micros kMaxRemainingLifetime{900'000'000};
  static constexpr Micros kRenewalMargin{60'000'000};
  static constexpr qint64 kMaxIceGeneration = 2'147'483'647;

  // Checks in this order: "invalid_lease_clock" (negative measuring time), "invalid_lease_scope" (a
  // session id other than 22 base64url characters), "invalid_ice_server_count" (not exactly one
  // server), "invalid_lease_expiry" (expiry not UTC, not after the epoch or not whole seconds; a
  // lifetime outside (0, 900 s]; a generation outside 0..2^31-1), "invalid_ice_server_credential" (the
  // entry is not TURN-only, its user name is not "<expiry seconds>:<session>:<role>:g<generation>" or
  // its credential is not canonical padded base64 of 20 bytes).
  QuillfenceIceServerLease(WallInstant expiresAt, QuillfenceIceServerList iceServers, Micros remainingLifetime,
                           Micros lifetimeMeasuredAt, QuillfenceIceServerLeaseRole role, QString sessionId,
                           qint64 iceGeneration = 0, IceLeaseWallClock wallClock = {});

  const QuillfenceIceServerList &iceServers() const { return iceServers_; }
  const QString &sessionId() const { return sessionId_; }
  QuillfenceIceServerLeaseRole role() const { return role_; }
  WallInstant expiresAt() const { return expiresAt_; }
  Micros remainingLifetime() const { return remainingLifetime_; }
  Micros lifetimeMeasuredAt() const { return lifetimeMeasuredAt_; }
  qint64 iceGeneration() const { return iceGeneration_; }

  // What is left at the monotonic reading `now`, never negative; the wall time is read from the
  // lease's clock when not given. "invalid_lease_renewal_check" for a reading before the measuring time.
  Micros remainingAt(Micros now, std::optional<WallInstant> wallNow = std::nullopt) const;
  // Throws unless more than 60 s are left: "ice_lease_expired" at zero, "ice_lease_renewal_required"
  // up to 60 s, "invalid_lease_renewal_check" for a reading before the measuring time.
  void requireUsableAt(Micros now, std::optional<WallInstant> wallNowUtc = std::nullopt) const;
  bool isScopedTo(QuillfenceIceServerLeaseRole role, const QString &sessionId) const;

  // "QuillfenceIceServerLease(sessionId: [REDACTED], role: …, iceGeneration: …, iceServerCount: 1,
  // expiresAt: <ISO-8601 UTC>, remainingLifetime: [MONOTONIC])".
  QString toString() const;

 private:
  void checkClock(Micros now) const;

  QuillfenceIceServerList iceServers_;
  QString sessionId_;
  QuillfenceIceServerLeaseRole role_;
  WallInstant expiresAt_;
  Micros remainingLifetime_;
  Micros lifetimeMeasuredAt_;
  qint64 iceGeneration_;
  IceLeaseWallClock wallClock_;
};

}  // namespace qf
