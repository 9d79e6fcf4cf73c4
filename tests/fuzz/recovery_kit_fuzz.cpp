// Feeds the Recovery Kit's manual-code parser with typed, pasted or scanned text. Only
// AccountRecoveryKitException may escape; an accepted code is canonical, so the kit writes back
// exactly the input, and its public identity passes the identity check every redemption applies.
// A mutated code nearly always fails its five-byte checksum first, so each input is also read with
// its checksum made right: once as the payload of a code (mutating the JSON directly), and, when it
// is itself a code, with its checksum part recomputed. Past the checksum only the one malformed-code
// refusal may come out.
#include "fuzz_support.h"
#include "security/recovery/account_recovery_encoding.h"
#include "security/recovery/account_recovery_kit.h"

#include <QStringList>

#include <optional>
#include <span>

namespace {

QString codeWithRightChecksum(const QByteArray &payload) {
  const QByteArray checksum = qf::recoveryKitChecksum(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t *>(payload.constData()), static_cast<std::size_t>(payload.size())));
  return QLatin1String(qf::kRecoveryKitCodePrefix) + QLatin1Char('.') + qf::canonicalRecoveryBase64Url(payload) +
         QLatin1Char('.') + qf::canonicalRecoveryBase64Url(checksum);
}

// Parses `text`; an accepted code must write back exactly `text` and carry a valid public identity.
void readCode(const QString &text, bool checksumIsRight) {
  std::optional<qf::AccountRecoveryKit> kit;
  try {
    kit.emplace(qf::AccountRecoveryKit::parseManualCode(text));
  } catch (const qf::AccountRecoveryKitException &error) {
    QF_FUZZ_CHECK(error.code() == "invalid_recovery_code" ||
                  (!checksumIsRight && error.code() == "recovery_code_checksum_mismatch"));
    return;
  }
  QF_FUZZ_CHECK(kit->manualCode() == text);
  qf::validateRecoveryP256PublicIdentity(kit->fingerprintSha256(), kit->publicKeySpki());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  qf::fuzz::initializeFuzzProcess();
  const QByteArray bytes = qf::fuzz::bytesOf(data, size);
  const QString text = QString::fromUtf8(bytes);
  readCode(text, false);

  // The input as the payload itself (the parser bounds it to 1 to 1,024 bytes).
  if (!bytes.isEmpty() && bytes.size() <= 1024) readCode(codeWithRightChecksum(bytes), true);

  // The input as a code whose payload decodes, with its checksum recomputed.
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() == 3 && parts[0] == QLatin1String(qf::kRecoveryKitCodePrefix)) {
    QByteArray payload;
    try {
      payload = qf::decodeCanonicalRecoveryBase64Url(parts[1], std::nullopt, 1, 1024);
    } catch (const qf::AccountRecoveryEncodingException &) {
      return 0;
    }
    readCode(codeWithRightChecksum(payload), true);
  }
  return 0;
}
