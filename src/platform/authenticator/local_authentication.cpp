/*
 * Gives each local authentication error code a fixed text name that matches its enumerator.
 */
#include "platform/authenticator/local_authentication.h"

namespace qf {

// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
const char *localAuthenticationErrorCodeName(LocalAuthenticationErrorCode code) noexcept {
  switch (code) {
    case LocalAuthenticationErrorCode::userCanceled: return "userCanceled";
    case LocalAuthenticationErrorCode::systemCanceled: return "systemCanceled";
    case LocalAuthenticationErrorCode::timeout: return "timeout";
    case LocalAuthenticationErrorCode::passcodeNotSet: return "passcodeNotSet";
    case LocalAuthenticationErrorCode::biometryNotEnrolled: return "biometryNotEnrolled";
    case LocalAuthenticationErrorCode::biometryNotAvailable: return "biometryNotAvailable";
    case LocalAuthenticationErrorCode::biometryTemporarilyUnavailable: return "biometryTemporarilyUnavailable";
    case LocalAuthenticationErrorCode::lockout: return "lockout";
    case LocalAuthenticationErrorCode::biometryLockout: return "biometryLockout";
    case LocalAuthenticationErrorCode::userFallback: return "userFallback";
    case LocalAuthenticationErrorCode::other: return "other";
  }
  // Catches values outside the enumerators, so the result is never null. With no default case,
  // compilers can warn when a new code lacks a name.
  return "other";
}

}  // namespace qf
