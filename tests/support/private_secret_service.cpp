/*
 * Builds a throwaway D-Bus session bus and, on request, a keyring daemon on it, with their files
 * in a temporary home. start() writes the bus configuration, launches the bus, reads its address
 * from standard output and passes it on through the environment; startKeyring() depends on that
 * address and environment, so start() comes first. After killKeyring() the bus and home remain,
 * and startKeyring() can bring the daemon back. Failures leave their text in failureReason_ and
 * stop what was started.
 */
#include "support/private_secret_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>

namespace qf::testing {
namespace {

constexpr int kStartTimeoutMs = 20000;

// With `unix:dir=` the daemon picks the socket's name itself, so the address is known only once it
// prints it.
QString busConfig(const QString &socketDirectory) {
  // A session bus that only connects its own clients: no service activation, so nothing else can
  // start behind the test's back.
  return QStringLiteral(
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
      .arg(socketDirectory);
}

// A test that crashes or is killed never reaches stop(); the daemons must not outlive it.
void dieWithTest(QProcess &process) {
  // Runs in the child between fork and exec, and the setting survives the exec. Linux sends the
  // signal when the thread that started the child ends, so start() belongs on a thread that
  // outlives the daemons.
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Asks politely first, then kills: a stubborn process costs up to 5 s + 5 s. One that is not
// running returns at once, so repeated calls are harmless.
void stopProcess(QProcess &process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

}  // namespace

PrivateSecretService::~PrivateSecretService() { stop(); }

QString PrivateSecretService::missingToolReason() {
  for (const char *tool : {"gnome-keyring-daemon", "dbus-daemon"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      return QStringLiteral("%1 is not installed (packages gnome-keyring and dbus)").arg(QString::fromLatin1(tool));
    }
  }
  return {};
}

bool PrivateSecretService::start(Keyring keyring) {
  const auto fail = [this](const QString &reason) {
    failureReason_ = reason;
    stop();
    return false;
  };
  home_ = std::make_unique<QTemporaryDir>();
  if (!home_->isValid()) return fail(QStringLiteral("no temporary directory"));
  const QString home = home_->path();
  for (const char *sub : {"run", "data", "config", "cache"}) QDir(home).mkpath(QString::fromLatin1(sub));
  // The XDG rules want the runtime directory open to its owner only, whatever the umask gave it.
  QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile config(home + QStringLiteral("/bus.conf"));
  if (!config.open(QIODevice::WriteOnly) || config.write(busConfig(home).toUtf8()) < 0) {
    return fail(QStringLiteral("cannot write the bus configuration"));
  }
  // Flushes the text to disk before dbus-daemon reads it.
  config.close();

  // Starts empty rather than from the system environment, so the user's own bus address and XDG
  // paths do not leak in.
  environment_ = QProcessEnvironment();
  environment_.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
  environment_.insert(QStringLiteral("HOME"), home);
  environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
  environment_.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
  environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
  environment_.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));

  bus_.setProcessEnvironment(environment_);
  bus_.setProgram(QStringLiteral("dbus-daemon"));
  bus_.setArguments({QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                     QStringLiteral("--print-address=1")});
  bus_.setStandardErrorFile(QProcess::nullDevice());
  dieWithTest(bus_);
  bus_.start();
  if (!bus_.waitForStarted(kStartTimeoutMs)) return fail(QStringLiteral("dbus-daemon did not start"));
  QDeadlineTimer deadline(kStartTimeoutMs);
  while (!bus_.canReadLine() && !deadline.hasExpired()) bus_.waitForReadyRead(200);
  // Still empty if the deadline passed with no output, which the next check reports.
  busAddress_ = QString::fromUtf8(bus_.readLine().trimmed());
  if (busAddress_.isEmpty()) return fail(QStringLiteral("dbus-daemon printed no address"));
  environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
  qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.toUtf8());

  if (keyring == Keyring::absent) return true;
  if (!startKeyring()) return fail(failureReason_);
  return true;
}

bool PrivateSecretService::startKeyring() {
  const auto fail = [this](const QString &reason) {
    failureReason_ = reason;
    stopProcess(keyring_);
    return false;
  };
  // Set before the launch, so a daemon that takes 3 s to start leaves 17 s for the registration
  // polling below.
  QDeadlineTimer deadline(kStartTimeoutMs);
  keyring_.setProcessEnvironment(environment_);
  keyring_.setProgram(QStringLiteral("gnome-keyring-daemon"));
  keyring_.setStandardOutputFile(QProcess::nullDevice());
  keyring_.setStandardErrorFile(QProcess::nullDevice());
  keyring_.setArguments(
      {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
  dieWithTest(keyring_);
  keyring_.start();
  if (!keyring_.waitForStarted(kStartTimeoutMs)) return fail(QStringLiteral("gnome-keyring-daemon did not start"));
  // The throwaway password of the login keyring it creates in the temporary home.
  keyring_.write("quillfence-test-keyring");
  keyring_.waitForBytesWritten(kStartTimeoutMs);
  // The daemon reads the password up to end of file, so the channel has to be closed.
  keyring_.closeWriteChannel();

  const QString connectionName = QStringLiteral("qf-private-secret-service-probe");
  bool registered = false;
  {
    QDBusConnection probe = QDBusConnection::connectToBus(busAddress_, connectionName);
    // Also ends early if the daemon exits, instead of waiting out the deadline.
    while (probe.isConnected() && !deadline.hasExpired() && keyring_.state() == QProcess::Running) {
      if (probe.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()) {
        registered = true;
        break;
      }
      QThread::msleep(50);
    }
  }
  // Frees the name; otherwise a later startKeyring() would be handed this old connection.
  QDBusConnection::disconnectFromBus(connectionName);
  if (!registered) return fail(QStringLiteral("gnome-keyring-daemon did not register the Secret Service"));
  return true;
}

void PrivateSecretService::killKeyring() {
  if (keyring_.state() == QProcess::NotRunning) return;
  keyring_.kill();
  // Waits for the exit so that startKeyring() can reuse the same QProcess.
  keyring_.waitForFinished(5000);
}

// The keyring goes first, as it is a client of the bus. The temporary home stays until the object
// is destroyed or start() replaces it.
void PrivateSecretService::stop() {
  stopProcess(keyring_);
  stopProcess(bus_);
}

}  // namespace qf::testing
