#pragma once
// The installation's random, stable identity: "qf_" and the unpadded base64url of 32 random bytes,
// created once in the keychain under "quillfence.installation.id.v1" and kept until the keychain is
// erased. Loads of every repository over one store run one at a time on the record's lane, each
// keychain call bounded (12 s); concurrent callers of one repository share one load. Quiesced for good at the start of
// an account deletion. The store must outlive the repository. UI thread only.
#include "core/async/shared_operation.h"
#include "security/store/secret_store.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace qf {

inline constexpr char kInstallationIdentityKey[] = "quillfence.installation.id.v1";

class InstallationIdentity {
 public:
  explicit InstallationIdentity(QString deviceId) : deviceId_(std::move(deviceId)) {}
  const QString &deviceId() const { return deviceId_; }
  // "InstallationIdentity(deviceId: [REDACTED])".
  QString toString() const;
  bool operator==(const InstallationIdentity &) const = default;

 private:
  QString deviceId_;
};

class InstallationIdentityRepository {
 public:
  // Returns `count` random bytes; the default is the operating system's secure generator.
  using RandomSource = std::function<QByteArray(qsizetype count)>;

  explicit InstallationIdentityRepository(SecretStore &store, RandomSource random = {});

  // Fails with LocalSecurityStateError: "Installation identity repository is quiesced.", "Stored
  // installation identity is invalid; device re-enrollment is required.", "The secure entropy source
  // returned invalid bytes." or "Installation identity write conflict."; store failures pass through.
  QCoro::Task<InstallationIdentity> loadOrCreate();
  // Refuses every later load; waits for a load in flight and ignores its outcome.
  QCoro::Task<> quiesceForAccountDeletion();

 private:
  QCoro::Task<InstallationIdentity> loadOrCreateOnLane();

  SecretStore &store_;
  RandomSource random_;
  std::optional<SharedOperation<InstallationIdentity>> loadInFlight_;
  bool quiesced_ = false;
};

}  // namespace qf
