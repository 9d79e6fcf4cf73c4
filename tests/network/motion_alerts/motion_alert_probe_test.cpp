// The probe's motion-alert operations through the real binary: the publication answers the library's
// transcript and signed body, and a feed answer decodes to its alerts or its refusal code.
#include "network/motion_alerts/motion_alert_wire.h"
#include "network/wire/canonical_base64url.h"
#include "security/identity/camera_device_identity.h"
#include "support/probe_session.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Describes one publish attempt twice, as a library object and as JSON fields, and expects the
// probe to answer with the transcript and signed body that the library computes for it. Changed
// copies of that request then each check one refusal code. For the feed, a page is passed in as
// text and must come back as the decoded alerts or as a code. Raw bytes travel as canonical
// base64url text, so both sides start from the same ids, digests and scalar.
std::string probeB64(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }
std::string probeId(char c) { return probeB64(QByteArray(16, c)); }

TEST(MotionAlertProbeTest, PublicationAnswersTheLibrarysBytes) {
  QByteArray scalar(32, 'p');
  scalar[0] = 0x19;
  // The attempt and the request must come from this same key, because the fingerprint sent to the
  // probe is checked against the private scalar sent with it.
  const CameraDeviceIdentity camera(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  ControlPlaneMotionAlertPublishAttempt::Fields f;
  f.audience = QStringLiteral("quillfence-motion-alerts");
  f.cameraId = QString::fromStdString(probeId('c'));
  f.cameraRevision = 2;
  f.deviceFingerprintSha256 = camera.fingerprintSha256();
  f.deviceKeyId = QString::fromStdString(probeId('k'));
  f.eventKeyDigestSha256 = QByteArray(32, 'e');
  f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
  f.origin = QStringLiteral("https://cp.example");
  f.spaceId = QString::fromStdString(probeId('s'));
  const auto attempt = ControlPlaneMotionAlertPublishAttempt::restore(f);

  // Mirrors the fields of f one by one; a value changed in one place and not in the other makes
  // the comparison below fail.
  Json request{{"op", "alerts.publication"},
               {"attempt",
                {{"spaceId", probeId('s')},
                 {"cameraId", probeId('c')},
                 {"cameraRevision", 2},
                 {"deviceKeyId", probeId('k')},
                 {"deviceFingerprintSha256", probeB64(camera.fingerprintSha256())},
                 {"eventKeyDigestSha256", probeB64(QByteArray(32, 'e'))},
                 {"occurredAtEpochMs", 1'700'000'000'123},
                 {"origin", "https://cp.example"},
                 {"audience", "quillfence-motion-alerts"}}},
               {"cameraPrivateScalar", probeB64(scalar)}};
  testing::ProbeSession probe;
  // The signed body holds a signature made separately in the test and in the probe, so equality
  // holds only if signing the same transcript twice gives the same bytes.
  EXPECT_EQ(probe.ask(writeCanonicalJson(request)),
            (Json{{"ok", true},
                  {"transcript", probeB64(attempt.transcriptBytes())},
                  {"signedBody", probeB64(writeCanonicalJsonBytes(attempt.createSignedBody(camera)))}}));
  struct Case {
    const char *key;
    Json value;
    const char *code;
  };
  // Each row spoils one field. The time is one millisecond before 2020-01-01 UTC, the digest has
  // 31 bytes instead of 32, and the 'f' fingerprint has the right length but belongs to another
  // key, hence a mismatch code rather than a malformed one.
  const Case cases[] = {
      {"occurredAtEpochMs", 1'577'836'799'999, "invalid_motion_alert_occurrence"},
      {"eventKeyDigestSha256", probeB64(QByteArray(31, 'e')), "invalid_motion_alert_identity"},
      {"deviceFingerprintSha256", probeB64(QByteArray(32, 'f')), "motion_alert_identity_mismatch"},
      {"audience", "a b", "invalid_motion_alert_audience"},
  };
  for (const Case &c : cases) {
    // A fresh copy per row keeps faults from adding up, while the single session shows that the
    // probe goes on answering after a refusal.
    Json changed = request;
    changed["attempt"][c.key] = c.value;
    EXPECT_EQ(probe.ask(writeCanonicalJson(changed)), (Json{{"ok", false}, {"code", c.code}})) << c.key;
  }
}

TEST(MotionAlertProbeTest, FeedDecodeAnswersAlertsOrTheRefusal) {
  // Eight big-endian bytes holding the value 1, in unpadded base64url.
  const std::string cursor1 = "AAAAAAAAAAE";
  const Json alert{{"alertId", probeId('a')},
                   {"cameraId", probeId('c')},
                   {"cameraRevision", 1},
                   {"occurredAtEpochMs", 1'700'000'000'000},
                   {"recordedAtEpochMs", 1'700'000'000'500},
                   {"cursor", cursor1},
                   {"encryptedMedia", nullptr}};
  const Json answer{{"spaceId", probeId('s')}, {"alerts", Json::array({alert})}, {"nextCursor", cursor1}};
  // The page is serialised into a string inside the request, so the probe has to parse the feed
  // answer itself. A null after means that no earlier cursor is given.
  const auto ask = [](const Json &page, const Json &after) {
    testing::ProbeSession probe;
    return probe.ask(writeCanonicalJson(Json{{"op", "alerts.feed.decode"},
                                             {"answer", writeCanonicalJson(page)},
                                             {"spaceId", probeId('s')},
                                             {"after", after},
                                             {"limit", 100},
                                             {"nowEpochMs", 1'700'000'001'000}}));
  };
  EXPECT_EQ(ask(answer, nullptr),
            (Json{{"ok", true}, {"spaceId", probeId('s')}, {"alerts", Json::array({alert})}, {"nextCursor", cursor1}}));
  // The alert sits at cursor 1 and the request asks for what comes after 1, so the same page is
  // now refused.
  EXPECT_EQ(ask(answer, cursor1), (Json{{"ok", false}, {"code", "invalid_motion_alert_feed"}}));
  // The page stays well formed but names space t while s was asked for, which has its own code.
  Json other = answer;
  other["spaceId"] = probeId('t');
  EXPECT_EQ(ask(other, nullptr), (Json{{"ok", false}, {"code", "motion_alert_feed_scope_mismatch"}}));
}

}  // namespace
}  // namespace qf
