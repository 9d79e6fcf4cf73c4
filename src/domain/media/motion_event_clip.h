#pragma once
// The vocabulary shared by the motion clip recorder (media) and the library store that keeps its
// clips (storage): the failures with their fixed user messages, the reservation of one clip, the
// handle that stops a native recording, and the store the recorder saves through.
#include "core/coded_exception.h"
#include "domain/media/media_library_item.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace qf {

enum class MotionEventClipTriggerResult { started, busy, unavailable, cancelled, disposed, failed };

enum class MotionEventClipFailure {
  invalidTrigger,
  sourceUnavailable,
  sourceChanged,
  invalidLocalStream,
  storageUnavailable,
  outputTooLarge,
  invalidMedia,
  recorderStartFailed,
  recorderStopFailed,
  cleanupRequired,
};

std::string_view motionEventClipFailureName(MotionEventClipFailure failure);

// The failure and a fixed text the user may see; neither carries a path or an id.
class MotionEventClipException : public CodedException<MotionEventClipFailure> {
 public:
  MotionEventClipException(MotionEventClipFailure failure, QString message)
      : CodedException("MotionEventClipException", failure, motionEventClipFailureName(failure)),
        message_(std::move(message)) {}
  const QString &message() const { return message_; }

 private:
  QString message_;
};

// The native recorder released the file without a finalized clip: its writer is certainly done.
class MotionEventClipReleasedException : public MotionEventClipException {
 public:
  MotionEventClipReleasedException()
      : MotionEventClipException(MotionEventClipFailure::recorderStopFailed,
                                 QStringLiteral("The motion recorder released without a usable clip.")) {}
};

class MotionEventClipRecordingHandle {
 public:
  virtual ~MotionEventClipRecordingHandle() = default;
  virtual QCoro::Task<> stop() = 0;
};

// A start that failed but left a native recording to stop through `handle`.
class MotionEventClipStartCleanupException : public MotionEventClipException {
 public:
  explicit MotionEventClipStartCleanupException(std::shared_ptr<MotionEventClipRecordingHandle> handle)
      : MotionEventClipException(MotionEventClipFailure::recorderStartFailed,
                                 QStringLiteral("The motion recorder start still requires native cleanup.")),
        handle_(std::move(handle)) {}
  const std::shared_ptr<MotionEventClipRecordingHandle> &handle() const { return handle_; }

 private:
  std::shared_ptr<MotionEventClipRecordingHandle> handle_;
};

// One clip's destination, handed out by the store. Held by shared pointer and compared by identity:
// a copy with equal fields is a different reservation.
class MotionEventClipReservation {
 public:
  // storageUnavailable "The motion clip destination is invalid." for an empty id, a time that is
  // not UTC or a relative path.
  MotionEventClipReservation(QString id, QDateTime occurredAtUtc, QString recordingPath);
  MotionEventClipReservation(const MotionEventClipReservation &) = delete;
  MotionEventClipReservation &operator=(const MotionEventClipReservation &) = delete;

  const QString &id() const { return id_; }
  const QDateTime &occurredAtUtc() const { return occurredAtUtc_; }
  const QString &recordingPath() const { return recordingPath_; }
  // The id and path never print.
  QString toString() const;

 private:
  QString id_;
  QDateTime occurredAtUtc_;
  QString recordingPath_;
};

using MotionEventClipReservationRef = std::shared_ptr<const MotionEventClipReservation>;

// Where the recorder saves; every operation fails with MotionEventClipException. The clip duration
// is given as measured, in microseconds: the store decides how it is rounded and bounded.
class MotionEventClipStore {
 public:
  virtual ~MotionEventClipStore() = default;
  virtual QCoro::Task<MotionEventClipReservationRef> reserve(QDateTime triggerTimeUtc) = 0;
  virtual QCoro::Task<> verifyRecordingDestination(MotionEventClipReservationRef reservation) = 0;
  virtual QCoro::Task<MediaLibraryItem> commit(std::chrono::microseconds duration,
                                               MotionEventClipReservationRef reservation) = 0;
  virtual QCoro::Task<> discard(MotionEventClipReservationRef reservation) = 0;
};

}  // namespace qf
