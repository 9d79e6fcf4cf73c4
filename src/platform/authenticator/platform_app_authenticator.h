#pragma once
// The operating system's user authentication for App Lock, reduced to two small enumerations. It
// keeps no state and never throws: every failure is an outcome. The App Lock controller makes sure
// one prompt runs at a time. UI thread only.
#include "platform/authenticator/local_authentication.h"

#include <memory>

namespace qf {

enum class AppAuthenticationOutcome { authenticated, rejected, canceled, unavailable, lockedOut, failed };
enum class AppAuthenticationAvailability { available, notConfigured, temporarilyUnavailable };

inline constexpr char kAppUnlockReason[] = "Unlock Quillfence to view cameras and saved media.";
inline constexpr char kSensitiveActionReason[] = "Confirm permanent Quillfence account deletion.";

class PlatformAppAuthenticator {
 public:
  explicit PlatformAppAuthenticator(std::unique_ptr<LocalAuthentication> plugin);

  QCoro::Task<AppAuthenticationAvailability> checkAvailability();
  QCoro::Task<AppAuthenticationOutcome> authenticate();
  QCoro::Task<AppAuthenticationOutcome> authenticateSensitiveAction();
  QCoro::Task<> cancel();

 private:
  QCoro::Task<AppAuthenticationOutcome> authenticateWithReason(QString reason);

  std::unique_ptr<LocalAuthentication> plugin_;
};

}  // namespace qf
