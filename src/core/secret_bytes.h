#pragma once
// Secret material lives in SecretBytes: Botan's allocator zeroes it on release.
#include <botan/secmem.h>

#include <cstdint>

namespace qf {

using SecretBytes = Botan::secure_vector<std::uint8_t>;

}  // namespace qf
