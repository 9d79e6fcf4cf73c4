// Probe operations of the pairing transfer payload and manual key.
#include "pairing/payload/pairing_transfer_payload.h"
#include "probe/probe_registry.h"

namespace qf::probe {
namespace {

QF_PROBE_OPERATION("pairing.payload.decode", [](const Json &request) -> Json {
  const QString text = requireQString(request, "text");
  try {
    const PairingTransferPayload payload = PairingTransferPayload::decode(text);
    Json answer{{"ok", true},
                {"version", payload.version()},
                {"pairId", payload.pairId().toStdString()},
                {"purpose", pairingPurposeWire(payload.purpose()).toStdString()},
                {"expiresAt", formatIso8601Utc(payload.expiresAt()).toStdString()},
                {"encoded", payload.encoded().toStdString()}};
    // The manual key has its own try because a payload can decode and still give no manual key.
    // That case stays ok, with manualKey null and the reason in manualKeyCode; otherwise the code
    // is null. Both fields are present in either case, so a caller can tell this from a payload
    // that failed to decode, which answers ok false.
    try {
      answer["manualKey"] = payload.manualKey().toStdString();
      answer["manualKeyCode"] = nullptr;
    } catch (const PairingPayloadException &failure) {
      answer["manualKey"] = nullptr;
      answer["manualKeyCode"] = failure.code();
    }
    return answer;
  } catch (const PairingPayloadException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  }
});

}  // namespace
}  // namespace qf::probe
