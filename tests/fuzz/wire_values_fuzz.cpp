// Feeds the canonical base64url decoders and the small wire values the same text: binary values in
// their ordinary and secret forms (which must agree, and whose accepted text is exactly the encoding
// of the decoded bytes), identifiers, access tokens, the P-256 key form, the authentication origin
// and the device label. Only the documented refusals may escape.
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"
#include "fuzz_support.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <QStringDecoder>

#include <optional>
#include <span>

namespace {

template <typename Call>
auto refusedOr(Call call) -> std::optional<decltype(call())> {
  try {
    return call();
  } catch (const qf::EncodingException &) {
    return std::nullopt;
  } catch (const qf::ControlPlaneProtocolException &) {
    return std::nullopt;
  }
}

template <typename Call>
bool accepted(Call call) {
  return refusedOr([&] {
           call();
           return true;
         })
      .has_value();
}

QByteArray bytesOfSecret(const qf::SecretBytes &secret) {
  return QByteArray(reinterpret_cast<const char *>(secret.data()), static_cast<qsizetype>(secret.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray raw = qf::fuzz::bytesOf(data, size);
  // Every character, a leading byte order mark included (QString::fromUtf8 would drop it), and an
  // unfinished sequence at the end as U+FFFD, as the field reader reads texts.
  const QString text = QStringDecoder(QStringDecoder::Utf8,
                                      QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless)(raw);
  const std::span<const std::uint8_t> rawSpan(data, size);
  const std::string code = "invalid_value";

  // The only length a canonical text of this many characters can decode to.
  const qsizetype length = text.size() * 3 / 4;
  const auto bytes = refusedOr([&] { return qf::decodeBase64UrlBytes(text, code, length); });
  const auto secret = refusedOr([&] { return qf::decodeBase64UrlSecret(QStringView(text), code, length); });
  const auto rawSecret = refusedOr([&] { return qf::decodeBase64UrlSecret(rawSpan, code, size * 3 / 4); });
  QF_FUZZ_CHECK(bytes.has_value() == secret.has_value());
  if (bytes) {
    QF_FUZZ_CHECK(bytesOfSecret(*secret) == *bytes);
    QF_FUZZ_CHECK(qf::canonicalBase64Url(*bytes) == text);
    QF_FUZZ_CHECK(bytesOfSecret(qf::canonicalBase64UrlSecret(*secret)) == raw);
    QF_FUZZ_CHECK(rawSecret && bytesOfSecret(*rawSecret) == *bytes);
  } else {
    // Text that is not ASCII never reaches the byte form unchanged, so only a refusal must match.
    if (text.toUtf8() == raw && raw == text.toLatin1()) QF_FUZZ_CHECK(!rawSecret);
  }

  const auto identifier = refusedOr([&] { return qf::decodeIdentifier(text, code); });
  QF_FUZZ_CHECK(!identifier || identifier->size() == qf::kIdentifierBytes);
  QF_FUZZ_CHECK(identifier.has_value() == accepted([&] { qf::validateControlPlaneIdentifier(text, code); }));
  const auto token = refusedOr([&] { return qf::decodeAccessToken(text, code); });
  QF_FUZZ_CHECK(!token || token->size() == qf::kAccessTokenBytes);
  QF_FUZZ_CHECK(token.has_value() == accepted([&] { qf::validateControlPlaneAccessToken(text); }));
  const auto tokenSecret = refusedOr([&] { return qf::decodeAccessTokenSecret(rawSpan, code); });
  if (tokenSecret) QF_FUZZ_CHECK(token && bytesOfSecret(*tokenSecret) == *token);

  // The raw bytes as a DER key (they are arbitrary binary), and as a label or origin text.
  if (accepted([&] { qf::detail::validateCanonicalP256Spki(raw); })) QF_FUZZ_CHECK(raw.size() == 91);
  accepted([&] { qf::validateControlPlaneAuthenticationOrigin(text); });
  if (accepted([&] { qf::validateControlPlaneDeviceLabel(text); })) {
    QF_FUZZ_CHECK(text.toUtf8().size() <= 256);
  }
  return 0;
}
