// Feeds one stored preference document to the readers of the motion-detection and retention
// preference files (selector byte: even motion, odd retention). Only the stores' own refusals may
// escape; an accepted document re-encodes to a document that reads back to an equal value and
// re-encodes to the same text.
#include "core/strict_json.h"
#include "fuzz_support.h"
#include "storage/preferences/media_retention_preferences_store.h"
#include "storage/preferences/motion_detection_preferences_document.h"

#include <string_view>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const bool retention = (data[0] & 1) != 0;
  const auto document = qf::parseStrictJson(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
  if (!document) return 0;
  if (retention) {
    qf::MediaRetentionPreferences value;
    try {
      value = qf::decodeMediaRetentionPreferences(*document);
    } catch (const qf::MediaRetentionPreferencesException &refusal) {
      QF_FUZZ_CHECK(refusal.failure() == qf::MediaRetentionPreferencesFailure::storeCorrupt ||
                    refusal.failure() == qf::MediaRetentionPreferencesFailure::invalidInput);
      return 0;
    }
    const std::string text = qf::writeCanonicalJson(qf::encodeMediaRetentionPreferences(value));
    QF_FUZZ_CHECK(text.size() <= 1024);
    QF_FUZZ_CHECK(qf::decodeMediaRetentionPreferences(*qf::parseStrictJson(text)) == value);
    return 0;
  }
  try {
    const qf::MotionDetectionPreferences value = qf::decodeMotionDetectionPreferences(*document);
    const std::string text = qf::writeCanonicalJson(qf::encodeMotionDetectionPreferences(value));
    const qf::MotionDetectionPreferences again = qf::decodeMotionDetectionPreferences(*qf::parseStrictJson(text));
    QF_FUZZ_CHECK(again == value);
    QF_FUZZ_CHECK(qf::writeCanonicalJson(qf::encodeMotionDetectionPreferences(again)) == text);
    (void)value.environment().toConfig();
    (void)value.user().toConfig();
  } catch (const qf::MotionDetectionPreferencesException &refusal) {
    QF_FUZZ_CHECK(refusal.failure() == qf::MotionDetectionPreferencesFailure::storeCorrupt ||
                  refusal.failure() == qf::MotionDetectionPreferencesFailure::invalidInput);
  }
  return 0;
}
