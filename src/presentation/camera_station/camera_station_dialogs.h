#pragma once
// The camera station's dialogs: confirming a stop, choosing the rolling-history window and naming
// the camera for an enrollment. Each is built modal over the given widget's window; the station's
// controller opens it through the dialog step and reads the answer. UI thread only.
#include "media/recording/camera_continuous_recording_controller.h"
#include "presentation/common/dialog_step.h"

#include <QString>

class QWidget;

namespace qf {

inline constexpr int kEnrollmentCameraNameMaxLength = 128;

// "Share new motion clips?": accepted only for "Share new clips"; "Cancel" or dismissing rejects.
QDialog *confirmEncryptedMotionClipSharingDialog(QWidget *context);

// "Repair sealed upload journal?": accepted only for "Repair journal"; keeping it is the default.
QDialog *repairEncryptedMotionUploadJournalDialog(QWidget *context);

// "Stop Camera Mode?": accepted only for "Stop camera".
QDialog *cameraModeStopDialog(QWidget *context);

// "Cancel saved camera recovery?": accepted only for "Cancel at server"; keeping it is the default.
QDialog *abandonDurableRecoveryDialog(QWidget *context);

// "Remove this camera's Space enrollment?": accepted only for "Remove enrollment"; keeping it is the
// default.
QDialog *clearEndedCameraEnrollmentDialog(QWidget *context);

// "Start rolling history?": the chosen window; "Cancel" rejects.
DialogQuestion<CameraContinuousRecordingWindow> continuousRecordingWindowQuestion(
    QWidget *context, CameraContinuousRecordingWindow current);

// "Name this camera": the trimmed, valid name; "Cancel" rejects, an invalid name keeps it open.
DialogQuestion<QString> enrollmentCameraNameQuestion(QWidget *context);

// The enrollment text rule: trimmed, not empty, at most 128 code points and 128 UTF-8 bytes, and no
// control, format, bidirectional or other hidden code point.
bool validEnrollmentCameraName(const QString &name);

}  // namespace qf
