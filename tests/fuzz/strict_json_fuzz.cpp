// Feeds the strict JSON reader arbitrary bytes. Whatever it accepts must survive the canonical
// writer: the written text reads back to an equal document and writes to the same text again. An
// accepted input is the whole document: it holds no NUL byte, and a NUL or any other byte that is
// not white space after it makes it refused.
#include "core/strict_json.h"
#include "fuzz_support.h"

#include <string>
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

  QF_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  for (const std::string_view tail : {std::string_view("\0", 1), std::string_view("\0x", 2), std::string_view("x")}) {
    std::string extended(text);
    extended.append(tail);
    QF_FUZZ_CHECK(!qf::parseStrictJson(extended).has_value());
  }

  const std::string written = qf::writeCanonicalJson(*parsed);
  const std::optional<qf::Json> reread = qf::parseStrictJson(written);
  QF_FUZZ_CHECK(reread.has_value());
  QF_FUZZ_CHECK(*reread == *parsed);
  QF_FUZZ_CHECK(qf::writeCanonicalJson(*reread) == written);
  QF_FUZZ_CHECK(qf::parseStrictJson(qf::fuzz::bytesOf(data, size)) == parsed);
  return 0;
}
