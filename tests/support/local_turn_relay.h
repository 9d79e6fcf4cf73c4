#pragma once
// A TURN relay for tests: coturn from Debian started on a free loopback UDP port with a REST-style
// shared secret (user names carry their expiry; the credential is the base64 HMAC-SHA1 of the user
// name under the secret). It answers a STUN binding request before the constructor returns, and is
// stopped and reaped by the destructor, so nothing is left running. UI thread only.
#include "core/strict_json.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

namespace qf::testing {

class LocalTurnRelay {
 public:
  LocalTurnRelay() {
    secret_ = QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
              QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const QString program = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    if (program.isEmpty() || !directory_.isValid()) return;
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
      port_ = freeUdpPort();
      if (port_ == 0) continue;
      const quint16 relayLow = static_cast<quint16>(40000 + QRandomGenerator::global()->bounded(20000));
      process_.setProgram(program);
      process_.setArguments({QStringLiteral("-n"), QStringLiteral("--listening-ip=127.0.0.1"),
                             QStringLiteral("--relay-ip=127.0.0.1"), QStringLiteral("--listening-port=%1").arg(port_),
                             QStringLiteral("--min-port=%1").arg(relayLow),
                             QStringLiteral("--max-port=%1").arg(relayLow + 200), QStringLiteral("--use-auth-secret"),
                             QStringLiteral("--static-auth-secret=") + QString::fromLatin1(secret_),
                             QStringLiteral("--realm=quillfence.test"), QStringLiteral("--no-tls"),
                             QStringLiteral("--no-dtls"), QStringLiteral("--no-tcp-relay"), QStringLiteral("--no-cli"),
                             QStringLiteral("--allow-loopback-peers"), QStringLiteral("--no-stdout-log"),
                             QStringLiteral("--log-file=") + directory_.filePath(QStringLiteral("turn.log")),
                             QStringLiteral("--simple-log"),
                             QStringLiteral("--pidfile=") + directory_.filePath(QStringLiteral("turn.pid"))});
      process_.setProcessChannelMode(QProcess::MergedChannels);
      process_.setStandardOutputFile(QProcess::nullDevice());
      process_.start();
      if (!process_.waitForStarted(5000)) continue;
      running_ = answersBinding(10000);
      if (!running_) stop();
    }
  }
  ~LocalTurnRelay() { stop(); }
  LocalTurnRelay(const LocalTurnRelay &) = delete;
  LocalTurnRelay &operator=(const LocalTurnRelay &) = delete;

  bool running() const { return running_ && process_.state() == QProcess::Running; }
  quint16 port() const { return port_; }
  // The shared secret the relay checks REST-style credentials with (a lease issuer needs it too).
  const QByteArray &secret() const { return secret_; }
  QString url() const { return QStringLiteral("turn:127.0.0.1:%1").arg(port_); }

  // One ICE server entry with REST-style credentials for `user`, valid for `lifetimeSeconds`.
  Json serverEntry(const QString &user, qint64 lifetimeSeconds = 3600) const {
    const qint64 expiry = QDateTime::currentSecsSinceEpoch() + lifetimeSeconds;
    const QString username = QStringLiteral("%1:%2").arg(expiry).arg(user);
    const QByteArray credential =
        QMessageAuthenticationCode::hash(username.toUtf8(), secret_, QCryptographicHash::Sha1).toBase64();
    return Json{{"urls", Json::array({QStringLiteral("turn:127.0.0.1:%1").arg(port_).toStdString()})},
                {"username", username.toStdString()},
                {"credential", credential.toStdString()}};
  }
  // The same entry with a credential the relay refuses.
  Json refusedEntry(const QString &user) const {
    Json entry = serverEntry(user);
    entry["credential"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    return entry;
  }

 private:
  static quint16 freeUdpPort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0)) return 0;
    return probe.localPort();
  }

  // A STUN binding request (RFC 8489 section 5) answered by a binding success.
  bool answersBinding(int timeoutMs) const {
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::LocalHost, 0)) return false;
    QByteArray request(20, '\0');
    request[1] = 0x01;
    request[4] = 0x21;
    request[5] = 0x12;
    request[6] = static_cast<char>(0xA4);
    request[7] = 0x42;
    for (int i = 8; i < 20; ++i) request[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
      socket.writeDatagram(request, QHostAddress::LocalHost, port_);
      if (socket.waitForReadyRead(200)) {
        QByteArray reply(static_cast<int>(socket.pendingDatagramSize()), '\0');
        socket.readDatagram(reply.data(), reply.size());
        if (reply.size() >= 20 && reply[0] == 0x01 && reply[1] == 0x01 && reply.mid(8, 12) == request.mid(8, 12))
          return true;
      }
    }
    return false;
  }

  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
    running_ = false;
  }

  QTemporaryDir directory_;
  QProcess process_;
  QByteArray secret_;
  quint16 port_ = 0;
  bool running_ = false;
};

}  // namespace qf::testing
