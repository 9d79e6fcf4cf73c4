#pragma once
// The one shape of every area exception: a code (the name of a failure enum, or a snake_case code
// where the area's codes are texts) and a text fixed at construction that is what(). The text is
// the printed form "<Type>(<code>)" or, for areas whose failures concern secrets,
// "<Type>(<code>; details: [REDACTED])"; an area whose callers show what() gives its own fixed text
// instead. No detail of the failing value ever reaches the text. An area declares its exception in
// a few lines:
//
//   class KeychainException : public CodedException<KeychainFailure> {
//    public:
//     explicit KeychainException(KeychainFailure f) : CodedException("KeychainException", f, keychainFailureName(f)) {}
//   };
//   class SignalingProtocolException : public CodedException<std::string> {
//    public:
//     explicit SignalingProtocolException(std::string code)
//         : CodedException("SignalingProtocolException", std::move(code)) {}
//   };
//
// Base is the standard exception the area's callers already catch (std::runtime_error unless the
// area has always been a plain std::exception). Any thread.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qf {

enum class PrintedDetails { none, redacted };

// A fixed text of the area's own for what(), instead of the printed form.
struct ExceptionText {
  std::string text;
};

// What both shapes share: the code and the fixed text.
template <typename Base = std::runtime_error>
class CodedExceptionBase : public Base {
 public:
  const std::string &code() const noexcept { return code_; }
  // The fixed text, also what().
  const std::string &describe() const noexcept { return text_; }
  const char *what() const noexcept override { return text_.c_str(); }

 protected:
  CodedExceptionBase(std::string_view typeName, const std::string &code, PrintedDetails details)
      : CodedExceptionBase(code, ExceptionText{printedForm(typeName, code, details)}) {}
  CodedExceptionBase(std::string code, ExceptionText text)
      : Base(base(text.text)), code_(std::move(code)), text_(std::move(text.text)) {}

 private:
  static std::string printedForm(std::string_view typeName, std::string_view code, PrintedDetails details) {
    std::string text(typeName);
    text += '(';
    text += code;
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

  std::string code_;
  std::string text_;
};

// An exception carrying a failure enum; its code is the failure's name.
template <typename Failure, typename Base = std::runtime_error>
class CodedException : public CodedExceptionBase<Base> {
  static_assert(std::is_enum_v<Failure>, "A coded exception carries a failure enum or a snake_case code.");

 public:
  Failure failure() const noexcept { return failure_; }

 protected:
  CodedException(std::string_view typeName, Failure failure, std::string_view name,
                 PrintedDetails details = PrintedDetails::none)
      : CodedExceptionBase<Base>(typeName, std::string(name), details), failure_(failure) {}
  CodedException(Failure failure, std::string_view name, ExceptionText text)
      : CodedExceptionBase<Base>(std::string(name), std::move(text)), failure_(failure) {}

 private:
  Failure failure_;
};

// An exception carrying a snake_case code of its own.
template <typename Base>
class CodedException<std::string, Base> : public CodedExceptionBase<Base> {
 protected:
  CodedException(std::string_view typeName, const std::string &code, PrintedDetails details = PrintedDetails::none)
      : CodedExceptionBase<Base>(typeName, code, details) {}
  CodedException(std::string code, ExceptionText text) : CodedExceptionBase<Base>(std::move(code), std::move(text)) {}
};

}  // namespace qf
