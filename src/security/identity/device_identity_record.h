#pragma once
// The keychain record of a device signing key, {"version":1,"privateScalar","publicKeySpki",
// "fingerprintSha256"}: valid only when the stored key and fingerprint are exactly the ones its
// scalar derives. The account's key and the camera's own key are kept in this one form under their
// own keys, each with its own failures. Keeps a one-entry cache of the last record text it decoded,
// so repeated loads skip the derivation. UI thread only, like the vault that holds it.
#include "core/secret_bytes.h"
#include "security/identity/account_device_identity.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qf {

class DeviceIdentityRecordCodec {
 public:
  using Record = AccountDeviceIdentity;
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr std::array<std::string_view, 4> kKeys{"version", "privateScalar", "publicKeySpki",
                                                         "fingerprintSha256"};

  // The record's canonical text; the clear copy of the scalar the encoding made is wiped.
  std::optional<SecretBytes> encode(const AccountDeviceIdentity &identity) const;
  std::optional<AccountDeviceIdentity> decode(const SecretBytes &text);

 private:
  SecretBytes cachedText_;
  std::optional<AccountDeviceIdentity> cachedIdentity_;
};

}  // namespace qf
