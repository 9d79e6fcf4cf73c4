#pragma once
// The live views' way to the operating system's picture-in-picture window: the in-process channels
// of the native layer (one method channel, one event channel of {"active": bool} maps) and the port
// that speaks them with strict decoding. A port made without native support answers every call
// itself and never touches a channel: nothing is available, entry fails with `unavailable` after the
// dimension check, closing succeeds and no event ever comes. UI thread only.
#include "presentation/live_view/picture_in_picture_values.h"
#include "push/port/native_push_channels.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace qf {

inline constexpr char kPictureInPictureMethodChannel[] = "com.zirazaravedidazav/live_picture_in_picture";
inline constexpr char kPictureInPictureEventsChannel[] = "com.zirazaravedidazav/live_picture_in_picture_events";

// The aspect bounds of an entry request, both dimensions inclusive.
inline constexpr int kPictureInPictureMinAspect = 1;
inline constexpr int kPictureInPictureMaxAspect = 4096;

// The native end of the picture-in-picture channels.
class NativePictureInPictureLayer {
 public:
  NativePictureInPictureLayer()
      : activeEvents_(std::make_shared<NativeEventChannel>(QLatin1String(kPictureInPictureEventsChannel))) {}
  virtual ~NativePictureInPictureLayer() = default;
  NativePictureInPictureLayer(const NativePictureInPictureLayer &) = delete;
  NativePictureInPictureLayer &operator=(const NativePictureInPictureLayer &) = delete;

  // "status", "enter" or "close": answers with the value or throws NativeChannelError /
  // MissingNativeHandler.
  virtual QCoro::Task<Json> invokeMethod(QString method, Json arguments) = 0;
  const std::shared_ptr<NativeEventChannel> &activeEvents() const { return activeEvents_; }

 private:
  std::shared_ptr<NativeEventChannel> activeEvents_;
};

class LiveViewPictureInPictureNativePort {
 public:
  using ActiveListener = std::function<void(bool active)>;
  using ErrorListener = std::function<void(const LiveViewPictureInPictureException &failure)>;

  virtual ~LiveViewPictureInPictureNativePort() = default;
  // Each throws LiveViewPictureInPictureException.
  virtual QCoro::Task<LiveViewPictureInPictureNativeStatus> status() = 0;
  virtual QCoro::Task<bool> enter(int aspectWidth, int aspectHeight) = 0;
  virtual QCoro::Task<bool> requestClose() = 0;
  // Whether the native window is active; errors do not end the subscription.
  [[nodiscard]] virtual NativeEventSubscription listenActiveEvents(ActiveListener onActive, ErrorListener onError) = 0;
};

class MethodChannelLiveViewPictureInPictureNativePort : public LiveViewPictureInPictureNativePort {
 public:
  // `native` may be null when `nativeSupport` is false; it is never used then.
  MethodChannelLiveViewPictureInPictureNativePort(std::shared_ptr<NativePictureInPictureLayer> native,
                                                  bool nativeSupport);

  bool nativeSupport() const { return nativeSupport_; }
  QCoro::Task<LiveViewPictureInPictureNativeStatus> status() override;
  QCoro::Task<bool> enter(int aspectWidth, int aspectHeight) override;
  QCoro::Task<bool> requestClose() override;
  NativeEventSubscription listenActiveEvents(ActiveListener onActive, ErrorListener onError) override;

  // Strict decoding of the native answers; LiveViewPictureInPictureException(invalidResponse) otherwise.
  static LiveViewPictureInPictureNativeStatus decodeStatus(const Json &reply);
  static bool decodeBool(const Json &reply);
  static bool decodeActiveEvent(const Json &event);

 private:
  static QCoro::Task<Json> call(std::shared_ptr<NativePictureInPictureLayer> native, QString method, Json arguments);

  std::shared_ptr<NativePictureInPictureLayer> native_;
  bool nativeSupport_;
};

// The port of this desktop build: no native picture-in-picture, so every entry point stays disabled.
std::unique_ptr<LiveViewPictureInPictureNativePort> createProductionPictureInPicturePort();

}  // namespace qf
