// Feeds the one decoder of scanned, pasted or typed pairing text (QR documents and manual keys).
// Only PairingPayloadException may escape; a decoded payload must encode to a QR text that decodes to
// the same payload, and its manual key, when it has one, must decode back to it and be the input
// itself when the input was a key.
#include "fuzz_support.h"
#include "pairing/payload/pairing_transfer_payload.h"

#include <optional>

namespace {

std::optional<qf::PairingTransferPayload> decoded(const QString &text) {
  try {
    return qf::PairingTransferPayload::decode(text);
  } catch (const qf::PairingPayloadException &) {
    return std::nullopt;
  }
}

bool same(const qf::PairingTransferPayload &a, const qf::PairingTransferPayload &b) {
  return a.pairId() == b.pairId() && a.pairingSecret() == b.pairingSecret() && a.purpose() == b.purpose() &&
         a.expiresAt() == b.expiresAt();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  qf::fuzz::initializeFuzzProcess();
  const QString text = QString::fromUtf8(qf::fuzz::bytesOf(data, size));
  const auto payload = decoded(text);
  if (!payload) return 0;

  const auto again = decoded(payload->encoded());
  QF_FUZZ_CHECK(again && same(*again, *payload));
  std::optional<QString> key;
  try {
    key = payload->manualKey();
  } catch (const qf::PairingPayloadException &) {
    // A loose secret has no manual key; a key that was the input always has one.
    QF_FUZZ_CHECK(!text.startsWith(QStringLiteral("QFK")));
  }
  if (key) {
    const auto fromKey = decoded(*key);
    QF_FUZZ_CHECK(fromKey && same(*fromKey, *payload));
    if (text.startsWith(QStringLiteral("QFK"))) QF_FUZZ_CHECK(*key == text);
  }
  return 0;
}
