#pragma once
// Argon2id (RFC 9106, version 0x13) through Botan, with the optional secret and associated data.
// Runs on the calling thread and takes as long and as much memory as the parameters say.
#include "security/crypto/byte_view.h"

#include <cstdint>

namespace qf {

struct Argon2idParameters {
  std::uint32_t memoryKiB = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// std::invalid_argument unless 1 <= parallelism <= 2^24-1, memoryKiB >= 8 * parallelism,
// iterations >= 1 and 4 <= length <= 2^32-1.
SecretBytes argon2id(ByteView password, ByteView salt, const Argon2idParameters &parameters, std::size_t length,
                     ByteView secret = {}, ByteView associatedData = {});

}  // namespace qf
