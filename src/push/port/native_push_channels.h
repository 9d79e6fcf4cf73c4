#pragma once
// The in-process form of the channels to the application's native push layer: one method channel
// (a named call with one argument value, answered with one value or a platform-channel error
// carrying a code) and event channels (a stream of values or errors; the first listener opens the
// native stream, the last one to cancel closes it). Values follow the UI toolkit's method codec:
// null, booleans, integers, texts, lists and maps, held as strict JSON values. A native layer
// implements NativePushLayer; tests script one. UI thread only.
#include "core/strict_json.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf {

inline constexpr char kMotionPushMethodChannel[] = "com.zirazaravedidazav/motion_push";
inline constexpr char kMotionPushTokenEventsChannel[] = "com.zirazaravedidazav/motion_push/token_events";
inline constexpr char kMotionPushActivationEventsChannel[] = "com.zirazaravedidazav/motion_push/activation_events";

// A platform-channel error: the native side's code (any text).
class NativeChannelError : public std::runtime_error {
 public:
  explicit NativeChannelError(std::string code) : std::runtime_error("NativeChannelError"), code_(std::move(code)) {}
  const std::string &code() const noexcept { return code_; }

 private:
  std::string code_;
};

// The call has no handler on the native side.
class MissingNativeHandler : public std::runtime_error {
 public:
  MissingNativeHandler() : std::runtime_error("MissingNativeHandler") {}
};

class NativeEventChannel;

// One listener's hold on an event channel; releasing it (or destroying it) cancels the listener.
class NativeEventSubscription {
 public:
  NativeEventSubscription() = default;
  NativeEventSubscription(std::weak_ptr<NativeEventChannel> channel, int id) : channel_(std::move(channel)), id_(id) {}
  NativeEventSubscription(NativeEventSubscription &&other) noexcept;
  NativeEventSubscription &operator=(NativeEventSubscription &&other) noexcept;
  NativeEventSubscription(const NativeEventSubscription &) = delete;
  NativeEventSubscription &operator=(const NativeEventSubscription &) = delete;
  ~NativeEventSubscription() { cancel(); }
  void cancel();

 private:
  std::weak_ptr<NativeEventChannel> channel_;
  int id_ = 0;
};

class NativeEventChannel : public std::enable_shared_from_this<NativeEventChannel> {
 public:
  using EventListener = std::function<void(const Json &)>;
  using ErrorListener = std::function<void(const std::string &code)>;

  explicit NativeEventChannel(QString name) : name_(std::move(name)) {}
  const QString &name() const { return name_; }

  // Application side.
  [[nodiscard]] NativeEventSubscription listen(EventListener onEvent, ErrorListener onError);
  // Native side: delivered synchronously to every listener; nothing happens while the stream is closed.
  void send(const Json &event);
  void sendError(const std::string &code);
  bool isOpen() const { return !listeners_.empty(); }
  // Called with true when the first listener arrives and false when the last one leaves.
  void setStreamObserver(std::function<void(bool open)> observer) { observer_ = std::move(observer); }

 private:
  friend class NativeEventSubscription;
  void cancel(int id);
  struct Listener {
    int id;
    EventListener onEvent;
    ErrorListener onError;
  };
  QString name_;
  std::vector<Listener> listeners_;
  int nextId_ = 1;
  std::function<void(bool)> observer_;
};

// The native end of the three motion-push channels.
class NativePushLayer {
 public:
  NativePushLayer()
      : tokenEvents_(std::make_shared<NativeEventChannel>(QLatin1String(kMotionPushTokenEventsChannel))),
        activationEvents_(std::make_shared<NativeEventChannel>(QLatin1String(kMotionPushActivationEventsChannel))) {}
  virtual ~NativePushLayer() = default;
  NativePushLayer(const NativePushLayer &) = delete;
  NativePushLayer &operator=(const NativePushLayer &) = delete;

  // The method channel: answers with the value or throws NativeChannelError / MissingNativeHandler.
  virtual QCoro::Task<Json> invokeMethod(QString method, Json arguments) = 0;
  const std::shared_ptr<NativeEventChannel> &tokenEvents() const { return tokenEvents_; }
  const std::shared_ptr<NativeEventChannel> &activationEvents() const { return activationEvents_; }

 private:
  std::shared_ptr<NativeEventChannel> tokenEvents_;
  std::shared_ptr<NativeEventChannel> activationEvents_;
};

}  // namespace qf
