#include "security/local/installation_identity_repository.h"

#include "core/secure_random_bytes.h"
#include "core/serial_operation_queue.h"
#include "core/encoding/canonical_base64url.h"
#include "security/local/local_security_state_error.h"
#include "security/store/secret_vault_support.h"

#include <QRegularExpression>

namespace qf {
namespace {

constexpr qsizetype kIdentityRandomBytes = 32;

bool isValidId(const QString &text) {
  static const QRegularExpression pattern(QStringLiteral("^qf_[A-Za-z0-9_-]{43}$"));
  return pattern.match(text).hasMatch();
}

std::optional<QString> storedText(const std::optional<SecretBytes> &value) {
  if (!value) return std::nullopt;
  return QString::fromUtf8(reinterpret_cast<const char *>(value->data()), static_cast<qsizetype>(value->size()));
}

// One queue for the identity loads of every repository in the process.
SerialOperationQueue identityQueue() {
  static SerialOperationQueue queue;
  return queue;
}

}  // namespace

QString InstallationIdentity::toString() const { return QStringLiteral("InstallationIdentity(deviceId: [REDACTED])"); }

InstallationIdentityRepository::InstallationIdentityRepository(SecretStore &store, RandomSource random)
    : store_(store), random_(random ? std::move(random) : RandomSource([](qsizetype n) { return secureRandomBytes(n); })) {}

QCoro::Task<InstallationIdentity> InstallationIdentityRepository::loadOrCreate() {
  if (quiesced_) {
    return []() -> QCoro::Task<InstallationIdentity> {
      throw LocalSecurityStateError("Installation identity repository is quiesced.");
      co_return InstallationIdentity(QString());
    }();
  }
  if (loadInFlight_) return loadInFlight_->result();
  SharedOperation<InstallationIdentity> load;
  loadInFlight_ = load;
  // Forgotten once it settles: nothing is cached.
  load.run([this] { return identityQueue().run([this] { return loadOrCreateOnQueue(); }); },
           [this](bool) { loadInFlight_.reset(); });
  return load.result();
}

QCoro::Task<> InstallationIdentityRepository::quiesceForAccountDeletion() {
  quiesced_ = true;
  if (!loadInFlight_) co_return;
  auto inFlight = loadInFlight_->result();
  try {
    co_await std::move(inFlight);
  } catch (...) {
  }
}

QCoro::Task<InstallationIdentity> InstallationIdentityRepository::loadOrCreateOnQueue() {
  const QString key = QString::fromLatin1(kInstallationIdentityKey);
  auto reading = store_.read(key);
  const std::optional<QString> stored = storedText(co_await std::move(reading));
  if (stored) {
    if (!isValidId(*stored)) {
      throw LocalSecurityStateError("Stored installation identity is invalid; device re-enrollment is required.");
    }
    co_return InstallationIdentity(*stored);
  }
  const QByteArray random = random_(kIdentityRandomBytes);
  if (random.size() != kIdentityRandomBytes) throw LocalSecurityStateError("The secure entropy source returned invalid bytes.");
  const QString created = QStringLiteral("qf_") + canonicalBase64Url(random);
  auto writing = store_.write(key, secretText(created.toStdString()));
  co_await std::move(writing);
  auto readingBack = store_.read(key);
  const std::optional<QString> readBack = storedText(co_await std::move(readingBack));
  if (!readBack || !isValidId(*readBack) || *readBack != created) {
    throw LocalSecurityStateError("Installation identity write conflict.");
  }
  co_return InstallationIdentity(created);
}

}  // namespace qf
