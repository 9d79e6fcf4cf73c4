#pragma once
// Carries one committed motion clip of one camera to the cloud: claims the event's binding from the
// journal, encrypts the clip into the cloud container, creates the upload, takes the recipient set,
// seals the event key for every recipient, uploads the ciphertext and commits, recording each
// server-side step in the journal so that a crash resumes the same upload with the same bytes.
// Nothing is retried here. One operation at a time, each on a fresh client; UI thread only. The
// journal, the container and the camera identity outlive every operation.
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "security/cloud_media/cloud_event_binding_journal.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

namespace qf {

class CameraDeviceIdentity;
class CloudEventMediaContainer;
class CloudMediaHpke;
class LocalEncryptedMotionClipPlaintextSource;

// A wrong-state call: an operation while another runs, or after close.
class EncryptedEventUploadStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A committed upload.
class ControlPlaneEncryptedEventUploadOutcome {
 public:
  ControlPlaneEncryptedEventUploadOutcome(QString assetId, QDateTime availableAtUtc)
      : assetId_(std::move(assetId)), availableAtUtc_(std::move(availableAtUtc)) {}
  const QString &assetId() const { return assetId_; }
  const QDateTime &availableAtUtc() const { return availableAtUtc_; }
  QString toString() const {
    return QStringLiteral("ControlPlaneEncryptedEventUploadOutcome(assetId: [REDACTED], availableAtUtc: %1)")
        .arg(availableAtUtc_.toString(Qt::ISODateWithMs));
  }

 private:
  QString assetId_;
  QDateTime availableAtUtc_;
};

namespace detail {
struct UploadCoordinatorState;
}

class ControlPlaneEncryptedEventUploadCoordinator {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneEncryptedEventMediaClient>()>;

  ControlPlaneEncryptedEventUploadCoordinator(ClientFactory clientFactory, CloudEventBindingJournal &journal,
                                              std::shared_ptr<CloudEventMediaContainer> container,
                                              std::shared_ptr<const CloudMediaHpke> hpke, QString authenticationOrigin);
  ~ControlPlaneEncryptedEventUploadCoordinator();
  ControlPlaneEncryptedEventUploadCoordinator(const ControlPlaneEncryptedEventUploadCoordinator &) = delete;
  ControlPlaneEncryptedEventUploadCoordinator &operator=(const ControlPlaneEncryptedEventUploadCoordinator &) = delete;

  // How many recipient devices are registered for the journal's camera scope.
  QCoro::Task<ControlPlaneRecipientReadiness> recipientReadiness(QString deviceKeyId,
                                                                 const CameraDeviceIdentity &identity);
  // Uploads (or resumes) the event of `handle`; `destinationFile` receives the container.
  QCoro::Task<ControlPlaneEncryptedEventUploadOutcome> uploadPending(QString destinationFile, QString deviceKeyId,
                                                                     CloudEventBindingHandle handle,
                                                                     LocalEncryptedMotionClipPlaintextSource &source,
                                                                     const CameraDeviceIdentity &identity);
  // Aborts the running operation's transfer and plaintext reading and waits until it let go.
  QCoro::Task<> cancelActiveTransport();
  // Cancels and refuses every later operation; a failed close may be repeated.
  QCoro::Task<> close();
  bool isClosed() const;

 private:
  std::shared_ptr<detail::UploadCoordinatorState> state_;
};

}  // namespace qf
