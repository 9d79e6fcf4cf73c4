// Probe operations of the control-plane wire primitives. Bytes travel as hex.
#include "network/wire/canonical_base64url.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "probe/probe_registry.h"
#include "security/crypto/sha256.h"

namespace qf::probe {
namespace {

// A refusal by the wire rules is an answer of the operation, so its code goes back with ok false.
// Exceptions of other types, ProbeBadRequest among them, are not turned into such an answer here.
Json refusal(const ControlPlaneProtocolException &error) { return Json{{"ok", false}, {"code", error.code()}}; }

QF_PROBE_OPERATION("base64url.encode", [](const Json &request) -> Json {
  return Json{{"ok", true}, {"text", canonicalBase64Url(requireHex(request, "hex")).toStdString()}};
});

QF_PROBE_OPERATION("base64url.decode", [](const Json &request) -> Json {
  const QString text = requireQString(request, "text");
  const qint64 length = requireInteger(request, "length");
  // Both ends are inclusive, so 0 and 1048576 pass and 1048577 does not. The check stands before
  // the try, since a bad request is not a refusal by the decoder.
  if (length < 0 || length > (1 << 20)) throw ProbeBadRequest();
  try {
    return Json{{"ok", true}, {"hex", toHex(decodeCanonicalBase64Url(text, "invalid_binary_value", length))}};
  } catch (const ControlPlaneProtocolException &error) {
    return refusal(error);
  }
});

QF_PROBE_OPERATION("p256.spki", [](const Json &request) -> Json {
  const QByteArray spki = requireHex(request, "hex");
  try {
    // The validator reports only by throwing, so the fingerprint is computed solely for accepted
    // keys. It covers the whole SPKI encoding, not just the curve point.
    detail::validateCanonicalP256Spki(spki);
    return Json{{"ok", true}, {"fingerprint", toHex(sha256(spki))}};
  } catch (const ControlPlaneProtocolException &error) {
    return refusal(error);
  }
});

QF_PROBE_OPERATION("origin.validate", [](const Json &request) -> Json {
  try {
    validateControlPlaneAuthenticationOrigin(requireQString(request, "text"));
    return Json{{"ok", true}};
  } catch (const ControlPlaneProtocolException &error) {
    return refusal(error);
  }
});

}  // namespace
}  // namespace qf::probe
