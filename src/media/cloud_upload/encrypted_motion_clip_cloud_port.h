#pragma once
// The camera side's one entry to encrypted cloud sharing of motion clips. Its value types carry no
// secret and no key: a readiness summary, an event binding (handle, time, event-key digest), the
// published alert as the clip pipeline sees it and an upload result. The unavailable port stands in
// when no authentication origin is configured. UI thread only.
#include "domain/media/media_library_item.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <stdexcept>

namespace qf {

// A wrong-state call of a cloud port ("Encrypted motion sharing is closed." and the like).
class EncryptedMotionClipCloudStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class EncryptedMotionClipCloudReadiness {
 public:
  EncryptedMotionClipCloudReadiness(bool cameraEnrolled, bool recipientSetCurrent, int registeredRecipientCount,
                                    int recoverablePendingUploadCount, int confirmedRecoverablePendingUploadCount)
      : cameraEnrolled_(cameraEnrolled),
        recipientSetCurrent_(recipientSetCurrent),
        registeredRecipientCount_(registeredRecipientCount),
        recoverablePendingUploadCount_(recoverablePendingUploadCount),
        confirmedRecoverablePendingUploadCount_(confirmedRecoverablePendingUploadCount) {}
  static EncryptedMotionClipCloudReadiness none() { return {false, false, 0, 0, 0}; }

  bool cameraEnrolled() const { return cameraEnrolled_; }
  bool recipientSetCurrent() const { return recipientSetCurrent_; }
  int registeredRecipientCount() const { return registeredRecipientCount_; }
  int recoverablePendingUploadCount() const { return recoverablePendingUploadCount_; }
  int confirmedRecoverablePendingUploadCount() const { return confirmedRecoverablePendingUploadCount_; }
  bool isReady() const { return cameraEnrolled_ && recipientSetCurrent_ && registeredRecipientCount_ > 0; }
  bool operator==(const EncryptedMotionClipCloudReadiness &) const = default;
  QString toString() const;

 private:
  bool cameraEnrolled_;
  bool recipientSetCurrent_;
  int registeredRecipientCount_;
  int recoverablePendingUploadCount_;
  int confirmedRecoverablePendingUploadCount_;
};

class EncryptedMotionClipEventBinding {
 public:
  // handle: [A-Za-z0-9_-]{16,128}; a UTC time; a 32-byte digest. Else std::invalid_argument
  // "invalid encrypted motion event binding".
  EncryptedMotionClipEventBinding(QString handle, QDateTime occurredAtUtc, QByteArray eventKeyDigestSha256);
  const QString &handle() const { return handle_; }
  const QDateTime &occurredAtUtc() const { return occurredAtUtc_; }
  QByteArray eventKeyDigestSha256() const { return QByteArray(digest_.constData(), digest_.size()); }
  QString toString() const;

 private:
  QString handle_;
  QDateTime occurredAtUtc_;
  QByteArray digest_;
};

class EncryptedMotionClipAlertPublication {
 public:
  // Identifiers of 1 to 128 characters, a revision above 0, a UTC time. Else std::invalid_argument
  // "invalid encrypted motion alert publication".
  EncryptedMotionClipAlertPublication(QString alertId, QString spaceId, QString cameraId, qint64 cameraRevision,
                                      QDateTime occurredAtUtc);
  const QString &alertId() const { return alertId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  const QDateTime &occurredAtUtc() const { return occurredAtUtc_; }
  QString toString() const;

 private:
  QString alertId_;
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  QDateTime occurredAtUtc_;
};

enum class EncryptedMotionClipCloudUploadOutcome { stored, failed };

class EncryptedMotionClipCloudUploadResult {
 public:
  explicit EncryptedMotionClipCloudUploadResult(EncryptedMotionClipCloudUploadOutcome outcome) : outcome_(outcome) {}
  EncryptedMotionClipCloudUploadOutcome outcome() const { return outcome_; }
  QString toString() const;

 private:
  EncryptedMotionClipCloudUploadOutcome outcome_;
};

class EncryptedMotionClipCloudPort {
 public:
  virtual ~EncryptedMotionClipCloudPort() = default;
  virtual QCoro::Task<EncryptedMotionClipCloudReadiness> loadReadiness() = 0;
  // Starts the durable record of one motion event; the binding's time is the given time.
  virtual QCoro::Task<EncryptedMotionClipEventBinding> prepareEventBinding(QDateTime occurredAtUtc) = 0;
  virtual QCoro::Task<> recordLocalClip(EncryptedMotionClipEventBinding binding, MediaLibraryItem item) = 0;
  virtual QCoro::Task<> recordAlertPublished(EncryptedMotionClipEventBinding binding,
                                             EncryptedMotionClipAlertPublication publication) = 0;
  // Never fails: every failure is the outcome `failed`.
  virtual QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadCommittedClip(EncryptedMotionClipEventBinding binding,
                                                                                MediaLibraryItem item) = 0;
  virtual QCoro::Task<> abandonEventBinding(EncryptedMotionClipEventBinding binding) = 0;
  // How many recoverable bindings were completed (uploaded, or cleaned up after a confirmed commit).
  virtual QCoro::Task<int> resumePendingUploads() = 0;
  // The same, only for bindings the server already holds an upload of.
  virtual QCoro::Task<int> recoverConfirmedPendingUploads() = 0;
  // The owner's explicit repair of an upload journal that cannot be read or verified: keeps every
  // pending upload that still verifies and removes only the unreadable records. A journal that reads
  // whole is left as it is.
  virtual QCoro::Task<> repairUploadJournal() = 0;
  virtual QCoro::Task<> cancelActiveTransport() = 0;
  virtual QCoro::Task<> close() = 0;
};

// Sharing without an authentication origin: never ready, never binds, never uploads.
class UnavailableEncryptedMotionClipCloudPort final : public EncryptedMotionClipCloudPort {
 public:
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
};

}  // namespace qf
