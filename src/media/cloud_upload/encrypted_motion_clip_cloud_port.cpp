/*
 * Checks the values that cross the cloud port, prints them for logs, and supplies the port that
 * does nothing. The constructors of the event binding and the alert publication store their
 * arguments first and then validate them, so a bad value ends in std::invalid_argument and no
 * object exists. The toString methods print times, counts and outcomes but leave out handles,
 * digests and identifiers. The unavailable port touches no storage or network: preparing a binding
 * fails, an upload reports `failed`, and its remaining methods finish at once with an empty or
 * zero result.
 */
#include "media/cloud_upload/encrypted_motion_clip_cloud_port.h"

#include <QRegularExpression>

namespace qf {

namespace {

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString printedTime(const QDateTime &time) { return time.toString(Qt::ISODateWithMs); }

// The time spec itself must be UTC. A local time is refused even where the local offset happens to
// be zero, so callers convert with toUTC() first.
bool isUtc(const QDateTime &time) { return time.isValid() && time.timeSpec() == Qt::UTC; }

}  // namespace

QString EncryptedMotionClipCloudReadiness::toString() const {
  // The two-string arg() fills %1 and %2 in one pass. Each later arg() then fills the lowest
  // marker left, so the order of the calls must follow %3, %4, %5.
  return QStringLiteral(
             "EncryptedMotionClipCloudReadiness(cameraEnrolled: %1, recipientSetCurrent: %2, registeredRecipientCount: "
             "%3, recoverablePendingUploadCount: %4, confirmedRecoverablePendingUploadCount: %5)")
      .arg(flag(cameraEnrolled_), flag(recipientSetCurrent_))
      .arg(registeredRecipientCount_)
      .arg(recoverablePendingUploadCount_)
      .arg(confirmedRecoverablePendingUploadCount_);
}

EncryptedMotionClipEventBinding::EncryptedMotionClipEventBinding(QString handle, QDateTime occurredAtUtc,
                                                                 QByteArray eventKeyDigestSha256)
    : handle_(std::move(handle)),
      occurredAtUtc_(std::move(occurredAtUtc)),
      digest_(eventKeyDigestSha256.constData(), eventKeyDigestSha256.size()) {
  // \A and \z tie the match to the whole string, whereas $ would let a trailing newline through. A
  // handle of 15 characters fails and one of 16 passes.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{16,128}\\z"));
  if (!pattern.match(handle_).hasMatch() || !isUtc(occurredAtUtc_) || digest_.size() != 32) {
    throw std::invalid_argument("invalid encrypted motion event binding");
  }
}

QString EncryptedMotionClipEventBinding::toString() const {
  return QStringLiteral("EncryptedMotionClipEventBinding(occurredAtUtc: %1, fields: [REDACTED])")
      .arg(printedTime(occurredAtUtc_));
}

EncryptedMotionClipAlertPublication::EncryptedMotionClipAlertPublication(QString alertId, QString spaceId,
                                                                         QString cameraId, qint64 cameraRevision,
                                                                         QDateTime occurredAtUtc)
    : alertId_(std::move(alertId)),
      spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      occurredAtUtc_(std::move(occurredAtUtc)) {
  // size() counts UTF-16 units, so an identifier of 128 units passes and one of 129 fails.
  const auto valid = [](const QString &id) { return !id.isEmpty() && id.size() <= 128; };
  if (!valid(alertId_) || !valid(spaceId_) || !valid(cameraId_) || cameraRevision_ < 1 || !isUtc(occurredAtUtc_)) {
    throw std::invalid_argument("invalid encrypted motion alert publication");
  }
}

QString EncryptedMotionClipAlertPublication::toString() const {
  return QStringLiteral(
             "EncryptedMotionClipAlertPublication(cameraRevision: %1, occurredAtUtc: %2, identifiers: [REDACTED])")
      .arg(cameraRevision_)
      .arg(printedTime(occurredAtUtc_));
}

QString EncryptedMotionClipCloudUploadResult::toString() const {
  return QStringLiteral("EncryptedMotionClipCloudUploadResult(%1; fields: [REDACTED])")
      .arg(outcome_ == EncryptedMotionClipCloudUploadOutcome::stored ? QStringLiteral("stored")
                                                                     : QStringLiteral("failed"));
}

QCoro::Task<EncryptedMotionClipCloudReadiness> UnavailableEncryptedMotionClipCloudPort::loadReadiness() {
  co_return EncryptedMotionClipCloudReadiness::none();
}

QCoro::Task<EncryptedMotionClipEventBinding> UnavailableEncryptedMotionClipCloudPort::prepareEventBinding(QDateTime) {
  // The co_return below makes this a coroutine, so the exception is stored in the task and reaches
  // the caller at co_await, not at the call.
  throw EncryptedMotionClipCloudStateError("Encrypted motion sharing is unavailable.");
  co_return EncryptedMotionClipEventBinding(QString(), QDateTime(), QByteArray());
}

QCoro::Task<> UnavailableEncryptedMotionClipCloudPort::recordLocalClip(EncryptedMotionClipEventBinding,
                                                                       MediaLibraryItem) {
  co_return;
}

QCoro::Task<> UnavailableEncryptedMotionClipCloudPort::recordAlertPublished(EncryptedMotionClipEventBinding,
                                                                            EncryptedMotionClipAlertPublication) {
  co_return;
}

QCoro::Task<EncryptedMotionClipCloudUploadResult> UnavailableEncryptedMotionClipCloudPort::uploadCommittedClip(
    EncryptedMotionClipEventBinding, MediaLibraryItem) {
  // An outcome and not an exception, because the interface promises that an upload does not throw.
  co_return EncryptedMotionClipCloudUploadResult(EncryptedMotionClipCloudUploadOutcome::failed);
}

QCoro::Task<> UnavailableEncryptedMotionClipCloudPort::abandonEventBinding(EncryptedMotionClipEventBinding) {
  co_return;
}

QCoro::Task<int> UnavailableEncryptedMotionClipCloudPort::resumePendingUploads() { co_return 0; }
QCoro::Task<int> UnavailableEncryptedMotionClipCloudPort::recoverConfirmedPendingUploads() { co_return 0; }
QCoro::Task<> UnavailableEncryptedMotionClipCloudPort::repairUploadJournal() { co_return; }
QCoro::Task<> UnavailableEncryptedMotionClipCloudPort::cancelActiveTransport() { co_return; }
QCoro::Task<> UnavailableEncryptedMotionClipCloudPort::close() { co_return; }

}  // namespace qf
