#pragma once
// What the session controller's sources share: the signal a run throws when a stop was asked for, a wait
// that ignores its outcome, and a control-plane refusal's retry-after.
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <optional>

namespace qf::detail {

// Thrown inside a run when a stop was requested; it takes the ordinary failure path.
struct DurableViewerStopRequested {};

QCoro::Task<> ignoringFailure(QCoro::Task<> task);

// A control-plane refusal's retry-after, at most the longest wait a server may ask for.
std::optional<std::chrono::milliseconds> cappedRetryAfter(std::exception_ptr failure);

}  // namespace qf::detail
