/*
 * Compares and wipes secret bytes. The byte array and text comparisons end in the span comparison,
 * which folds every difference into one accumulator and tests it once at the end. The erasing
 * overloads share one wipe that the compiler may not remove.
 */
#include "core/constant_time_bytes.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qf {
namespace {

std::span<const std::uint8_t> asBytes(const QByteArray &bytes) {
  return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

void secureZero(void *data, std::size_t size) {
  if (size == 0) return;
  explicit_bzero(data, size);
}

}  // namespace

bool constantTimeBytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Unequal lengths start the accumulator non-zero. Without this {1} and {1, 0} would compare
  // equal, since the shorter input is padded with 0.
  std::size_t difference = a.size() ^ b.size();
  const std::size_t longest = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < longest; ++i) {
    // Index both inputs every time: a byte beyond the end counts as 0.
    const std::uint8_t left = i < a.size() ? a[i] : 0;
    const std::uint8_t right = i < b.size() ? b[i] : 0;
    difference |= static_cast<std::size_t>(left ^ right);
  }
  return difference == 0;
}

bool constantTimeBytesEqual(const QByteArray &a, const QByteArray &b) {
  return constantTimeBytesEqual(asBytes(a), asBytes(b));
}

bool constantTimeTextEqual(const QString &a, const QString &b) {
  QByteArray left = a.toUtf8();
  QByteArray right = b.toUtf8();
  const bool equal = constantTimeBytesEqual(left, right);
  // The UTF-8 copies made here hold the compared text, so both are wiped once the result is known,
  // whether or not it matched.
  eraseBytes(left);
  eraseBytes(right);
  return equal;
}

void eraseBytes(std::span<std::uint8_t> bytes) { secureZero(bytes.data(), bytes.size()); }

void eraseBytes(QByteArray &bytes) {
  // data() detaches a shared buffer first: only this holder's bytes are wiped.
  if (!bytes.isEmpty()) secureZero(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

void eraseBytes(std::string &bytes) { secureZero(bytes.data(), bytes.size()); }

}  // namespace qf
