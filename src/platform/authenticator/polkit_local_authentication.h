#pragma once
// Local authentication through polkit: the session's polkit agent asks the user to authenticate
// themselves (auth_self: their own password, or whatever the agent offers, such as a fingerprint)
// for one of our actions, declared in org.quillfence.policy, which is installed with the
// application. Each prompt reason has its own action so the agent shows the right message. Without
// polkit, without our policy or without an agent, the user cannot be authenticated here: the device
// is reported unsupported and a prompt fails as passcodeNotSet. UI thread only.
#include "platform/authenticator/local_authentication.h"

#include <QDBusConnection>
#include <QMap>

namespace qf {

inline constexpr char kPolkitUnlockAction[] = "org.quillfence.authenticate";
inline constexpr char kPolkitSensitiveAction[] = "org.quillfence.authenticate-sensitive-action";

class PolkitLocalAuthentication final : public LocalAuthentication {
 public:
  // Uses the system bus unless a connection is given (tests use a private bus).
  explicit PolkitLocalAuthentication(QDBusConnection bus = QDBusConnection::systemBus());

  QCoro::Task<bool> isDeviceSupported() override;
  QCoro::Task<bool> authenticate(QString reason, LocalAuthenticationOptions options) override;
  QCoro::Task<> stopAuthentication() override;

 private:
  QDBusConnection bus_;
  QString runningCheck_;  // the cancellation id of the check in progress
  quint64 checks_ = 0;
};

}  // namespace qf
