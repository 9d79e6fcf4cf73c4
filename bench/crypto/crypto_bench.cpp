// Throughput of the crypto module: AES-256-GCM sealing of 1 MiB chunks through the module, through
// OpenSSL's EVP called directly and through Botan; SHA-256; P-256 signing and verification; HPKE
// sealing of an event key; Argon2id at 64 MiB, 3 passes, 1 lane.
#include "security/crypto/aes_gcm.h"
#include "security/crypto/argon2id.h"
#include "security/crypto/cloud_media_hpke.h"
#include "security/crypto/hpke.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"
#include "security/crypto/x25519.h"

#include <benchmark/benchmark.h>
#include <botan/aead.h>
#include <openssl/evp.h>

#include <vector>

namespace {

// Each benchmark builds its keys and inputs before the timed loop, so the loop covers little
// beyond the cryptographic call itself. Inputs come from one deterministic byte pattern, and the
// AES-GCM benchmarks share the same constant key, nonce and associated data, so their figures
// compare like with like. Bulk ciphers and hashing report bytes per second over 1 MiB chunks, the
// signature and HPKE benchmarks report operations per second, and the password hash reports time
// alone.
constexpr std::size_t kChunkBytes = 1 << 20;

// The cast wraps at 256: seed 1 gives 1, 32, 63 and so on up to 249 at index 8, then 280 becomes
// 24. As 31 is odd, the pattern repeats only after 256 bytes.
std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

// 32 bytes make an AES-256 key and 12 bytes the standard GCM nonce. One nonce serves every pass
// only because the plaintext is also the same; real data needs a fresh nonce per message under a
// key.
const std::vector<std::uint8_t> kKey = filled(32, 1);
const std::vector<std::uint8_t> kNonce = filled(12, 2);
const std::vector<std::uint8_t> kAad = filled(64, 3);

void BM_AesGcmSealModule(benchmark::State &state) {
  const std::vector<std::uint8_t> plaintext = filled(kChunkBytes, 4);
  // The output holds the ciphertext followed by the tag, so it must be longer than the plaintext
  // by the tag size.
  std::vector<std::uint8_t> out(kChunkBytes + qf::AesGcm::kTagBytes);
  qf::AesGcm cipher{qf::ByteView(kKey)};
  for (auto _ : state) {
    cipher.seal(kNonce, kAad, plaintext, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Only plaintext counts: 100 passes give 104,857,600 bytes, without tags or associated data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_AesGcmSealModule);

void BM_AesGcmSealOpenSslDirect(benchmark::State &state) {
  const std::vector<std::uint8_t> plaintext = filled(kChunkBytes, 4);
  std::vector<std::uint8_t> out(kChunkBytes + 16);
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  // The cipher is chosen first because the nonce length can only be set on a context that has one.
  // The key follows, so its expansion stays outside the loop.
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(context, nullptr, nullptr, kKey.data(), nullptr);
  for (auto _ : state) {
    int written = 0;
    EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, kNonce.data());
    // A null output marks these bytes as associated data, which GCM requires before any plaintext.
    EVP_EncryptUpdate(context, nullptr, &written, kAad.data(), static_cast<int>(kAad.size()));
    EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size()));
    // GCM has no padding, so this writes no bytes, but the tag can be read only after it.
    EVP_EncryptFinal_ex(context, out.data() + written, &written);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kChunkBytes);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_AesGcmSealOpenSslDirect);

void BM_AesGcmSealBotan(benchmark::State &state) {
  const std::vector<std::uint8_t> plaintext = filled(kChunkBytes, 4);
  auto cipher = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::ENCRYPTION);
  cipher->set_key(kKey.data(), kKey.size());
  Botan::secure_vector<std::uint8_t> buffer;
  for (auto _ : state) {
    // Botan encrypts in place and appends the tag, so the plaintext must be restored each pass.
    // That copy is part of the measured time.
    buffer.assign(plaintext.begin(), plaintext.end());
    cipher->set_associated_data(kAad.data(), kAad.size());
    cipher->start(kNonce.data(), kNonce.size());
    cipher->finish(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_AesGcmSealBotan);

void BM_AesGcmOpenModule(benchmark::State &state) {
  const std::vector<std::uint8_t> plaintext = filled(kChunkBytes, 4);
  qf::AesGcm cipher{qf::ByteView(kKey)};
  std::vector<std::uint8_t> sealed(kChunkBytes + qf::AesGcm::kTagBytes);
  // Sealed once, outside the timing; opening needs the same key, nonce and associated data or
  // authentication fails.
  cipher.seal(kNonce, kAad, plaintext, sealed);
  std::vector<std::uint8_t> out(kChunkBytes);
  for (auto _ : state) {
    cipher.open(kNonce, kAad, sealed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_AesGcmOpenModule);

void BM_Sha256(benchmark::State &state) {
  const std::vector<std::uint8_t> data = filled(kChunkBytes, 5);
  for (auto _ : state) benchmark::DoNotOptimize(qf::sha256Digest(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_Sha256);

void BM_P256Sign(benchmark::State &state) {
  const qf::P256PrivateKey key = qf::P256PrivateKey::generate();
  const std::vector<std::uint8_t> message = filled(238, 6);
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_P256Sign);

void BM_P256Verify(benchmark::State &state) {
  const qf::P256PrivateKey key = qf::P256PrivateKey::generate();
  const std::vector<std::uint8_t> message = filled(238, 6);
  const QByteArray signature = key.sign(message);
  // Verification receives the encoded public key on each pass, so any decoding of it counts
  // towards the figure.
  const QByteArray spki = key.publicKey().spki();
  for (auto _ : state) {
    if (!qf::verifyP256Signature(qf::byteView(spki), message, qf::byteView(signature))) state.SkipWithError("invalid");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_P256Verify);

void BM_CloudMediaHpkeSeal(benchmark::State &state) {
  const qf::CloudMediaHpke hpke;
  const std::vector<std::uint8_t> eventKey = filled(32, 7);
  const QByteArray recipient = qf::x25519PublicKey(filled(32, 8));
  const std::vector<std::uint8_t> info = filled(120, 9);
  const std::vector<std::uint8_t> aad = filled(200, 10);
  for (auto _ : state) benchmark::DoNotOptimize(hpke.seal(aad, eventKey, info, qf::byteView(recipient)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudMediaHpkeSeal);

void BM_CloudMediaHpkeOpen(benchmark::State &state) {
  const qf::CloudMediaHpke hpke;
  const std::vector<std::uint8_t> eventKey = filled(32, 7);
  const std::vector<std::uint8_t> recipientPrivate = filled(32, 8);
  const QByteArray recipient = qf::x25519PublicKey(recipientPrivate);
  const std::vector<std::uint8_t> info = filled(120, 9);
  const std::vector<std::uint8_t> aad = filled(200, 10);
  // The envelope opens only with the same info and associated data and the private key behind this
  // recipient.
  const qf::CloudMediaHpkeEnvelope envelope = hpke.seal(aad, eventKey, info, qf::byteView(recipient));
  for (auto _ : state) benchmark::DoNotOptimize(hpke.open(aad, envelope, info, recipientPrivate));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudMediaHpkeOpen);

void BM_Argon2id64MiB3Passes1Lane(benchmark::State &state) {
  const std::vector<std::uint8_t> password = filled(24, 11);
  const std::vector<std::uint8_t> salt = filled(16, 12);
  // Memory is given in KiB: 65536 KiB is 64 MiB. The last argument asks for 32 bytes of output.
  for (auto _ : state) benchmark::DoNotOptimize(qf::argon2id(password, salt, {65536, 3, 1}, 32));
}
BENCHMARK(BM_Argon2id64MiB3Passes1Lane)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
