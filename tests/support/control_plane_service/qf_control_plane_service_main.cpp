// qf-control-plane-service: runs the local control-plane test service standalone on 127.0.0.1 for
// local runs. Usage: qf-control-plane-service [--turn-url=<url>]... [--turn-secret-file=<file>]
//                          [--data-dir=<folder>] [--state-dir=<folder>] [--faults-from-stdin]
//                          <port> <ca-file> [<review-user> <review-password>]
// It makes a fresh certificate authority, writes its certificate to <ca-file> (0600), and once it
// listens prints two lines, "origin=https://127.0.0.1:<port>" and "ca=<ca-file>". It runs until
// SIGTERM or SIGINT, then stops cleanly and exits with 0: it takes no more connections, answers a
// request still arriving 503, lets the answers already written go out (for a few seconds at most)
// and closes its records, whose database then holds every one of them and no log beside it.
// With TURN URLs and the file holding the TURN server's shared secret, pairs get relay leases. Cloud
// event media ciphertext is kept in <folder> (by default a temporary folder removed at exit). With
// --state-dir, every record the service and its endpoint groups keep is kept in the database
// "records.sqlite3" in that folder, each section with its digest (cloud media ciphertext in its
// "media" folder, unless --data-dir names another), and restored on the next start; a folder of an
// earlier layout is carried over into the database once. Records that cannot be read (any file of the
// folder damaged, emptied or missing, the database's own header or the log of a commit a kill cut
// short included) or written stop the start: the service prints one line naming the file and what to
// do on standard error and exits with 1, never serving an empty, a partial or a read-only store; so
// does a folder another running service holds. With
// --faults-from-stdin, each line "<kind> <path>" read from standard input arms one fault for the next
// request of that exact path (kinds: dropBeforeCommit, dropAfterCommit, stallBody, dropMidBody) and
// is answered on standard output with "fault=<kind> <path>" once armed; the line "expireCameraTokens"
// ends every camera token issued so far, as their lifetime passing does, and is answered with
// "fault=expireCameraTokens"; an unknown line is ignored.
#include "control_plane_service/control_plane_test_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

std::optional<qf::testing::ControlPlaneFault::Kind> faultKind(const QString &name) {
  using Kind = qf::testing::ControlPlaneFault::Kind;
  if (name == QLatin1String("dropBeforeCommit")) return Kind::dropBeforeCommit;
  if (name == QLatin1String("dropAfterCommit")) return Kind::dropAfterCommit;
  if (name == QLatin1String("stallBody")) return Kind::stallBody;
  if (name == QLatin1String("dropMidBody")) return Kind::dropMidBody;
  return std::nullopt;
}

// Reads fault lines from standard input for as long as it stays open.
void armFaultsFromStdin(qf::testing::ControlPlaneTestService &service, QObject *owner) {
  auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, owner);
  auto pending = std::make_shared<QByteArray>();
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [&service, notifier, pending] {
    char buffer[512];
    const ssize_t read = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (read <= 0) {
      notifier->setEnabled(false);
      return;
    }
    pending->append(buffer, static_cast<qsizetype>(read));
    for (qsizetype end = pending->indexOf('\n'); end >= 0; end = pending->indexOf('\n')) {
      const QStringList words = QString::fromUtf8(pending->left(end)).trimmed().split(QLatin1Char(' '));
      pending->remove(0, end + 1);
      if (words == QStringList{QStringLiteral("expireCameraTokens")}) {
        service.spaces().expireCameraTokens();
        std::printf("fault=expireCameraTokens\n");
        std::fflush(stdout);
        continue;
      }
      const std::optional<qf::testing::ControlPlaneFault::Kind> kind =
          words.size() == 2 ? faultKind(words[0]) : std::nullopt;
      if (!kind || !words[1].startsWith(QLatin1Char('/'))) continue;
      service.injectFault(words[1], qf::testing::ControlPlaneFault::of(*kind));
      std::printf("fault=%s %s\n", words[0].toUtf8().constData(), words[1].toUtf8().constData());
      std::fflush(stdout);
    }
  });
}

// The end of a pair a signal handler writes to, so the stop runs on the event loop between requests.
int stopSignalWriter = -1;

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 's';
  (void)::write(stopSignalWriter, &byte, 1);
  errno = saved;
}

// Turns SIGTERM and SIGINT into a clean stop of `service`: the request being handled is finished
// first (a handler runs only between two), then no more is taken, what was written is sent, and the
// event loop ends so that the service closes its records.
void stopCleanlyOnSignals(qf::testing::ControlPlaneTestService &service, QCoreApplication &app) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return;
  stopSignalWriter = pair[0];
  auto *notifier = new QSocketNotifier(pair[1], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&service, &app, notifier, reader = pair[1]] {
    char bytes[16];
    while (::read(reader, bytes, sizeof bytes) > 0) {
    }
    notifier->setEnabled(false);
    service.stopServing();
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    auto *poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, &app, [&service, &app, waited, poll] {
      if (service.sendingAnswers() && waited->elapsed() < 5'000) return;
      poll->stop();
      app.quit();
    });
    poll->start(10);
  });
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QStringList arguments;
  QStringList turnUrls;
  QString turnSecretFile;
  QString dataDirectory;
  QString stateDirectory;
  bool faultsFromStdin = false;
  for (const QString &argument : app.arguments()) {
    if (argument.startsWith(QStringLiteral("--turn-url="))) {
      turnUrls.append(argument.mid(11));
    } else if (argument.startsWith(QStringLiteral("--turn-secret-file="))) {
      turnSecretFile = argument.mid(19);
    } else if (argument.startsWith(QStringLiteral("--data-dir="))) {
      dataDirectory = argument.mid(11);
    } else if (argument.startsWith(QStringLiteral("--state-dir="))) {
      stateDirectory = argument.mid(12);
    } else if (argument == QStringLiteral("--faults-from-stdin")) {
      faultsFromStdin = true;
    } else {
      arguments.append(argument);
    }
  }
  if ((arguments.size() != 3 && arguments.size() != 5) || turnUrls.isEmpty() != turnSecretFile.isEmpty()) {
    std::fputs(
        "usage: qf-control-plane-service [--turn-url=<url>]... [--turn-secret-file=<file>] [--data-dir=<folder>] "
        "[--state-dir=<folder>] [--faults-from-stdin] <port> <ca-file> [<review-user> <review-password>]\n",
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
    stopCleanlyOnSignals(service, app);
    const QString media = dataDirectory.isEmpty() ? QString() : QFileInfo(dataDirectory).absoluteFilePath();
    if (!stateDirectory.isEmpty()) {
      // The kept clips are checked where their ciphertext is.
      service.keepStateIn(QFileInfo(stateDirectory).absoluteFilePath(), media);
    } else if (!media.isEmpty()) {
      service.eventMedia().setDataDirectory(media);
    }
    if (arguments.size() == 5) service.addReviewAccount(arguments[3], arguments[4]);
    if (!turnUrls.isEmpty()) service.pairing().setRelay(turnUrls, turnSecret);
    if (!service.listen(static_cast<quint16>(port))) {
      std::fputs("cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
    const QString caFile = QFileInfo(arguments[2]).absoluteFilePath();
    qf::testing::writeAuthorityCertificate(service.tlsMaterial(), caFile);
    std::printf("origin=%s\nca=%s\n", service.origin().toUtf8().constData(), caFile.toUtf8().constData());
    std::fflush(stdout);
    if (faultsFromStdin) armFaultsFromStdin(service, &app);
    return app.exec();
  } catch (const qf::testing::ServiceStoreUnreadable &refused) {
    std::fprintf(stderr, "%s\n", refused.what());
    return 1;
  } catch (const std::exception &) {
    std::fputs("the service could not start\n", stderr);
    return 1;
  }
}
