#pragma once
// What the camera's clip share controller and its recovery share: the fixed texts, how an unreadable
// journal is recognised, and the small task helpers. Only the controller's own files include it.
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "security/cloud_media/cloud_event_journal_values.h"

#include <algorithm>
#include <exception>

namespace qf::clip_share_detail {

using Phase = CameraEncryptedMotionClipSharePhase;

inline const QString kNeedsEnrollment =
    QStringLiteral("Encrypted sharing needs an enrolled camera and a current non-empty authorized recipient set.");
inline const QString kNeedsPrerequisites =
    QStringLiteral("Enable motion detection, 10–30 second event clips, and foreground Space alerts first.");
inline const QString kUploadFailed = QStringLiteral("Cloud sharing failed. The encrypted local clip is still saved.");
inline const QString kJournalUnreadable = QStringLiteral(
    "Sealed pending uploads on this camera cannot be verified. Sharing stays off until the upload journal is "
    "repaired.");

// The port's journal failed closed: it cannot be read or verified and waits for its repair.
inline bool unreadableJournal(const std::exception_ptr &failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const CloudEventJournalException &journal) {
    return journal.failure() == CloudEventJournalFailure::recordCorrupt;
  } catch (...) {
    return false;
  }
}

inline qint64 occurrenceKey(const QDateTime &time) { return time.toUTC().toMSecsSinceEpoch(); }

inline QString pendingRecoveryMessage(int n) {
  return QStringLiteral("%1 sealed pending %2 available. Explicitly enable sharing to resume.")
      .arg(n)
      .arg(n == 1 ? QStringLiteral("upload is") : QStringLiteral("uploads are"));
}

inline bool sameBinding(const EncryptedMotionClipEventBinding &a, const EncryptedMotionClipEventBinding &b) {
  return a.handle() == b.handle() && a.occurredAtUtc() == b.occurredAtUtc() &&
         a.eventKeyDigestSha256() == b.eventKeyDigestSha256();
}

inline QCoro::Task<> ignoringFailure(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

inline QCoro::Task<> settledResult(std::optional<SharedOperation<>> operation) {
  if (!operation) co_return;
  try {
    auto waiting = operation->result();
    co_await std::move(waiting);
  } catch (...) {
  }
}

// What a recovery call of the port answered: how many uploads it settled, at most `n`, or its failure.
struct PortCount {
  int count = 0;
  std::exception_ptr failure;
};

template <typename Call>
QCoro::Task<PortCount> countedPortCall(Call call, int n) {
  PortCount result;
  try {
    auto counting = call();
    result.count = std::clamp(co_await std::move(counting), 0, n);
  } catch (...) {
    result.failure = std::current_exception();
  }
  co_return result;
}

}  // namespace qf::clip_share_detail
