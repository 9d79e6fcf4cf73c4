#include "core/strict_json.h"

#include "core/constant_time_bytes.h"

#include <algorithm>
#include <set>
#include <vector>

namespace qf {
namespace {

// Builds the document through nlohmann's SAX interface so that duplicate keys and out-of-range
// integers can be refused; the library's own lexer already refuses invalid UTF-8 and lone
// surrogate escapes.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  Json result;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t &text) override {
    // The lexer turns an integer literal too large for 64 bits into a real: refuse it.
    if (text.find_first_of(".eE") == string_t::npos) return false;
    return put(value);
  }
  bool string(string_t &value) override { return put(std::move(value)); }
  bool binary(binary_t &) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t &value) override {
    auto &keys = keys_.back();
    if (!keys.insert(value).second) return false;
    pendingKey_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

 private:
  bool put(Json value) {
    if (stack_.empty()) {
      result = std::move(value);
      return true;
    }
    Json &parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
    } else {
      parent.emplace(std::move(pendingKey_), std::move(value));
    }
    return true;
  }

  Json *insert(Json value) {
    if (stack_.empty()) {
      result = std::move(value);
      return &result;
    }
    Json &parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto [it, inserted] = parent.emplace(pendingKey_, std::move(value));
    return &it.value();
  }

  bool open(Json container) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) return false;
    const bool isObject = container.is_object();
    stack_.push_back(insert(std::move(container)));
    keys_.emplace_back();
    if (!isObject) keys_.back().clear();
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  // Pointers stay valid: a container only grows after its open child has been closed.
  std::vector<Json *> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pendingKey_;
};

}  // namespace

std::optional<Json> parseStrictJson(std::string_view text) {
  // The lexer takes a NUL byte for the end of the input, so a document followed by NUL and anything
  // would read as the document alone. JSON never holds a raw NUL: refuse it wherever it stands.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;  // the lexer would skip a byte-order mark silently
  }
  StrictBuilder builder;
  bool accepted = false;
  try {
    accepted = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception &) {
    accepted = false;
  }
  // In strict mode the parser accepts only when the lexer reached the end of the input after the
  // value; without NUL bytes that end is the end of `text`, so every byte was read.
  if (!accepted) return std::nullopt;
  return std::move(builder.result);
}

std::optional<Json> parseStrictJson(const QByteArray &text) {
  return parseStrictJson(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

Json parseStrictJsonOrThrow(std::string_view text) {
  auto parsed = parseStrictJson(text);
  if (!parsed) throw StrictJsonError();
  return std::move(*parsed);
}

std::string writeCanonicalJson(const Json &value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

QByteArray writeCanonicalJsonBytes(const Json &value) {
  const std::string text = writeCanonicalJson(value);
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

void eraseJsonTextField(Json &object, std::string_view key) {
  if (!object.is_object()) return;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return;
  auto &text = found->get_ref<std::string &>();
  eraseBytes(text);
  text.clear();
}

bool hasExactKeys(const Json &value, std::initializer_list<std::string_view> keys) {
  return hasExactKeys(value, std::span<const std::string_view>(keys.begin(), keys.size()));
}

bool hasExactKeys(const Json &value, std::span<const std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value.contains(key); });
}

}  // namespace qf
