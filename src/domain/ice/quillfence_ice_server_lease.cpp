/*
 * Builds a lease by checking its parts against one another, then answers how long it may still be
 * used. The constructor rebuilds the TURN user name from expiry, session, role and generation and
 * compares it with the one in the server entry, so the scope fields and the entry cannot disagree.
 * Later calls go from requireUsableAt through remainingAt to checkClock, and refusals leave
 * through refuseLease with a fixed code. Monotonic readings passed in must come from the clock
 * that gave lifetimeMeasuredAt.
 */
#include "domain/ice/quillfence_ice_server_lease.h"

#include <QDateTime>
#include <QRegularExpression>

namespace qf {
namespace {

[[noreturn]] void refuseLease(const char *code) { throw QuillfenceIceServerLeaseException(code); }

bool isLeaseSessionId(const QString &text) {
  // The \A and \z anchors make the pattern cover the whole text; unlike "$", \z does not let a
  // trailing newline through.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22}\\z"));
  return pattern.match(text).hasMatch();
}

// Standard base64 with its padding, of exactly 20 bytes, written the one way that decodes and
// re-encodes to itself: 27 alphabet characters whose last carries two zero bits, then one "=". Read
// in place, so the secret is never copied.
int base64Value(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isCanonicalSha1Credential(const SecretBytes &credential) {
  // The length test comes first, so the indexes up to 27 used below are in range.
  if (credential.size() != 28 || credential[27] != '=') return false;
  for (std::size_t i = 0; i < 27; ++i) {
    if (base64Value(credential[i]) < 0) return false;
  }
  // 27 characters carry 162 bits, but 20 bytes need 160, so the last two bits must be zero. "E"
  // (4, binary 000100) passes; "F" (5, binary 000101) is refused, since it would decode to the
  // same bytes as "E".
  return (base64Value(credential[26]) & 0x3) == 0;
}

}  // namespace

// The result goes into the expected user name, so changing either text makes entries issued under
// the old one fail the constructor's comparison.
QString quillfenceIceServerLeaseRoleName(QuillfenceIceServerLeaseRole role) {
  return role == QuillfenceIceServerLeaseRole::camera ? QStringLiteral("camera") : QStringLiteral("viewer");
}

WallInstant systemIceLeaseWallNow() { return WallInstant{QDateTime::currentMSecsSinceEpoch(), true}; }

// An empty wallClock is replaced by the system clock, so remainingAt has a callable to use when no
// wall time is passed.
QuillfenceIceServerLease::QuillfenceIceServerLease(WallInstant expiresAt, QuillfenceIceServerList iceServers,
                                                   Micros remainingLifetime, Micros lifetimeMeasuredAt,
                                                   QuillfenceIceServerLeaseRole role, QString sessionId,
                                                   qint64 iceGeneration, IceLeaseWallClock wallClock)
    : iceServers_(std::move(iceServers)),
      sessionId_(std::move(sessionId)),
      role_(role),
      expiresAt_(expiresAt),
      remainingLifetime_(remainingLifetime),
      lifetimeMeasuredAt_(lifetimeMeasuredAt),
      iceGeneration_(iceGeneration),
      wallClock_(wallClock ? std::move(wallClock) : IceLeaseWallClock(systemIceLeaseWallNow)) {
  if (lifetimeMeasuredAt_ < Micros::zero()) refuseLease("invalid_lease_clock");
  if (!isLeaseSessionId(sessionId_)) refuseLease("invalid_lease_scope");
  // Must stay ahead of the front() call below, which is undefined on an empty list.
  if (iceServers_.size() != 1) refuseLease("invalid_ice_server_count");
  // Whole seconds are required because the user name carries seconds: 1700000000500 ms would be
  // cut to 1700000000 and no longer match the stored expiry.
  if (!expiresAt_.isUtc || expiresAt_.epochMs <= 0 || expiresAt_.epochMs % 1000 != 0 ||
      remainingLifetime_ <= Micros::zero() || remainingLifetime_ > kMaxRemainingLifetime || iceGeneration_ < 0 ||
      iceGeneration_ > kMaxIceGeneration) {
    refuseLease("invalid_lease_expiry");
  }
  const QuillfenceIceServer &server = iceServers_.front();
  for (const QString &scheme : server.schemes()) {
    if (scheme != QLatin1String("turn") && scheme != QLatin1String("turns"))
      refuseLease("invalid_ice_server_credential");
  }
  // With expiry 1700000000000 ms, role camera and generation 3 this gives
  // "1700000000:<session>:camera:g3". The comparison is exact.
  const QString expectedUser = QString::number(expiresAt_.epochMs / 1000) + QLatin1Char(':') + sessionId_ +
                               QLatin1Char(':') + quillfenceIceServerLeaseRoleName(role_) + QStringLiteral(":g") +
                               QString::number(iceGeneration_);
  // Both optionals are tested before they are dereferenced; the order of the conditions matters.
  if (!server.username() || *server.username() != expectedUser || !server.credential() ||
      !isCanonicalSha1Credential(*server.credential())) {
    refuseLease("invalid_ice_server_credential");
  }
}

void QuillfenceIceServerLease::checkClock(Micros now) const {
  if (now < Micros::zero() || now < lifetimeMeasuredAt_) refuseLease("invalid_lease_renewal_check");
}

Micros QuillfenceIceServerLease::remainingAt(Micros now, std::optional<WallInstant> wallNow) const {
  checkClock(now);
  // The lease's own clock is called just when the caller gave no wall time.
  return boundedDualClockLeaseRemaining(expiresAt_, remainingLifetime_, now, lifetimeMeasuredAt_,
                                        wallNow ? *wallNow : wallClock_());
}

void QuillfenceIceServerLease::requireUsableAt(Micros now, std::optional<WallInstant> wallNowUtc) const {
  const Micros left = remainingAt(now, wallNowUtc);
  // Expiry is tested first because zero also lies within the renewal margin and would otherwise be
  // reported as a renewal. Exactly 60 s left is still refused; 60,000,001 microseconds pass.
  if (left <= Micros::zero()) refuseLease("ice_lease_expired");
  if (left <= kRenewalMargin) refuseLease("ice_lease_renewal_required");
}

bool QuillfenceIceServerLease::isScopedTo(QuillfenceIceServerLeaseRole role, const QString &sessionId) const {
  return role == role_ && sessionId == sessionId_;
}

QString QuillfenceIceServerLease::toString() const {
  const QString expiry = QDateTime::fromMSecsSinceEpoch(expiresAt_.epochMs, Qt::UTC).toString(Qt::ISODateWithMs);
  return QStringLiteral("QuillfenceIceServerLease(sessionId: [REDACTED], role: ") +
         quillfenceIceServerLeaseRoleName(role_) + QStringLiteral(", iceGeneration: ") +
         QString::number(iceGeneration_) + QStringLiteral(", iceServerCount: ") + QString::number(iceServers_.size()) +
         QStringLiteral(", expiresAt: ") + expiry + QStringLiteral(", remainingLifetime: [MONOTONIC])");
}

}  // namespace qf
