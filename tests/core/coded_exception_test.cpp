// The coded exception shape: the failure, its name as the code, and a fixed printed form that never
// carries details, over whichever standard base the area's callers catch.
#include "core/coded_exception.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

enum class SampleFailure { lockedOut, badInput };

const char *sampleFailureName(SampleFailure failure) {
  return failure == SampleFailure::lockedOut ? "lockedOut" : "badInput";
}

class PlainSampleException : public CodedException<SampleFailure> {
 public:
  explicit PlainSampleException(SampleFailure f) : CodedException("PlainSampleException", f, sampleFailureName(f)) {}
};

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
    EXPECT_STREQ(static_cast<const std::runtime_error &>(plain).what(), c.plain);
    EXPECT_EQ(secret.code(), sampleFailureName(c.failure));
    EXPECT_STREQ(static_cast<const std::exception &>(secret).what(), c.secret);
  }
  // Callers keep catching the area's standard base.
  EXPECT_THROW(throw PlainSampleException(SampleFailure::badInput), std::runtime_error);
  static_assert(!std::is_base_of_v<std::runtime_error, SecretSampleException>);
}

}  // namespace
}  // namespace qf
