/*
 * Turns each request into one plug-in call and folds the answer or the exception into an
 * enumeration value. The two prompting methods differ only in the reason text they hand to
 * authenticateWithReason, where the options are fixed and the prompt is awaited. The plug-in
 * pointer is used without a check, so the constructor must be given a non-null one.
 */
#include "platform/authenticator/platform_app_authenticator.h"

namespace qf {
namespace {

AppAuthenticationOutcome outcomeFor(LocalAuthenticationErrorCode code) {
  switch (code) {
    case LocalAuthenticationErrorCode::userCanceled:
    case LocalAuthenticationErrorCode::systemCanceled:
    case LocalAuthenticationErrorCode::timeout: return AppAuthenticationOutcome::canceled;
    case LocalAuthenticationErrorCode::passcodeNotSet: return AppAuthenticationOutcome::unavailable;
    case LocalAuthenticationErrorCode::lockout:
    case LocalAuthenticationErrorCode::biometryLockout: return AppAuthenticationOutcome::lockedOut;
    case LocalAuthenticationErrorCode::biometryNotEnrolled:
    case LocalAuthenticationErrorCode::biometryNotAvailable:
    case LocalAuthenticationErrorCode::biometryTemporarilyUnavailable:
    case LocalAuthenticationErrorCode::userFallback:
    case LocalAuthenticationErrorCode::other: return AppAuthenticationOutcome::failed;
  }
  // The switch has no default label, so a compiler can warn when a new enumerator is left out;
  // this line covers a value outside the enumeration.
  return AppAuthenticationOutcome::failed;
}

}  // namespace

PlatformAppAuthenticator::PlatformAppAuthenticator(std::unique_ptr<LocalAuthentication> plugin)
    : plugin_(std::move(plugin)) {}

QCoro::Task<AppAuthenticationAvailability> PlatformAppAuthenticator::checkAvailability() {
  try {
    auto asking = plugin_->isDeviceSupported();
    co_return (co_await std::move(asking)) ? AppAuthenticationAvailability::available
                                           : AppAuthenticationAvailability::notConfigured;
  } catch (...) {
    // A query that broke down says nothing about the device, so it is kept apart from a plain
    // false, which means notConfigured.
    co_return AppAuthenticationAvailability::temporarilyUnavailable;
  }
}

QCoro::Task<AppAuthenticationOutcome> PlatformAppAuthenticator::authenticate() {
  // The reason is also a key: the polkit plug-in compares the whole text to choose its action.
  return authenticateWithReason(QString::fromUtf8(kAppUnlockReason));
}

QCoro::Task<AppAuthenticationOutcome> PlatformAppAuthenticator::authenticateSensitiveAction() {
  return authenticateWithReason(QString::fromUtf8(kSensitiveActionReason));
}

QCoro::Task<AppAuthenticationOutcome> PlatformAppAuthenticator::authenticateWithReason(QString reason) {
  LocalAuthenticationOptions options;
  options.biometricOnly = false;
  options.persistAcrossAppSwitch = false;
  options.showErrorDialogs = false;
  options.sensitiveTransaction = true;
  try {
    auto prompting = plugin_->authenticate(reason, options);
    co_return (co_await std::move(prompting)) ? AppAuthenticationOutcome::authenticated
                                              : AppAuthenticationOutcome::rejected;
  } catch (const LocalAuthenticationError &error) {
    co_return outcomeFor(error.failure());
  } catch (...) {
    co_return AppAuthenticationOutcome::failed;
  }
}

QCoro::Task<> PlatformAppAuthenticator::cancel() {
  try {
    auto stopping = plugin_->stopAuthentication();
    // Only the stop request is awaited here; the prompt itself ends through the task that
    // authenticateWithReason returned.
    co_await std::move(stopping);
  } catch (...) {
  }
}

}  // namespace qf
