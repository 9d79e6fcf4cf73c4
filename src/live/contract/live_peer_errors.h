#pragma once
// Contract errors of the live peer area: an argument error naming its argument, and a state error;
// each carries one of the fixed messages of the operation that throws it. Session failures are
// LivePeerException.
#include <stdexcept>
#include <string>
#include <utility>

namespace qf {

class LivePeerArgumentError : public std::invalid_argument {
 public:
  LivePeerArgumentError(std::string name, const std::string &message)
      : std::invalid_argument(message), name_(std::move(name)) {}
  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

class LivePeerStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace qf
