#include "security/identity/camera_device_identity_repository.h"

#include "core/constant_time_bytes.h"
#include "core/serial_operation_queue.h"

namespace qf {

namespace {

QString cameraKey() { return QString::fromLatin1(CameraDeviceIdentityRepository::kStorageKey); }

// Answers the account repository's reads and writes from the camera record, whatever key it names.
// It never deletes: removal goes through the platform store after an exact check.
class CameraIdentitySecretStore final : public SecretStore {
 public:
  explicit CameraIdentitySecretStore(SecretStore &platformStore) : platformStore_(platformStore) {}

  QCoro::Task<std::optional<SecretBytes>> read(QString) override { return platformStore_.read(cameraKey()); }
  QCoro::Task<> write(QString, SecretBytes value) override {
    return platformStore_.write(cameraKey(), std::move(value));
  }
  QCoro::Task<> remove(QString) override {
    throw std::logic_error("The camera identity store does not delete through the identity repository.");
  }

 private:
  SecretStore &platformStore_;
};

SerialOperationQueue &cameraOperations() {
  static SerialOperationQueue queue;
  return queue;
}

// Runs an account repository call and translates its errors into the camera's.
template <typename T>
QCoro::Task<T> translated(QCoro::Task<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (const AccountDeviceIdentityStateError &error) {
    const std::string message = error.what();
    if (message == account_device_identity_messages::kStorageUnavailable)
      throw CameraDeviceIdentityException("secure_storage_unavailable");
    if (message == account_device_identity_messages::kInvalidRecord)
      throw CameraDeviceIdentityStateError(kInvalidCameraDeviceIdentityMessage);
    throw;
  }
}

}  // namespace

struct CameraDeviceIdentityRepository::State {
  SecretStore *platformStore = nullptr;
  std::unique_ptr<CameraIdentitySecretStore> redirectingStore;
  std::unique_ptr<AccountDeviceIdentityRepository> identities;
};

namespace {

using CameraRepositoryState = CameraDeviceIdentityRepository::State;

QCoro::Task<std::optional<CameraDeviceIdentity>> loadExistingOnQueue(std::shared_ptr<CameraRepositoryState> state) {
  // Calls are bound before their co_await: g++ 12 may destroy temporaries of an awaited call twice.
  auto load = translated(state->identities->loadExisting());
  const std::optional<AccountDeviceIdentity> identity = co_await std::move(load);
  if (!identity) co_return std::nullopt;
  co_return CameraDeviceIdentity(*identity);
}

QCoro::Task<CameraDeviceIdentity> loadOrCreateOnQueue(std::shared_ptr<CameraRepositoryState> state) {
  auto load = translated(state->identities->loadOrCreate());
  co_return CameraDeviceIdentity(co_await std::move(load));
}

QCoro::Task<> deleteOnQueue(std::shared_ptr<CameraRepositoryState> state, QByteArray fingerprint) {
  auto load = loadExistingOnQueue(state);
  const std::optional<CameraDeviceIdentity> existing = co_await std::move(load);
  if (!existing) co_return;
  if (!constantTimeBytesEqual(existing->fingerprintSha256(), fingerprint))
    throw CameraDeviceIdentityException("camera_identity_scope_conflict");
  try {
    auto remove = state->platformStore->remove(cameraKey());
    co_await std::move(remove);
  } catch (...) {
    throw CameraDeviceIdentityException("secure_storage_unavailable");
  }
  auto reload = loadExistingOnQueue(state);
  if (co_await std::move(reload)) throw CameraDeviceIdentityException("camera_identity_delete_conflict");
}

}  // namespace

CameraDeviceIdentityRepository::CameraDeviceIdentityRepository(
    SecretStore &platformStore, AccountDeviceIdentityRepository::RandomSource randomSource)
    : state_(std::make_shared<CameraRepositoryState>()) {
  state_->platformStore = &platformStore;
  state_->redirectingStore = std::make_unique<CameraIdentitySecretStore>(platformStore);
  state_->identities =
      std::make_unique<AccountDeviceIdentityRepository>(*state_->redirectingStore, std::move(randomSource));
}

CameraDeviceIdentityRepository::~CameraDeviceIdentityRepository() = default;

QCoro::Task<std::optional<CameraDeviceIdentity>> CameraDeviceIdentityRepository::loadExisting() {
  auto state = state_;
  auto operation = cameraOperations().run([state] { return loadExistingOnQueue(state); });
  co_return co_await std::move(operation);
}

QCoro::Task<CameraDeviceIdentity> CameraDeviceIdentityRepository::loadOrCreate() {
  auto state = state_;
  auto operation = cameraOperations().run([state] { return loadOrCreateOnQueue(state); });
  co_return co_await std::move(operation);
}

QCoro::Task<> CameraDeviceIdentityRepository::deleteExactFingerprint(QByteArray fingerprintSha256) {
  if (fingerprintSha256.size() != 32) throw CameraDeviceIdentityException("invalid_device_fingerprint");
  QByteArray fingerprint(fingerprintSha256.constData(), fingerprintSha256.size());
  auto state = state_;
  auto operation = cameraOperations().run([state, fingerprint] { return deleteOnQueue(state, fingerprint); });
  co_await std::move(operation);
}

}  // namespace qf
