// Probe operation of the cloud encrypted event media transcripts: the named transcript built straight
// from its field values (without the wire records' own checks), so only the builder's refusals occur.
#include "core/json_fields.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_transcripts.h"
#include "probe/probe_registry.h"

#include <functional>
#include <map>
#include <string>

namespace qf::probe::event_media_transcript_ops {
namespace {

namespace t = encrypted_event_transcripts;

// Texts (identifiers and key texts as the records hold them), integers, and other bytes as canonical
// base64url of any length (the empty text is zero bytes); a missing field or another type is a bad
// request.
class Fields {
 public:
  // Looks up a transcript builder by name and feeds it values read from the request's fields. The
  // operation finds the kind in a fixed table, whose entry reads the fields it needs through
  // Fields, fills the builder's input struct and returns the transcript bytes, answered as
  // unpadded base64url. Unknown kinds and malformed fields are bad requests; a protocol exception
  // from a builder becomes ok false with its code. Kinds that share a scope or a camera request
  // read it through the same helper, which keeps their field names alike.
  explicit Fields(const Json &fields) : fields_(fields) {
    if (!fields_.is_object()) throw ProbeBadRequest();
  }
  QString text(const char *key) const { return requireField<QString>(fields_, key, ProbeBadRequest()); }
  qint64 integer(const char *key) const { return requireField<qint64>(fields_, key, ProbeBadRequest()); }
  // Accepts just one spelling for any byte string. The alphabet check refuses padding, blanks and
  // characters outside the URL-safe set, and the comparison after decoding refuses texts that do
  // not encode back to themselves.
  QByteArray bytes(const char *key) const {
    const QString value = text(key);
    for (const QChar c : value) {
      const char16_t u = c.unicode();
      if (!((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-' ||
            u == u'_')) {
        throw ProbeBadRequest();
      }
    }
    // After the alphabet check the text is pure ASCII, so toLatin1 loses nothing here.
    const QByteArray decoded = QByteArray::fromBase64(value.toLatin1(), QByteArray::Base64UrlEncoding);
    // Two examples of what this catches: "A" holds only six bits, decodes to no bytes and encodes
    // back to the empty text; "AB" decodes to one zero byte, which encodes back to "AA". Both
    // differ from the input and are refused.
    if (decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != value.toLatin1()) {
      throw ProbeBadRequest();
    }
    return decoded;
  }
  std::vector<Fields> list(const char *key) const {
    std::vector<Fields> out;
    for (const Json &element : requireField<JsonArray>(fields_, key, ProbeBadRequest())) out.emplace_back(element);
    return out;
  }
  // The values are matched to the struct by position. Four texts stand side by side, so a changed
  // order would still compile and yield a different transcript. The revision comes last here but
  // third in cameraRequest.
  t::AssetScope scope() const {
    return {text("spaceId"), text("cameraId"), text("alertId"), text("assetId"), integer("cameraRevision")};
  }
  // Serves both recipientReadiness and recipientSetRequest; the latter adds an assetId read from
  // the same object.
  t::CameraRequest cameraRequest() const {
    return {text("spaceId"), text("cameraId"), integer("cameraRevision"), text("deviceKeyId"), text("origin")};
  }
  // Reads the complete recipient, as the recipient set digest needs it, so every one of these keys
  // must be present even if a test cares about only one. The order follows the struct's members,
  // not a grouping by type.
  t::Recipient recipient() const {
    return {text("recipientAccountId"),
            text("recipientMediaKeyId"),
            text("recipientDeviceKeyId"),
            integer("mediaKeyRevision"),
            text("algorithm"),
            bytes("publicKey"),
            bytes("publicKeyFingerprintSha256"),
            bytes("recipientDevicePublicKeySpki"),
            bytes("recipientDeviceFingerprintSha256"),
            text("bindingOrigin"),
            text("bindingAudience"),
            bytes("mediaKeyBindingSignature")};
  }

 private:
  const Json &fields_;
};

// Sets members by name instead of calling recipient(), so that a binding request need not carry
// recipientMediaKeyId, the device's SPKI and fingerprint, or the binding signature. Those four
// stay at their defaults. The signature in particular is made over a binding and cannot be an
// input to it.
QByteArray bindingOfRecipient(const Fields &f) {
  t::Recipient r;
  r.recipientAccountId = f.text("recipientAccountId");
  r.recipientDeviceKeyId = f.text("recipientDeviceKeyId");
  r.mediaKeyRevision = f.integer("mediaKeyRevision");
  r.algorithm = f.text("algorithm");
  r.publicKey = f.bytes("publicKey");
  r.publicKeyFingerprintSha256 = f.bytes("publicKeyFingerprintSha256");
  r.bindingOrigin = f.text("bindingOrigin");
  r.bindingAudience = f.text("bindingAudience");
  return t::recipientMediaKeyBinding(r);
}

// Two levels of fields meet here: the scope and both hashes come from the outer object, the
// recipients from the elements of its list.
QByteArray digestTranscript(const Fields &f) {
  std::vector<t::Recipient> recipients;
  // Recipients are passed on in the order of the request, neither sorted nor stripped of
  // duplicates, so what to do with an odd order or a repeated recipient is left to the builder.
  for (const Fields &r : f.list("recipients")) recipients.push_back(r.recipient());
  return t::recipientSetDigest(f.scope(), f.bytes("eventKeyDigestSha256"), f.bytes("ciphertextSha256"), recipients);
}

// Like the recipient digest, this keeps the request's order and leaves an empty list to the
// builder. Only the manifest hash comes from the outer object; the caller supplies it ready made,
// as no manifest is built here.
QByteArray envelopeTranscript(const Fields &f) {
  std::vector<t::Envelope> envelopes;
  for (const Fields &e : f.list("envelopes")) {
    envelopes.push_back({e.text("recipientMediaKeyId"), e.integer("mediaKeyRevision"), e.text("algorithm"),
                         e.bytes("encapsulatedKey"), e.bytes("encryptedEventKey")});
  }
  return t::envelopeSet(f.bytes("manifestTranscriptSha256"), envelopes);
}

// The table is a function-local static, built on the first call and reused afterwards. Returning a
// reference to that one map is what lets the operation compare an iterator from one call with
// end() from another. A new kind needs only an entry here.
const std::map<std::string, std::function<QByteArray(const Fields &)>> &kinds() {
  static const std::map<std::string, std::function<QByteArray(const Fields &)>> table = {
      {"deviceMediaKeyBinding",
       [](const Fields &f) {
         return t::deviceMediaKeyBinding({f.text("accountId"), f.text("deviceKeyId"), f.bytes("publicKey"),
                                          f.bytes("publicKeyFingerprintSha256"), f.text("origin")});
       }},
      {"recipientMediaKeyBinding", bindingOfRecipient},
      {"recipientReadiness", [](const Fields &f) { return t::recipientReadiness(f.cameraRequest()); }},
      {"upload",
       [](const Fields &f) {
         // Eleven values are matched by position, and the integers sit among texts and bytes.
         // Check the struct's declaration before moving a line.
         return t::upload({f.text("spaceId"), f.text("cameraId"), f.text("alertId"), f.integer("cameraRevision"),
                           f.text("deviceKeyId"), f.text("idempotencyKey"), f.bytes("eventKeyDigestSha256"),
                           f.text("assetNonce"), f.integer("ciphertextByteLength"), f.bytes("ciphertextSha256"),
                           f.text("origin")});
       }},
      {"recipientSetRequest",
       [](const Fields &f) { return t::recipientSetRequest(f.cameraRequest(), f.text("assetId")); }},
      {"recipientSetDigest", digestTranscript},
      {"manifest",
       [](const Fields &f) {
         // The scope is nested as one value in first place. Both digests are taken from the
         // request as given and are not recomputed from recipients or a key, so a test may combine
         // values that do not belong together.
         return t::manifest({f.scope(), f.text("mediaType"), f.text("contentFormat"), f.text("assetNonce"),
                             f.integer("ciphertextByteLength"), f.bytes("ciphertextSha256"),
                             f.bytes("eventKeyDigestSha256"), f.bytes("recipientSetDigestSha256")});
       }},
      {"envelopeSet", envelopeTranscript},
      {"hpkeInfo",
       [](const Fields &f) {
         return t::hpkeInfo({f.scope(), f.bytes("ciphertextSha256"), f.text("recipientMediaKeyId"),
                             f.text("recipientDeviceKeyId"), f.integer("mediaKeyRevision")});
       }},
      {"hpkeAad",
       [](const Fields &f) {
         return t::hpkeAad(f.bytes("eventKeyDigestSha256"), f.bytes("recipientSetDigestSha256"));
       }},
  };
  return table;
}

QF_PROBE_OPERATION("eventmedia.transcript", [](const Json &request) -> Json {
  const auto kind = kinds().find(requireField<std::string>(request, "kind", ProbeBadRequest()));
  // The lookup must be checked before kind->second is used below, since dereferencing end() is
  // undefined.
  if (kind == kinds().end()) throw ProbeBadRequest();
  const Fields fields(requireField<JsonObject>(request, "fields", ProbeBadRequest()));
  try {
    // The entry reads the fields as well as building, so this call can also throw ProbeBadRequest.
    // The handler below does not take that one, which keeps a malformed field apart from a
    // builder's refusal.
    const QByteArray transcript = kind->second(fields);
    return Json{{"ok", true},
                {"transcript",
                 transcript.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString()}};
  } catch (const ControlPlaneEncryptedEventProtocolException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  }
});

}  // namespace
}  // namespace qf::probe::event_media_transcript_ops
