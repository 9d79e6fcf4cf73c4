// Feeds the Recovery Kit's manual-code parser with typed, pasted or scanned text. Only
// AccountRecoveryKitException may escape; an accepted code is canonical, so the kit writes back
// exactly the input, and its public identity passes the identity check every redemption applies.
#include "fuzz_support.h"
#include "security/recovery/account_recovery_kit.h"

#include <optional>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  qf::fuzz::initializeFuzzProcess();
  const QString text = QString::fromUtf8(qf::fuzz::bytesOf(data, size));
  std::optional<qf::AccountRecoveryKit> kit;
  try {
    kit.emplace(qf::AccountRecoveryKit::parseManualCode(text));
  } catch (const qf::AccountRecoveryKitException &error) {
    QF_FUZZ_CHECK(error.code() == "invalid_recovery_code" || error.code() == "recovery_code_checksum_mismatch");
    return 0;
  }
  QF_FUZZ_CHECK(kit->manualCode() == text);
  qf::validateRecoveryP256PublicIdentity(kit->fingerprintSha256(), kit->publicKeySpki());
  return 0;
}
