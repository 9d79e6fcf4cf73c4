/*
 * Checks the parameter bounds, then lets Botan's Argon2 fill a buffer of the requested length in
 * its id variant. Botan's exceptions leave as std::invalid_argument or CryptoError, while
 * std::bad_alloc passes through unchanged.
 */
#include "security/crypto/argon2id.h"

#include "security/crypto/crypto_error.h"

#include <botan/argon2.h>
#include <botan/exceptn.h>

#include <stdexcept>

namespace qf {

SecretBytes argon2id(ByteView password, ByteView salt, const Argon2idParameters &parameters, std::size_t length,
                     ByteView secret, ByteView associatedData) {
  // RFC 9106 section 3.1 bounds.
  if (parameters.parallelism < 1 || parameters.parallelism > 0xFFFFFF)
    throw std::invalid_argument("Argon2id parallelism must be 1 to 16777215.");
  // Four lanes, for example, need at least 32 KiB.
  if (parameters.memoryKiB < 8ULL * parameters.parallelism)
    throw std::invalid_argument("Argon2id memory must be at least 8 KiB per lane.");
  if (parameters.iterations < 1) throw std::invalid_argument("Argon2id needs at least one pass.");
  if (length < 4 || length > 0xFFFFFFFFULL) throw std::invalid_argument("Argon2id output must be 4 to 2^32-1 bytes.");
  // Allocated at its final length so that Botan writes straight into the SecretBytes, with no
  // intermediate copy.
  SecretBytes tag(length);
  try {
    constexpr std::uint8_t kArgon2id = 2;
    Botan::argon2(tag.data(), tag.size(), reinterpret_cast<const char *>(password.data()), password.size(), salt.data(),
                  salt.size(), secret.data(), secret.size(), associatedData.data(), associatedData.size(), kArgon2id,
                  parameters.parallelism, parameters.memoryKiB, parameters.iterations);
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const Botan::Invalid_Argument &) {
    // Botan::Invalid_Argument derives from Botan::Exception, so this handler must stay ahead of
    // the general one, or refused parameters would surface as backendFailure.
    throw std::invalid_argument("Argon2id parameters were refused.");
  } catch (const Botan::Exception &) {
    throw CryptoError(CryptoFailure::backendFailure);
  }
  return tag;
}

}  // namespace qf
