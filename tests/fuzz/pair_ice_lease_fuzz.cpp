// Feeds the pairing client's reader of a relay lease answer one service body, for a camera's or a
// viewer's live credential chosen by the first byte. Only the reader's own refusal may escape, and an
// accepted lease holds one TURN entry scoped to the credential's role and relay session, with more
// than the renewal margin and at most 900 s left at the reading after the answer.
#include "core/strict_json.h"
#include "domain/pairing/pairing_values.h"
#include "fuzz_support.h"
#include "network/pairing/pair_ice_lease.h"

#include <chrono>
#include <string_view>

namespace {

using namespace std::chrono_literals;

constexpr qint64 kFuzzWallMs = 1'797'163'200'000;

qf::PairCredential fuzzCredential(bool camera) {
  const QByteArray token("token-of-the-device");
  return qf::PairCredential(qf::SecretBytes(token.begin(), token.end()), QStringLiteral("Pair_Id-0123456789abcdef"),
                            camera ? QStringLiteral("qf_camera") : QStringLiteral("qf_viewer"),
                            camera ? qf::PairingRole::camera : qf::PairingRole::viewer, qf::PairingPurpose::legacyLive,
                            qf::utcFromEpochMs(kFuzzWallMs) + 3600s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const bool camera = (data[0] & 1) == 0;
  const std::optional<qf::Json> body =
      qf::parseStrictJson(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
  if (!body) return 0;
  const qf::PairCredential credential = fuzzCredential(camera);
  const qf::Micros before = 5s;
  const qf::Micros after = 6s;
  const qf::UtcMicros wallBefore = qf::utcFromEpochMs(kFuzzWallMs);
  const qf::UtcMicros wallAfter = qf::utcFromEpochMs(kFuzzWallMs + 1000);
  try {
    const qf::QuillfenceIceServerLease lease =
        qf::parsePairIceLease(*body, credential, after, wallAfter, before, wallBefore);
    const auto role = camera ? qf::QuillfenceIceServerLeaseRole::camera : qf::QuillfenceIceServerLeaseRole::viewer;
    QF_FUZZ_CHECK(lease.isScopedTo(role, qf::pairIceSessionId(credential.pairId())));
    QF_FUZZ_CHECK(lease.iceServers().size() == 1 && lease.iceServers().front().hasTurnUrl());
    const qf::Micros left = lease.remainingAt(after, qf::WallInstant{kFuzzWallMs + 1000, true});
    QF_FUZZ_CHECK(left > 60s && left <= 900s);
    lease.requireUsableAt(after, qf::WallInstant{kFuzzWallMs + 1000, true});
  } catch (const qf::PairingProtocolException &refusal) {
    QF_FUZZ_CHECK(!refusal.code().empty());
  }
  return 0;
}
