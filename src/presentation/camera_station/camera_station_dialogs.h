#pragma once
// The camera station's dialogs: confirming a stop, choosing the rolling-history window and naming
// the camera for an enrollment. Each is modal over the given widget's window, answers once it is
// closed, and is deleted afterwards. UI thread only.
#include "media/recording/camera_continuous_recording_controller.h"

#include <QString>

#include <QCoroTask>

#include <optional>

class QWidget;

namespace qf {

inline constexpr int kEnrollmentCameraNameMaxLength = 128;

// "Stop Camera Mode?": true only for "Stop camera".
QCoro::Task<bool> confirmCameraModeStop(QWidget *context);

// "Start rolling history?": the chosen window, or none for "Cancel".
QCoro::Task<std::optional<CameraContinuousRecordingWindow>> confirmContinuousRecordingWindow(
    QWidget *context, CameraContinuousRecordingWindow current);

// "Name this camera": the trimmed, valid name, or none for "Cancel".
QCoro::Task<std::optional<QString>> requestEnrollmentCameraName(QWidget *context);

// The enrollment text rule: trimmed, not empty, at most 128 code points and 128 UTF-8 bytes, and no
// control, format, bidirectional or other hidden code point.
bool validEnrollmentCameraName(const QString &name);

}  // namespace qf
