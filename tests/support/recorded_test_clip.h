#pragma once
// A short MP4 of the engine's 320x240 test picture, recorded through the real GStreamer engine, for
// tests that store, serve or play clips. Test and bench only; UI thread.
#include "core/async/wait_for_task.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_recorder.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QFile>
#include <QTemporaryDir>

namespace qf::testing {

// Records about `milliseconds` into `path` and returns the file's bytes.
inline QByteArray recordTestClip(const QString &path, int milliseconds) {
  GstWebRtcEngine engine({GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false});
  WebRTC webrtc(engine);
  MediaStreamPtr stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 30, false)));
  MediaRecorder recorder(webrtc);
  waitForTask(recorder.start(path, stream->getVideoTracks().front()));
  processUntil([] { return false; }, std::chrono::milliseconds(milliseconds));
  (void)waitForTask(recorder.stop());
  waitForTask(stream->dispose());
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The same through a temporary file.
inline QByteArray recordedClip(int milliseconds) {
  QTemporaryDir dir;
  return recordTestClip(dir.filePath(QStringLiteral("clip.mp4")), milliseconds);
}

}  // namespace qf::testing
