// Feeds the strict JSON reader arbitrary bytes. Whatever it accepts must survive the canonical
// writer: the written text reads back to an equal document and writes to the same text again.
#include "core/strict_json.h"
#include "fuzz_support.h"

#include <string_view>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const std::optional<qf::Json> parsed = qf::parseStrictJson(text);
  bool threw = false;
  try {
    qf::parseStrictJsonOrThrow(text);
  } catch (const qf::StrictJsonError &) {
    threw = true;
  }
  QF_FUZZ_CHECK(threw == !parsed.has_value());
  if (!parsed) return 0;

  const std::string written = qf::writeCanonicalJson(*parsed);
  const std::optional<qf::Json> reread = qf::parseStrictJson(written);
  QF_FUZZ_CHECK(reread.has_value());
  QF_FUZZ_CHECK(*reread == *parsed);
  QF_FUZZ_CHECK(qf::writeCanonicalJson(*reread) == written);
  QF_FUZZ_CHECK(qf::parseStrictJson(qf::fuzz::bytesOf(data, size)) == parsed);
  return 0;
}
