#pragma once
// The application's end of the WebRTC engine's method channel. Every call first makes sure the
// engine has received "initialize" {"options": {"logSeverity": "none"}}; the initialized flag is set
// only when an initialize call completes, so calls that start while the first one is in flight each
// send their own. Also owns the global event fan-out. One per process; UI thread only.
#include "core/strict_json.h"
#include "webrtc/channel/webrtc_engine_channel.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <memory>

namespace qf {

// Fans global engine events out as one-entry maps {event name: event map}. An event without a text
// "event" reaches nobody.
class WebRtcEventChannel : public QObject {
  Q_OBJECT

 public:
  explicit WebRtcEventChannel(WebRtcEngineChannel &channel);

 signals:
  void engineEvent(const qf::Json &entry);

 private:
  void onGlobalEvent(const Json &event);
};

// Listens to the global stream and keeps nothing: the application keeps no log.
class NativeLogsListener : public QObject {
  Q_OBJECT

 public:
  explicit NativeLogsListener(WebRtcEventChannel &events);
  const char *severity() const { return "none"; }
};

class WebRTC {
 public:
  explicit WebRTC(WebRtcEngineChannel &channel);
  ~WebRTC();
  WebRTC(const WebRTC &) = delete;
  WebRTC &operator=(const WebRTC &) = delete;

  QCoro::Task<Json> invokeMethod(QString method, Json arguments = nullptr);
  QCoro::Task<> initialize(Json options);
  bool isInitialized() const { return initialized_; }

  WebRtcEngineChannel &channel() { return *channel_; }
  WebRtcEventChannel &eventChannel() { return *events_; }

 private:
  WebRtcEngineChannel *channel_;
  std::unique_ptr<WebRtcEventChannel> events_;
  std::unique_ptr<NativeLogsListener> logs_;
  std::shared_ptr<bool> alive_;
  bool initialized_ = false;
};

}  // namespace qf
