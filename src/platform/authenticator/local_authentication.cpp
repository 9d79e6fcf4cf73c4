#include "platform/authenticator/local_authentication.h"

namespace qf {

LocalAuthenticationError::LocalAuthenticationError(LocalAuthenticationErrorCode code)
    : std::runtime_error("LocalAuthenticationError"), code_(code) {}

}  // namespace qf
