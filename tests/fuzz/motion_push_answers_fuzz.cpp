// Feeds the motion-push readers of outside input: the first byte picks the reader (the native
// layer's token and activation payloads, the control plane's challenge, receipt, status and
// reconciliation), the rest is one decoded JSON value. Only the readers' own refusals may escape; an
// accepted token keeps its rule, an accepted receipt answers exactly the mutation asked for, and an
// accepted reconciliation that matches is a registered status.
#include "fuzz_support.h"
#include "json_answer_feed.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "push/client/motion_push_wire.h"
#include "push/port/platform_push_port.h"

namespace {

void readPushAnswer(std::uint8_t pick, const qf::Json &value) {
  switch (pick % 6) {
    case 0: {
      const auto token = qf::MethodChannelPlatformPushPort::parseTokenPayload(value);
      QF_FUZZ_CHECK(!token ||
                    qf::isValidPushEndpointToken(token->provider(), token->environment(), token->endpointToken()));
      QF_FUZZ_CHECK(!token || qf::isValidPushAppId(token->appId()));
      break;
    }
    case 1: {
      const auto activation = qf::PlatformPushActivation::fromPayload(value);
      QF_FUZZ_CHECK(activation.notificationId().bytes().size() == 16);
      QF_FUZZ_CHECK(qf::PushNotificationId::fromText(activation.notificationId().text()) ==
                    activation.notificationId());
      break;
    }
    case 2: {
      const auto challenge = qf::ControlPlaneMotionPushRegistrationChallenge::fromJson(value);
      QF_FUZZ_CHECK(challenge.expiresAtEpochMs() > challenge.createdAtEpochMs());
      QF_FUZZ_CHECK(challenge.expiresAtEpochMs() - challenge.createdAtEpochMs() <= 90'000);
      break;
    }
    case 3: {
      const auto receipt = qf::ControlPlaneMotionPushRegistrationReceipt::fromJson(value);
      receipt.validateFor(4, qf::ControlPlaneMotionPushOperation::upsert, 1'000);
      QF_FUZZ_CHECK(receipt.revision() == 5);
      QF_FUZZ_CHECK(receipt.state() == qf::ControlPlaneMotionPushRegistrationState::active);
      break;
    }
    case 4: {
      const auto status = qf::ControlPlaneMotionPushRegistrationStatus::fromJson(value);
      QF_FUZZ_CHECK(status.registered() == (status.state() == qf::ControlPlaneMotionPushRegistrationState::active));
      break;
    }
    default: {
      const auto reconciliation = qf::ControlPlaneMotionPushEndpointReconciliation::fromJson(value);
      QF_FUZZ_CHECK(!reconciliation.matchesCurrentEndpoint() || reconciliation.status().registered());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return qf::fuzz::feedPickedJsonAnswer<qf::ControlPlaneProtocolException, qf::PushModelException,
                                        qf::PlatformPushException>(data, size, readPushAnswer);
}
