#pragma once
// Saves the evidence frame of a detection (motion or sound) as a snapshot item of the media
// library: reserve, write atomically, commit; after a failure a snapshot the library did commit
// (same id, fields, length and digest) is returned, otherwise the reservation is discarded and the
// failure raised unchanged. Also the outcome of deleting one saved item as the events screens
// report it. UI thread only. Failures: MediaLibraryException (invalidInput for their own checks)
// or whatever the library raised.
#include "domain/media/media_library_item.h"
#include "domain/media/media_library_kinds.h"
#include "domain/motion/motion_detection_event.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

namespace qf {

class LocalMediaLibrary;

enum class LocalMediaDeletionOutcome { deleted, refusedInUse, noLongerPresent, failed };

// What a detection store reads of a committed motion or sound event.
struct DetectionEvidenceEvent {
  QDateTime occurredAt;
  MotionEncodedImageFormat evidenceFormat = MotionEncodedImageFormat::png;
  QByteArray readOnlyEvidenceFrame;

  static DetectionEvidenceEvent of(const MotionDetectionEvent &event) {
    return {event.occurredAt(), event.evidenceFormat(), event.readOnlyEvidenceFrame()};
  }
};

class LocalMediaLibraryDetectionSnapshotStore {
 public:
  LocalMediaLibraryDetectionSnapshotStore(LocalMediaLibrary *library, QString cameraId);

  // The trigger must be motion or sound and the bytes non-empty (invalidInput); the time is kept
  // in UTC whole milliseconds; PNG is saved as "png", JPEG as "jpg".
  QCoro::Task<MediaLibraryItem> save(QByteArray encodedFrame, MotionEncodedImageFormat format, QDateTime time,
                                     MediaLibraryTrigger trigger);

 private:
  LocalMediaLibrary *library_;
  QString cameraId_;
};

class LocalMediaLibraryDetectionEventStore {
 public:
  // invalidInput for a camera id the library refuses or a trigger other than motion and sound.
  LocalMediaLibraryDetectionEventStore(QString cameraId, LocalMediaLibrary *library, MediaLibraryTrigger trigger);

  QCoro::Task<MediaLibraryItem> save(DetectionEvidenceEvent event);
  MediaLibraryTrigger trigger() const { return trigger_; }

 private:
  MediaLibraryTrigger trigger_;
  LocalMediaLibraryDetectionSnapshotStore snapshots_;
};

}  // namespace qf
