#pragma once
// The one JSON reader and writer of the system. The reader refuses duplicate keys, invalid UTF-8,
// lone surrogates, a byte-order mark, a NUL byte anywhere, trailing data (the whole input must be
// the document), integers outside 64 bits and nesting deeper than kMaxJsonDepth; integers stay
// apart from reals. The writer is compact and keeps key order.
#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qf {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 64;

// Thrown by parseStrictJsonOrThrow; carries no input text.
class StrictJsonError : public std::runtime_error {
 public:
  StrictJsonError() : std::runtime_error("invalid_json") {}
};

std::optional<Json> parseStrictJson(std::string_view text);
std::optional<Json> parseStrictJson(const QByteArray &text);
inline std::optional<Json> parseStrictJson(const char *text) { return parseStrictJson(std::string_view(text)); }
inline std::optional<Json> parseStrictJson(const std::string &text) { return parseStrictJson(std::string_view(text)); }
Json parseStrictJsonOrThrow(std::string_view text);

std::string writeCanonicalJson(const Json &value);
QByteArray writeCanonicalJsonBytes(const Json &value);

// Wipes the text under `key` of a document that held a copy of a secret (written or read): its
// bytes are zeroed and it is left empty. Nothing happens unless `object` is an object with a text there.
void eraseJsonTextField(Json &object, std::string_view key);

// True when value is an object whose keys are exactly `keys` (in any order).
bool hasExactKeys(const Json &value, std::initializer_list<std::string_view> keys);
bool hasExactKeys(const Json &value, std::span<const std::string_view> keys);

// Fields are read with core/json_fields.h, the one field reader.

}  // namespace qf
