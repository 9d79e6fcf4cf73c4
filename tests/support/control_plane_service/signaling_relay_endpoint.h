#pragma once
// The signalling relay of the local test service at "/v1/signaling", on the service's own TLS origin:
// a device presents its pair credential as a bearer token with "pairId" and "deviceId" in the query;
// the relay relays text frames between the two devices of a pair, adding "fromDeviceId" and
// "fromRole", sends "peer-ready" with the pair's relay session id when both are present, and answers
// pings. A device holds one channel per pair: a new connection replaces only its own pair's channel.
// Faults let tests drop a socket, silence pongs or send malformed frames. Test fixture; UI thread.
#include "control_plane_service/pairing_test_endpoints.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>
#include <QWebSocketProtocol>
#include <QWebSocketServer>

#include <map>
#include <memory>
#include <vector>

class QTcpSocket;

namespace qf::testing {

class SignalingRelayEndpoint : public QObject {
  Q_OBJECT

 public:
  static constexpr const char *kPath = "/v1/signaling";

  explicit SignalingRelayEndpoint(const PairingTestEndpoints &pairing);
  ~SignalingRelayEndpoint() override;

  // Takes over a connection whose request head asks for the relay's path; the WebSocket handshake
  // is read from the socket itself.
  void takeConnection(QTcpSocket *socket);

  enum class Fault {
    dropSocket,       // abort the device's socket
    silence,          // stop answering the device's pings (until it reconnects)
    binaryFrame,      // send the device a binary frame
    oversizedFrame,   // send the device a text frame one byte over 98,304
    invalidJson,      // send the device a text that is not JSON
    missingOrigin,    // send the device a relayed message without origin keys
    wrongRoleOrigin,  // send the device a message whose origin names the wrong role for its type
  };
  // Applies the fault to the device's current socket; false when the device is not connected.
  bool inject(const QString &deviceId, Fault fault);
  // Sends the device one text frame exactly as given, as a relay that forged or garbled a message
  // would; false when the device is not connected.
  bool injectFrame(const QString &deviceId, const QString &text);
  // Silences every future connection of the device too, until cleared.
  void setSilent(const QString &deviceId, bool silent);
  // While held, the relay tells no pair of the device that its peer is present; releasing sends the
  // peer-ready each such pair is owed. Lets a test stand in the gap between a loss and the next ready.
  void holdPeerReady(const QString &deviceId, bool hold);
  // How many peer-ready notices a hold has kept back so far.
  int heldPeerReadyCount() const { return heldPeerReady_; }

  // Inspection.
  bool isConnected(const QString &deviceId) const;
  int connectionCount(const QString &deviceId) const;
  int pingsAnswered(const QString &deviceId) const;
  int framesRelayed() const { return framesRelayed_; }
  int refusedConnections() const { return refused_; }
  // Close code and reason of the device's last socket that the device closed.
  std::pair<int, QString> lastClose(const QString &deviceId) const;

 private:
  struct Member {
    QPointer<QWebSocket> socket;
    QString pairId;
    QString deviceId;
    QString role;
  };

  void admit(QWebSocket *socket);
  void onText(QWebSocket *socket, const QString &text);
  void onClosed(QWebSocket *socket);
  Member *memberOf(QWebSocket *socket);
  Member *peerOf(const Member &member);
  Member *memberByDevice(const QString &deviceId);
  Member *memberOfPair(const QString &pairId, const QString &deviceId);
  void sendPeerReady(const QString &pairId);

  const PairingTestEndpoints &pairing_;
  QWebSocketServer server_;
  std::vector<Member> members_;
  std::map<QString, int> connections_;
  std::map<QString, int> pingsAnswered_;
  std::map<QString, bool> silent_;
  std::map<QString, bool> silentAlways_;
  std::map<QString, std::pair<int, QString>> lastClose_;
  std::map<QString, bool> holdPeerReady_;
  std::vector<QString> owedPeerReady_;
  int heldPeerReady_ = 0;
  int framesRelayed_ = 0;
  int refused_ = 0;
};

}  // namespace qf::testing
