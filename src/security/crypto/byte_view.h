#pragma once
// Views of QByteArray and SecretBytes as byte spans, so every crypto function takes
// std::span<const std::uint8_t> and callers pass whichever container they hold.
#include "core/secret_bytes.h"

#include <QByteArray>

#include <cstdint>
#include <span>

namespace qf {

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView byteView(const QByteArray &bytes) noexcept {
  return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}
inline ByteView byteView(const SecretBytes &bytes) noexcept { return {bytes.data(), bytes.size()}; }
inline MutableByteView mutableByteView(QByteArray &bytes) {
  return {reinterpret_cast<std::uint8_t *>(bytes.data()), static_cast<std::size_t>(bytes.size())};
}
inline QByteArray toByteArray(ByteView bytes) {
  return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}
inline SecretBytes toSecretBytes(ByteView bytes) { return SecretBytes(bytes.begin(), bytes.end()); }

}  // namespace qf
