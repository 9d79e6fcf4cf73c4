/*
 * Supplies deterministic values for one account device transfer, so that tests can build its
 * objects without a server. Identities come from fixed private scalars and ids from repeated
 * bytes, which makes the values the same in each run. The fixture derives intent, request,
 * activation and receipt from one set of fields, each later object taking digests of the earlier
 * ones, so they agree with each other unless a test changes something on purpose.
 */
#pragma once
// Transfer values for tests: fixed identities, ids and a consistent intent, request, activation and
// receipt of one transfer.
#include "network/transfer/account_device_transfer_activation.h"
#include "network/transfer/account_device_transfer_transcripts.h"
#include "network/wire/canonical_base64url.h"
#include "security/identity/account_device_identity.h"

#include <QDateTime>

namespace qf::testing {

inline const QString kTransferOrigin = QStringLiteral("https://cp.example.test");

// 31 bytes are fixed and only the last one varies, so different arguments give different keys and
// the same argument gives the same key again.
inline AccountDeviceIdentity transferIdentity(char last) {
  QByteArray scalar(32, '\x21');
  scalar[31] = last;
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

inline QString transferIdOf(char fill) { return canonicalBase64Url(QByteArray(16, fill)); }
// The long form encodes 32 bytes instead of 16. The fixture uses it for the request id and the
// activation nonce, and the short form for transfer, account, space and device key ids.
inline QString transferLongIdOf(char fill) { return canonicalBase64Url(QByteArray(32, fill)); }

// The methods compute their result from the current fields on each call. A test that changes a
// field, such as the label, before calling them gets a new but still consistent chain; objects
// built earlier keep the old values.
struct TransferFixture {
  AccountDeviceIdentity destination = transferIdentity(3);
  AccountDeviceIdentity source = transferIdentity(9);
  QString requestId = transferLongIdOf('\x05');
  QString label = QStringLiteral("Quillfence viewer");
  QString pairId = QStringLiteral("pair_ABCdef-123");
  QString relaySessionId = QString(22, 'R');

  AccountDeviceTransferIntent intent() const {
    return AccountDeviceTransferIntent(requestId, label, destination.publicKeySpki(), destination.fingerprintSha256());
  }
  AccountDeviceTransferRequestTranscript request() const {
    return AccountDeviceTransferRequestTranscript::forIntent(intent(), pairId, relaySessionId,
                                                             QStringLiteral("dest:1"));
  }
  // Returned as plain fields so that a test can alter a single one before building the activation
  // from them. Key, fingerprint, label and intent digest must describe the same destination as
  // intent(), so they come from the same members.
  ControlPlaneAccountDeviceTransferActivationFields activationFields() const {
    ControlPlaneAccountDeviceTransferActivationFields f;
    f.transferId = transferIdOf('\x01');
    f.accountId = transferIdOf('\x02');
    f.homeSpaceId = transferIdOf('\x03');
    f.sourceDeviceKeyId = transferIdOf('\x04');
    f.sourceFingerprintSha256 = source.fingerprintSha256();
    f.destinationDeviceKeyId = transferIdOf('\x06');
    f.destinationPublicKeySpki = destination.publicKeySpki();
    f.destinationFingerprintSha256 = destination.fingerprintSha256();
    f.destinationLabel = label;
    f.destinationKind = QStringLiteral("viewer");
    f.destinationAssurance = QStringLiteral("software_protected");
    f.intentDigestSha256 = intent().digestSha256();
    f.action = QStringLiteral("account_device_transfer.activate");
    f.origin = kTransferOrigin;
    f.audience = QStringLiteral("quillfence-control-plane");
    f.activationNonce = transferLongIdOf('\x07');
    // Fixed times, 300000 ms or five minutes apart. They lie in the past, so code that compares
    // them with a clock needs one set to match.
    f.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    f.expiresAt = QDateTime::fromMSecsSinceEpoch(1700000300000, Qt::UTC);
    return f;
  }
  ControlPlaneAccountDeviceTransferActivation activation() const {
    return ControlPlaneAccountDeviceTransferActivation(activationFields());
  }
  // Ties the two halves together: it holds the digests of the activation and of the request, and
  // repeats the pair id, relay session and request id that request() uses. The device named here
  // is the source, "source:1", while request() names "dest:1".
  AccountDeviceTransferReceiptTranscript receipt() const {
    return AccountDeviceTransferReceiptTranscript(activation().digestSha256(), pairId, relaySessionId, requestId,
                                                  request().digestSha256(), source.fingerprintSha256(),
                                                  QStringLiteral("source:1"), source.publicKeySpki());
  }
};

}  // namespace qf::testing
