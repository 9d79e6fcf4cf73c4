/*
 * Adapts a SignalingClient to the signaling interface of the enrollment: the client's signals are
 * passed on as the interface's own, and sends go straight to the client it owns.
 */
#include "pairing/enrollment/remote_camera_enrollment_signaling.h"

namespace qf {

NativeRemoteCameraEnrollmentSignaling::NativeRemoteCameraEnrollmentSignaling(std::unique_ptr<SignalingClient> client)
    : client_(std::move(client)) {
  QObject::connect(client_.get(), &SignalingClient::stateChanged, this, &RemoteCameraEnrollmentSignaling::stateChanged);
  QObject::connect(client_.get(), &SignalingClient::messageReceived, this,
                   &RemoteCameraEnrollmentSignaling::messageReceived);
  QObject::connect(client_.get(), &SignalingClient::errorOccurred, this,
                   &RemoteCameraEnrollmentSignaling::errorOccurred);
}

NativeRemoteCameraEnrollmentSignaling::~NativeRemoteCameraEnrollmentSignaling() = default;

QCoro::Task<> NativeRemoteCameraEnrollmentSignaling::send(std::shared_ptr<const SignalingMessage> message) {
  // The by-value shared pointer keeps the message alive in this coroutine's frame until the
  // client's send has ended.
  auto sending = client_->send(*message);
  co_await std::move(sending);
}

}  // namespace qf
