#pragma once
// Creates, loads and exactly deletes the camera's signing key, record
// "quillfence.camera.device_identity.v1". Generation, record format, decoding, caching and signing
// are the account identity repository's, run over a store that redirects its reads and writes to the
// camera record. All operations of all camera repositories share one process-wide queue. UI thread
// only; the platform store must outlive every operation. An invalid record is never replaced or
// removed here.
#include "security/identity/account_device_identity_repository.h"
#include "security/identity/camera_device_identity.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

class CameraDeviceIdentityRepository {
 public:
  static constexpr const char *kStorageKey = "quillfence.camera.device_identity.v1";

  explicit CameraDeviceIdentityRepository(SecretStore &platformStore,
                                          AccountDeviceIdentityRepository::RandomSource randomSource = {});
  ~CameraDeviceIdentityRepository();
  CameraDeviceIdentityRepository(const CameraDeviceIdentityRepository &) = delete;
  CameraDeviceIdentityRepository &operator=(const CameraDeviceIdentityRepository &) = delete;

  QCoro::Task<std::optional<CameraDeviceIdentity>> loadExisting();
  QCoro::Task<CameraDeviceIdentity> loadOrCreate();
  // Removes the camera key only when its fingerprint equals the given 32 bytes; no key: nothing to do.
  QCoro::Task<> deleteExactFingerprint(QByteArray fingerprintSha256);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
