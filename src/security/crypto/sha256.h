#pragma once
// SHA-256 through OpenSSL's EVP, one-shot and incremental. Sha256 is not thread-safe; one object
// serves one digest at a time and is ready again after finish(). Throws CryptoError(backendFailure)
// only if OpenSSL itself fails.
#include "security/crypto/byte_view.h"

#include <array>
#include <memory>

namespace qf {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

QByteArray sha256(ByteView data);
inline QByteArray sha256(const QByteArray &data) { return sha256(byteView(data)); }
Sha256Digest sha256Digest(ByteView data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256 &&) noexcept;
  Sha256 &operator=(Sha256 &&) noexcept;
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void update(ByteView data);
  void update(const QByteArray &data) { update(byteView(data)); }
  // Returns the digest of everything updated since construction or the last finish, and resets.
  QByteArray finish();
  void finishInto(std::span<std::uint8_t, kSha256Bytes> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qf
