#pragma once
// How a control-plane call ended, as one comparable text: "ok", "api:<code>" for the server's refusal,
// "protocol:<code>" for an answer the client refused, "record:<code>" for a stored record, or
// "state:<message>" for a call made in the wrong state.
#include "core/async/wait_for_task.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_trust_errors.h"

#include <QCoroTask>

#include <stdexcept>
#include <string>
#include <utility>

namespace qf::testing {

template <typename T>
std::string controlPlaneOutcome(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const ControlPlaneApiException &error) {
    return "api:" + error.code();
  } catch (const ControlPlaneProtocolException &error) {
    return "protocol:" + error.code();
  } catch (const AccountTrustCodeException &error) {
    return "record:" + error.code();
  } catch (const std::logic_error &error) {
    return std::string("state:") + error.what();
  }
}

}  // namespace qf::testing
