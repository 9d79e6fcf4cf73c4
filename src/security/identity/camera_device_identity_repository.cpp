/*
 * Gives the camera its own signing identity by running AccountDeviceIdentityRepository over a
 * store that swaps the key name. Each public call copies the state pointer, puts its work on the
 * queue from cameraOperations and awaits it; loads then pass through translated, which turns
 * account errors into camera ones. Deletion loads the identity, compares fingerprints, then
 * removes the record through a separate vault on the platform store. The functions ending in
 * OnQueue expect to be running on that queue already.
 */
#include "security/identity/camera_device_identity_repository.h"

#include "core/constant_time_bytes.h"
#include "core/serial_operation_queue.h"
#include "security/identity/device_identity_record.h"
#include "security/store/exact_record_vault.h"

namespace qf {
namespace {

QString cameraKey() { return QString::fromLatin1(CameraDeviceIdentityRepository::kStorageKey); }

// The camera's key under its own record, with the camera's failures: every keychain call bounded,
// a delete confirmed only by its read-back.
struct CameraDeviceIdentityRecord : DeviceIdentityRecordCodec {
  static constexpr char kStorageKey[] = "quillfence.camera.device_identity.v1";

  static CameraDeviceIdentityException unavailable() {
    return CameraDeviceIdentityException("secure_storage_unavailable");
  }
  static CameraDeviceIdentityStateError corrupt() {
    return CameraDeviceIdentityStateError(kInvalidCameraDeviceIdentityMessage);
  }
  static CameraDeviceIdentityException deleteConflict() {
    return CameraDeviceIdentityException("camera_identity_delete_conflict");
  }
};

static_assert(std::string_view(CameraDeviceIdentityRecord::kStorageKey) == CameraDeviceIdentityRepository::kStorageKey);

// Answers the account repository's reads and writes from the camera record, whatever key it names.
// It never deletes: removal goes through the camera record's own exact vault after an exact check.
class CameraIdentitySecretStore final : public SecretStore {
 public:
  explicit CameraIdentitySecretStore(SecretStore &platformStore) : platformStore_(platformStore) {}

  // The requested name is dropped, so the account repository's own key never reaches the platform
  // store.
  QCoro::Task<std::optional<SecretBytes>> read(QString) override { return platformStore_.read(cameraKey()); }
  QCoro::Task<> write(QString, SecretBytes value) override {
    return platformStore_.write(cameraKey(), std::move(value));
  }
  QCoro::Task<> remove(QString) override {
    // Not a coroutine, so this throws at the call itself, before there is a task to await.
    throw std::logic_error("The camera identity store does not delete through the identity repository.");
  }

 private:
  SecretStore &platformStore_;
};

// Each repository wraps the platform store in its own redirecting store, and deletion uses the
// platform store directly, so lanes bound to a store cannot order them against each other. This
// one queue does.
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
    // Account state errors share one type and differ only in their text, so the message selects
    // the camera error. Others, such as a write conflict or bad entropy, pass through unchanged.
    const std::string message = error.what();
    if (message == account_device_identity_messages::kStorageUnavailable)
      throw CameraDeviceIdentityException("secure_storage_unavailable");
    if (message == account_device_identity_messages::kInvalidRecord)
      throw CameraDeviceIdentityStateError(kInvalidCameraDeviceIdentityMessage);
    throw;
  }
}

}  // namespace

// identities refers to the redirecting store, so it is declared after it and destroyed before it.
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
  // Calls the queue-level load, not the public loadExisting: that would queue behind this deletion
  // while this deletion waits for it, and neither would finish. An invalid record throws here, so
  // it is not removed.
  auto load = loadExistingOnQueue(state);
  const std::optional<CameraDeviceIdentity> existing = co_await std::move(load);
  if (!existing) co_return;
  if (!constantTimeBytesEqual(existing->fingerprintSha256(), fingerprint))
    throw CameraDeviceIdentityException("camera_identity_scope_conflict");
  // The redirecting store refuses removal, so this vault works on the platform store. It must live
  // until the await below ends, as the lane's lambda holds it by reference.
  ExactRecordVault<CameraDeviceIdentityRecord> record(*state->platformStore);
  auto removing = record.onLane([&record] { return record.remove(); });
  co_await std::move(removing);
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
  // A deep copy, since a QByteArray made with fromRawData only borrows its caller's buffer, which
  // may be gone by the time the queue gets here.
  QByteArray fingerprint(fingerprintSha256.constData(), fingerprintSha256.size());
  auto state = state_;
  auto operation = cameraOperations().run([state, fingerprint] { return deleteOnQueue(state, fingerprint); });
  co_await std::move(operation);
}

}  // namespace qf
