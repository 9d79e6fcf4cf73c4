#pragma once
// The local-authentication plug-in: asks the operating system to authenticate the user (biometrics
// or the account password) with a reason, and can stop a running prompt. An error carries the
// plug-in's code; the app authenticator reduces everything to its outcomes. UI thread only.
#include "core/coded_exception.h"

#include <QString>

#include <QCoroTask>

#include <stdexcept>

namespace qf {

enum class LocalAuthenticationErrorCode {
  userCanceled,
  systemCanceled,
  timeout,
  passcodeNotSet,  // the user has no way to authenticate here (no agent, no policy)
  biometryNotEnrolled,
  biometryNotAvailable,
  biometryTemporarilyUnavailable,
  lockout,
  biometryLockout,
  userFallback,
  other,
};

const char *localAuthenticationErrorCodeName(LocalAuthenticationErrorCode code) noexcept;

// what() is "LocalAuthenticationError"; failure() is the plug-in's code.
class LocalAuthenticationError : public CodedException<LocalAuthenticationErrorCode> {
 public:
  explicit LocalAuthenticationError(LocalAuthenticationErrorCode code)
      : CodedException(code, localAuthenticationErrorCodeName(code), ExceptionText{"LocalAuthenticationError"}) {}
};

struct LocalAuthenticationOptions {
  bool biometricOnly = false;  // false: the account password is always allowed
  bool persistAcrossAppSwitch = false;
  bool showErrorDialogs = false;
  bool sensitiveTransaction = true;
};

class LocalAuthentication {
 public:
  virtual ~LocalAuthentication() = default;
  // Whether this device can authenticate the user at all.
  virtual QCoro::Task<bool> isDeviceSupported() = 0;
  // True when the user was authenticated, false when refused; other endings throw LocalAuthenticationError.
  virtual QCoro::Task<bool> authenticate(QString reason, LocalAuthenticationOptions options) = 0;
  // Stops the running prompt, if any.
  virtual QCoro::Task<> stopAuthentication() = 0;
};

}  // namespace qf
