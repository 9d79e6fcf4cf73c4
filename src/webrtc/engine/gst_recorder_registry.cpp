/*
 * Keeps a recorder under its id from start to acknowledged receipt. A successful start enters it
 * in recorders_; a finished stop, or a failed start, leaves a receipt in released_, which stop
 * looks in first. acknowledge removes that receipt.
 */
#include "webrtc/engine/gst_recorder_registry.h"

#include "core/constant_time_bytes.h"
#include "webrtc/channel/webrtc_engine_channel.h"
#include "webrtc/engine/engine_error.h"

namespace qf::gst {

void GstRecorderRegistry::start(qint64 recorderId, const QString &token, const QString &path,
                                std::shared_ptr<MediaTrackHub> hub) {
  auto running = std::make_unique<Running>();
  running->token = token;
  try {
    running->recorder = std::make_unique<GstMediaRecorder>(context_, path, std::move(hub));
  } catch (const std::exception &) {
    Json receipt{
        {"releaseProtocol", 1},   {"recorderId", recorderId}, {"recorderToken", token.toStdString()},
        {"writerReleased", true}, {"clipFinalized", false},   {"failureCode", "recording_initialization_failed"}};
    // Kept so that a later stop with the same token gets this receipt instead of
    // recorder_not_found.
    released_[recorderId] = Released{token, receipt};
    throw WebRtcPlatformException("recording_initialization_failed", "The recorder could not be started.", receipt);
  }
  // Assignment replaces an entry already under this id, so callers must pass an id for which
  // contains() is false.
  recorders_[recorderId] = std::move(running);
}

QCoro::Task<Json> GstRecorderRegistry::stop(qint64 recorderId, QString token) {
  if (auto done = released_.find(recorderId); done != released_.end()) {
    if (!constantTimeTextEqual(done->second.token, token))
      failEngine("recorder_not_found", "No recorder has that identity.");
    co_return done->second.receipt;
  }
  auto it = recorders_.find(recorderId);
  // An unknown id and a wrong token fail alike, so the error does not tell which ids exist.
  if (it == recorders_.end() || !constantTimeTextEqual(it->second->token, token)) {
    failEngine("recorder_not_found", "No recorder has that identity.");
  }
  Running &running = *it->second;
  if (running.stopping) co_return co_await running.stopping->result();
  running.stopping.emplace();
  // A copy, because erasing the entry below destroys the optional while overlapping stops may
  // still wait on the outcome.
  auto stopping = *running.stopping;
  QPointer<QObject> guard(context_);  // the registry lives as long as its context
  auto outcome = co_await running.recorder->stop();
  Json receipt{{"releaseProtocol", 1},
               {"recorderId", recorderId},
               {"recorderToken", token.toStdString()},
               {"writerReleased", true},
               {"clipFinalized", outcome.first}};
  if (outcome.second) receipt["failureCode"] = outcome.second->toStdString();
  // If the context is gone, so is the registry: its maps are left alone, and the receipt still
  // goes to the overlapping stops.
  if (guard) {
    released_[recorderId] = Released{token, receipt};
    recorders_.erase(recorderId);
  }
  stopping.succeed(receipt);
  co_return receipt;
}

void GstRecorderRegistry::acknowledge(qint64 recorderId, const QString &token) {
  if (auto done = released_.find(recorderId);
      done != released_.end() && constantTimeTextEqual(done->second.token, token)) {
    released_.erase(done);
  }
}

}  // namespace qf::gst
