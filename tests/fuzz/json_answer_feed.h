#pragma once
// The input shape of the control-plane answer targets: the first byte picks a reader, the rest is
// one strict JSON value. Inputs that are not strict JSON are skipped; the readers' own refusals
// (the listed exception types) are expected outcomes, anything else escapes to libFuzzer.
#include "core/strict_json.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qf::fuzz {

namespace detail {

template <typename Refusal, typename... MoreRefusals, typename Read>
void readRefusing(Read &read) {
  try {
    if constexpr (sizeof...(MoreRefusals) == 0) {
      read();
    } else {
      readRefusing<MoreRefusals...>(read);
    }
  } catch (const Refusal &) {
  }
}

}  // namespace detail

// Calls `read(pick, json)` for one fuzz input; each Refusal thrown by the reader is swallowed.
template <typename... Refusals, typename Read>
int feedPickedJsonAnswer(const std::uint8_t *data, std::size_t size, Read &&read) {
  if (size < 1) return 0;
  const auto decoded =
      parseStrictJson(QByteArray(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1)));
  if (!decoded) return 0;
  auto call = [&] { std::forward<Read>(read)(data[0], *decoded); };
  if constexpr (sizeof...(Refusals) == 0) {
    call();
  } else {
    detail::readRefusing<Refusals...>(call);
  }
  return 0;
}

}  // namespace qf::fuzz
