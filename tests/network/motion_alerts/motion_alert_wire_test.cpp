// The motion-alert records on their own: cursors, feed pages, publish attempts and their transcript.
#include "network/motion_alerts/motion_alert_wire.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf {
namespace {

// Checks the motion-alert value types without a network: each one validates its input when built
// and throws a protocol exception whose code names the broken rule. Most tests start from valid
// values, spoil one thing per table row and compare the code, with none standing for acceptance.
// Cursors are covered first, then feed pages and single alerts, which contain them, and last the
// publish attempts with their transcript, signed body and event key digest.
QString b64(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
QString id(char c) { return b64(QByteArray(16, c)); }
// Eight bytes, most significant first: 1 becomes seven zero bytes and a 1. The transcript test
// uses the same form for the revision and the time.
QByteArray cursorBytes(qint64 n) {
  char out[8];
  qToBigEndian<qint64>(n, out);
  return QByteArray(out, 8);
}
ControlPlaneMotionAlertCursor cursor(qint64 n) { return ControlPlaneMotionAlertCursor::fromBytes(cursorBytes(n)); }

// Catches protocol exceptions alone. Another type passes through and fails the test, so an
// expected code also proves that a lower-level error was converted.
std::string failure(const std::function<void()> &run) {
  try {
    run();
  } catch (const ControlPlaneProtocolException &error) {
    return error.code();
  }
  return "none";
}

constexpr qint64 kT = 1'700'000'000'000;

// By default the alert is recorded 5 ms after it occurred, which keeps the times in order for
// tests that are about something else.
ControlPlaneMotionAlert alert(char alertId, qint64 position, qint64 occurred = kT, qint64 recorded = kT + 5) {
  return ControlPlaneMotionAlert(id(alertId), id('c'), 1, occurred, recorded, cursor(position), std::nullopt);
}

// A complete valid attempt; the cases change one field of a copy, so the resulting code can be
// traced to that field.
ControlPlaneMotionAlertPublishAttempt::Fields fields() {
  ControlPlaneMotionAlertPublishAttempt::Fields f;
  f.audience = QStringLiteral("quillfence-motion-alerts");
  f.cameraId = id('c');
  f.cameraRevision = 3;
  f.deviceFingerprintSha256 = QByteArray(32, 'f');
  f.deviceKeyId = id('k');
  f.eventKeyDigestSha256 = QByteArray(32, 'e');
  f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(kT, Qt::UTC);
  f.origin = QStringLiteral("https://cp.example");
  f.spaceId = id('s');
  return f;
}

TEST(MotionAlertCursor, AcceptsOnlyPositive63BitValuesInCanonicalForm) {
  struct Case {
    QString text;
    std::string code;
  };
  // Eleven base64url characters carry 66 bits for 64 bits of data, so the last two must be zero. E
  // is 000100 and F is 000101: both decode to the value 1, but F leaves a spare bit set and is
  // refused as a second spelling of the same cursor.
  const Case cases[] = {
      {b64(cursorBytes(1)), "none"},
      {b64(cursorBytes(0)), "invalid_motion_alert_cursor"},
      {b64(QByteArray("\x80\0\0\0\0\0\0\1", 8)), "invalid_motion_alert_cursor"},
      {b64(cursorBytes(1)) + "=", "invalid_motion_alert_cursor"},
      {b64(QByteArray(7, 'a')), "invalid_motion_alert_cursor"},
      {QStringLiteral("AAAAAAAAAAE"), "none"},
      {QStringLiteral("AAAAAAAAAAF"), "invalid_motion_alert_cursor"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(failure([&] { (void)ControlPlaneMotionAlertCursor::fromWire(c.text); }), c.code) << c.text.toStdString();
  }
  EXPECT_EQ(cursor(1).wireValue(), QStringLiteral("AAAAAAAAAAE"));
  EXPECT_EQ(cursor(7).compareTo(cursor(5)), 1);
  // The bytes end in 01 00 and 00 ff. The higher byte must decide; a comparison that looked at the
  // last byte first would give the opposite order.
  EXPECT_EQ(cursor(0x0100).compareTo(cursor(0xff)), 1);
  EXPECT_EQ(cursor(9).compareTo(cursor(9)), 0);
  // The printed form hides the value, so a cursor that reaches a log does not show its position.
  EXPECT_EQ(cursor(1).toString(), "ControlPlaneMotionAlertCursor([REDACTED])");
}

TEST(MotionAlertFeed, EnforcesOrderLimitAndNextCursor) {
  using Alerts = std::vector<ControlPlaneMotionAlert>;
  struct Case {
    const char *name;
    Alerts alerts;
    std::optional<qint64> next;
    std::optional<qint64> after;
    int limit;
    std::string code;
  };
  Alerts many;
  for (int i = 0; i < 101; ++i) {
    // Ids and cursors all differ and the cursors rise, so the 101 alerts break no rule except the
    // limit of 100. The id is the 8-byte number plus 8 filler bytes, which gives the required 16.
    many.push_back(ControlPlaneMotionAlert(b64(cursorBytes(i + 1) + QByteArray(8, 'x')), id('c'), 1, kT, kT,
                                           cursor(i + 1), std::nullopt));
  }
  // Cursors must rise strictly, start above after and not exceed the limit in number, and the
  // limit itself may not be 101 even for a single alert. Those faults share one code. The second
  // code concerns next: it must equal the last alert's cursor, or after when the page is empty, so
  // an empty page after 9 may answer 9 but not 10.
  const Case cases[] = {
      {"in order", {alert('a', 1), alert('b', 2)}, 2, std::nullopt, 100, "none"},
      {"repeated cursor", {alert('a', 2), alert('b', 2)}, 2, std::nullopt, 100, "invalid_motion_alert_feed"},
      {"falling cursor", {alert('a', 3), alert('b', 2)}, 2, std::nullopt, 100, "invalid_motion_alert_feed"},
      {"repeated id", {alert('a', 1), alert('a', 2)}, 2, std::nullopt, 100, "invalid_motion_alert_feed"},
      {"not after the request", {alert('a', 4)}, 4, 4, 100, "invalid_motion_alert_feed"},
      {"over the limit", {alert('a', 1), alert('b', 2)}, 2, std::nullopt, 1, "invalid_motion_alert_feed"},
      {"limit 101", {alert('a', 1)}, 1, std::nullopt, 101, "invalid_motion_alert_feed"},
      {"101 alerts", many, 101, std::nullopt, 100, "invalid_motion_alert_feed"},
      {"empty after C keeps C", {}, 9, 9, 100, "none"},
      {"empty after C moves on", {}, 10, 9, 100, "invalid_motion_alert_feed_cursor"},
      {"empty without cursor", {}, std::nullopt, std::nullopt, 100, "none"},
      {"next not the last", {alert('a', 1), alert('b', 2)}, 1, std::nullopt, 100, "invalid_motion_alert_feed_cursor"},
      {"next missing", {alert('a', 1)}, std::nullopt, std::nullopt, 100, "invalid_motion_alert_feed_cursor"},
  };
  for (const Case &c : cases) {
    const auto opt = [](std::optional<qint64> n) {
      return n ? std::optional(cursor(*n)) : std::optional<ControlPlaneMotionAlertCursor>();
    };
    EXPECT_EQ(failure([&] { ControlPlaneMotionAlertFeed(c.alerts, opt(c.next), opt(c.after), c.limit, id('s')); }),
              c.code)
        << c.name;
  }
  // An empty page without cursors is valid, as the table shows, which leaves the malformed space
  // id as the one cause of this refusal.
  EXPECT_EQ(failure([] { ControlPlaneMotionAlertFeed({}, std::nullopt, std::nullopt, 10, QStringLiteral("x")); }),
            "invalid_space_id");
}

TEST(MotionAlertEntry, RefusesTimesOutOfOrder) {
  // Recorded one millisecond before it occurred.
  EXPECT_EQ(failure([] { (void)alert('a', 1, kT, kT - 1); }), "invalid_response_timestamp");
  // The alert's own times are in order; the media's time, kT + 9, lies one millisecond before the
  // recording at kT + 10.
  EXPECT_EQ(failure([] {
              ControlPlaneMotionAlert(id('a'), id('c'), 1, kT, kT + 10, cursor(1),
                                      ControlPlaneEncryptedMotionMedia(id('m'), kT + 9));
            }),
            "invalid_response_timestamp");
  EXPECT_EQ(failure([] { (void)alert('a', 1, 1'577'836'799'999, kT); }), "invalid_motion_alert_occurrence");
  // All three times are equal, which is accepted: the order rule forbids going back, not standing
  // still.
  const ControlPlaneMotionAlert withMedia(id('a'), id('c'), 2, kT, kT, cursor(1),
                                          ControlPlaneEncryptedMotionMedia(id('m'), kT));
  // The revision is the one value printed in clear; ids, times, cursor and media are replaced.
  EXPECT_EQ(withMedia.toString(),
            "ControlPlaneMotionAlert(alertId: [REDACTED], cameraId: [REDACTED], cameraRevision: 2, occurredAtUtc: "
            "[REDACTED], recordedAtUtc: [REDACTED], cursor: [REDACTED], encryptedMedia: [REDACTED])");
}

TEST(MotionAlertPublishAttempt, ChecksTheOccurrenceWindowAndFields) {
  struct Case {
    const char *name;
    std::function<void(ControlPlaneMotionAlertPublishAttempt::Fields &)> change;
    std::string code;
  };
  // The occurrence window runs from 2020 up to and including 4'102'444'800'000, the first instant
  // of 2100 in UTC; one millisecond more is refused. The row that is not UTC holds the same
  // instant as the valid one, so its one-hour offset is what fails. The fingerprint shrinks to 31
  // bytes and the digest grows to 33, since both must be exactly 32.
  const Case cases[] = {
      {"valid", [](auto &) {}, "none"},
      {"before 2020", [](auto &f) { f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(1'577'836'799'999, Qt::UTC); },
       "invalid_motion_alert_occurrence"},
      {"2100 exactly", [](auto &f) { f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(4'102'444'800'000, Qt::UTC); },
       "none"},
      {"after 2100", [](auto &f) { f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(4'102'444'800'001, Qt::UTC); },
       "invalid_motion_alert_occurrence"},
      {"not UTC", [](auto &f) { f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(kT, Qt::OffsetFromUTC, 3600); },
       "invalid_motion_alert_occurrence"},
      {"short fingerprint", [](auto &f) { f.deviceFingerprintSha256.chop(1); }, "invalid_motion_alert_identity"},
      {"long digest", [](auto &f) { f.eventKeyDigestSha256.append('x'); }, "invalid_motion_alert_identity"},
      {"revision 0", [](auto &f) { f.cameraRevision = 0; }, "invalid_camera_revision"},
      {"bad space", [](auto &f) { f.spaceId = QStringLiteral("s"); }, "invalid_space_id"},
      {"bad key id", [](auto &f) { f.deviceKeyId = QStringLiteral("k"); }, "invalid_device_key_id"},
      {"origin path", [](auto &f) { f.origin += QStringLiteral("/x"); }, "invalid_authentication_origin"},
      {"audience space", [](auto &f) { f.audience = QStringLiteral("a b"); }, "invalid_motion_alert_audience"},
  };
  for (const Case &c : cases) {
    // Taken anew for each row, so a change does not carry over into the next one.
    auto f = fields();
    c.change(f);
    EXPECT_EQ(failure([&] { (void)ControlPlaneMotionAlertPublishAttempt::restore(f); }), c.code) << c.name;
  }
}

TEST(MotionAlertPublishAttempt, TranscriptAndSignedBodyCarryTheSameFields) {
  const auto attempt = ControlPlaneMotionAlertPublishAttempt::restore(fields());
  const QByteArray t = attempt.transcriptBytes();
  // The expected bytes are written out by hand, so a change of order, width or label in the
  // transcript shows up here. Signatures cover these bytes, so such a change would also alter what
  // is signed.
  QByteArray expected("quillfence-motion-alert-publish-v1");
  // The zero byte ends the label and has to be appended explicitly, because a QByteArray made from
  // a literal stops before its terminator. The space and camera ids follow as 16 raw bytes each,
  // without a length.
  expected.append('\0').append(QByteArray(16, 's')).append(QByteArray(16, 'c'));
  expected.append(cursorBytes(3)).append(QByteArray(16, 'k')).append(QByteArray(32, 'e')).append(cursorBytes(kT));
  // Texts of variable length get a 4-byte big-endian length first: 0x12 is 18 for the origin and
  // 0x18 is 24 for the audience. The explicit size of 4 is needed because the literal begins with
  // zero bytes.
  expected.append(QByteArray("\0\0\0\x12", 4)).append("https://cp.example");
  expected.append(QByteArray("\0\0\0\x18", 4)).append("quillfence-motion-alerts");
  EXPECT_EQ(t, expected);
  const Json body = attempt.signedBodyWith(QByteArray(64, 'g'));
  // Sorted keys would put audience first, so this beginning shows that the writer keeps the order
  // in which the body was built.
  EXPECT_EQ(writeCanonicalJson(body).substr(0, 30), std::string("{\"cameraRevision\":3,\"deviceKey"));
  std::vector<std::string> keys;
  for (const auto &item : body.items()) keys.push_back(item.key());
  // The space and camera ids are part of the transcript but not of the body, so whoever rebuilds
  // the transcript from a body must get them from elsewhere.
  EXPECT_EQ(keys, (std::vector<std::string>{"cameraRevision", "deviceKeyId", "eventKeyDigestSha256",
                                            "occurredAtEpochMs", "origin", "audience", "signature"}));
  EXPECT_EQ(body["occurredAtEpochMs"], kT);
  // A signature must have exactly 64 bytes; it is refused here at 63.
  EXPECT_EQ(failure([&] { (void)attempt.signedBodyWith(QByteArray(63, 'g')); }), "invalid_motion_alert_signature");
}

TEST(MotionAlertPublishAttempt, CreateDrawsAFreshDigestAndErasesTheKey) {
  // Both calls get the same fields, including the same digest of 'e' bytes, and still differ, so
  // create replaces the given digest with one of its own.
  const auto a = ControlPlaneMotionAlertPublishAttempt::create(fields());
  const auto b = ControlPlaneMotionAlertPublishAttempt::create(fields());
  EXPECT_FALSE(a.hasSameRetryIdentity(b));
  // Restoring with the digest that a drew gives the same retry identity, which is how a stored
  // attempt can be sent again as the same one.
  EXPECT_TRUE(a.hasSameRetryIdentity(ControlPlaneMotionAlertPublishAttempt::restore([&] {
    auto f = fields();
    f.eventKeyDigestSha256 = a.eventKeyDigestSha256();
    return f;
  }())));
  // The callback fills the key buffer in place. With 32 'z' bytes the digest becomes the SHA-256
  // of exactly those bytes, which shows that the attempt holds the key's hash and not the key.
  const auto drawn = ControlPlaneMotionAlertPublishAttempt::create(fields(), [](QByteArray &key) { key.fill('z'); });
  EXPECT_EQ(drawn.eventKeyDigestSha256(), sha256(QByteArray(32, 'z')));
  EXPECT_EQ(drawn.audience(), QStringLiteral("quillfence-motion-alerts"));
  // The callback may not resize the buffer: a key cut to 31 bytes is refused rather than hashed.
  EXPECT_EQ(failure([] {
              (void)ControlPlaneMotionAlertPublishAttempt::create(fields(), [](QByteArray &key) { key.chop(1); });
            }),
            "invalid_motion_alert_event_key");
  // An exception from the random source comes out as the same protocol code as a key of the wrong
  // length, so callers handle a single failure.
  EXPECT_EQ(failure([] {
              (void)ControlPlaneMotionAlertPublishAttempt::create(
                  fields(), [](QByteArray &) { throw std::runtime_error("no entropy"); });
            }),
            "invalid_motion_alert_event_key");
}

}  // namespace
}  // namespace qf
