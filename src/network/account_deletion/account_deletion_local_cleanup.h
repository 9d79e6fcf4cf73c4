#pragma once
// The verified local erase after the server confirmed a permanent account deletion: the media
// library, the security latch directory and every keychain item. A marker file inside the media base
// directory is made durable (written to a twin, flushed, renamed into place) before the first local
// change and removed only as the very last step of a run in which every step succeeded and was
// verified, so a crash at any point leaves the marker and the next start resumes the whole clean-up.
// An invalid marker is never deleted or rewritten; a symbolic link is never followed into another
// tree. All operations run one at a time on the object's own lane. UI thread only; file work is
// synchronous inside the lane.
#include "security/account/account_trust_errors.h"

#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>

namespace qf {

class AccountDeletionLocalCleanupException : public AccountTrustCodeException {
 public:
  explicit AccountDeletionLocalCleanupException(std::string code, std::exception_ptr cause = nullptr)
      : AccountTrustCodeException("AccountDeletionLocalCleanupException", std::move(code)), cause_(std::move(cause)) {}
  // The underlying failure (the keychain erase's for "secret_cleanup_incomplete"), or null.
  const std::exception_ptr &cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

class AccountDeletionLocalCleanup {
 public:
  // Erases every keychain item of the application and verifies that the store reads back empty.
  using EraseSecureStore = std::function<QCoro::Task<>()>;
  // The media base directory (the marker and the owned directories live directly inside it).
  using MediaBaseDirectory = std::function<QString()>;
  // The caller's work right after the verified keychain erase.
  using AfterSecureErase = std::function<QCoro::Task<>()>;

  static constexpr const char *kMarkerName = ".quillfence-account-deletion-cleanup-v1";
  static constexpr const char *kMediaDirectoryName = "quillfence-media-v1";
  static constexpr const char *kSecurityDirectoryName = "security";
  // {"version":1,"operation":"permanent-account-deletion"} and a line feed.
  static const QByteArray &markerContent();

  AccountDeletionLocalCleanup(EraseSecureStore eraseSecureStore, MediaBaseDirectory mediaBaseDirectory);
  ~AccountDeletionLocalCleanup();
  AccountDeletionLocalCleanup(const AccountDeletionLocalCleanup &) = delete;
  AccountDeletionLocalCleanup &operator=(const AccountDeletionLocalCleanup &) = delete;

  // True when a valid marker exists; an invalid one fails. Callers during a running check share it.
  QCoro::Task<bool> hasPendingMarker();
  // Writes the marker durably; a valid marker already in place is kept.
  QCoro::Task<> markCommitted();
  // Runs the whole clean-up when the marker exists; does nothing (and never calls afterSecureErase)
  // when it does not.
  QCoro::Task<> resumeIfPending(AfterSecureErase afterSecureErase);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
