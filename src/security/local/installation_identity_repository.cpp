/*
 * Supplies the installation's identity by reading its keychain record and, when that is absent,
 * writing a freshly generated one. The first loadOrCreate() call puts a shared operation into
 * loadInFlight_, later callers join it, and the slot is emptied when it settles, so the next call
 * reads the keychain again. The read, generation and write run as one unit on the record's lane.
 * Quiescing closes the entrance first and then waits for whatever the slot holds.
 */
#include "security/local/installation_identity_repository.h"

#include "core/secure_random_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "security/local/local_security_state_error.h"
#include "security/store/exact_record_vault.h"

#include <QRegularExpression>

namespace qf {
namespace {

constexpr qsizetype kIdentityRandomBytes = 32;

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters, so a valid id has 46 with
// its prefix. \z, unlike $, also refuses a trailing newline.
bool isValidId(const QString &text) {
  static const QRegularExpression pattern(QStringLiteral("\\Aqf_[A-Za-z0-9_-]{43}\\z"));
  return pattern.match(text).hasMatch();
}

// The identity's text as stored; keychain failures reach the caller unchanged.
struct InstallationIdentityRecord {
  using Record = QString;
  static constexpr const char *kStorageKey = kInstallationIdentityKey;
  std::optional<SecretBytes> encode(const QString &id) const { return secretText(id.toStdString()); }
  std::optional<QString> decode(const SecretBytes &stored) const {
    // Malformed UTF-8 decodes to replacement characters, which the pattern then refuses.
    QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(stored.data()), static_cast<qsizetype>(stored.size()));
    if (!isValidId(text)) return std::nullopt;
    return text;
  }
  static LocalSecurityStateError corrupt() {
    return LocalSecurityStateError("Stored installation identity is invalid; device re-enrollment is required.");
  }
  static LocalSecurityStateError writeConflict() {
    return LocalSecurityStateError("Installation identity write conflict.");
  }
  static LocalSecurityStateError tooLarge() { return writeConflict(); }
};

}  // namespace

// Leaves the id out, so printing an identity does not disclose it.
QString InstallationIdentity::toString() const { return QStringLiteral("InstallationIdentity(deviceId: [REDACTED])"); }

InstallationIdentityRepository::InstallationIdentityRepository(SecretStore &store, RandomSource random)
    : store_(store),
      random_(random ? std::move(random) : RandomSource([](qsizetype n) { return secureRandomBytes(n); })) {}

QCoro::Task<InstallationIdentity> InstallationIdentityRepository::loadOrCreate() {
  if (quiesced_) {
    return []() -> QCoro::Task<InstallationIdentity> {
      throw LocalSecurityStateError("Installation identity repository is quiesced.");
      // Never reached, but it makes the lambda a coroutine, so the error arrives through the
      // returned task instead of being thrown by the call.
      co_return InstallationIdentity(QString());
    }();
  }
  if (loadInFlight_) return loadInFlight_->result();
  SharedOperation<InstallationIdentity> load;
  // Stored before run(): if the load settled inside run(), storing it afterwards would leave a
  // finished load in the slot.
  loadInFlight_ = load;
  // Forgotten once it settles: nothing is cached.
  load.run(
      [this] {
        return ExactRecordVault<InstallationIdentityRecord>(store_).onLane([this] { return loadOrCreateOnLane(); });
      },
      [this](bool) { loadInFlight_.reset(); });
  return load.result();
}

QCoro::Task<> InstallationIdentityRepository::quiesceForAccountDeletion() {
  // Set before the wait, so no new load can start while the current one finishes. That load is not
  // cancelled and may still write an identity.
  quiesced_ = true;
  if (!loadInFlight_) co_return;
  auto inFlight = loadInFlight_->result();
  try {
    co_await std::move(inFlight);
  } catch (...) {
  }
}

QCoro::Task<InstallationIdentity> InstallationIdentityRepository::loadOrCreateOnLane() {
  ExactRecordVault<InstallationIdentityRecord> vault(store_);
  auto reading = vault.read();
  if (const std::optional<QString> stored = co_await std::move(reading)) co_return InstallationIdentity(*stored);
  const QByteArray random = random_(kIdentityRandomBytes);
  // A short result must not be stored: 16 bytes would give 22 characters, an id that decode()
  // would refuse on later loads.
  if (random.size() != kIdentityRandomBytes)
    throw LocalSecurityStateError("The secure entropy source returned invalid bytes.");
  auto writing = vault.write(QStringLiteral("qf_") + canonicalBase64Url(random));
  co_return InstallationIdentity(co_await std::move(writing));
}

}  // namespace qf
