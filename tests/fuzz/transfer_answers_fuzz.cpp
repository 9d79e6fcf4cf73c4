// Feeds the trusted device transfer readers one decoded value each: the status answer, the stored
// activation inside the durable transfer records, and the creation answer bound to a fixed request.
// Only the transfer and control-plane protocol failures may escape; an accepted stored activation
// writes back the same document, and an accepted creation answer is bound to its request.
#include "fuzz_support.h"
#include "json_answer_feed.h"
#include "network/transfer/account_device_transfer_endpoints.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/identity/account_device_identity.h"

#include <QString>

namespace {

const QString kTransferFuzzOrigin = QStringLiteral("https://127.0.0.1:8443");

void readTransferFuzzValue(std::uint8_t selector, const qf::Json &value) {
  switch (selector % 3) {
    case 0: {
      const auto result = qf::parseAccountDeviceTransferStatus(value);
      QF_FUZZ_CHECK(result.transferId().has_value() == result.destinationDeviceKeyId().has_value());
      break;
    }
    case 1: {
      const auto activation = qf::ControlPlaneAccountDeviceTransferActivation::fromStoredJson(value);
      QF_FUZZ_CHECK(activation.toStoredJson() == value);
      break;
    }
    default: {
      static const auto identity = qf::AccountDeviceIdentity::fromPrivateScalar(qf::byteView(QByteArray(32, '\x07')));
      static const qf::AccountDeviceTransferIntent intent(qf::canonicalBase64Url(QByteArray(32, '\x05')),
                                                          QStringLiteral("Quillfence viewer"), identity.publicKeySpki(),
                                                          identity.fingerprintSha256());
      const QByteArray token = qf::canonicalBase64Url(QByteArray(32, '\x09')).toLatin1();
      const qf::AccountSession session(qf::SecretBytes(token.begin(), token.end()), 1,
                                       qf::canonicalBase64Url(QByteArray(16, '\x02')),
                                       qf::canonicalBase64Url(QByteArray(16, '\x04')), 32503680000000,
                                       qf::canonicalBase64Url(QByteArray(16, '\x03')));
      const QString nonce = qf::canonicalBase64Url(QByteArray(32, '\x07'));
      const auto created = qf::parseCreatedAccountDeviceTransfer(value, session, session.spaceId(), nonce, intent,
                                                                 QByteArray(32, '\x01'), kTransferFuzzOrigin,
                                                                 QDateTime::fromMSecsSinceEpoch(1, Qt::UTC));
      QF_FUZZ_CHECK(created.activation().activationNonce() == nonce);
      QF_FUZZ_CHECK(created.activation().accountId() == session.accountId());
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
  return qf::fuzz::feedPickedJsonAnswer<qf::ControlPlaneProtocolException, qf::AccountDeviceTransferProtocolException>(
      data, size, readTransferFuzzValue);
}
