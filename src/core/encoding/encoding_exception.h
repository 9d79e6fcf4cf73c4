#pragma once
// The refusal of a value that is not in its one written form. The code is the caller's snake_case
// name for the failing value; the message is fixed and never carries the input.
#include <stdexcept>
#include <string>

namespace qf {

class EncodingException : public std::runtime_error {
 public:
  explicit EncodingException(std::string code);

  const std::string &code() const noexcept { return code_; }

 private:
  std::string code_;
};

}  // namespace qf
