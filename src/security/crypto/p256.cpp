/*
 * Creates, parses and uses P-256 keys for ECDSA, accepting a single encoding for public keys and
 * for signatures. Public keys from SPKI bytes and from private scalars both pass through
 * fromUncompressedPoint, so the point checks live in one place; generate likewise ends in
 * fromScalar. Signing normalises its result with toLowSP256Signature, which yields what the low-S
 * test in verify demands. Parsing and verification report failure as nullopt or false, while key
 * creation and signing throw.
 */
#include "security/crypto/p256.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/crypto_error.h"

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/exceptn.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

#include <stdexcept>

namespace qf {
namespace {

constexpr std::uint8_t kSpkiPrefix[kP256SpkiPrefixBytes] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                            0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                            0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

constexpr const char *kEmsa = "EMSA1(SHA-256)";

// Built on first use; C++ makes the initialisation of a local static thread-safe.
const Botan::EC_Group &group() {
  static const Botan::EC_Group instance("secp256r1");
  return instance;
}

const Botan::BigInt &order() { return group().get_order(); }

const Botan::BigInt &halfOrder() {
  // The order n is odd, so the shift gives (n - 1) / 2, the largest low S. With a toy n of 7 this
  // is 3.
  static const Botan::BigInt instance = group().get_order() >> 1;
  return instance;
}

Botan::RandomNumberGenerator &rng() { return Botan::system_rng(); }

QByteArray encodeRaw(const Botan::BigInt &r, const Botan::BigInt &s) {
  QByteArray out(static_cast<qsizetype>(kP256SignatureBytes), Qt::Uninitialized);
  auto *data = reinterpret_cast<std::uint8_t *>(out.data());
  // binary_encode pads with leading zeros to the given width, so r = 1 becomes 31 zero bytes and
  // 01. The two calls together fill all 64 bytes of the uninitialised array.
  r.binary_encode(data, kP256ScalarBytes);
  s.binary_encode(data + kP256ScalarBytes, kP256ScalarBytes);
  return out;
}

}  // namespace

ByteView p256SpkiPrefix() noexcept { return ByteView(kSpkiPrefix); }

bool isLowSP256Signature(ByteView signature) noexcept {
  if (signature.size() != kP256SignatureBytes) return false;
  // Botan's big integers allocate and may throw; an exception leaving this noexcept function would
  // end the program.
  try {
    const Botan::BigInt r(signature.data(), kP256ScalarBytes);
    const Botan::BigInt s(signature.data() + kP256ScalarBytes, kP256ScalarBytes);
    return r >= 1 && r < order() && s >= 1 && s <= halfOrder();
  } catch (...) {
    return false;
  }
}

QByteArray toLowSP256Signature(ByteView signature) {
  if (signature.size() != kP256SignatureBytes) throw std::invalid_argument("P-256 signatures must be 64 bytes.");
  const Botan::BigInt r(signature.data(), kP256ScalarBytes);
  Botan::BigInt s(signature.data() + kP256ScalarBytes, kP256ScalarBytes);
  if (r < 1 || r >= order() || s < 1 || s >= order())
    throw std::invalid_argument("P-256 signature values are out of range.");
  // s and n - s verify equally for the same r, so the swap keeps the signature valid. With a toy n
  // of 7 and half of 3, s = 5 becomes 2, while s = 3 stays.
  if (s > halfOrder()) s = order() - s;
  return encodeRaw(r, s);
}

bool isValidP256Scalar(ByteView scalar) noexcept {
  if (scalar.size() != kP256ScalarBytes) return false;
  try {
    const Botan::BigInt d(scalar.data(), scalar.size());
    return d >= 1 && d < order();
  } catch (...) {
    return false;
  }
}

P256PublicKey::P256PublicKey(std::shared_ptr<const Botan::ECDSA_PublicKey> key) : key_(std::move(key)) {}

std::optional<P256PublicKey> P256PublicKey::fromUncompressedPoint(ByteView point) noexcept {
  // The size test must stand first, because point[0] on an empty view would read out of bounds.
  if (point.size() != kP256PointBytes || point[0] != 0x04) return std::nullopt;
  try {
    // OS2ECP throws on encodings it cannot decode, which the catch below turns into nullopt.
    const Botan::PointGFp decoded = group().OS2ECP(point.data(), point.size());
    if (decoded.is_zero() || !decoded.on_the_curve()) return std::nullopt;
    // Re-encoding catches coordinates at or above p that decode to a reduced point.
    const std::vector<std::uint8_t> encoded = decoded.encode(Botan::PointGFp::UNCOMPRESSED);
    if (!constantTimeBytesEqual(ByteView(encoded), point)) return std::nullopt;
    return P256PublicKey(std::make_shared<const Botan::ECDSA_PublicKey>(group(), decoded));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<P256PublicKey> P256PublicKey::fromSpki(ByteView spki) noexcept {
  if (spki.size() != kP256SpkiBytes) return std::nullopt;
  if (!constantTimeBytesEqual(spki.first(kP256SpkiPrefixBytes), ByteView(kSpkiPrefix))) return std::nullopt;
  // Starts one byte before the end of the prefix, since its last byte, 0x04, is also the first
  // byte of the point: 91 - 26 leaves the 65 bytes that fromUncompressedPoint expects.
  return fromUncompressedPoint(spki.subspan(kP256SpkiPrefixBytes - 1));
}

QByteArray P256PublicKey::uncompressedPoint() const {
  const std::vector<std::uint8_t> encoded = key_->public_point().encode(Botan::PointGFp::UNCOMPRESSED);
  return toByteArray(ByteView(encoded));
}

QByteArray P256PublicKey::spki() const {
  // Leaves out the prefix's final 0x04 because uncompressedPoint brings its own: 26 + 65 = 91
  // bytes.
  QByteArray out = toByteArray(ByteView(kSpkiPrefix).first(kP256SpkiPrefixBytes - 1));
  out += uncompressedPoint();
  return out;
}

bool P256PublicKey::verify(ByteView message, ByteView signature) const noexcept {
  if (!isLowSP256Signature(signature)) return false;
  try {
    Botan::PK_Verifier verifier(*key_, kEmsa, Botan::IEEE_1363);
    return verifier.verify_message(message.data(), message.size(), signature.data(), signature.size());
  } catch (...) {
    return false;
  }
}

bool verifyP256Signature(ByteView spki, ByteView message, ByteView signature) noexcept {
  // Rejects a malformed signature before the costlier key decoding. verify repeats the test
  // because it can also be called directly.
  if (!isLowSP256Signature(signature)) return false;
  const std::optional<P256PublicKey> key = P256PublicKey::fromSpki(spki);
  return key && key->verify(message, signature);
}

P256PrivateKey::P256PrivateKey(std::shared_ptr<const Botan::ECDSA_PrivateKey> key, P256PublicKey publicKey)
    : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

P256PrivateKey P256PrivateKey::fromScalar(ByteView scalar) {
  // Length is tested separately because isValidP256Scalar returns false for both faults, while
  // callers get a different exception for each.
  if (scalar.size() != kP256ScalarBytes) throw std::invalid_argument("P-256 private scalars must be 32 bytes.");
  if (!isValidP256Scalar(scalar)) throw CryptoError(CryptoFailure::invalidPrivateKey);
  std::shared_ptr<const Botan::ECDSA_PrivateKey> key;
  try {
    const Botan::BigInt d(scalar.data(), scalar.size());
    key = std::make_shared<const Botan::ECDSA_PrivateKey>(rng(), group(), d);
  } catch (const Botan::Exception &) {
    throw CryptoError(CryptoFailure::backendFailure);
  }
  const Botan::PointGFp &point = key->public_point();
  if (point.is_zero()) throw CryptoError(CryptoFailure::invalidPrivateKey);
  // The encoded vector is a temporary that lives until the end of this full expression, so the
  // view stays valid during the call.
  std::optional<P256PublicKey> publicKey =
      P256PublicKey::fromUncompressedPoint(ByteView(point.encode(Botan::PointGFp::UNCOMPRESSED)));
  if (!publicKey) throw CryptoError(CryptoFailure::backendFailure);
  return P256PrivateKey(std::move(key), std::move(*publicKey));
}

P256PrivateKey P256PrivateKey::generate() {
  // Out-of-range candidates are dropped, not reduced modulo n, which keeps the scalar uniform. n
  // lies so close to 2^256 that only about one candidate in 2^32 fails; the bound makes a
  // generator that keeps giving unusable values end in an error instead of an endless loop.
  for (int attempt = 0; attempt < 128; ++attempt) {
    const SecretBytes candidate = secureRandomSecret(kP256ScalarBytes);
    if (isValidP256Scalar(byteView(candidate))) return fromScalar(byteView(candidate));
  }
  throw CryptoError(CryptoFailure::backendFailure);
}

SecretBytes P256PrivateKey::scalar() const {
  SecretBytes out(kP256ScalarBytes);
  // Writes at full width, so a small scalar keeps its leading zeros and fromScalar accepts the
  // result again.
  key_->private_value().binary_encode(out.data(), out.size());
  return out;
}

QByteArray P256PrivateKey::sign(ByteView message) const {
  std::vector<std::uint8_t> raw;
  try {
    Botan::PK_Signer signer(*key_, rng(), kEmsa, Botan::IEEE_1363);
    raw = signer.sign_message(message.data(), message.size(), rng());
  } catch (const Botan::Exception &) {
    throw CryptoError(CryptoFailure::backendFailure);
  }
  if (raw.size() != kP256SignatureBytes) throw CryptoError(CryptoFailure::backendFailure);
  try {
    // An invalid_argument here would concern Botan's output, not the caller's message, so it is
    // reported as a backend failure.
    return toLowSP256Signature(ByteView(raw));
  } catch (const std::invalid_argument &) {
    throw CryptoError(CryptoFailure::backendFailure);
  }
}

}  // namespace qf
