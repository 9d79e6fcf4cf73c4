/*
 * Fills buffers from getrandom through one shared loop, which either fills the whole span or
 * throws, so the two allocating functions never return a partly filled buffer.
 */
#include "core/secure_random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace qf {

void fillSecureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // The call may deliver fewer bytes than asked, so each round requests only the rest. An
    // interrupting signal is no failure and the round is repeated.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Secure random bytes are unavailable.");
    }
    filled += static_cast<std::size_t>(got);
  }
}

QByteArray secureRandomBytes(qsizetype length) {
  if (length < 0) throw std::invalid_argument("The random byte count must not be negative.");
  QByteArray bytes(length, Qt::Uninitialized);
  fillSecureRandom({reinterpret_cast<std::uint8_t *>(bytes.data()), static_cast<std::size_t>(length)});
  return bytes;
}

SecretBytes secureRandomSecret(std::size_t length) {
  SecretBytes bytes(length);
  fillSecureRandom(bytes);
  return bytes;
}

}  // namespace qf
