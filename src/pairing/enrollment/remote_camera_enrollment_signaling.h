#pragma once
// The signalling the remote camera enrollment runs over: connection states, relayed messages with the
// relay's statement of their sender, and transport errors, with connect, send, disconnect and an
// awaited dispose. NativeRemoteCameraEnrollmentSignaling forwards to the paired signalling client of
// the enrollment pair credential; tests may put another implementation behind it. UI thread only.
#include "network/signaling/signaling_client.h"

#include <QObject>

#include <QCoroTask>

#include <memory>

namespace qf {

class RemoteCameraEnrollmentSignaling : public QObject {
  Q_OBJECT
 public:
  ~RemoteCameraEnrollmentSignaling() override = default;
  virtual SignalingConnectionState state() const = 0;
  virtual QCoro::Task<> connect() = 0;
  virtual QCoro::Task<> send(std::shared_ptr<const SignalingMessage> message) = 0;
  virtual QCoro::Task<> disconnect() = 0;
  // Final: the object may be destroyed once this has completed.
  virtual QCoro::Task<> dispose() = 0;

 signals:
  void stateChanged(const qf::SignalingConnectionState &state);
  void messageReceived(const std::shared_ptr<const qf::SignalingMessage> &message);
  void errorOccurred(const qf::SignalingTransportException &error);
};

class NativeRemoteCameraEnrollmentSignaling final : public RemoteCameraEnrollmentSignaling {
  Q_OBJECT
 public:
  explicit NativeRemoteCameraEnrollmentSignaling(std::unique_ptr<SignalingClient> client);
  ~NativeRemoteCameraEnrollmentSignaling() override;

  SignalingConnectionState state() const override { return client_->state(); }
  QCoro::Task<> connect() override { return client_->connect(); }
  QCoro::Task<> send(std::shared_ptr<const SignalingMessage> message) override;
  QCoro::Task<> disconnect() override { return client_->disconnect(); }
  QCoro::Task<> dispose() override { return client_->dispose(); }

 private:
  std::unique_ptr<SignalingClient> client_;
};

}  // namespace qf
