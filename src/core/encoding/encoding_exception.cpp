/*
 * Pairs one fixed message with the caller's code, which alone distinguishes refusals.
 */
#include "core/encoding/encoding_exception.h"

#include <utility>

namespace qf {

EncodingException::EncodingException(std::string code)
    : std::runtime_error("The value is not in its canonical encoding."), code_(std::move(code)) {}

}  // namespace qf
