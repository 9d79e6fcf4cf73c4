#pragma once
// The durable live-signalling relay of the local test service at "/v1/live-signaling", on the
// service's own TLS origin: a viewer or camera presents its one-use live-session credential as a
// bearer token and is told "authenticated" with the session's scope and lease; once both sides of a
// session are present each gets "peer-ready" naming the other; text frames are relayed with
// "fromDeviceId" and "fromRole" added; pings are answered. Leases are renewed in band on a timer:
// "lease-renewed" goes to both sides, and once both have sent "lease-renewal-ack" both get
// "ice-rotation-ready". Close codes: 1000 (session ended), 1011 (relay fault), 4007 (invalid frame
// from a device), 4008 (refused credential, lease or heartbeat). Faults let tests drop a socket,
// expire a lease, refuse renewals, withhold authentication and restart the relay. Test fixture; UI thread.
#include "control_plane_service/space_camera_test_endpoints.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <map>
#include <set>
#include <vector>

class QTcpSocket;

namespace qf::testing {

class DurableLiveRelayEndpoint : public QObject {
  Q_OBJECT

 public:
  static constexpr const char *kPath = "/v1/live-signaling";

  struct Settings {
    // The usable lease the relay hands out (capped by the credential's expiry and 300 s).
    qint64 leaseLifetimeMs = 120'000;
    // How often a session with both sides present is renewed; 0 renews only on request.
    qint64 renewalIntervalMs = 60'000;
    // Whether a renewal hands out fresh relay servers (an ICE restart) or keeps the current ones.
    bool renewWithRelayServers = false;
    // A device that sends nothing (no ping, no message) for this long is closed with 4008.
    qint64 idleTimeoutMs = 60'000;
  };

  explicit DurableLiveRelayEndpoint(SpaceCameraTestEndpoints &spaces, std::function<qint64()> now);
  ~DurableLiveRelayEndpoint() override;

  void takeConnection(QTcpSocket *socket);
  // Told each time the relay ended a session or renewed its lease, outside any request: the service
  // keeps that in its records at once, as it keeps what a request changed.
  void setRecordsChanged(std::function<void()> changed) { recordsChanged_ = std::move(changed); }
  void setSettings(const Settings &settings);
  const Settings &settings() const { return settings_; }

  enum class Fault {
    dropSocket,      // abort the side's socket
    expireLease,     // end the session at once as if its lease ran out: error "credential_expired", close 4008
    refuseRenewals,  // send the session no more renewals, so its lease runs out at the devices
    silence,         // stop answering the side's pings
  };
  // Applies the fault to the session's side ("viewer" or "camera"; both for the session faults).
  bool inject(const QString &sessionId, const QString &role, Fault fault);
  // Withholds "authenticated" from every connection admitted from now on, until cleared.
  void setWithholdAuthentication(bool withhold) { withholdAuthentication_ = withhold; }
  // Sends a renewal to the present sides of the session now; false when none is present.
  bool renewNow(const QString &sessionId);
  // Ends the session with an error message of this code to each side, then closes them with 1000.
  void endSession(const QString &sessionId, const QString &code, bool retryable);
  // Drops every socket at once and forgets the sessions' relay state, as a restarted relay would;
  // spent credentials stay spent.
  void restart();
  // Sends the side one text frame exactly as given; false when it is not connected.
  bool injectFrame(const QString &sessionId, const QString &role, const QString &text);

  // Inspection.
  bool isConnected(const QString &sessionId, const QString &role) const;
  int connectedCount() const;
  int admittedCount() const { return admitted_; }
  int refusedCount() const { return refused_; }
  int renewalsCommitted(const QString &sessionId) const;
  qint64 leaseRevision(const QString &sessionId) const;
  // Close code and reason the side sent when it closed its last socket.
  std::pair<int, QString> lastClose(const QString &sessionId, const QString &role) const;

 private:
  struct Member {
    QPointer<QWebSocket> socket;
    SpaceCameraTestEndpoints::LiveSignalingGrant grant;
    qint64 lastHeardMs = 0;
    bool silent = false;
    bool acknowledged = false;
  };
  struct Session {
    QString relaySessionId;
    qint64 leaseRevision = 0;
    bool renewalPending = false;
    bool refuseRenewals = false;
    qint64 nextRenewalMs = 0;
    int committed = 0;
    bool peerReadySent = false;
  };

  void admit(QWebSocket *socket);
  void authenticate(Member &member);
  void onText(QWebSocket *socket, const QString &text);
  void onClosed(QWebSocket *socket);
  void tick();
  void sendPeerReady(const QString &sessionId);
  void sendRenewal(const QString &sessionId);
  void sendRenewalTo(Member &member, qint64 revision);
  void onAcknowledgement(Member &member, const Json &frame);
  void closeMember(Member &member, int code, const QString &reason);
  Member *memberOf(QWebSocket *socket);
  Member *memberOf(const QString &sessionId, const QString &role);
  Member *peerOf(const Member &member);
  qint64 leaseLifetimeFor(const Member &member) const;
  void keepRecords() const {
    if (recordsChanged_) recordsChanged_();
  }

  SpaceCameraTestEndpoints &spaces_;
  std::function<qint64()> now_;
  std::function<void()> recordsChanged_;
  QWebSocketServer server_;
  QTimer ticker_;
  Settings settings_;
  std::vector<Member> members_;
  std::map<QString, Session> sessions_;
  std::set<QString> spentCredentials_;
  std::map<std::pair<QString, QString>, std::pair<int, QString>> lastClose_;
  bool withholdAuthentication_ = false;
  int admitted_ = 0;
  int refused_ = 0;
};

}  // namespace qf::testing
