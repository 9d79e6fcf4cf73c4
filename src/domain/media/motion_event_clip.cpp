/*
 * Gives clip failures their printable names and guards the creation of a reservation. The
 * constructor takes over the id, time and path first and checks them afterwards, so a reservation
 * that exists has kept all its rules. Its printed form shows the time and a fixed placeholder.
 */
#include "domain/media/motion_event_clip.h"

#include <QDir>

namespace qf {

std::string_view motionEventClipFailureName(MotionEventClipFailure failure) {
  // There is no default label, which lets a compiler warn about an enumerator left without a case;
  // the return after the switch covers values outside the enumeration.
  switch (failure) {
    case MotionEventClipFailure::invalidTrigger: return "invalidTrigger";
    case MotionEventClipFailure::sourceUnavailable: return "sourceUnavailable";
    case MotionEventClipFailure::sourceChanged: return "sourceChanged";
    case MotionEventClipFailure::invalidLocalStream: return "invalidLocalStream";
    case MotionEventClipFailure::storageUnavailable: return "storageUnavailable";
    case MotionEventClipFailure::outputTooLarge: return "outputTooLarge";
    case MotionEventClipFailure::invalidMedia: return "invalidMedia";
    case MotionEventClipFailure::recorderStartFailed: return "recorderStartFailed";
    case MotionEventClipFailure::recorderStopFailed: return "recorderStopFailed";
    case MotionEventClipFailure::cleanupRequired: return "cleanupRequired";
  }
  return "storageUnavailable";
}

MotionEventClipReservation::MotionEventClipReservation(QString id, QDateTime occurredAtUtc, QString recordingPath)
    : id_(std::move(id)), occurredAtUtc_(std::move(occurredAtUtc)), recordingPath_(std::move(recordingPath)) {
  // The members are tested because the parameters have been moved from. A local time is refused
  // even where the local zone matches UTC.
  if (id_.isEmpty() || !occurredAtUtc_.isValid() || occurredAtUtc_.timeSpec() != Qt::UTC || recordingPath_.isEmpty() ||
      !QDir::isAbsolutePath(recordingPath_)) {
    throw MotionEventClipException(MotionEventClipFailure::storageUnavailable,
                                   QStringLiteral("The motion clip destination is invalid."));
  }
}

QString MotionEventClipReservation::toString() const {
  return QStringLiteral("MotionEventClipReservation(occurredAtUtc: ") + occurredAtUtc_.toString(Qt::ISODateWithMs) +
         QStringLiteral(", fields: [REDACTED])");
}

}  // namespace qf
