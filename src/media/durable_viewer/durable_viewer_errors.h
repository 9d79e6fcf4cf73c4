/*
 * Two exception types and their fixed texts let callers of the durable viewer session tell a
 * refused argument, a std::invalid_argument that also holds the argument's name, from a broken
 * run-time expectation, a std::logic_error.
 */
#pragma once
// The argument and state errors of the durable viewer session and its authorization, with their
// fixed texts.
#include <stdexcept>
#include <string>

namespace qf {

class DurableViewerArgumentError : public std::invalid_argument {
 public:
  // The name is kept apart from what(), so a catcher can tell which option was refused even where
  // texts coincide, as "Must be non-empty." does for spaceId and cameraId.
  DurableViewerArgumentError(std::string name, const std::string &message)
      : std::invalid_argument(message), name_(std::move(name)) {}
  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

class DurableViewerStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace durable_viewer_messages {
inline constexpr char kAlreadySettled[] = "The durable viewer authorization is already settled.";
inline constexpr char kHandoffIncomplete[] = "The durable viewer handoff is not complete.";
inline constexpr char kReconnectPreemption[] = "A reconnect authorization attempted priority preemption.";
inline constexpr char kScopeMismatch[] = "The durable viewer authorization scope mismatched.";
inline constexpr char kPolicyMismatch[] = "The durable viewer media policy mismatched.";
inline constexpr char kFreshOnRecoveryRoute[] = "The recovery-only route received a fresh authorization.";
inline constexpr char kPeerPolicyLost[] = "The durable viewer peer did not preserve its local viewer policy.";
}  // namespace durable_viewer_messages

}  // namespace qf
