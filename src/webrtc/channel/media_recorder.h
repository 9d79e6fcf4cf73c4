#pragma once
// Records one video track into an MP4 file through the engine. Every call is bound to one recorder
// identity (a random id and a 16-byte secure token); start is idempotent for equal arguments; the
// end of recording must come back as a release receipt that proves, with that identity, that the
// engine released its file writer. Anything unproven is reported as unverified so the caller keeps
// the destination under cleanup custody. One recorder per clip, never reused; UI thread only.
#include "core/async/shared_operation.h"
#include "core/strict_json.h"
#include "webrtc/channel/media_stream_native.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

namespace qf {

class WebRTC;

class RecorderReleaseReceipt {
 public:
  RecorderReleaseReceipt(bool clipFinalized, std::optional<QString> failureCode)
      : clipFinalized_(clipFinalized), failureCode_(std::move(failureCode)) {}
  bool clipFinalized() const { return clipFinalized_; }
  const std::optional<QString> &failureCode() const { return failureCode_; }
  QString toString() const { return QStringLiteral("RecorderReleaseReceipt(fields: [REDACTED])"); }

 private:
  bool clipFinalized_;
  std::optional<QString> failureCode_;
};

class RecorderReleasedException : public std::runtime_error {
 public:
  explicit RecorderReleasedException(RecorderReleaseReceipt receipt)
      : std::runtime_error("Native recorder released without a usable clip."), receipt_(std::move(receipt)) {}
  const RecorderReleaseReceipt &receipt() const { return receipt_; }

 private:
  RecorderReleaseReceipt receipt_;
};

class RecorderStartCleanupRequiredException : public std::runtime_error {
 public:
  RecorderStartCleanupRequiredException() : std::runtime_error("Native recorder start cleanup remains required.") {}
};

class RecorderReleaseUnverifiedException : public std::runtime_error {
 public:
  RecorderReleaseUnverifiedException() : std::runtime_error("Native recorder release remains unverified.") {}
};

// Verifies a receipt map against the recorder's identity; throws RecorderReleaseUnverifiedException.
RecorderReleaseReceipt verifyRecorderReleaseReceipt(const Json &value, qint64 recorderId, const QString &recorderToken);

class MediaRecorderNative {
 public:
  explicit MediaRecorderNative(WebRTC &webrtc);
  // For tests: a fixed identity.
  MediaRecorderNative(WebRTC &webrtc, qint64 recorderId, QString recorderToken);

  qint64 recorderId() const { return recorderId_; }
  const QString &recorderToken() const { return recorderToken_; }

  QCoro::Task<> start(QString path, MediaStreamTrackPtr videoTrack);
  QCoro::Task<RecorderReleaseReceipt> stop();

 private:
  struct State;
  Json releaseBinding() const;
  static QCoro::Task<> dispatchStart(std::shared_ptr<State> state, Json arguments);
  static QCoro::Task<> runStop(std::shared_ptr<State> state, SharedOperation<RecorderReleaseReceipt> operation);
  static void keepReceipt(const std::shared_ptr<State> &state, const RecorderReleaseReceipt &receipt);

  std::shared_ptr<State> state_;
  qint64 recorderId_;
  QString recorderToken_;
};

class MediaRecorder {
 public:
  explicit MediaRecorder(WebRTC &webrtc) : native_(std::make_unique<MediaRecorderNative>(webrtc)) {}
  QCoro::Task<> start(QString path, MediaStreamTrackPtr videoTrack) {
    return native_->start(std::move(path), std::move(videoTrack));
  }
  QCoro::Task<RecorderReleaseReceipt> stop() { return native_->stop(); }

 private:
  std::unique_ptr<MediaRecorderNative> native_;
};

}  // namespace qf
