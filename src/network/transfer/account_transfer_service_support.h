#pragma once
// Internal to the transfer service: its state, its operation lane and the session and client rules
// every operation of both sides shares. Not for other callers.
#include "core/serial_operation_queue.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/controlplane/control_plane_session_retry.h"
#include "network/spaces/authorized_camera_snapshot.h"
#include "network/transfer/account_transfer_service.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"

#include <stdexcept>

namespace qf {

struct ControlPlaneAccountTransferService::State {
  explicit State(ControlPlaneAccountTransferServiceParts p) : parts(std::move(p)) {}
  ControlPlaneAccountTransferServiceParts parts;
  SerialOperationQueue lane;
  QDateTime now() const { return parts.utcNow ? parts.utcNow().toUTC() : QDateTime::currentDateTimeUtc(); }
};

using TransferState = ControlPlaneAccountTransferService::State;
using TransferStatePtr = std::shared_ptr<TransferState>;

inline AccountDeviceTransferServiceException transferServiceFailure(const char *code) {
  return AccountDeviceTransferServiceException(code);
}

inline void requireTransferSessionScope(const AccountSession &session, const AccountEnrollment &enrollment) {
  if (session.accountId() != enrollment.accountId() || session.deviceKeyId() != enrollment.deviceKeyId() ||
      session.spaceId() != enrollment.spaceId() || session.isExpired()) {
    throw transferServiceFailure("account_session_scope_mismatch");
  }
}

inline QCoro::Task<AccountSession> freshTransferSession(TransferStatePtr state, AccountEnrollment enrollment) {
  auto authenticating = state->parts.accountService.authenticateEnrollment();
  AccountSession session = co_await std::move(authenticating);
  requireTransferSessionScope(session, enrollment);
  co_return session;
}

// The stored session while it lasts (a foreign one fails at once), else a fresh one.
inline QCoro::Task<AccountSession> transferSession(TransferStatePtr state, AccountEnrollment enrollment, bool fresh) {
  if (!fresh) {
    auto loading = state->parts.sessions.load();
    std::optional<AccountSession> stored = co_await std::move(loading);
    if (stored && !stored->isExpired()) {
      requireTransferSessionScope(*stored, enrollment);
      co_return std::move(*stored);
    }
  }
  auto authenticating = freshTransferSession(state, enrollment);
  co_return co_await std::move(authenticating);
}

// The server part with a current session; one more fresh session and one repeat of the whole server
// part after a 401.
template <typename T>
QCoro::Task<T> withTransferSession(TransferStatePtr state, AccountEnrollment enrollment,
                                   std::function<QCoro::Task<T>(AccountSession)> serverPart) {
  return withSessionRetriedOnce<T>(
      [state, enrollment](bool fresh) { return transferSession(state, enrollment, fresh); }, std::move(serverPart));
}

// One server exchange on a client of its own, closed whatever the outcome.
template <typename T>
QCoro::Task<T> onTransferClient(TransferStatePtr state,
                                std::function<QCoro::Task<T>(ControlPlaneApiClient &)> exchange) {
  std::unique_ptr<ControlPlaneApiClient> client = state->parts.createClient();
  try {
    auto running = exchange(*client);
    T result = co_await std::move(running);
    client->close();
    co_return result;
  } catch (...) {
    client->close();
    throw;
  }
}

QCoro::Task<AccountEnrollment> requiredTransferEnrollment(TransferStatePtr state, const char *code);
QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> validateHomeOwnerDirectory(TransferStatePtr state,
                                                                                 AccountEnrollment enrollment,
                                                                                 AccountSession session);

}  // namespace qf
