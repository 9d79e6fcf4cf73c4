/*
 * Computes SHA-256 digests with OpenSSL's EVP calls, in one shot or incrementally. The incremental
 * object owns one context, initialised on construction and again after each successful finishInto,
 * so update can follow either directly. OpenSSL results pass through requireDigestStep, which
 * turns failure into CryptoError.
 */
#include "security/crypto/sha256.h"

#include "security/crypto/crypto_error.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace qf {

// Owns the raw context, so it is freed even when the Sha256 constructor throws after allocating
// it. EVP_MD_CTX_free accepts null.
struct Sha256::State {
  EVP_MD_CTX *context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {

void requireDigestStep(int result) {
  if (result != 1) throw CryptoError(CryptoFailure::backendFailure);
}

void restart(EVP_MD_CTX *context) { requireDigestStep(EVP_DigestInit_ex(context, EVP_sha256(), nullptr)); }

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context) throw CryptoError(CryptoFailure::backendFailure);
  restart(state_->context);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::update(ByteView data) {
  if (!state_) throw std::logic_error("Sha256 has been moved from.");
  while (!data.empty()) {
    // Feeds at most 2^30 bytes per call: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty input makes no
    // call.
    const std::size_t step = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    requireDigestStep(EVP_DigestUpdate(state_->context, data.data(), step));
    data = data.subspan(step);
  }
}

void Sha256::finishInto(std::span<std::uint8_t, kSha256Bytes> out) {
  if (!state_) throw std::logic_error("Sha256 has been moved from.");
  unsigned int length = 0;
  requireDigestStep(EVP_DigestFinal_ex(state_->context, out.data(), &length));
  if (length != kSha256Bytes) throw CryptoError(CryptoFailure::backendFailure);
  // A finalised context takes no more data until it is initialised again.
  restart(state_->context);
}

QByteArray Sha256::finish() {
  Sha256Digest digest{};
  finishInto(digest);
  return toByteArray(digest);
}

Sha256Digest sha256Digest(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  requireDigestStep(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr));
  if (length != kSha256Bytes) throw CryptoError(CryptoFailure::backendFailure);
  return digest;
}

QByteArray sha256(ByteView data) { return toByteArray(sha256Digest(data)); }

}  // namespace qf
