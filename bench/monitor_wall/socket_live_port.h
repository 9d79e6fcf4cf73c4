#pragma once
// Live signalling between two processes of this benchmark over one inherited Unix socket: JSON lines
// carrying joins, descriptions, candidates and hang-ups, each tagged with its session, plus the
// viewer's request to open a camera end. It stands in for the relay so that the camera ends can run
// in a process of their own and the viewer's figures hold only the viewer's work. UI thread only.
#include "core/async/shared_operation.h"
#include "live/contract/live_signaling_port.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

namespace qf::bench {

class SocketLivePort;

// One process's end of the socket; routes each line to the port of its session.
class SocketLiveLink : public QObject {
  Q_OBJECT

 public:
  explicit SocketLiveLink(int descriptor, QObject *parent = nullptr) : QObject(parent) {
    socket_.setSocketDescriptor(descriptor);
    connect(&socket_, &QLocalSocket::readyRead, this, [this] { readLines(); });
  }

  void send(const QJsonObject &line) {
    socket_.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    socket_.flush();
  }

  // Lines no port handles (the camera host's "open" and "close").
  std::function<void(const QJsonObject &)> onControl;

  void attach(const QString &session, SocketLivePort *port) { ports_[session] = port; }
  void detach(const QString &session, SocketLivePort *port) {
    const auto found = ports_.find(session);
    if (found != ports_.end() && found->second == port) ports_.erase(found);
  }
  bool peerJoined(const QString &session) const { return joined_.count(session) != 0; }

 private:
  void readLines();

  QLocalSocket socket_;
  std::map<QString, QPointer<SocketLivePort>> ports_;
  std::map<QString, bool> joined_;
};

class SocketLivePort : public LiveSignalingPort {
  Q_OBJECT

 public:
  SocketLivePort(SocketLiveLink *link, LivePeerAuthorization authorization)
      : link_(link), authorization_(authorization) {}
  ~SocketLivePort() override {
    if (link_ && !session_.isEmpty()) link_->detach(session_, this);
  }

  QCoro::Task<void> connect(LivePeerRole role, QString sessionId) override {
    role_ = role;
    session_ = sessionId;
    link_->attach(session_, this);
    link_->send({{"op", "join"}, {"session", session_}});
    if (!peerReady_ && link_->peerJoined(session_)) {
      peerReady_ = true;
      ready_.succeed();
    }
    if (!peerReady_) {
      auto waiting = ready_.result();
      co_await std::move(waiting);
    }
  }

  QCoro::Task<void> send(LiveSignalingMessage message) override {
    QJsonObject line{{"session", session_}};
    if (const auto *description = std::get_if<LiveDescriptionMessage>(&message.payload)) {
      line["op"] = "sdp";
      line["type"] = description->description.type == LiveSdpType::offer ? "offer" : "answer";
      line["sdp"] = description->description.sdp;
      line["gen"] = description->description.iceGeneration;
    } else if (const auto *ice = std::get_if<LiveIceMessage>(&message.payload)) {
      line["op"] = "ice";
      line["candidate"] = ice->candidate.candidate;
      if (ice->candidate.sdpMid) line["mid"] = *ice->candidate.sdpMid;
      if (ice->candidate.sdpMLineIndex) line["line"] = *ice->candidate.sdpMLineIndex;
      line["gen"] = ice->candidate.iceGeneration;
    } else if (std::holds_alternative<LiveHangupMessage>(message.payload)) {
      line["op"] = "hangup";
    } else {
      co_return;  // camera control never crosses: the wall has none
    }
    link_->send(line);
    co_return;
  }

  std::optional<LivePeerAuthorization> liveAuthorization() const override {
    if (!peerReady_) return std::nullopt;
    return authorization_;
  }
  QCoro::Task<void> disconnect() override { co_return; }
  QCoro::Task<void> close() override {
    if (!closed_) {
      closed_ = true;
      emit eventsClosed();
    }
    co_return;
  }

  void receive(const QJsonObject &line) {
    const QString op = line["op"].toString();
    if (op == "join") {
      if (!peerReady_) {
        peerReady_ = true;
        // Answer a join that came first, so both sides learn of each other.
        link_->send({{"op", "join"}, {"session", session_}});
        ready_.succeed();
      }
      return;
    }
    LiveSignalingMessage message;
    message.sessionId = session_;
    message.senderRole = role_ == LivePeerRole::camera ? LivePeerRole::viewer : LivePeerRole::camera;
    if (op == "sdp") {
      LiveSessionDescription description;
      description.type = line["type"].toString() == "offer" ? LiveSdpType::offer : LiveSdpType::answer;
      description.sdp = line["sdp"].toString();
      description.iceGeneration = line["gen"].toInteger();
      message.payload = LiveDescriptionMessage{description};
    } else if (op == "ice") {
      LiveIceCandidate candidate;
      candidate.candidate = line["candidate"].toString();
      if (line.contains("mid")) candidate.sdpMid = line["mid"].toString();
      if (line.contains("line")) candidate.sdpMLineIndex = line["line"].toInteger();
      candidate.iceGeneration = line["gen"].toInteger();
      message.payload = LiveIceMessage{candidate};
    } else if (op == "hangup") {
      message.payload = LiveHangupMessage{};
    } else {
      return;
    }
    emit eventOccurred(LiveSignalingEvent{LiveSignalingMessageEvent{message}});
  }

 private:
  QPointer<SocketLiveLink> link_;
  LivePeerAuthorization authorization_;
  LivePeerRole role_ = LivePeerRole::viewer;
  QString session_;
  bool peerReady_ = false;
  bool closed_ = false;
  SharedOperation<> ready_;
};

inline void SocketLiveLink::readLines() {
  while (socket_.canReadLine()) {
    const QJsonObject line = QJsonDocument::fromJson(socket_.readLine()).object();
    const QString session = line["session"].toString();
    const auto port = ports_.find(session);
    if (port != ports_.end() && port->second) {
      port->second->receive(line);
    } else if (line["op"].toString() == "join") {
      joined_[session] = true;
    } else if (onControl) {
      onControl(line);
    }
  }
}

}  // namespace qf::bench
