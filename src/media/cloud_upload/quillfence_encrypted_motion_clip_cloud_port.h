#pragma once
// The production cloud port of a camera: for the camera enrollment stored on this device it keeps
// one camera cloud context (the binding journal and the upload coordinator of that camera scope),
// turns event bindings into journal handles, runs at most one upload or recovery row at a time (a
// second is refused, never queued), remembers the clean-up of an interrupted upload until it is
// settled, resumes pending uploads after a restart and keeps the ciphertext cache in step with the
// journal. A failed upload leaves the journal's record for recovery and holds nothing else open.
// UI thread only; the store, the vaults and the callbacks outlive the port.
#include "media/cloud_upload/control_plane_encrypted_event_upload_coordinator.h"
#include "media/cloud_upload/encrypted_motion_clip_cloud_port.h"

#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class CameraDeviceIdentityRepository;
class CameraEnrollmentVault;
class SecretStore;

namespace detail {
struct CloudPortState;
}

class QuillfenceEncryptedMotionClipCloudPort final : public EncryptedMotionClipCloudPort {
 public:
  // Opens a committed local clip for encryption; with an expected item, the library's current item
  // must equal it.
  using OpenPlaintextSource = std::function<QCoro::Task<std::unique_ptr<LocalEncryptedMotionClipPlaintextSource>>(
      CloudEventBindingHandle handle, QString localMediaItemId, std::optional<MediaLibraryItem> expectedItem)>;
  // The ciphertext cache file of one binding.
  using CiphertextFileFor = std::function<QCoro::Task<QString>(CloudEventBindingHandle handle)>;
  // Deletes every cache file named after a handle value not in the set.
  using ReconcileCiphertextCache = std::function<QCoro::Task<>(QSet<QString> keep)>;

  QuillfenceEncryptedMotionClipCloudPort(SecretStore &store, CameraEnrollmentVault &enrollments,
                                         CameraDeviceIdentityRepository &cameraIdentities, QString authenticationOrigin,
                                         ControlPlaneEncryptedEventUploadCoordinator::ClientFactory clientFactory,
                                         OpenPlaintextSource openPlaintextSource, CiphertextFileFor ciphertextFileFor,
                                         ReconcileCiphertextCache reconcileCiphertextCache);
  ~QuillfenceEncryptedMotionClipCloudPort() override;

  QCoro::Task<EncryptedMotionClipCloudReadiness> loadReadiness() override;
  QCoro::Task<EncryptedMotionClipEventBinding> prepareEventBinding(QDateTime occurredAtUtc) override;
  QCoro::Task<> recordLocalClip(EncryptedMotionClipEventBinding binding, MediaLibraryItem item) override;
  QCoro::Task<> recordAlertPublished(EncryptedMotionClipEventBinding binding,
                                     EncryptedMotionClipAlertPublication publication) override;
  QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadCommittedClip(EncryptedMotionClipEventBinding binding,
                                                                        MediaLibraryItem item) override;
  QCoro::Task<> abandonEventBinding(EncryptedMotionClipEventBinding binding) override;
  QCoro::Task<int> resumePendingUploads() override;
  QCoro::Task<int> recoverConfirmedPendingUploads() override;
  QCoro::Task<> repairUploadJournal() override;
  QCoro::Task<> cancelActiveTransport() override;
  QCoro::Task<> close() override;

 private:
  std::shared_ptr<detail::CloudPortState> state_;
};

}  // namespace qf
