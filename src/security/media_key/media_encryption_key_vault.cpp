/*
 * Turns a media master key into one fixed-length JSON text, stores that text through a record
 * vault and turns it back. loadOrCreate joins its callers into one load, which takes a lane step
 * and reads the record there; only when none is stored does it ask the media probe, draw a key and
 * write it. loadExisting uses the same kind of record vault and stops at the read. Encoding and
 * decoding must agree byte for byte, and failures of the probe or the write leave as vault
 * exceptions.
 */
#include "security/media_key/media_encryption_key_vault.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "security/store/exact_record_vault.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qf {

using VaultFailure = MediaEncryptionKeyVaultFailure;

namespace {

// {"version":1,"keyId":"<32 hex>","masterKey":"<43 base64url>"}: 114 characters.
constexpr std::string_view kPrefix = R"({"version":1,"keyId":")";
constexpr std::string_view kMiddle = R"(","masterKey":")";
constexpr std::string_view kSuffix = R"("})";
// Each offset is the one before it plus the part between them: 22 for the prefix, 22 + 32 hex
// digits = 54, 54 + 15 for the middle = 69, 69 + 43 base64url characters = 112, and 2 more for the
// suffix = 114. A change to one literal moves every later offset and makes records already stored
// unreadable.
constexpr std::size_t kRecordLength = 114;
constexpr std::size_t kKeyIdAt = 22;
constexpr std::size_t kMiddleAt = 54;
constexpr std::size_t kKeyAt = 69;
constexpr std::size_t kSuffixAt = 112;
constexpr std::size_t kMaxEncodedRecord = 512;

[[noreturn]] void raise(VaultFailure failure) { throw MediaEncryptionKeyVaultException(failure); }

// Does no bounds check, so the caller must first know that the text reaches at + literal.size().
// The cast lets a plain char, which may be signed, compare as a byte.
bool matchesAt(const SecretBytes &text, std::size_t at, std::string_view literal) {
  return std::equal(literal.begin(), literal.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

void appendText(SecretBytes &out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Takes lower case only: 'F' gives -1, so a key id has a single accepted spelling.
int hexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Anything that is not already a vault exception becomes `failure`.
[[noreturn]] void rethrowAs(std::exception_ptr error, VaultFailure failure) {
  try {
    std::rethrow_exception(error);
  } catch (const MediaEncryptionKeyVaultException &) {
    throw;
  } catch (...) {
    raise(failure);
  }
}

// The record's rules over the vault's own exact text codec: a corrupt record is recordCorrupt, and
// every keychain failure or time-out is secureStorageUnavailable.
struct MediaKeyRecord {
  using Record = std::unique_ptr<MediaEncryptionMasterKey>;
  static constexpr const char *kStorageKey = kMediaEncryptionMasterKeyRecordKey;
  std::optional<SecretBytes> encode(const Record &key) const { return MediaEncryptionKeyVault::encodeRecord(*key); }
  // decodeRecord turns every failure into a vault exception, so this one catch is enough to report
  // an unreadable text as an empty result.
  std::optional<Record> decode(const SecretBytes &text) const {
    try {
      return MediaEncryptionKeyVault::decodeRecord(text);
    } catch (const MediaEncryptionKeyVaultException &) {
      return std::nullopt;
    }
  }
  static MediaEncryptionKeyVaultException unavailable() {
    return MediaEncryptionKeyVaultException(VaultFailure::secureStorageUnavailable);
  }
  static MediaEncryptionKeyVaultException corrupt() {
    return MediaEncryptionKeyVaultException(VaultFailure::recordCorrupt);
  }
  // A valid record has exactly one length, so an oversized one counts as corrupt.
  static MediaEncryptionKeyVaultException tooLarge() {
    return MediaEncryptionKeyVaultException(VaultFailure::recordCorrupt);
  }
  static MediaEncryptionKeyVaultException writeConflict() {
    return MediaEncryptionKeyVaultException(VaultFailure::writeConflict);
  }
};

using MediaKeyRecordVault = ExactRecordVault<MediaKeyRecord>;

// Built afresh for each operation and carries nothing from one to the next; operations are ordered
// by the lane of the store, not by this object.
MediaKeyRecordVault recordVault(SecretStore &store, std::chrono::milliseconds timeout) {
  ExactRecordVaultOptions options;
  options.storeTimeout = timeout;
  return MediaKeyRecordVault(store, options);
}

}  // namespace

MediaEncryptionKeyVault::MediaEncryptionKeyVault(SecretStore &store, ExistingMediaProbe existingMediaProbe,
                                                 RandomBytes random, std::chrono::milliseconds keychainTimeout)
    : store_(store),
      existingMediaProbe_(std::move(existingMediaProbe)),
      random_(std::move(random)),
      keychainTimeout_(keychainTimeout) {}

MediaEncryptionKeyVault::~MediaEncryptionKeyVault() = default;

SecretBytes MediaEncryptionKeyVault::encodeRecord(const MediaEncryptionMasterKey &key) {
  SecretBytes secret = key.exportSecretForRecord();
  const SecretBytes encodedKey = canonicalBase64UrlSecret(secret);
  eraseBytes(secret);
  // Kept in a named variable because the string_view below points into its buffer.
  const QByteArray keyId = key.keyId().toLatin1();
  SecretBytes text;
  // With the full length reserved, the appends need no reallocation, which would leave a copy of
  // the key text in an abandoned buffer.
  text.reserve(kRecordLength);
  appendText(text, kPrefix);
  appendText(text, std::string_view(keyId.constData(), static_cast<std::size_t>(keyId.size())));
  appendText(text, kMiddle);
  text.insert(text.end(), encodedKey.begin(), encodedKey.end());
  appendText(text, kSuffix);
  if (text.size() > kMaxEncodedRecord) raise(VaultFailure::recordCorrupt);
  return text;
}

std::unique_ptr<MediaEncryptionMasterKey> MediaEncryptionKeyVault::decodeRecord(const SecretBytes &text) {
  std::array<std::uint8_t, MediaEncryptionMasterKey::kKeyIdBytes> keyId{};
  SecretBytes key;
  try {
    // The length test must come first: matchesAt and the fixed indexes below read as far as byte
    // 113 without checking.
    if (text.size() != kRecordLength || !matchesAt(text, 0, kPrefix) || !matchesAt(text, kMiddleAt, kMiddle) ||
        !matchesAt(text, kSuffixAt, kSuffix)) {
      raise(VaultFailure::recordCorrupt);
    }
    for (std::size_t i = 0; i < keyId.size(); ++i) {
      const int high = hexValue(text[kKeyIdAt + 2 * i]);
      const int low = hexValue(text[kKeyIdAt + 2 * i + 1]);
      if (high < 0 || low < 0) raise(VaultFailure::recordCorrupt);
      // The digits '7' and 'f' give 7 * 16 + 15 = 127.
      keyId[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // Any byte outside the base64url alphabet, so any non-ASCII byte, is refused by the decoder.
    key = decodeBase64UrlSecret(std::span<const std::uint8_t>(text).subspan(kKeyAt, kSuffixAt - kKeyAt),
                                "record_corrupt", MediaEncryptionMasterKey::kKeyBytes);
    auto decoded = std::make_unique<MediaEncryptionMasterKey>(key, keyId);
    eraseBytes(key);
    return decoded;
  } catch (...) {
    eraseBytes(key);
    rethrowAs(std::current_exception(), VaultFailure::recordCorrupt);
  }
}

SecretBytes MediaEncryptionKeyVault::newSecureBytes(std::size_t length) const {
  try {
    SecretBytes drawn = random_ ? random_(length) : secureRandomSecret(length);
    if (drawn.size() != length) {
      eraseBytes(drawn);
      raise(VaultFailure::invalidKeyMaterial);
    }
    return drawn;
  } catch (...) {
    raise(VaultFailure::entropyUnavailable);
  }
}

QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> MediaEncryptionKeyVault::loadOrCreate() {
  return load_.join([this] { return loadOrCreateOnLane(); });
}

QCoro::Task<MediaEncryptionKeyVault::SharedKey> MediaEncryptionKeyVault::loadOrCreateOnLane() {
  // Lives in this coroutine's frame, so it outlasts the lane step awaited below.
  MediaKeyRecordVault record = recordVault(store_, keychainTimeout_);
  auto running = record.onLane([this] { return runLoadOrCreate(); });
  SharedKey key(co_await std::move(running));
  co_return key;
}

// Runs as one lane step, so no other step over the same store comes between the read that finds no
// record and the write that creates it. Two vaults therefore cannot both create a key.
QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> MediaEncryptionKeyVault::runLoadOrCreate() {
  MediaKeyRecordVault record = recordVault(store_, keychainTimeout_);
  auto reading = record.read();
  if (std::optional<std::unique_ptr<MediaEncryptionMasterKey>> stored = co_await std::move(reading)) {
    co_return std::move(*stored);  // a corrupt record fails; it is never replaced
  }
  bool mediaExists = false;
  std::exception_ptr probeFailure;
  try {
    mediaExists = co_await existingMediaProbe_();
  } catch (...) {
    probeFailure = std::current_exception();
  }
  // A failed probe leaves it unknown whether encrypted media exists, so no key is created. A vault
  // exception from the probe keeps its own code.
  if (probeFailure) rethrowAs(probeFailure, VaultFailure::secureStorageUnavailable);
  // A fresh key could not open media encrypted under the missing one, so creation stops here.
  if (mediaExists) raise(VaultFailure::keyMissingForExistingMedia);

  std::unique_ptr<MediaEncryptionMasterKey> created;
  {
    SecretBytes key = newSecureBytes(MediaEncryptionMasterKey::kKeyBytes);
    // The id is drawn separately from the key and not derived from it, so it tells nothing about
    // the secret bytes.
    SecretBytes keyId = newSecureBytes(MediaEncryptionMasterKey::kKeyIdBytes);
    created = std::make_unique<MediaEncryptionMasterKey>(key, keyId);
    eraseBytes(key);
    eraseBytes(keyId);
  }
  std::exception_ptr failure;
  std::unique_ptr<MediaEncryptionMasterKey> readBack;
  try {
    auto writing = record.write(created);
    readBack = co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs on success and on failure alike, which is why the exception is held in failure instead of
  // leaving the try block directly. The caller receives readBack, a different object, so this does
  // not touch its key.
  created->destroy();
  // A writeConflict is already a vault exception and passes unchanged; a foreign exception becomes
  // secureStorageUnavailable.
  if (failure) rethrowAs(failure, VaultFailure::secureStorageUnavailable);
  co_return readBack;
}

QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> MediaEncryptionKeyVault::loadExisting() {
  MediaKeyRecordVault record = recordVault(store_, keychainTimeout_);
  auto running = record.load();
  std::optional<std::unique_ptr<MediaEncryptionMasterKey>> stored = co_await std::move(running);
  if (!stored) co_return std::unique_ptr<MediaEncryptionMasterKey>();
  co_return std::move(*stored);
}

}  // namespace qf
