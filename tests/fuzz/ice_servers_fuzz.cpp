// Feeds the ICE server list parser JSON text as it arrives from a deployment value or a server, both
// as text and, when the text is strict JSON, as a decoded value with and without the server's rule
// that every entry carries credentials. Only the parser's own refusal may escape, and every accepted
// entry keeps the entry invariants.
#include "core/strict_json.h"
#include "fuzz_support.h"
#include "domain/ice/quillfence_ice_server.h"

#include <optional>
#include <string_view>

namespace {

using qf::QuillfenceIceServer;
using qf::QuillfenceIceServerList;

void checkEntries(const QuillfenceIceServerList &list) {
  QF_FUZZ_CHECK(list.size() <= QuillfenceIceServer::kMaxEntries);
  for (const QuillfenceIceServer &entry : list) {
    QF_FUZZ_CHECK(!entry.urls().isEmpty() && entry.urls().size() <= QuillfenceIceServer::kMaxUrlsPerEntry);
    QStringList urls = entry.urls();
    QF_FUZZ_CHECK(urls.removeDuplicates() == 0);
    QStringList sorted = entry.schemes();
    sorted.sort();
    sorted.removeDuplicates();
    QF_FUZZ_CHECK(sorted == entry.schemes());
    QF_FUZZ_CHECK(entry.username().has_value() == entry.hasTurnUrl());
    QF_FUZZ_CHECK(entry.credential().has_value() == entry.hasTurnUrl());
    QF_FUZZ_CHECK(!entry.toString().isEmpty());
  }
}

std::optional<QuillfenceIceServerList> parseValue(const qf::Json &value, bool requireCredentials) {
  try {
    return QuillfenceIceServer::parseObjectValue(value, requireCredentials);
  } catch (const qf::QuillfenceIceConfigurationException &) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::optional<QuillfenceIceServerList> fromText;
  try {
    fromText = QuillfenceIceServer::parseJsonArray(text);
  } catch (const qf::QuillfenceIceConfigurationException &refusal) {
    QF_FUZZ_CHECK(!refusal.toString().isEmpty());
  }
  if (fromText) checkEntries(*fromText);

  const std::optional<qf::Json> value = qf::parseStrictJson(text);
  if (!value) {
    QF_FUZZ_CHECK(!fromText);
    return 0;
  }
  const auto lenient = parseValue(*value, false);
  const auto strict = parseValue(*value, true);
  if (lenient) checkEntries(*lenient);
  if (strict) {
    checkEntries(*strict);
    // The server's rule only adds refusals.
    QF_FUZZ_CHECK(lenient && lenient->size() == strict->size());
  }
  if (size <= QuillfenceIceServer::kMaxJsonBytes) {
    QF_FUZZ_CHECK(fromText.has_value() == lenient.has_value());
  }
  return 0;
}
