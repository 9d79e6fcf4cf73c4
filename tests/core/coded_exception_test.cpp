// The coded exception shape: the failure (or a snake_case code), its name as the code, and a fixed
// text that never carries details, over whichever standard base the area's callers catch.
#include "core/coded_exception.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

enum class SampleFailure { lockedOut, badInput };

// Each value other than lockedOut maps to badInput, so a third enumerator would print as badInput
// until it gets its own branch. The results are string literals, so they outlive any exception
// built from them.
const char *sampleFailureName(SampleFailure failure) {
  return failure == SampleFailure::lockedOut ? "lockedOut" : "badInput";
}

// Leaves the base parameter at its default, which makes this a std::runtime_error. Name and code
// are joined as name(code), so lockedOut prints as PlainSampleException(lockedOut).
class PlainSampleException : public CodedException<SampleFailure> {
 public:
  explicit PlainSampleException(SampleFailure f) : CodedException("PlainSampleException", f, sampleFailureName(f)) {}
};

// The same shape over bare std::exception. The redacted option adds a fixed marker after the code,
// and the constructor takes nothing but the failure, so no detail can reach the text.
class SecretSampleException : public CodedException<SampleFailure, std::exception> {
 public:
  explicit SecretSampleException(SampleFailure f)
      : CodedException("SecretSampleException", f, sampleFailureName(f), PrintedDetails::redacted) {}
};

TEST(CodedExceptionTest, CarriesTheFailureItsNameAndAFixedPrintedForm) {
  struct Case {
    SampleFailure failure;
    const char *plain;
    const char *secret;
  };
  for (const Case &c : {Case{SampleFailure::lockedOut, "PlainSampleException(lockedOut)",
                             "SecretSampleException(lockedOut; details: [REDACTED])"},
                        Case{SampleFailure::badInput, "PlainSampleException(badInput)",
                             "SecretSampleException(badInput; details: [REDACTED])"}}) {
    const PlainSampleException plain(c.failure);
    const SecretSampleException secret(c.failure);
    EXPECT_EQ(plain.failure(), c.failure);
    EXPECT_EQ(plain.code(), sampleFailureName(c.failure));
    EXPECT_STREQ(plain.what(), c.plain);
    EXPECT_EQ(plain.describe(), c.plain);
    // Reads the text through a base reference, as a handler for std::runtime_error would; what()
    // is virtual, so the derived form must still appear.
    EXPECT_STREQ(static_cast<const std::runtime_error &>(plain).what(), c.plain);
    EXPECT_EQ(secret.code(), sampleFailureName(c.failure));
    EXPECT_STREQ(static_cast<const std::exception &>(secret).what(), c.secret);
  }
  // Callers keep catching the area's standard base.
  EXPECT_THROW(throw PlainSampleException(SampleFailure::badInput), std::runtime_error);
  // Settled at compile time: a handler for std::runtime_error does not catch this type, so its
  // callers have to catch std::exception or a more derived type.
  static_assert(!std::is_base_of_v<std::runtime_error, SecretSampleException>);
}

// With a string as the failure type, the string serves as the code directly and no name function
// is passed.
class CodeSampleException : public CodedException<std::string> {
 public:
  explicit CodeSampleException(std::string code) : CodedException("CodeSampleException", std::move(code)) {}
};

// ExceptionText replaces the name(code) form: what() gives just this sentence, and the failure
// shows only through failure() and code().
class MessageSampleException : public CodedException<SampleFailure> {
 public:
  explicit MessageSampleException(SampleFailure f)
      : CodedException(f, sampleFailureName(f), ExceptionText{"The sample could not be read."}) {}
};

class RefusalSampleException : public CodedException<std::string, std::exception> {
 public:
  explicit RefusalSampleException(std::string code) : CodedException(std::move(code), ExceptionText{"Refused."}) {}
};

TEST(CodedExceptionTest, BothShapesShareOneBaseAndKeepTheirFixedTexts) {
  const CodeSampleException code("invalid_space_id");
  EXPECT_EQ(code.code(), "invalid_space_id");
  EXPECT_STREQ(code.what(), "CodeSampleException(invalid_space_id)");
  EXPECT_EQ(code.describe(), "CodeSampleException(invalid_space_id)");

  const MessageSampleException message(SampleFailure::lockedOut);
  EXPECT_EQ(message.failure(), SampleFailure::lockedOut);
  EXPECT_EQ(message.code(), "lockedOut");
  EXPECT_STREQ(message.what(), "The sample could not be read.");

  const RefusalSampleException refusal("rate_limited");
  EXPECT_EQ(refusal.code(), "rate_limited");
  EXPECT_STREQ(static_cast<const std::exception &>(refusal).what(), "Refused.");

  // A copy, as a throw makes, keeps code and text.
  const CodeSampleException copy = code;
  EXPECT_EQ(copy.code(), code.code());
  EXPECT_STREQ(copy.what(), code.what());
  // The shared base depends on the standard base alone, not on the failure type, so one handler
  // for CodedExceptionBase<> catches both enum-coded and string-coded exceptions. Those over
  // std::exception have a separate base.
  static_assert(std::is_base_of_v<CodedExceptionBase<>, CodeSampleException>);
  static_assert(std::is_base_of_v<CodedExceptionBase<>, MessageSampleException>);
  static_assert(std::is_base_of_v<CodedExceptionBase<std::exception>, RefusalSampleException>);
}

}  // namespace
}  // namespace qf
