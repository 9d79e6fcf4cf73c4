/*
 * Holds an open or closed state for push, together with the account session it applies to.
 * synchronize() loads the stored session, tries to renew an expired one and publishes the open
 * state through stateChanged; close() withdraws it. A generation counter raised by synchronize(),
 * close() and stop() lets a load still waiting notice that something newer has happened and end
 * without publishing. Regained connectivity starts another synchronization.
 */
#include "app/application/quillfence_push_gate.h"

#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_records.h"
#include "core/async/shared_operation.h"
#include "network/controlplane/control_plane_account_service.h"
#include "security/account/account_session.h"

#include <QNetworkInformation>
#include <QPointer>

namespace qf {
QuillfencePushGate::QuillfencePushGate(Inputs inputs, bool watchConnectivity, QObject *parent,
                                       ConnectivitySource connectivity)
    : QObject(parent),
      inputs_(std::move(inputs)),
      watchConnectivity_(watchConnectivity),
      connectivity_(std::move(connectivity)) {}

bool QuillfencePushGate::mayOpen() const { return inputs_.runtimeReady() && inputs_.contentAccessible(); }

// The generation rises even when the gate is already closed, so a synchronize() still awaiting the
// vault cannot open it afterwards. session_ is kept.
void QuillfencePushGate::close() {
  ++generation_;
  if (state_.open) {
    state_.open = false;
    emit stateChanged();
  }
}

void QuillfencePushGate::closeAndForgetSession() {
  // Cleared first, so that listeners to the signal from close() no longer find a session.
  session_.reset();
  close();
}

void QuillfencePushGate::reevaluate() {
  if (stopped_) return;
  if (mayOpen()) {
    SharedOperation<>::start([this] { return synchronize(); });
  } else {
    close();
  }
}

QCoro::Task<> QuillfencePushGate::synchronize() {
  QPointer<QuillfencePushGate> self = this;
  const quint64 generation = ++generation_;
  ++synchronizations_;
  if (!mayOpen()) {
    close();
    co_return;
  }
  QuillfenceServices *services = inputs_.services();
  std::optional<AccountSession> session;
  // Separates a failed load, which closes the gate, from an empty vault, which opens it without an
  // account id.
  bool loaded = false;
  try {
    session = co_await services->records().accountSessionVault().load();
    loaded = true;
  } catch (...) {
  }
  // Services that differ by now mean a replaced runtime, so what was read from the old ones is
  // dropped.
  if (!self || stopped_ || generation != generation_ || services != inputs_.services()) co_return;
  if (!loaded) {
    close();
    co_return;
  }
  // A failed or mismatched renewal keeps the expired session, and the gate still opens with it.
  if (session && session->isExpired()) {
    std::optional<AccountSession> fresh;
    try {
      fresh = co_await services->accounts().controlPlaneAccountService().authenticateEnrollment();
    } catch (...) {
    }
    if (!self || stopped_ || services != inputs_.services()) co_return;
    // A refreshed session of another account, device key or Space never replaces the stored one.
    if (fresh && fresh->accountId() == session->accountId() && fresh->deviceKeyId() == session->deviceKeyId() &&
        fresh->spaceId() == session->spaceId()) {
      session = std::move(fresh);
    }
  }
  if (generation != generation_ || !mayOpen()) co_return;
  QuillfencePushGateState next;
  next.open = true;
  if (session) next.accountId = session->accountId();
  // Reported even when unchanged: the taps' gate takes the session as stored now (a refreshed access
  // token or expiry included).
  state_ = next;
  session_ = std::move(session);
  emit stateChanged();
}

void QuillfencePushGate::handleConnectivityChanged(bool online) {
  if (stopped_) return;
  const std::optional<bool> previous = online_;
  online_ = online;
  // The first report counts as a change: unset to online and offline to online synchronize, online
  // to online just emits.
  if (previous != true && online && inputs_.runtimeReady()) {
    SharedOperation<>::start([this] { return synchronize(); });
    if (inputs_.connectivityRestored) inputs_.connectivityRestored();
  }
  emit stateChanged();
}

void QuillfencePushGate::startConnectivityMonitoring() {
  if (!watchConnectivity_ || monitoring_ || stopped_) return;
  if (connectivity_) {
    monitoring_ = true;
    QPointer<QuillfencePushGate> self = this;
    connectivity_([self](bool online) {
      if (self) self->handleConnectivityChanged(online);
    });
    return;
  }
  // One connectivity backend for the process; without one nothing is observed.
  if (!QNetworkInformation::instance() &&
      !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    return;
  }
  network_ = QNetworkInformation::instance();
  if (!network_) return;
  monitoring_ = true;
  const auto report = [this](QNetworkInformation::Reachability reachability) {
    // Unknown leaves online_ as it was; of the other values, Disconnected alone counts as offline.
    if (reachability == QNetworkInformation::Reachability::Unknown) return;
    handleConnectivityChanged(reachability != QNetworkInformation::Reachability::Disconnected);
  };
  connect(network_, &QNetworkInformation::reachabilityChanged, this, report);
  // The signal tells of changes alone, so the present value is passed in once by hand.
  report(network_->reachability());
}

// Final, and silent: the state is cleared without stateChanged. An injected connectivity source
// stays connected, but its reports are ignored from here on.
void QuillfencePushGate::stop() {
  stopped_ = true;
  if (network_) disconnect(network_, nullptr, this, nullptr);
  ++generation_;
  state_.open = false;
  session_.reset();
}

}  // namespace qf
