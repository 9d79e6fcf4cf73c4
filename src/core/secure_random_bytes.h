#pragma once
// Random bytes from the operating system's cryptographically secure generator (getrandom).
// Throws std::runtime_error if the generator cannot deliver; never falls back to a weaker source.
#include "core/secret_bytes.h"

#include <QByteArray>

#include <cstdint>
#include <span>

namespace qf {

void fillSecureRandom(std::span<std::uint8_t> out);
QByteArray secureRandomBytes(qsizetype length);
SecretBytes secureRandomSecret(std::size_t length);

}  // namespace qf
