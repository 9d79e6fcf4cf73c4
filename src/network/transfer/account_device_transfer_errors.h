#pragma once
// The failures of a trusted account device transfer, each a snake_case code printed as
// "<Type>(<code>)": malformed or unbound transfer values (protocol), the service's refusals, and the
// two durable records of the source and the destination. No failure carries a transfer value.
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_trust_errors.h"

#include <functional>
#include <string>
#include <utility>

namespace qf {

class AccountDeviceTransferProtocolException : public AccountTrustCodeException {
 public:
  explicit AccountDeviceTransferProtocolException(std::string code)
      : AccountTrustCodeException("AccountDeviceTransferProtocolException", std::move(code)) {}
};

class AccountDeviceTransferServiceException : public AccountTrustCodeException {
 public:
  explicit AccountDeviceTransferServiceException(std::string code)
      : AccountTrustCodeException("AccountDeviceTransferServiceException", std::move(code)) {}
};

class AccountDeviceTransferAttemptException : public AccountTrustCodeException {
 public:
  explicit AccountDeviceTransferAttemptException(std::string code)
      : AccountTrustCodeException("AccountDeviceTransferAttemptException", std::move(code)) {}
};

class AccountDeviceTransferAuthorizationException : public AccountTrustCodeException {
 public:
  explicit AccountDeviceTransferAuthorizationException(std::string code)
      : AccountTrustCodeException("AccountDeviceTransferAuthorizationException", std::move(code)) {}
};

namespace transfer_detail {

// Runs a check built from the control-plane and pairing value rules so that their refusals reach the
// caller as transfer protocol failures with the same code; anything else passes unchanged.
void asTransferProtocol(const std::function<void()> &check);

}  // namespace transfer_detail
}  // namespace qf
