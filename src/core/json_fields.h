#pragma once
// The one strict reader of fields of a decoded JSON object. A field is read only as exactly its
// JSON type: a text is never a number, an integer is never a real (nor a real an integer) and no
// value is converted; a text keeps every character it was sent with, a leading byte order mark
// included, so the caller's own checks see it. Every refusal throws the caller's failure: an
// exception object (thrown as a copy), a callable that throws, or a callable that is given the
// field's key and returns the exception to throw. Reading a field of a value that is not an object
// is a refusal. Only exactField answers "nothing" instead, for readers whose "no" is normal.
//
//   const QString id = requireField<QString>(body, "accountId", ProtocolError("invalid_accountId"));
//   const auto note = optionalField<QString>(body, "note", [] { throw ProtocolError("invalid_note"); });
//   const QString name = requireText(body, "name", 64, [](std::string_view key) { return invalid(key); });
#include "core/strict_json.h"

#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qf {

// Tags for container fields: reading one gives the value inside the document itself. JsonValue is
// any value at all, null included, for readers that judge the value themselves.
struct JsonObject {};
struct JsonArray {};
struct JsonValue {};

namespace json_field_detail {

template <typename T>
struct Field;

template <>
struct Field<QString> {
  using Value = QString;
  using Optional = std::optional<QString>;
  static bool accepts(const Json &value) { return value.is_string(); }
  static QString read(const Json &value) {
    const auto &text = value.get_ref<const std::string &>();
    // QString::fromUtf8 drops a leading byte order mark, which would let "\uFEFF" + a canonical value
    // pass as that value: the text keeps every character it was sent with. Stateless: an unfinished
    // sequence at the end becomes U+FFFD instead of waiting, unseen, for bytes that never come.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    return decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  }
};

template <>
struct Field<std::string> {
  using Value = std::string;
  using Optional = std::optional<std::string>;
  static bool accepts(const Json &value) { return value.is_string(); }
  static std::string read(const Json &value) { return value.get<std::string>(); }
};

// A whole number within 64 signed bits. The strict reader keeps "1.0" a real, so it is refused here.
template <>
struct Field<qint64> {
  using Value = qint64;
  using Optional = std::optional<qint64>;
  static bool accepts(const Json &value) {
    if (value.is_number_unsigned()) {
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    }
    return value.is_number_integer();
  }
  static qint64 read(const Json &value) {
    return value.is_number_unsigned() ? static_cast<qint64>(value.get<std::uint64_t>()) : value.get<qint64>();
  }
};

template <>
struct Field<bool> {
  using Value = bool;
  using Optional = std::optional<bool>;
  static bool accepts(const Json &value) { return value.is_boolean(); }
  static bool read(const Json &value) { return value.get<bool>(); }
};

// Any JSON number, written as an integer or a real: for measurements, never for counts or times.
template <>
struct Field<double> {
  using Value = double;
  using Optional = std::optional<double>;
  static bool accepts(const Json &value) { return value.is_number(); }
  static double read(const Json &value) { return value.get<double>(); }
};

template <>
struct Field<JsonObject> {
  using Value = const Json &;
  using Optional = const Json *;
  static bool accepts(const Json &value) { return value.is_object(); }
  static const Json &read(const Json &value) { return value; }
};

template <>
struct Field<JsonArray> {
  using Value = const Json &;
  using Optional = const Json *;
  static bool accepts(const Json &value) { return value.is_array(); }
  static const Json &read(const Json &value) { return value; }
};

template <>
struct Field<JsonValue> {
  using Value = const Json &;
  using Optional = const Json *;
  static bool accepts(const Json &) { return true; }
  static const Json &read(const Json &value) { return value; }
};

template <typename Failure>
[[noreturn]] void fail(const Failure &failure, std::string_view key = {}) {
  if constexpr (std::is_invocable_v<const Failure &, std::string_view>) {
    throw failure(key);
  } else if constexpr (std::is_invocable_v<const Failure &>) {
    failure();
    throw std::logic_error("A field failure handler returned instead of throwing.");
  } else {
    throw failure;
  }
}

template <typename T>
typename Field<T>::Optional present(const Json &value) {
  if constexpr (std::is_pointer_v<typename Field<T>::Optional>) {
    return &value;
  } else {
    return Field<T>::read(value);
  }
}

// The value under `key`, or null when the key is absent; a non-object is a refusal.
template <typename Failure>
const Json *find(const Json &object, std::string_view key, const Failure &failure) {
  if (!object.is_object()) fail(failure, key);
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A text value of 1 to maxBytes UTF-8 bytes, as Field<QString> reads it; otherwise `failure`.
template <typename Failure>
QString boundedText(const Json &value, std::string_view key, qsizetype maxBytes, const Failure &failure) {
  if (!value.is_string()) fail(failure, key);
  const auto bytes = static_cast<qsizetype>(value.get_ref<const std::string &>().size());
  if (bytes < 1 || bytes > maxBytes) fail(failure, key);
  return Field<QString>::read(value);
}

}  // namespace json_field_detail

// The field's value; absent, null or of another type throws `failure`.
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Value requireField(const Json &object, std::string_view key,
                                                         const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr || !json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure, key);
  return json_field_detail::Field<T>::read(*value);
}

// An element of an array (or any value not reached by a key) as exactly T; otherwise `failure`.
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Value requireValue(const Json &value, const Failure &failure) {
  static_assert(!std::is_invocable_v<const Failure &, std::string_view>, "A value has no key to name.");
  if (!json_field_detail::Field<T>::accepts(value)) json_field_detail::fail(failure);
  return json_field_detail::Field<T>::read(value);
}

// A value as exactly T, or nothing.
template <typename T>
typename json_field_detail::Field<T>::Optional exactValue(const Json &value) {
  if (!json_field_detail::Field<T>::accepts(value)) return {};
  return json_field_detail::present<T>(value);
}

// The field's value when the value is an object holding `key` with exactly T's JSON type; nothing
// otherwise. For readers whose "no" is a normal answer (a record that is not ours, a probe).
template <typename T>
typename json_field_detail::Field<T>::Optional exactField(const Json &object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || !json_field_detail::Field<T>::accepts(*found)) return {};
  return json_field_detail::present<T>(*found);
}

// A text field of 1 to maxBytes UTF-8 bytes, read as requireField<QString> reads it; absent, null,
// of another type, empty or longer throws `failure`.
template <typename Failure>
QString requireText(const Json &object, std::string_view key, qsizetype maxBytes, const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr) json_field_detail::fail(failure, key);
  return json_field_detail::boundedText(*value, key, maxBytes, failure);
}

// As requireText, but nothing when the key is absent.
template <typename Failure>
std::optional<QString> optionalText(const Json &object, std::string_view key, qsizetype maxBytes,
                                    const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr) return std::nullopt;
  return json_field_detail::boundedText(*value, key, maxBytes, failure);
}

// As requireText for a key that must be present and may be null (nothing).
template <typename Failure>
std::optional<QString> nullableText(const Json &object, std::string_view key, qsizetype maxBytes,
                                    const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr) json_field_detail::fail(failure, key);
  if (value->is_null()) return std::nullopt;
  return json_field_detail::boundedText(*value, key, maxBytes, failure);
}

// As requireText, but nothing when the key is absent or null.
template <typename Failure>
std::optional<QString> optionalNullableText(const Json &object, std::string_view key, qsizetype maxBytes,
                                            const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return json_field_detail::boundedText(*value, key, maxBytes, failure);
}

// Nothing when the key is absent; null or another type throws `failure`. Container fields come back
// as a pointer into the document (null for nothing).
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Optional optionalField(const Json &object, std::string_view key,
                                                             const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr) return {};
  if (!json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure, key);
  return json_field_detail::present<T>(*value);
}

// Nothing when the key is absent or null; another type throws `failure`.
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Optional optionalNullableField(const Json &object, std::string_view key,
                                                                     const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr || value->is_null()) return {};
  if (!json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure, key);
  return json_field_detail::present<T>(*value);
}

// A key that must be present and may be null (nothing); absent or of another type throws `failure`.
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Optional nullableField(const Json &object, std::string_view key,
                                                             const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr) json_field_detail::fail(failure, key);
  if (value->is_null()) return {};
  if (!json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure, key);
  return json_field_detail::present<T>(*value);
}

// Throws `failure` unless `object` is an object holding every key of `required`, any of `optional`
// and no other key.
template <typename Failure>
void requireKeys(const Json &object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional, const Failure &failure) {
  static_assert(!std::is_invocable_v<const Failure &, std::string_view>, "A key set has no key to name.");
  if (!object.is_object()) json_field_detail::fail(failure);
  std::size_t present = 0;
  for (const std::string_view key : required) {
    if (object.find(key) == object.end()) json_field_detail::fail(failure);
    ++present;
  }
  for (const std::string_view key : optional) {
    if (object.find(key) != object.end()) ++present;
  }
  if (present != object.size()) json_field_detail::fail(failure);
}

// Throws `failure` unless `object` is an object whose keys are exactly `keys`, in any order. A key
// set names no one field, so its failure is never made from a key.
template <typename Failure>
void requireExactKeys(const Json &object, std::span<const std::string_view> keys, const Failure &failure) {
  static_assert(!std::is_invocable_v<const Failure &, std::string_view>, "A key set has no key to name.");
  if (!hasExactKeys(object, keys)) json_field_detail::fail(failure);
}
template <typename Failure>
void requireExactKeys(const Json &object, std::initializer_list<std::string_view> keys, const Failure &failure) {
  requireExactKeys(object, std::span<const std::string_view>(keys.begin(), keys.size()), failure);
}

// One key list made of shared parts, in order, so a message that wraps another's keys names them once:
//   constexpr auto kReceiptKeys = joinedKeys(std::array<std::string_view, 1>{"sessionId"}, kActivationKeys);
template <std::size_t... N>
constexpr auto joinedKeys(const std::array<std::string_view, N> &...lists) {
  std::array<std::string_view, (N + ...)> joined{};
  std::size_t at = 0;
  ((std::copy(lists.begin(), lists.end(), joined.begin() + at), at += N), ...);
  return joined;
}

}  // namespace qf
