// qf-control-plane-service: runs the local control-plane test service standalone on 127.0.0.1 for
// local runs. Usage: qf-control-plane-service [--turn-url=<url>]... [--turn-secret-file=<file>]
//                          [--data-dir=<folder>] <port> <ca-file> [<review-user> <review-password>]
// It makes a fresh certificate authority, writes its certificate to <ca-file> (0600), and once it
// listens prints two lines, "origin=https://127.0.0.1:<port>" and "ca=<ca-file>". It runs until killed.
// With TURN URLs and the file holding the TURN server's shared secret, pairs get relay leases. Cloud
// event media ciphertext is kept in <folder> (by default a temporary folder removed at exit).
#include "control_plane_service/control_plane_test_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QStringList arguments;
  QStringList turnUrls;
  QString turnSecretFile;
  QString dataDirectory;
  for (const QString &argument : app.arguments()) {
    if (argument.startsWith(QStringLiteral("--turn-url="))) {
      turnUrls.append(argument.mid(11));
    } else if (argument.startsWith(QStringLiteral("--turn-secret-file="))) {
      turnSecretFile = argument.mid(19);
    } else if (argument.startsWith(QStringLiteral("--data-dir="))) {
      dataDirectory = argument.mid(11);
    } else {
      arguments.append(argument);
    }
  }
  if ((arguments.size() != 3 && arguments.size() != 5) || turnUrls.isEmpty() != turnSecretFile.isEmpty()) {
    std::fputs(
        "usage: qf-control-plane-service [--turn-url=<url>]... [--turn-secret-file=<file>] [--data-dir=<folder>] "
        "<port> <ca-file> [<review-user> <review-password>]\n",
        stderr);
    return 2;
  }
  QByteArray turnSecret;
  if (!turnSecretFile.isEmpty()) {
    QFile file(turnSecretFile);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fputs("cannot read the TURN secret file\n", stderr);
      return 2;
    }
    turnSecret = file.readAll().trimmed();
  }
  bool portOk = false;
  const uint port = arguments[1].toUInt(&portOk);
  if (!portOk || port > 65535) {
    std::fputs("invalid port\n", stderr);
    return 2;
  }
  try {
    qf::testing::ControlPlaneTestService service;
    if (arguments.size() == 5) service.addReviewAccount(arguments[3], arguments[4]);
    if (!turnUrls.isEmpty()) service.pairing().setRelay(turnUrls, turnSecret);
    if (!dataDirectory.isEmpty()) service.eventMedia().setDataDirectory(QFileInfo(dataDirectory).absoluteFilePath());
    if (!service.listen(static_cast<quint16>(port))) {
      std::fputs("cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
    const QString caFile = QFileInfo(arguments[2]).absoluteFilePath();
    qf::testing::writeAuthorityCertificate(service.tlsMaterial(), caFile);
    std::printf("origin=%s\nca=%s\n", service.origin().toUtf8().constData(), caFile.toUtf8().constData());
    std::fflush(stdout);
    return app.exec();
  } catch (const std::exception &) {
    std::fputs("the service could not start\n", stderr);
    return 1;
  }
}
