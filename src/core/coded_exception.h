#pragma once
// The shape of every area exception that carries a failure enum: failure(), the failure's name as
// code(), and a printed form fixed at construction, "<Type>(<name>)" or, for areas whose failures
// concern secrets, "<Type>(<name>; details: [REDACTED])". No detail of the failing value ever
// reaches the text. An area declares its exception in three lines:
//
//   class KeychainException : public CodedException<KeychainFailure> {
//    public:
//     explicit KeychainException(KeychainFailure f) : CodedException("KeychainException", f, keychainFailureName(f)) {}
//   };
//
// Base is the standard exception the area's callers already catch (std::runtime_error unless the
// area has always been a plain std::exception). Any thread.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qf {

enum class PrintedDetails { none, redacted };

template <typename Failure, typename Base = std::runtime_error>
class CodedException : public Base {
  static_assert(std::is_enum_v<Failure>, "A coded exception carries a failure enum.");

 public:
  Failure failure() const noexcept { return failure_; }
  const std::string &code() const noexcept { return code_; }
  // The printed form, also what().
  const std::string &describe() const noexcept { return text_; }
  const char *what() const noexcept override { return text_.c_str(); }

 protected:
  CodedException(std::string_view typeName, Failure failure, std::string_view name,
                 PrintedDetails details = PrintedDetails::none)
      : CodedException(Printed{printed(typeName, name, details)}, failure, name) {}

 private:
  struct Printed {
    std::string text;
  };

  CodedException(Printed printedForm, Failure failure, std::string_view name)
      : Base(base(printedForm.text)), failure_(failure), code_(name), text_(std::move(printedForm.text)) {}

  static std::string printed(std::string_view typeName, std::string_view name, PrintedDetails details) {
    std::string text(typeName);
    text += '(';
    text += name;
    if (details == PrintedDetails::redacted) text += "; details: [REDACTED]";
    text += ')';
    return text;
  }

  static Base base(const std::string &text) {
    if constexpr (std::is_constructible_v<Base, const std::string &>) {
      return Base(text);
    } else {
      return Base();
    }
  }

  Failure failure_;
  std::string code_;
  std::string text_;
};

}  // namespace qf
