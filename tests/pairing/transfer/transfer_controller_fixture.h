#pragma once
// What the trusted transfer controller tests share: one installation over its own keychain
// file with the real account, transfer and pairing objects; a real pairing of two installations
// through their pairing controllers; the real relay's channel for a credential; an in-process relay
// that behaves like the real one and lets a test alter, drop or forge messages; and the plain-file
// form in which a credential is handed to a child process. Test-only; UI thread.
#include "control_plane_service/control_plane_test_service.h"
#include "network/pairing/pairing_api_client.h"
#include "network/signaling/signaling_message_codec.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "pairing/controller/pairing_controller.h"
#include "pairing/intercepting_signaling_relay.h"
#include "pairing/transfer/trusted_account_device_transfer_controller.h"
#include "security/account/account_space_selection.h"
#include "security/local/installation_identity_repository.h"
#include "security/pairing/pair_credential_vault.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <map>

namespace qf::testing {

// One installation: its keychain file, account stack, transfer records, service and ports, and what
// its pairing controller needs.
struct TransferDevice {
  TransferDevice(const QString &keychainPath, const QString &origin, const QList<QSslCertificate> &authorities)
      : stack(std::make_unique<FileBackedKeychain>(keychainPath), origin, authorities),
        selections(stack.store),
        attempts(stack.store),
        authorizations(stack.store, origin),
        service(ControlPlaneAccountTransferServiceParts{stack.enrollments,
                                                        stack.sessions,
                                                        stack.identities,
                                                        stack.ownerAttempts,
                                                        stack.service,
                                                        attempts,
                                                        authorizations,
                                                        [this] { return stack.makeClient(); },
                                                        origin,
                                                        {},
                                                        &selections,
                                                        {}}),
        sourcePort(service),
        destinationPort(service),
        installation(stack.store),
        pairCredentials(stack.store) {}

  ControlPlaneClientStack stack;
  AccountSpaceSelectionVault selections;
  AccountDeviceTransferSourceAttemptVault attempts;
  AccountDeviceTransferAuthorizationVault authorizations;
  ControlPlaneAccountTransferService service;
  ControlPlaneTrustedAccountDeviceTransferSourcePort sourcePort;
  ControlPlaneTrustedAccountDeviceTransferDestinationPort destinationPort;
  InstallationIdentityRepository installation;
  PairCredentialVault pairCredentials;
};

inline PairingApiClientOptions transferPairingOptions(const QList<QSslCertificate> &authorities) {
  PairingApiClientOptions options;
  options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
  return options;
}

inline std::unique_ptr<PairingController> transferPairingController(TransferDevice &device, const QUrl &base,
                                                                    const QList<QSslCertificate> &authorities) {
  PairingControllerOptions options;
  options.pollInterval = std::chrono::milliseconds(50);
  return std::make_unique<PairingController>(
      [base, authorities] {
        return std::make_unique<PairingApiClientAdapter>(
            std::make_unique<PairingApiClient>(false, base, transferPairingOptions(authorities)));
      },
      device.pairCredentials, device.installation, std::move(options));
}

struct TransferPairing {
  PairCredential destination;  // camera role: the new device shows the code
  PairCredential source;       // viewer role: the signed-in device scans it
};

// The new device shows the transfer code, the signed-in device reads it, both confirm the code.
inline std::optional<TransferPairing> pairForTransfer(TransferDevice &newDevice, TransferDevice &signedIn,
                                                      ControlPlaneTestService &server) {
  const auto purpose = PairingPurpose::accountDeviceTransfer;
  auto shows = transferPairingController(newDevice, server.baseUri(), server.trustedAuthorities());
  auto scans = transferPairingController(signedIn, server.baseUri(), server.trustedAuthorities());
  waitForTask(shows->createCameraOffer(purpose));
  if (!shows->state().transferPayload) return std::nullopt;
  waitForTask(scans->joinViewer(shows->state().transferPayload->encoded(), purpose));
  waitForTask(shows->refreshPeerJoin());
  auto showing = shows->confirmSas();
  auto scanning = scans->confirmSas();
  waitForTask(std::move(showing));
  waitForTask(std::move(scanning));
  if (!shows->state().credential || !scans->state().credential) return std::nullopt;
  return TransferPairing{*shows->state().credential, *scans->state().credential};
}

inline std::unique_ptr<SignalingClient> relayClient(const PairCredential &credential, const QUrl &base,
                                                    const QList<QSslCertificate> &authorities) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(authorities);
  SignalingClientCollaborators collaborators;
  collaborators.socketFactory = nativeSignalingSocketFactory(tls);
  collaborators.randomUnit = [] { return 0.5; };
  return std::make_unique<SignalingClient>(base, credential, false, std::move(collaborators));
}

// The in-process relay over the transfer channel.
class InterceptingTransferRelay : public InterceptingSignalingRelay<AccountDeviceTransferSignaling> {
 public:
  InterceptingTransferRelay() : InterceptingSignalingRelay(QString(21, 'r') + "A") {}
};

// A credential as a child process reads it: one JSON object in a file.
inline void writeCredentialFile(const QString &path, const PairCredential &credential) {
  QJsonObject object;
  object["accessToken"] =
      QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(credential.accessToken().data()),
                                     static_cast<qsizetype>(credential.accessToken().size()))
                              .toBase64());
  object["pairId"] = credential.pairId();
  object["deviceId"] = credential.deviceId();
  object["role"] = pairingRoleName(credential.role());
  object["expiresAtUs"] = QString::number(epochMicros(credential.expiresAt()));
  QFile file(path);
  if (file.open(QIODevice::WriteOnly)) file.write(QJsonDocument(object).toJson());
}

inline std::optional<PairCredential> readCredentialFile(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  const QByteArray token = QByteArray::fromBase64(object["accessToken"].toString().toLatin1());
  const auto role = pairingRoleFromName(object["role"].toString());
  if (!role) return std::nullopt;
  return PairCredential(SecretBytes(token.begin(), token.end()), object["pairId"].toString(),
                        object["deviceId"].toString(), *role, PairingPurpose::accountDeviceTransfer,
                        utcFromEpochMicros(object["expiresAtUs"].toString().toLongLong()));
}

}  // namespace qf::testing
