#pragma once
// The Recovery Kit endpoints over the shared control-plane client: the status and the configuration
// exchange on a signed-in device (the session's bearer), and the redemption exchange on an
// installation without one (no bearer). Every answer has its exact key set, every field its own
// "invalid_<key>" refusal, and every answer is bound to what was asked before it is used. UI thread
// only; the client outlives each task.
#include "network/recovery/account_recovery_wire.h"

#include <QCoroTask>

namespace qf {

class AccountSession;
class ControlPlaneApiClient;

QCoro::Task<ControlPlaneAccountRecoveryStatus> accountRecoveryStatus(ControlPlaneApiClient &client,
                                                                     AccountSession session);
QCoro::Task<ControlPlaneAccountRecoveryConfigurationChallenge> createAccountRecoveryConfigurationChallenge(
    ControlPlaneApiClient &client, AccountSession session, ControlPlaneAccountRecoveryConfigurationIntent intent);
QCoro::Task<ControlPlaneAccountRecoveryConfigurationResult> completeAccountRecoveryConfiguration(
    ControlPlaneApiClient &client, AccountSession session, ControlPlaneAccountRecoveryConfigurationProof proof);
QCoro::Task<ControlPlaneAccountRecoveryChallenge> createAccountRecoveryChallenge(
    ControlPlaneApiClient &client, ControlPlaneAccountRecoveryIntent intent);
QCoro::Task<ControlPlaneAccountRecoveryResult> completeAccountRecovery(ControlPlaneApiClient &client,
                                                                       ControlPlaneAccountRecoveryProof proof);

}  // namespace qf
