#pragma once
// Turns a request for one still frame into a bounded, validated, strictly serial operation: every
// coordinator of the process shares one serial queue, so captures (motion, sound evidence, viewer
// snapshots) and residue scrubs never overlap, and no capture ever starts while the engine may still
// be answering an earlier one. A caller waits at most the queue-wait bound for its turn, which
// outlasts a slow capture ahead of it, and the capture bound for the engine. An engine call that
// never answers holds the queue at most the hold limit, so nothing behind it (quiesce and scrubs
// included) waits without bound; until it answers, every capture whose turn comes is refused rather
// than run beside it. Frames are written by the engine only below a per-user private directory.
// UI thread only.
#include "core/coded_exception.h"
#include "webrtc/channel/media_stream_native.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qf {

enum class FrameCaptureFailure {
  sourceInactive,               // the coordinator was quiesced before, during or after the capture
  captureFailed,                // no answer within the bound (queued wait or engine call)
  emptyFrame,                   // the engine answered zero bytes
  encodedFrameTooLarge,         // more bytes than the caller's limit
  temporaryFrameCleanupFailed,  // residue could not be enumerated, verified or removed
};

const char *frameCaptureFailureName(FrameCaptureFailure value) noexcept;

// A failure of the coordinator with its fixed message (what()). Engine failures of the capture
// itself reach the caller unchanged, as their own types.
class FrameCaptureException : public CodedException<FrameCaptureFailure> {
 public:
  FrameCaptureException(FrameCaptureFailure failure, const std::string &message)
      : CodedException(failure, frameCaptureFailureName(failure), ExceptionText{message}) {}
};

// captureTimeout <= captureHoldLimit < queueWaitTimeout, or the coordinator refuses the timing.
struct FrameCaptureTiming {
  // The caller's bound on the engine call, from the moment its turn comes.
  std::chrono::milliseconds captureTimeout{10000};
  // The caller's bound on waiting for its turn on the process-wide queue. It outlasts the hold
  // limit, so a caller queued behind a capture that is slow but answers is served, never refused.
  std::chrono::milliseconds queueWaitTimeout{40000};
  // How long an engine call that has not answered may hold the queue (from its start); after that
  // the queue moves on to scrubs and to quiesce, the late answer is discarded, and captures are
  // refused until it has come.
  std::chrono::milliseconds captureHoldLimit{30000};
};

// The per-user private directory frames are written below: "quillfence-frames" in the user's
// runtime directory, created 0700 and verified owner-only without following links. Throws
// FileSystemError when it cannot be made private.
QString privateFrameCaptureDirectory();

class WebRtcFrameCaptureCoordinator {
 public:
  static constexpr qint64 kDetectionFrameLimitBytes = 8388608;  // motion samples, sound evidence
  static constexpr qint64 kSnapshotFrameLimitBytes = 33554432;  // viewer snapshots
  static constexpr const char *kResidueFileName = "captureFrame.png";
  static constexpr const char *kResidueDirectoryPrefix = "quillfence-frame-";

  using EncodedFrameOperation = std::function<QCoro::Task<QByteArray>()>;
  // The engine's frame capture of a track into a directory (the seam tests replace).
  using CaptureFunction = std::function<QCoro::Task<QByteArray>(MediaStreamTrackPtr track, QString directory)>;
  using DirectoryProvider = std::function<QString()>;
  // Deletes one file-system entry (a file, a link itself, or an empty directory); throws
  // FileSystemError on failure.
  using ResidueDeleteFunction = std::function<void(const QString &path)>;

  struct Seams {
    CaptureFunction capture;               // default: the track's engine captureFrame
    DirectoryProvider temporaryDirectory;  // default: privateFrameCaptureDirectory
    ResidueDeleteFunction deleteEntry;     // default: unlink, or rmdir for a directory
    FrameCaptureTiming timing;
  };

  WebRtcFrameCaptureCoordinator();
  // A timing whose bounds are not ordered as FrameCaptureTiming says throws std::invalid_argument.
  explicit WebRtcFrameCaptureCoordinator(Seams seams);
  ~WebRtcFrameCaptureCoordinator();
  WebRtcFrameCaptureCoordinator(const WebRtcFrameCaptureCoordinator &) = delete;
  WebRtcFrameCaptureCoordinator &operator=(const WebRtcFrameCaptureCoordinator &) = delete;

  // One encoded frame (PNG) of the video track, at most maximumEncodedBytes long.
  QCoro::Task<QByteArray> capture(qint64 maximumEncodedBytes, MediaStreamTrackPtr track);
  // The validated bytes of `operation`, run as one step of the process-wide queue. A
  // maximumEncodedBytes below 1 throws std::invalid_argument "must be positive".
  QCoro::Task<QByteArray> captureOperation(qint64 maximumEncodedBytes, EncodedFrameOperation operation);
  // Stops captures for good; completes when every accepted capture has finished or been
  // abandoned after the hold limit. Every call shares one drain.
  QCoro::Task<> quiesce();
  bool isQuiesced() const;
  // Removes "captureFrame.png" and every "quillfence-frame-" entry directly in the private
  // directory, never following links, and verifies each is gone. Works in both states.
  QCoro::Task<> scrubTemporaryResidue();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
