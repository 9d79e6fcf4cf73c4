// Feeds the answer readers of permanent account deletion: the first byte picks the reader (even: the
// deletion receipt, odd: the abandonment result), the rest is the JSON body. Only
// ControlPlaneProtocolException may escape a reader; an accepted receipt is UTC after the epoch and a
// result is abandoned exactly when it carries no receipt.
#include "core/strict_json.h"
#include "fuzz_support.h"
#include "network/controlplane/account_deletion_wire.h"
#include "network/wire/control_plane_protocol_exception.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  qf::fuzz::initializeFuzzProcess();
  if (size < 1) return 0;
  const auto body = qf::parseStrictJson(qf::fuzz::bytesOf(data + 1, size - 1));
  if (!body) return 0;
  try {
    if (data[0] % 2 == 0) {
      const auto receipt = qf::parseAccountDeletionReceipt(*body);
      QF_FUZZ_CHECK(receipt.deletedAtUtc().timeSpec() == Qt::UTC && receipt.deletedAtUtc().toMSecsSinceEpoch() > 0);
    } else {
      const auto result = qf::parseAccountDeletionAbandonment(*body);
      QF_FUZZ_CHECK(result.abandoned() == !result.receipt().has_value());
    }
  } catch (const qf::ControlPlaneProtocolException &) {
  }
  return 0;
}
