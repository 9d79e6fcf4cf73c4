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

inline QString transferRoleWire(PairingRole role) { return role == PairingRole::camera ? "camera" : "viewer"; }

// An in-process relay with the real one's behaviour: "peer-ready" with one relay session id once
// both ends are connected, every message delivered with the sender's device id and role. A test may
// alter (or drop, by returning false) a message's wire object on its way, or forge one.
class InterceptingTransferRelay {
 public:
  using Alter = std::function<bool(Json &)>;

  class End final : public AccountDeviceTransferSignaling {
   public:
    End(InterceptingTransferRelay &relay, QString deviceId, PairingRole role)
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
      emit stateChanged(state_);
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
          emit errorOccurred(SignalingTransportException::invalidMessage(failure.code()));
          publish(SignalingConnectionPhase::reconnecting);
          return;
        }
        emit messageReceived(message);
      });
    }
    void deliver(std::shared_ptr<const SignalingMessage> message) {
      QTimer::singleShot(0, this, [this, message] { emit messageReceived(message); });
    }

    const QString deviceId;
    const PairingRole role;
    int disconnects = 0;
    int refusedFrames = 0;

   private:
    InterceptingTransferRelay &relay_;
    SignalingConnectionState state_;
  };

  std::unique_ptr<AccountDeviceTransferSignaling> end(const QString &deviceId, PairingRole role) {
    auto created = std::make_unique<End>(*this, deviceId, role);
    (role == PairingRole::camera ? camera_ : viewer_) = created.get();
    return created;
  }
  End &endOf(PairingRole role) { return *(role == PairingRole::camera ? camera_ : viewer_); }

  void alter(SignalingMessageType type, Alter change) { alterations_[type] = std::move(change); }
  // Delivers `message` to the given side as if the other side had sent it (origin added).
  void inject(PairingRole to, Json message) {
    End &from = endOf(to == PairingRole::camera ? PairingRole::viewer : PairingRole::camera);
    message["fromDeviceId"] = from.deviceId.toStdString();
    message["fromRole"] = transferRoleWire(from.role).toStdString();
    endOf(to).deliver(QString::fromStdString(message.dump()));
  }
  // The last message of `type` sent so far.
  std::optional<Json> lastSent(SignalingMessageType type) const {
    const QString wire = signalingMessageTypeWire(type);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (QString::fromStdString((*it)["type"].get<std::string>()) == wire) return *it;
    }
    return std::nullopt;
  }
  int sentCount(SignalingMessageType type) const {
    const std::string wire = signalingMessageTypeWire(type).toStdString();
    return static_cast<int>(
        std::count_if(sent.begin(), sent.end(), [&wire](const Json &m) { return m["type"] == wire; }));
  }

  std::vector<Json> sent;
  QString relaySessionId = QString(21, 'r') + "A";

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
