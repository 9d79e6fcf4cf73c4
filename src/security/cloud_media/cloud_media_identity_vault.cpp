/*
 * Loads, creates and repairs the single stored identity record. loadOrCreate goes through load_
 * and the record's lane to runLoadOrCreate, which returns the stored identity or has
 * createAndStore draw a seed, derive a key pair, write it and compare what reads back.
 * encodeRecord and decodeRecord define the stored text, and CloudMediaIdentityRecord hands them to
 * the generic vault with the exception for each kind of failure. A corrupt record is not replaced
 * on load; discardCorruptIdentity has to remove it before a new identity can be created.
 */
#include "security/cloud_media/cloud_media_identity_vault.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/erasable_x25519_key_pair.h"
#include "security/store/exact_record_vault.h"

#include <string_view>

namespace qf {

using Failure = CloudMediaIdentityFailure;

namespace {

[[noreturn]] void raise(Failure failure) { throw CloudMediaIdentityException(failure); }

// Anything that is not already an identity failure becomes `failure`.
[[noreturn]] void rethrowAs(std::exception_ptr error, Failure failure) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudMediaIdentityException &) {
    throw;
  } catch (...) {
    raise(failure);
  }
}

void appendText(SecretBytes &out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Compares in constant time because private keys pass through it, so the time taken does not tell
// how many leading bytes agree.
bool sameBytes(ByteView a, ByteView b) { return constantTimeBytesEqual(a, b); }

}  // namespace

// The record's rules over the vault's own codec: every keychain failure or time-out is
// secureStorageUnavailable, an unreadable record recordCorrupt.
struct CloudMediaIdentityRecord {
  using Record = std::unique_ptr<CloudMediaIdentity>;
  static constexpr const char *kStorageKey = kCloudMediaIdentityRecordKey;
  // A written record that reads back as something that is no identity is corrupt.
  static constexpr bool kReadBackDecodedFirst = true;
  std::optional<SecretBytes> encode(const Record &identity) const {
    return CloudMediaIdentityVault::encodeRecord(*identity);
  }
  // Gives the generic vault an empty result in place of an exception. decodeRecord turns its
  // failures into identity exceptions, so catching that one type is enough.
  std::optional<Record> decode(const SecretBytes &text) const {
    try {
      return CloudMediaIdentityVault::decodeRecord(text);
    } catch (const CloudMediaIdentityException &) {
      return std::nullopt;
    }
  }
  static CloudMediaIdentityException unavailable() {
    return CloudMediaIdentityException(Failure::secureStorageUnavailable);
  }
  static CloudMediaIdentityException corrupt() { return CloudMediaIdentityException(Failure::recordCorrupt); }
  static CloudMediaIdentityException tooLarge() { return CloudMediaIdentityException(Failure::recordCorrupt); }
  static CloudMediaIdentityException writeConflict() { return CloudMediaIdentityException(Failure::writeConflict); }
  static CloudMediaIdentityException deleteConflict() { return CloudMediaIdentityException(Failure::writeConflict); }
};

namespace {

using IdentityRecordVault = ExactRecordVault<CloudMediaIdentityRecord>;

IdentityRecordVault recordVault(SecretStore &store, std::chrono::milliseconds timeout) {
  ExactRecordVaultOptions options;
  options.storeTimeout = timeout;
  return IdentityRecordVault(store, options);
}

}  // namespace

CloudMediaIdentityVault::CloudMediaIdentityVault(SecretStore &store, RandomSource random, KeyPairFactory keyPairs,
                                                 std::chrono::milliseconds keychainTimeout)
    : store_(store), random_(std::move(random)), keyPairs_(std::move(keyPairs)), keychainTimeout_(keychainTimeout) {}

CloudMediaIdentityVault::~CloudMediaIdentityVault() = default;

// The four keys in their fixed order; the private key stays in erasable memory throughout.
SecretBytes CloudMediaIdentityVault::encodeRecord(const CloudMediaIdentity &identity) {
  // A destroyed identity still has a private key buffer, but an erased one; without this test
  // those bytes would be written over a usable record.
  if (identity.isDestroyed()) raise(Failure::identityDestroyed);
  SecretBytes text;
  appendText(text, R"({"version":1,"algorithm":")");
  appendText(text, kCloudMediaAlgorithm);
  appendText(text, R"(","privateKey":")");
  const SecretBytes privateKey = canonicalBase64UrlSecret(byteView(identity.privateKey_));
  text.insert(text.end(), privateKey.begin(), privateKey.end());
  appendText(text, R"(","publicKey":")");
  appendText(text, canonicalBase64Url(identity.publicKey_).toStdString());
  appendText(text, R"("})");
  if (text.size() > kMaxRecordBytes) raise(Failure::recordCorrupt);
  return text;
}

// Accepts a record only if its private key gives its public key again, so a pair that does not
// belong together is never returned. The result is a new identity with its own copies of both
// keys.
std::unique_ptr<CloudMediaIdentity> CloudMediaIdentityVault::decodeRecord(const SecretBytes &text) {
  if (text.size() > kMaxRecordBytes) raise(Failure::recordCorrupt);
  try {
    const std::optional<Json> record =
        decodeExactVaultRecord(text, kMaxRecordBytes, {"version", "algorithm", "privateKey", "publicKey"}, 1);
    if (!record) raise(Failure::recordCorrupt);
    const auto algorithm = exactField<QString>(*record, "algorithm");
    if (!algorithm || *algorithm != QLatin1String(kCloudMediaAlgorithm)) raise(Failure::recordCorrupt);
    const std::optional<SecretBytes> privateKey =
        vaultSecretField(*record, "privateKey", CloudMediaIdentity::kKeyBytes);
    const std::optional<QByteArray> publicKey = vaultBinaryField(*record, "publicKey", CloudMediaIdentity::kKeyBytes);
    if (!privateKey || !publicKey) raise(Failure::recordCorrupt);
    const ErasableX25519KeyPair pair = ErasableX25519KeyPair::fromSeed(byteView(*privateKey));
    // A stored key that is not already clamped, or that does not give the stored public key, is refused.
    const bool clamped = pair.privateKeyEquals(byteView(*privateKey));
    const bool matches = sameBytes(byteView(pair.publicKey()), byteView(*publicKey));
    if (!clamped || !matches) raise(Failure::recordCorrupt);
    return std::unique_ptr<CloudMediaIdentity>(new CloudMediaIdentity(byteView(*privateKey), byteView(*publicKey)));
  } catch (...) {
    // A parsing or key derivation error of some other type also ends as recordCorrupt, which is
    // what lets the record's decode treat it as unreadable.
    rethrowAs(std::current_exception(), Failure::recordCorrupt);
  }
}

// Uses the injected source when there is one and the system's random bytes otherwise. The injected
// source returns ints, so both count and range are checked: a value of 256 would otherwise be cut
// to 0 by the cast. Each failure, including an exception from the source, becomes
// entropyUnavailable.
SecretBytes CloudMediaIdentityVault::drawSeed() const {
  SecretBytes seed(CloudMediaIdentity::kKeyBytes, 0);
  try {
    if (!random_) {
      fillSecureRandom(std::span<std::uint8_t>(seed));
      return seed;
    }
    std::vector<int> drawn = random_(CloudMediaIdentity::kKeyBytes);
    const bool valid = drawn.size() == CloudMediaIdentity::kKeyBytes &&
                       std::all_of(drawn.begin(), drawn.end(), [](int value) { return value >= 0 && value <= 255; });
    if (valid) {
      for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(drawn[i]);
    }
    // Overwrites the drawn numbers before the validity test can throw, so a refused draw is
    // cleared too.
    std::fill(drawn.begin(), drawn.end(), 0);
    if (!valid) raise(Failure::entropyUnavailable);
    return seed;
  } catch (...) {
    raise(Failure::entropyUnavailable);
  }
}

QCoro::Task<std::unique_ptr<CloudMediaIdentity>> CloudMediaIdentityVault::loadOrCreate() {
  return load_.join([this] { return loadOrCreateOnLane(); });
}

// Runs the read and the possible creation as one callable on the lane, so the decision to create
// and the write stay together. The unique result becomes a SharedIdentity, the form that load_
// takes.
QCoro::Task<CloudMediaIdentityVault::SharedIdentity> CloudMediaIdentityVault::loadOrCreateOnLane() {
  IdentityRecordVault record = recordVault(store_, keychainTimeout_);
  auto running = record.onLane([this] { return runLoadOrCreate(); });
  SharedIdentity identity(co_await std::move(running));
  co_return identity;
}

QCoro::Task<std::unique_ptr<CloudMediaIdentity>> CloudMediaIdentityVault::runLoadOrCreate() {
  IdentityRecordVault record = recordVault(store_, keychainTimeout_);
  auto reading = record.read();
  if (std::optional<std::unique_ptr<CloudMediaIdentity>> stored = co_await std::move(reading)) {
    co_return std::move(*stored);  // a corrupt record fails and stays; it is never replaced here
  }
  auto creating = createAndStore();
  co_return co_await std::move(creating);
}

// Returns the identity read back from the store, not the one it generated, so the caller holds
// what a later load will find. The first exception is kept in failure so that the generated copy
// is destroyed on both paths before anything is thrown.
QCoro::Task<std::unique_ptr<CloudMediaIdentity>> CloudMediaIdentityVault::createAndStore() {
  std::unique_ptr<CloudMediaIdentity> written;
  std::exception_ptr failure;
  std::unique_ptr<CloudMediaIdentity> readBack;
  try {
    {
      SecretBytes seed = drawSeed();
      std::optional<ErasableX25519KeyPair> pair;
      try {
        pair.emplace(keyPairs_ ? keyPairs_(byteView(seed)) : ErasableX25519KeyPair::fromSeed(byteView(seed)));
      } catch (...) {
        // Clears the seed when key derivation throws; the normal path does the same right after
        // the pair exists.
        eraseBytes(std::span<std::uint8_t>(seed));
        throw;
      }
      eraseBytes(std::span<std::uint8_t>(seed));
      const QByteArray publicKey = pair->publicKey();
      // The private key is lent for the length of the callback, so the identity has to copy it
      // there, which its constructor does.
      written = pair->usePrivateKey([&](ByteView privateKey) {
        return std::unique_ptr<CloudMediaIdentity>(new CloudMediaIdentity(privateKey, byteView(publicKey)));
      });
      pair->destroy();
    }
    // The seed and the pair went out of scope with the block above, so neither is alive while the
    // write is suspended.
    IdentityRecordVault record = recordVault(store_, keychainTimeout_);
    auto writing = record.write(written);
    readBack = co_await std::move(writing);
    // The destroyed test comes first because the private key of a destroyed identity is no longer
    // meaningful to compare.
    const bool same = !readBack->isDestroyed() &&
                      sameBytes(byteView(readBack->privateKey_), byteView(written->privateKey_)) &&
                      sameBytes(byteView(readBack->publicKey_), byteView(written->publicKey_));
    if (!same) {
      readBack->destroy();
      raise(Failure::writeConflict);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (written) written->destroy();
  // Identity failures such as entropyUnavailable or writeConflict keep their code; an exception of
  // another type, for example from the key pair factory, becomes cryptographicFailure.
  if (failure) rethrowAs(failure, Failure::cryptographicFailure);
  co_return std::move(readBack);
}

// Never creates an identity: a null pointer means that no record is stored, so callers must test
// for it.
QCoro::Task<std::unique_ptr<CloudMediaIdentity>> CloudMediaIdentityVault::loadExisting() {
  IdentityRecordVault record = recordVault(store_, keychainTimeout_);
  auto loading = record.load();
  std::optional<std::unique_ptr<CloudMediaIdentity>> stored = co_await std::move(loading);
  if (!stored) co_return std::unique_ptr<CloudMediaIdentity>();
  co_return std::move(*stored);
}

// Deletes the record only when its stored bytes do not decode. With nothing stored it returns
// quietly, and a readable record is left in place with repairNotRequired thrown, so a working key
// cannot be lost through this call.
QCoro::Task<> CloudMediaIdentityVault::discardCorruptIdentity() {
  IdentityRecordVault record = recordVault(store_, keychainTimeout_);
  // The lambda captures record by reference, so record must stay in this frame until running has
  // been awaited below.
  auto running = record.onLane([&record]() -> QCoro::Task<> {
    auto reading = record.readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    if (!stored) co_return;
    if (std::optional<std::unique_ptr<CloudMediaIdentity>> readable = record.rules().decode(*stored)) {
      (*readable)->destroy();
      raise(Failure::repairNotRequired);
    }
    auto removing = record.remove(CloudMediaIdentityRecord::writeConflict());
    co_await std::move(removing);
  });
  co_await std::move(running);
}

}  // namespace qf
