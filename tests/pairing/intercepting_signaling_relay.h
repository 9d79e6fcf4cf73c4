#pragma once
// An in-process relay with the real one's behaviour, for the flows that talk over a pair's channel:
// "peer-ready" with one relay session id once both ends are connected, and every message delivered
// with the sender's device id and role. A test may alter (or drop, by returning false) a message's
// wire object on its way, or forge one. `Signaling` is the flow's channel interface.
#include "core/strict_json.h"
#include "network/signaling/signaling_client.h"
#include "network/signaling/signaling_message_codec.h"
#include "network/signaling/signaling_messages.h"
#include "pairing/controller/pairing_controller.h"

#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qf::testing {

template <typename Signaling>
class InterceptingSignalingRelay {
 public:
  using Alter = std::function<bool(Json &)>;

  class End final : public Signaling {
   public:
    End(InterceptingSignalingRelay &relay, QString deviceId, PairingRole role)
        : deviceId(std::move(deviceId)), role(role), relay_(relay) {}
    SignalingConnectionState state() const override { return state_; }
    QCoro::Task<> connect() override {
      publish(SignalingConnectionPhase::connected);
      relay_.joined();
      co_return;
    }
    QCoro::Task<> send(std::shared_ptr<const SignalingMessage> message) override {
      relay_.forward(*this, *message);
      co_return;
    }
    QCoro::Task<> disconnect() override {
      ++disconnects;
      publish(SignalingConnectionPhase::disconnected);
      co_return;
    }
    QCoro::Task<> dispose() override {
      publish(SignalingConnectionPhase::disposed);
      co_return;
    }
    void publish(SignalingConnectionPhase phase) {
      if (state_.phase == phase) return;
      state_.phase = phase;
      emit this->stateChanged(state_);
    }
    // Decoded as the real client decodes a frame: one the codec refuses is reported as the client
    // reports it, and the channel is lost.
    void deliver(const QString &text) {
      QTimer::singleShot(0, this, [this, text] {
        if (state_.phase != SignalingConnectionPhase::connected) return;
        std::shared_ptr<const SignalingMessage> message;
        try {
          message = SignalingMessageCodec::shared().decode(text);
        } catch (const SignalingProtocolException &failure) {
          ++refusedFrames;
          emit this->errorOccurred(SignalingTransportException::invalidMessage(failure.code()));
          publish(SignalingConnectionPhase::reconnecting);
          return;
        }
        emit this->messageReceived(message);
      });
    }
    void deliver(std::shared_ptr<const SignalingMessage> message) {
      QTimer::singleShot(0, this, [this, message] { emit this->messageReceived(message); });
    }

    const QString deviceId;
    const PairingRole role;
    int disconnects = 0;
    int refusedFrames = 0;

   private:
    InterceptingSignalingRelay &relay_;
    SignalingConnectionState state_;
  };

  explicit InterceptingSignalingRelay(QString relaySessionId) : relaySessionId(std::move(relaySessionId)) {}

  std::unique_ptr<Signaling> end(const QString &deviceId, PairingRole role) {
    auto created = std::make_unique<End>(*this, deviceId, role);
    (role == PairingRole::camera ? camera_ : viewer_) = created.get();
    return created;
  }
  End &endOf(PairingRole role) const { return *(role == PairingRole::camera ? camera_ : viewer_); }
  QString deviceIdOf(PairingRole role) const { return endOf(role).deviceId; }

  void alter(SignalingMessageType type, Alter change) { alterations_[type] = std::move(change); }
  // Delivers `message` to the given side as if the other side had sent it (origin added).
  void inject(PairingRole to, Json message) {
    End &from = endOf(to == PairingRole::camera ? PairingRole::viewer : PairingRole::camera);
    message["fromDeviceId"] = from.deviceId.toStdString();
    message["fromRole"] = from.role == PairingRole::camera ? "camera" : "viewer";
    endOf(to).deliver(QString::fromStdString(message.dump()));
  }
  // The given side's channel drops and comes back, as after a network change.
  void reconnect(PairingRole role) {
    endOf(role).publish(SignalingConnectionPhase::reconnecting);
    endOf(role).publish(SignalingConnectionPhase::connected);
  }
  // The last message of `type` sent so far.
  std::optional<Json> lastSent(SignalingMessageType type) const {
    const QString wire = signalingMessageTypeWire(type);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (QString::fromStdString((*it)["type"].template get<std::string>()) == wire) return *it;
    }
    return std::nullopt;
  }
  int sentCount(SignalingMessageType type) const {
    const std::string wire = signalingMessageTypeWire(type).toStdString();
    return static_cast<int>(
        std::count_if(sent.begin(), sent.end(), [&wire](const Json &m) { return m["type"] == wire; }));
  }

  // Every message sent so far, as wire objects.
  std::vector<Json> sent;
  const QString relaySessionId;

 private:
  void joined() {
    if (!camera_ || !viewer_ || camera_->state().phase != SignalingConnectionPhase::connected ||
        viewer_->state().phase != SignalingConnectionPhase::connected) {
      return;
    }
    for (End *to : {camera_, viewer_}) {
      inject(to->role, Json{{"type", "peer-ready"}, {"relaySessionId", relaySessionId.toStdString()}});
    }
  }
  void forward(End &from, const SignalingMessage &message) {
    Json wire = Json::parse(SignalingMessageCodec::shared().encode(message).toStdString());
    sent.push_back(wire);
    const auto found = alterations_.find(message.kind());
    if (found != alterations_.end() && !found->second(wire)) return;
    inject(from.role == PairingRole::camera ? PairingRole::viewer : PairingRole::camera, wire);
  }

  End *camera_ = nullptr;
  End *viewer_ = nullptr;
  std::map<SignalingMessageType, Alter> alterations_;
};

}  // namespace qf::testing
