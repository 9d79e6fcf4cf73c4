/*
 * Builds the argument error: the message becomes what(), the argument name is kept beside it.
 */
#include "security/store/secret_store.h"

#include <utility>

namespace qf {

SecretStoreArgumentError::SecretStoreArgumentError(std::string argumentName, const std::string &message)
    : std::invalid_argument(message), argumentName_(std::move(argumentName)) {}

}  // namespace qf
