#pragma once
// How a controller that runs over a paired channel (the remote camera enrollment, the trusted
// transfer) holds it: three subscriptions, to the connection states, the relayed messages and the
// transport errors, each handed to the controller only while it lives and dropped together; the
// opening once the controller has entered `connecting`; and the awaited disposal. UI thread only.
#include "pairing/enrollment/remote_camera_enrollment_signaling.h"

#include <QCoroTask>

#include <array>
#include <functional>
#include <memory>

namespace qf {

class PairedChannelLink {
 public:
  template <typename Controller>
  struct Handlers {
    void (*onState)(const std::shared_ptr<Controller> &, const SignalingConnectionState &);
    void (*onMessage)(const std::shared_ptr<Controller> &, const std::shared_ptr<const SignalingMessage> &);
    void (*onError)(const std::shared_ptr<Controller> &, const SignalingTransportException &);
  };

  // The controller is held by weak reference: the channel never keeps it alive.
  template <typename Controller>
  void subscribe(RemoteCameraEnrollmentSignaling *channel, const std::shared_ptr<Controller> &controller,
                 Handlers<Controller> handlers) {
    const std::weak_ptr<Controller> weak = controller;
    subscriptions_[0] = QObject::connect(channel, &RemoteCameraEnrollmentSignaling::stateChanged, channel,
                                         [weak, on = handlers.onState](const SignalingConnectionState &state) {
                                           if (auto alive = weak.lock()) on(alive, state);
                                         });
    subscriptions_[1] =
        QObject::connect(channel, &RemoteCameraEnrollmentSignaling::messageReceived, channel,
                         [weak, on = handlers.onMessage](const std::shared_ptr<const SignalingMessage> &message) {
                           if (auto alive = weak.lock()) on(alive, message);
                         });
    subscriptions_[2] = QObject::connect(channel, &RemoteCameraEnrollmentSignaling::errorOccurred, channel,
                                         [weak, on = handlers.onError](const SignalingTransportException &error) {
                                           if (auto alive = weak.lock()) on(alive, error);
                                         });
  }
  void unsubscribe();

  // Opens the channel. Afterwards, unless `current()` says the controller has moved on meanwhile:
  // `failed()` when it could not open, else `connected()` once the channel reports it is connected.
  static QCoro::Task<> open(RemoteCameraEnrollmentSignaling *channel, std::function<bool()> current,
                            std::function<void()> failed, std::function<void()> connected);
  // Disposes the channel; its failure changes nothing for the controller.
  static QCoro::Task<> dispose(RemoteCameraEnrollmentSignaling *channel);

 private:
  std::array<QMetaObject::Connection, 3> subscriptions_;
};

}  // namespace qf
