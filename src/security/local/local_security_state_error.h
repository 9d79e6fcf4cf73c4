#pragma once
// The state error of the local security stores (App Lock policy, installation identity, application
// support storage), with fixed messages.
#include <stdexcept>

namespace qf {

class LocalSecurityStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace qf
