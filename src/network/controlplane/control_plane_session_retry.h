#pragma once
// The one rule for a control-plane call made with an account session: run it with the session at
// hand (session(false)) and, when the server refuses that session (a 401, or the narrower refusal the
// caller names), sign in again once (session(true)) and repeat the whole call with the fresh
// session. A second refusal, and every other failure, reaches the caller; so does a failure to get
// either session. UI thread only; the callables live as long as the task.
#include "network/controlplane/control_plane_api_exception.h"
#include "security/account/account_session.h"

#include <QCoroTask>

#include <functional>
#include <stdexcept>

namespace qf {

// Any 401 refuses the session.
inline bool refusesSession(const ControlPlaneApiException &error) { return error.statusCode() == 401; }

using AccountSessionSource = std::function<QCoro::Task<AccountSession>(bool fresh)>;

template <typename T>
QCoro::Task<T> withSessionRetriedOnce(
    AccountSessionSource session, std::function<QCoro::Task<T>(AccountSession)> call,
    std::function<bool(const ControlPlaneApiException &)> isRefusal = refusesSession) {
  auto obtaining = session(false);
  const AccountSession current = co_await std::move(obtaining);
  bool refused = false;
  try {
    auto running = call(current);
    co_return co_await std::move(running);
  } catch (const ControlPlaneApiException &error) {
    if (!isRefusal(error)) throw;
    refused = true;
  }
  // A co_await cannot sit in the handler: the second round runs after it.
  if (!refused) throw std::logic_error("unreachable");
  auto renewing = session(true);
  const AccountSession fresh = co_await std::move(renewing);
  auto again = call(fresh);
  co_return co_await std::move(again);
}

}  // namespace qf
