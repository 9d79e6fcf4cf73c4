#pragma once
// An engine behind the channel interface for controller tests: records every call, answers from
// per-method handlers (null when none is set), can hold the replies of chosen methods until the
// test settles them, and emits any event the test asks for. UI thread only.
#include "core/async/shared_operation.h"
#include "core/strict_json.h"
#include "webrtc/channel/webrtc_engine_channel.h"

#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace qf {

class FakeWebRtcEngine : public WebRtcEngineChannel {
  Q_OBJECT

 public:
  struct Call {
    QString method;
    Json arguments;
  };
  // Returns the reply or throws (a WebRtcPlatformException to answer with a platform error).
  using Handler = std::function<Json(const Json &arguments)>;

  QCoro::Task<Json> invokeMethod(QString method, Json arguments) override;

  void setHandler(const QString &method, Handler handler) { handlers_[method] = std::move(handler); }
  void setReply(const QString &method, Json reply);
  void setPlatformError(const QString &method, std::string code, std::optional<std::string> message,
                        Json details = nullptr);

  // Replies of this method wait until completePending/failPending settles the oldest one.
  void holdReplies(const QString &method) { held_.insert(method); }
  std::size_t pendingCount(const QString &method) const;
  void completePending(const QString &method, Json reply);
  void failPending(const QString &method, std::exception_ptr failure);

  const std::vector<Call> &calls() const { return calls_; }
  std::vector<Call> callsOf(const QString &method) const;
  std::vector<QString> methods() const;
  void clearCalls() { calls_.clear(); }

  void emitGlobal(const Json &event) { emit globalEvent(event); }
  void emitPeer(const QString &peerConnectionId, const Json &event) {
    deliverPeerConnectionEvent(peerConnectionId, event);
  }
  void emitTexture(qint64 textureId, const Json &event) { deliverTextureEvent(textureId, event); }
  void emitFrame(qint64 textureId, const QImage &frame) { deliverTextureFrame(textureId, frame); }

 private:
  std::vector<Call> calls_;
  std::map<QString, Handler> handlers_;
  std::set<QString> held_;
  std::map<QString, std::deque<SharedOperation<Json>>> pending_;
};

}  // namespace qf
