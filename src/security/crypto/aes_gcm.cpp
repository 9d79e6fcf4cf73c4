/*
 * Encrypts and authenticates byte spans with AES-GCM over two OpenSSL contexts, one per direction,
 * which keep the expanded key so that each call loads only a nonce. The constructor picks the
 * cipher by key length and prepares both contexts. Sealing and opening then follow the same fixed
 * order: nonce, AAD, text, and last the tag, which is read out when sealing and handed in before
 * the final step when opening. The overloads that return a buffer size it exactly and hand over to
 * the span versions.
 */
#include "security/crypto/aes_gcm.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/crypto_error.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace qf {

// Both pointers start as null so that a constructor failing halfway still cleans up:
// EVP_CIPHER_CTX_free accepts null.
struct AesGcm::State {
  EVP_CIPHER_CTX *encryptor = nullptr;
  EVP_CIPHER_CTX *decryptor = nullptr;
  ~State() {
    // EVP_CIPHER_CTX_free cleanses the expanded key.
    EVP_CIPHER_CTX_free(encryptor);
    EVP_CIPHER_CTX_free(decryptor);
  }
};

namespace {

// 2^30 stays below the int maximum of 2^31 - 1, so the cast in update cannot overflow. An input of
// 2.5 GiB goes through as 1, 1 and 0.5 GiB.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

void requireCipherStep(int result) {
  if (result != 1) throw CryptoError(CryptoFailure::backendFailure);
}

const EVP_CIPHER *cipherFor(std::size_t keyBytes) {
  if (keyBytes == 16) return EVP_aes_128_gcm();
  if (keyBytes == 32) return EVP_aes_256_gcm();
  throw std::invalid_argument("AES-GCM keys must be 16 or 32 bytes.");
}

EVP_CIPHER_CTX *newContext(const EVP_CIPHER *cipher, ByteView key, bool encrypt) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  if (!context) throw CryptoError(CryptoFailure::backendFailure);
  // The order matters: the nonce length can be set only once the cipher is known, and the key
  // comes last. The -1 keeps the direction chosen in the first call.
  if (EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(AesGcm::kNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(context, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    // No State owns the context yet, so it must be freed here before the throw.
    EVP_CIPHER_CTX_free(context);
    throw CryptoError(CryptoFailure::backendFailure);
  }
  return context;
}

void checkNonce(ByteView nonce) {
  if (nonce.size() != AesGcm::kNonceBytes) throw std::invalid_argument("AES-GCM nonces must be 12 bytes.");
}

// Feeds the AAD (out == nullptr) or the text through the context in steps OpenSSL's int lengths can hold.
void update(EVP_CIPHER_CTX *context, ByteView input, std::uint8_t *out) {
  while (!input.empty()) {
    const std::size_t step = std::min(input.size(), kMaxStep);
    int written = 0;
    requireCipherStep(EVP_CipherUpdate(context, out, &written, input.data(), static_cast<int>(step)));
    // GCM produces one output byte per input byte, so any other count means the output position
    // can no longer be trusted.
    if (out && static_cast<std::size_t>(written) != step) throw CryptoError(CryptoFailure::backendFailure);
    input = input.subspan(step);
    if (out) out += step;
  }
}

}  // namespace

AesGcm::AesGcm(ByteView key) : state_(std::make_unique<State>()), keyBytes_(key.size()) {
  const EVP_CIPHER *cipher = cipherFor(key.size());
  state_->encryptor = newContext(cipher, key, true);
  state_->decryptor = newContext(cipher, key, false);
}

AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm &&) noexcept = default;
AesGcm &AesGcm::operator=(AesGcm &&) noexcept = default;

void AesGcm::seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  if (!state_) throw std::logic_error("AesGcm has been moved from.");
  checkNonce(nonce);
  // A 32-byte plaintext needs a 48-byte output.
  if (out.size() != plaintext.size() + kTagBytes) throw std::invalid_argument("AES-GCM output size mismatch.");
  EVP_CIPHER_CTX *context = state_->encryptor;
  // Null cipher and key keep the key schedule; the new nonce restarts the context for another
  // message, even after a failed call. Used nonces are not remembered here, and GCM breaks down if
  // one repeats under the same key, so the caller must keep them unique.
  requireCipherStep(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce.data(), 1));
  update(context, aad, nullptr);
  update(context, plaintext, out.data());
  int finalBytes = 0;
  // GCM writes no bytes at this step, but it completes the tag, which can be fetched only
  // afterwards.
  requireCipherStep(EVP_CipherFinal_ex(context, out.data() + plaintext.size(), &finalBytes));
  requireCipherStep(
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + plaintext.size()));
}

QByteArray AesGcm::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
  QByteArray out(static_cast<qsizetype>(plaintext.size() + kTagBytes), Qt::Uninitialized);
  seal(nonce, aad, plaintext, mutableByteView(out));
  return out;
}

void AesGcm::open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out) {
  if (!state_) throw std::logic_error("AesGcm has been moved from.");
  checkNonce(nonce);
  if (sealed.size() < kTagBytes) throw CryptoError(CryptoFailure::authenticationFailed);
  const std::size_t textBytes = sealed.size() - kTagBytes;
  if (out.size() != textBytes) throw std::invalid_argument("AES-GCM output size mismatch.");
  // Copy the tag first: the plaintext may overwrite the sealed buffer in place.
  std::uint8_t tag[kTagBytes];
  std::copy_n(sealed.data() + textBytes, kTagBytes, tag);
  EVP_CIPHER_CTX *context = state_->decryptor;
  bool authentic = false;
  try {
    requireCipherStep(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce.data(), 0));
    update(context, aad, nullptr);
    update(context, sealed.first(textBytes), out.data());
    requireCipherStep(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag));
    int finalBytes = 0;
    // The result is kept instead of going through requireCipherStep, so that a tag mismatch is
    // reported as authenticationFailed and not as backendFailure.
    authentic = EVP_CipherFinal_ex(context, out.data() + textBytes, &finalBytes) == 1;
  } catch (...) {
    eraseBytes(out);
    throw;
  }
  if (!authentic) {
    // The text was written to out before the tag was checked. When opening in place, this also
    // wipes the ciphertext, so the same buffer cannot be tried again.
    eraseBytes(out);
    throw CryptoError(CryptoFailure::authenticationFailed);
  }
}

QByteArray AesGcm::open(ByteView nonce, ByteView aad, ByteView sealed) {
  // Checked here as well because the size is computed before the span version runs: with 10 sealed
  // bytes the unsigned subtraction would wrap around.
  if (sealed.size() < kTagBytes) throw CryptoError(CryptoFailure::authenticationFailed);
  QByteArray out(static_cast<qsizetype>(sealed.size() - kTagBytes), Qt::Uninitialized);
  open(nonce, aad, sealed, mutableByteView(out));
  return out;
}

SecretBytes AesGcm::openSecret(ByteView nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kTagBytes) throw CryptoError(CryptoFailure::authenticationFailed);
  SecretBytes out(sealed.size() - kTagBytes);
  open(nonce, aad, sealed, out);
  return out;
}

}  // namespace qf
