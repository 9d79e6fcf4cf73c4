#pragma once
// What the two halves of the recovery service share: its failure, the opaque ids made from an
// attempt, the test for a refused session, and the closing of a call's client on every exit.
#include "network/account_recovery/control_plane_account_recovery_service.h"

#include <exception>
#include <initializer_list>

namespace qf::recovery_service_detail {

ControlPlaneAccountRecoveryServiceException recoveryServiceFailure(const char *code);
// Canonical base64url of SHA-256 over the label, 0x00 and the parts.
QString scopedRecoveryId(const char *label, std::initializer_list<QByteArray> parts);
// A refusal of status 401 with "invalid_credential".
bool isUnauthorizedCredential(const ControlPlaneApiException &error);

struct RecoveryClientCloser {
  ControlPlaneApiClient *client;
  ~RecoveryClientCloser() { client->close(); }
};

}  // namespace qf::recovery_service_detail
