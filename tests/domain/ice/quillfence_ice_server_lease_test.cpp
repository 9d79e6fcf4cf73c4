// The relay lease: its construction checks in order, its TURN credential binding, and the dual-clock
// remaining lifetime with the renewal margin.
#include "domain/ice/quillfence_ice_server_lease.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf {
namespace {

using namespace std::chrono_literals;

// The user name holds the expiry in seconds, so a remainder of milliseconds could not be expressed
// there.
constexpr qint64 kLeaseExpiryMs = 1'797'163'800'000;  // whole seconds
// 22 characters; left(21) below makes it one too short. The mixed case matters as well, since the
// scope test compares it with its lower-case form.
const QString kLeaseSession = QStringLiteral("AbCdEfGhIjKlMnOpQrStUv");
// Canonical padded base64 of 20 bytes.
const std::string kLeaseCredential = "c2utGO0fsWkiGC4mikPqGZ45xJF=";

// Rebuilds the user name the lease expects, here "1797163800:<session>:viewer:g0" for the
// defaults. The division drops milliseconds, so another expiry has to differ by at least 1000 to
// show.
std::string leaseUser(qint64 expiryMs, const QString &session, const char *role, qint64 generation) {
  return std::to_string(expiryMs / 1000) + ":" + session.toStdString() + ":" + role + ":g" + std::to_string(generation);
}

// Goes through the real parser, so the lease is only given lists that parse. A refusal in the
// cases below is then the lease's own and not a malformed entry. `count` repeats the same entry.
QuillfenceIceServerList leaseServers(Json urls, const std::string &username, const std::string &credential,
                                     int count = 1) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back(Json{{"urls", urls}, {"username", username}, {"credential", credential}});
  }
  return QuillfenceIceServer::parseObjectValue(list, true);
}

// The generation goes into the user name and must equal the one given to the lease. Both URLs are
// TURN, because a STUN URL beside them is refused.
QuillfenceIceServerList validServers(qint64 generation = 0) {
  return leaseServers(Json::array({"turn:127.0.0.1:3478?transport=udp", "turns:relay.example:5349?transport=tcp"}),
                      leaseUser(kLeaseExpiryMs, kLeaseSession, "viewer", generation), kLeaseCredential);
}

// Only the lease's own exception becomes a code. Anything else passes through and fails the test
// instead of being taken for a refusal.
std::string leaseCodeOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const QuillfenceIceServerLeaseException &error) {
    return error.code();
  }
  return "none";
}

// The 600 s count from the monotonic instant 10 s, so that clock runs out at 610 s. Without a wall
// clock the lease is still good for what does not ask for the remaining time.
QuillfenceIceServerLease validLease(IceLeaseWallClock clock = {}) {
  return QuillfenceIceServerLease(WallInstant{kLeaseExpiryMs, true}, validServers(), 600s, 10s,
                                  QuillfenceIceServerLeaseRole::viewer, kLeaseSession, 0, std::move(clock));
}

TEST(QuillfenceIceServerLease, ConstructionChecksEachFieldInOrder) {
  using Role = QuillfenceIceServerLeaseRole;
  const WallInstant expiry{kLeaseExpiryMs, true};
  // Returns the construction as a function to be run later inside leaseCodeOf, where its exception
  // is caught. Everything is captured by value, since the functions are stored in a table after
  // the arguments are gone.
  const auto build = [](WallInstant at, QuillfenceIceServerList servers, Micros lifetime, Micros measured,
                        QString session, qint64 generation) {
    return [=] { QuillfenceIceServerLease(at, servers, lifetime, measured, Role::viewer, session, generation); };
  };
  const auto turnOnly = Json::array({"turn:127.0.0.1:3478?transport=udp"});
  const std::string user = leaseUser(kLeaseExpiryMs, kLeaseSession, "viewer", 0);
  struct Case {
    const char *name;
    std::function<void()> action;
    std::string code;
  };
  // Some rows break several rules at once to fix the order. The negative measuring time comes with
  // an empty session, no server, no lifetime and a negative generation, and still reports the
  // clock. The two bad session ids also lack a server and a lifetime, so the scope is checked
  // before both. The other refused rows change one thing in a valid lease.
  const std::vector<Case> cases = {
      {"valid", build(expiry, validServers(), 600s, 0s, kLeaseSession, 0), "none"},
      {"a generation in the user name", build(expiry, validServers(7), 600s, 0s, kLeaseSession, 7), "none"},
      {"negative measuring time, checked first", build(expiry, {}, 0s, -1us, QString(), -1), "invalid_lease_clock"},
      {"a session id of 21 characters", build(expiry, {}, 0s, 0s, kLeaseSession.left(21), 0), "invalid_lease_scope"},
      {"a session id with a dot", build(expiry, {}, 0s, 0s, kLeaseSession.left(21) + QLatin1Char('.'), 0),
       "invalid_lease_scope"},
      {"no server", build(expiry, {}, 600s, 0s, kLeaseSession, 0), "invalid_ice_server_count"},
      {"two servers", build(expiry, leaseServers(turnOnly, user, kLeaseCredential, 2), 600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_count"},
      {"expiry not UTC", build(WallInstant{kLeaseExpiryMs, false}, validServers(), 600s, 0s, kLeaseSession, 0),
       "invalid_lease_expiry"},
      {"expiry at the epoch", build(WallInstant{0, true}, validServers(), 600s, 0s, kLeaseSession, 0),
       "invalid_lease_expiry"},
      {"expiry not whole seconds",
       build(WallInstant{kLeaseExpiryMs + 1, true}, validServers(), 600s, 0s, kLeaseSession, 0),
       "invalid_lease_expiry"},
      {"no lifetime", build(expiry, validServers(), 0s, 0s, kLeaseSession, 0), "invalid_lease_expiry"},
      {"a lifetime past 900 s", build(expiry, validServers(), 900s + 1us, 0s, kLeaseSession, 0),
       "invalid_lease_expiry"},
      {"a negative generation", build(expiry, validServers(), 600s, 0s, kLeaseSession, -1), "invalid_lease_expiry"},
      {"a generation past 2^31-1", build(expiry, validServers(), 600s, 0s, kLeaseSession, 2147483648LL),
       "invalid_lease_expiry"},
      {"a STUN URL beside the TURN one",
       build(expiry,
             leaseServers(Json::array({"turn:127.0.0.1:3478?transport=udp", "stun:127.0.0.1:3478"}), user,
                          kLeaseCredential),
             600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
      {"a user name of another generation",
       build(expiry, leaseServers(turnOnly, leaseUser(kLeaseExpiryMs, kLeaseSession, "viewer", 1), kLeaseCredential),
             600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
      {"a user name of another role",
       build(expiry, leaseServers(turnOnly, leaseUser(kLeaseExpiryMs, kLeaseSession, "camera", 0), kLeaseCredential),
             600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
      {"a user name of another expiry",
       build(expiry,
             leaseServers(turnOnly, leaseUser(kLeaseExpiryMs + 1000, kLeaseSession, "viewer", 0), kLeaseCredential),
             600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
      {"a credential without its padding",
       build(expiry, leaseServers(turnOnly, user, kLeaseCredential.substr(0, 27)), 600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
      {"a credential of 21 bytes",
       build(expiry, leaseServers(turnOnly, user, "c2hhMS1zaXplZC1jcmVkZW50aWFs"), 600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
      {"a credential whose spare bits are set",
       build(expiry, leaseServers(turnOnly, user, "c2hhMS1zaXplZC1jcmVkZW50aWF="), 600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
      {"a URL-safe credential",
       build(expiry, leaseServers(turnOnly, user, "c2hhMS1zaXplZC1jcmVkZW50a_-="), 600s, 0s, kLeaseSession, 0),
       "invalid_ice_server_credential"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaseCodeOf(c.action), c.code);
  }
}

TEST(QuillfenceIceServerLease, RemainingLifetimeIsTheSmallerOfBothClocks) {
  // The lease's clock refers to this variable, so assigning to it later moves the wall time the
  // lease sees.
  WallInstant wall{kLeaseExpiryMs - 700'000, true};
  const auto lease = validLease([&wall] { return wall; });
  // Monotonic: 600 s measured at 10 s; wall: 700 s before expiry.
  EXPECT_EQ(lease.remainingAt(10s), 600s);
  // 100 s have passed since the measurement, which leaves 500 s; the wall clock would still allow
  // 700 s.
  EXPECT_EQ(lease.remainingAt(110s), 500s);
  // A wall instant passed in replaces the lease's clock for this call, and its 200 s are now the
  // smaller value.
  EXPECT_EQ(lease.remainingAt(110s, WallInstant{kLeaseExpiryMs - 200'000, true}), 200s);
  // A wall clock past the expiry leaves nothing, though monotonic time remains.
  wall = WallInstant{kLeaseExpiryMs + 1, true};
  EXPECT_EQ(lease.remainingAt(20s), 0s);
  // A wall instant that is not UTC counts as no time left, not as an error, although 100 s would
  // remain by its number.
  EXPECT_EQ(lease.remainingAt(20s, WallInstant{kLeaseExpiryMs - 100'000, false}), 0s);
  // An instant before the measurement at 10 s throws: it cannot belong to this lease, and zero
  // would look like an ordinary expiry.
  EXPECT_EQ(leaseCodeOf([&] { lease.remainingAt(9s); }), "invalid_lease_renewal_check");
  EXPECT_EQ(leaseCodeOf([&] { lease.remainingAt(-1s); }), "invalid_lease_renewal_check");
  // 690 s after the measurement the 600 s are used up, and the result stops at zero.
  EXPECT_EQ(lease.remainingAt(700s, WallInstant{kLeaseExpiryMs - 700'000, true}), 0s);

  // With 700 s on the wall clock, the monotonic side alone decides in the rows below.
  const WallInstant early{kLeaseExpiryMs - 700'000, true};
  struct Case {
    Micros at;
    std::string code;
  };
  // Renewal is required once 60 s or less remain: at 10 s + 540 s exactly 60 s are left and the
  // call throws, one microsecond earlier it passes. At 600 s the code changes to expired.
  for (const auto &c : {Case{10s + 540s - 1us, "none"}, Case{10s + 540s, "ice_lease_renewal_required"},
                        Case{10s + 600s - 1us, "ice_lease_renewal_required"}, Case{10s + 600s, "ice_lease_expired"},
                        Case{5s, "invalid_lease_renewal_check"}}) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(leaseCodeOf([&] { lease.requireUsableAt(c.at, early); }), c.code);
  }
}

TEST(QuillfenceIceServerLease, ScopeAndPrintedForm) {
  const auto lease = validLease();
  EXPECT_TRUE(lease.isScopedTo(QuillfenceIceServerLeaseRole::viewer, kLeaseSession));
  EXPECT_FALSE(lease.isScopedTo(QuillfenceIceServerLeaseRole::camera, kLeaseSession));
  // Session ids are compared with their case, as "AbCd" and "abcd" are different ids.
  EXPECT_FALSE(lease.isScopedTo(QuillfenceIceServerLeaseRole::viewer, kLeaseSession.toLower()));
  // The session id and the remaining time appear as fixed words, so the text gives away no id and
  // does not change from call to call.
  EXPECT_EQ(lease.toString(),
            QStringLiteral("QuillfenceIceServerLease(sessionId: [REDACTED], role: viewer, iceGeneration: 0, "
                           "iceServerCount: 1, expiresAt: 2026-12-13T12:10:00.000Z, remainingLifetime: [MONOTONIC])"));
  EXPECT_EQ(QuillfenceIceServerLeaseException("ice_lease_expired").printed(),
            "QuillfenceIceServerLeaseException(ice_lease_expired)");
}

}  // namespace
}  // namespace qf
