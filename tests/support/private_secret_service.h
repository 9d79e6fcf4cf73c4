#pragma once
// A private Secret Service for tests: its own D-Bus session bus (no service activation) and, unless
// asked otherwise, a gnome-keyring-daemon unlocked with a throwaway password, both with HOME and the
// XDG directories inside a temporary folder, so the user's real keyring is never touched. start()
// points this process's DBUS_SESSION_BUS_ADDRESS at the private bus: start it once per test process,
// before the first keychain call. stop() ends both children.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace qf::testing {

class PrivateSecretService {
 public:
  enum class Keyring { unlocked, absent };

  PrivateSecretService() = default;
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService &) = delete;
  PrivateSecretService &operator=(const PrivateSecretService &) = delete;

  // Empty when the tools are installed; otherwise why the real Secret Service cannot be tested.
  static QString missingToolReason();

  // Starts the bus and the keyring; false with failureReason() when either did not come up.
  bool start(Keyring keyring = Keyring::unlocked);
  void stop();
  // Kills the keyring daemon (SIGKILL, as a crash would) and leaves the bus without a Secret Service.
  void killKeyring();
  // Starts the keyring daemon again over the same home, so the items stored before are there again;
  // false with failureReason() when it did not come up.
  bool startKeyring();

  const QString &busAddress() const { return busAddress_; }
  const QString &failureReason() const { return failureReason_; }
  // The environment of a child process that should use the private bus (secret-tool and the like).
  QProcessEnvironment environment() const { return environment_; }

 private:
  std::unique_ptr<QTemporaryDir> home_;
  QProcess bus_;
  QProcess keyring_;
  QString busAddress_;
  QString failureReason_;
  QProcessEnvironment environment_;
};

}  // namespace qf::testing
