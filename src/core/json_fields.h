#pragma once
// The one strict reader of fields of a decoded JSON object. A field is read only as exactly its
// JSON type: a text is never a number, an integer is never a real (nor a real an integer) and no
// value is converted. Every refusal throws the caller's failure: an exception object (thrown as a
// copy) or a callable that throws. Reading a field of a value that is not an object is a refusal.
//
//   const QString id = requireField<QString>(body, "accountId", ProtocolError("invalid_accountId"));
//   const auto note = optionalField<QString>(body, "note", [] { throw ProtocolError("invalid_note"); });
#include "core/strict_json.h"

#include <QString>
#include <QStringDecoder>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qf {

// Tags for container fields: reading one gives the value inside the document itself.
struct JsonObject {};
struct JsonArray {};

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

template <typename Failure>
[[noreturn]] void fail(const Failure &failure) {
  if constexpr (std::is_invocable_v<const Failure &>) {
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
  if (!object.is_object()) fail(failure);
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace json_field_detail

// The field's value; absent, null or of another type throws `failure`.
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Value requireField(const Json &object, std::string_view key,
                                                         const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr || !json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure);
  return json_field_detail::Field<T>::read(*value);
}

// Nothing when the key is absent; null or another type throws `failure`. Container fields come back
// as a pointer into the document (null for nothing).
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Optional optionalField(const Json &object, std::string_view key,
                                                             const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr) return {};
  if (!json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure);
  return json_field_detail::present<T>(*value);
}

// Nothing when the key is absent or null; another type throws `failure`.
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Optional optionalNullableField(const Json &object, std::string_view key,
                                                                     const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr || value->is_null()) return {};
  if (!json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure);
  return json_field_detail::present<T>(*value);
}

// A key that must be present and may be null (nothing); absent or of another type throws `failure`.
template <typename T, typename Failure>
typename json_field_detail::Field<T>::Optional nullableField(const Json &object, std::string_view key,
                                                             const Failure &failure) {
  const Json *value = json_field_detail::find(object, key, failure);
  if (value == nullptr) json_field_detail::fail(failure);
  if (value->is_null()) return {};
  if (!json_field_detail::Field<T>::accepts(*value)) json_field_detail::fail(failure);
  return json_field_detail::present<T>(*value);
}

// Throws `failure` unless `object` is an object whose keys are exactly `keys`, in any order.
template <typename Failure>
void requireExactKeys(const Json &object, std::initializer_list<std::string_view> keys, const Failure &failure) {
  if (!hasExactKeys(object, keys)) json_field_detail::fail(failure);
}
template <typename Failure>
void requireExactKeys(const Json &object, std::span<const std::string_view> keys, const Failure &failure) {
  if (!hasExactKeys(object, keys)) json_field_detail::fail(failure);
}

}  // namespace qf
