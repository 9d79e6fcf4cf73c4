#pragma once
// The recorders the engine runs and the release receipts of those that ended, by recorder id. A
// recorder is reached only with its token (compared in constant time). A receipt stays until it is
// acknowledged, so a repeated stop gets the same receipt, and stops that overlap share one. Ids
// are never reused while a recorder or its receipt is kept. UI thread.
#include "core/async/shared_operation.h"
#include "core/strict_json.h"
#include "webrtc/engine/gst_media_recorder.h"
#include "webrtc/engine/media_track_hub.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <map>
#include <memory>
#include <optional>

namespace qf::gst {

class GstRecorderRegistry {
 public:
  explicit GstRecorderRegistry(QObject *context) : context_(context) {}

  // True while a recorder with that id runs or its receipt waits.
  bool contains(qint64 recorderId) const { return recorders_.contains(recorderId) || released_.contains(recorderId); }

  // Starts recording `hub` into `path`. When the recorder cannot start, its receipt is kept and
  // WebRtcPlatformException "recording_initialization_failed" carries it.
  void start(qint64 recorderId, const QString &token, const QString &path, std::shared_ptr<MediaTrackHub> hub);

  // The release receipt; throws EngineError "recorder_not_found" for an unknown id or wrong token.
  QCoro::Task<Json> stop(qint64 recorderId, QString token);

  // Forgets a receipt; unknown ids and wrong tokens are ignored.
  void acknowledge(qint64 recorderId, const QString &token);

  void clear() { recorders_.clear(); }

 private:
  struct Running {
    QString token;
    std::unique_ptr<GstMediaRecorder> recorder;
    std::optional<SharedOperation<Json>> stopping;
  };
  struct Released {
    QString token;
    Json receipt;
  };

  QObject *context_;
  std::map<qint64, std::unique_ptr<Running>> recorders_;
  std::map<qint64, Released> released_;
};

}  // namespace qf::gst
