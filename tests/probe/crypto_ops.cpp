// Probe operations of the crypto module: hashes, MACs, key derivation, AES-GCM, X25519, P-256,
// HPKE base mode and Argon2id. Every byte value travels as hex.
#include "probe/probe_registry.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/argon2id.h"
#include "security/crypto/hkdf_sha256.h"
#include "security/crypto/hmac_sha256.h"
#include "security/crypto/hpke.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"
#include "security/crypto/x25519.h"

#include <limits>
#include <stdexcept>

namespace qf::probe {
namespace {

// Runs one cryptographic primitive per request: the operation reads its hex inputs, passes views
// of them to the primitive and answers the result as hex. Results held as SecretBytes pass through
// secretHex, plain byte arrays go straight to toHex. Nothing is kept between requests, so keys,
// nonces and ephemeral seeds come from the caller. No operation catches anything, so an exception
// from a reader or a primitive goes on to whoever ran the operation.
std::string secretHex(const SecretBytes &bytes) { return toHex(toByteArray(byteView(bytes))); }

// A readable integer outside the range a primitive accepts is a refusal, not an unreadable request.
std::uint32_t requireUint32(const Json &request, const char *key) {
  const qint64 value = requireInteger(request, key);
  // The range is checked on the 64-bit value before the cast, which would otherwise wrap silently:
  // 4294967296 would turn into 0 and -1 into 4294967295.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("out of range");
  return static_cast<std::uint32_t>(value);
}

QF_PROBE_OPERATION("sha256", [](const Json &request) -> Json {
  // Empty input is meaningful here, since SHA-256 is defined for a message of zero bytes.
  return Json{{"ok", true}, {"digest", toHex(sha256(requireHex(request, "hex")))}};
});

QF_PROBE_OPERATION("hmac_sha256", [](const Json &request) -> Json {
  const QByteArray key = requireHex(request, "key");
  const QByteArray data = requireHex(request, "data");
  return Json{{"ok", true}, {"mac", toHex(hmacSha256(byteView(key), byteView(data)))}};
});

QF_PROBE_OPERATION("hkdf_sha256", [](const Json &request) -> Json {
  const QByteArray ikm = requireHex(request, "ikm");
  const QByteArray salt = requireHex(request, "salt");
  const QByteArray info = requireHex(request, "info");
  // HKDF with SHA-256 can produce at most 255 blocks of 32 bytes, which is 8160 bytes.
  // requireUint32 checks only the 32-bit range, not this smaller limit.
  const std::uint32_t length = requireUint32(request, "length");
  return Json{{"ok", true}, {"okm", secretHex(hkdfSha256(byteView(ikm), byteView(salt), byteView(info), length))}};
});

QF_PROBE_OPERATION("aes_gcm.seal", [](const Json &request) -> Json {
  const QByteArray key = requireHex(request, "key");
  const QByteArray nonce = requireHex(request, "nonce");
  const QByteArray aad = requireHex(request, "aad");
  const QByteArray plaintext = requireHex(request, "plaintext");
  // The byte arrays are named locals because byteView refers to their bytes; they have to outlive
  // both the cipher and the call.
  AesGcm cipher(byteView(key));
  // The caller supplies the nonce, which makes the result repeatable for known test vectors. There
  // is no separate tag in the answer, so the ciphertext text is all that is handed on to
  // aes_gcm.open.
  return Json{{"ok", true}, {"ciphertext", toHex(cipher.seal(byteView(nonce), byteView(aad), byteView(plaintext)))}};
});

QF_PROBE_OPERATION("aes_gcm.open", [](const Json &request) -> Json {
  const QByteArray key = requireHex(request, "key");
  const QByteArray nonce = requireHex(request, "nonce");
  const QByteArray aad = requireHex(request, "aad");
  const QByteArray ciphertext = requireHex(request, "ciphertext");
  AesGcm cipher(byteView(key));
  // Opening needs the same key, nonce and aad as sealing, because GCM authenticates the aad
  // together with the ciphertext. A changed bit in one of them makes authentication fail rather
  // than give altered plaintext.
  return Json{{"ok", true}, {"plaintext", toHex(cipher.open(byteView(nonce), byteView(aad), byteView(ciphertext)))}};
});

QF_PROBE_OPERATION("x25519", [](const Json &request) -> Json {
  const QByteArray privateKey = requireHex(request, "private");
  const QByteArray publicKey = requireHex(request, "public");
  // Both sides of an exchange reach the same shared value: private A with public B gives what
  // private B gives with public A. That makes a cross-check with another implementation possible.
  return Json{{"ok", true}, {"shared", secretHex(x25519(byteView(privateKey), byteView(publicKey)))}};
});

QF_PROBE_OPERATION("x25519.public", [](const Json &request) -> Json {
  const QByteArray privateKey = requireHex(request, "private");
  return Json{{"ok", true}, {"public", toHex(x25519PublicKey(byteView(privateKey)))}};
});

QF_PROBE_OPERATION("p256.sign", [](const Json &request) -> Json {
  const QByteArray scalar = requireHex(request, "private");
  const QByteArray message = requireHex(request, "message");
  // The key is rebuilt from its scalar for this one signature and is gone when the statement ends.
  return Json{{"ok", true}, {"signature", toHex(P256PrivateKey::fromScalar(byteView(scalar)).sign(byteView(message)))}};
});

QF_PROBE_OPERATION("p256.verify", [](const Json &request) -> Json {
  const QByteArray spki = requireHex(request, "spki");
  const QByteArray message = requireHex(request, "message");
  const QByteArray signature = requireHex(request, "signature");
  // A signature that does not match is a normal result, answered as ok true with valid false. A
  // test must therefore look at valid and not just at ok.
  return Json{{"ok", true}, {"valid", verifyP256Signature(byteView(spki), byteView(message), byteView(signature))}};
});

QF_PROBE_OPERATION("p256.public", [](const Json &request) -> Json {
  const QByteArray scalar = requireHex(request, "private");
  // The answer has the form p256.verify takes as its spki, so it can be passed on as it is.
  return Json{{"ok", true}, {"spki", toHex(P256PrivateKey::fromScalar(byteView(scalar)).publicKey().spki())}};
});

QF_PROBE_OPERATION("hpke.seal", [](const Json &request) -> Json {
  const QByteArray recipientPublic = requireHex(request, "recipientPublic");
  const QByteArray info = requireHex(request, "info");
  const QByteArray aad = requireHex(request, "aad");
  const QByteArray plaintext = requireHex(request, "plaintext");
  const QByteArray ikmE = requireHex(request, "ikmE");
  // HPKE normally picks a random ephemeral key. Deriving it from ikmE fixes it, so equal inputs
  // give an equal enc and ciphertext that can be compared with a known vector.
  const HpkeKeyPair ephemeral = hpkeDeriveKeyPair(byteView(ikmE));
  const HpkeSealed sealed = hpkeSealBase(byteView(recipientPublic), byteView(ephemeral.privateKey), byteView(info),
                                         byteView(aad), byteView(plaintext));
  // The recipient needs both values: enc carries the ephemeral public key from which hpke.open
  // recovers the shared secret.
  return Json{{"ok", true}, {"enc", toHex(sealed.enc)}, {"ciphertext", toHex(sealed.ciphertext)}};
});

QF_PROBE_OPERATION("hpke.open", [](const Json &request) -> Json {
  const QByteArray recipientPrivate = requireHex(request, "recipientPrivate");
  const QByteArray enc = requireHex(request, "enc");
  const QByteArray info = requireHex(request, "info");
  const QByteArray aad = requireHex(request, "aad");
  const QByteArray ciphertext = requireHex(request, "ciphertext");
  // info and aad must equal those used for sealing. info goes into the key schedule and aad into
  // the authentication, so a difference in either makes opening fail.
  return Json{{"ok", true},
              {"plaintext", secretHex(hpkeOpenBase(byteView(recipientPrivate), byteView(enc), byteView(info),
                                                   byteView(aad), byteView(ciphertext)))}};
});

QF_PROBE_OPERATION("argon2id", [](const Json &request) -> Json {
  const QByteArray password = requireHex(request, "password");
  const QByteArray salt = requireHex(request, "salt");
  // The three parameters have the same type and are matched by position, so swapping two would
  // still compile and silently compute another tag. Braces also fix the order in which they are
  // read, from left to right.
  const Argon2idParameters parameters{requireUint32(request, "memoryKiB"), requireUint32(request, "iterations"),
                                      requireUint32(request, "parallelism")};
  const std::uint32_t length = requireUint32(request, "length");
  return Json{{"ok", true}, {"tag", secretHex(argon2id(byteView(password), byteView(salt), parameters, length))}};
});

}  // namespace
}  // namespace qf::probe
