#pragma once
// Seals and opens the 32-byte event key of a cloud event clip for one recipient device with HPKE
// base mode (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM), single-shot. The ephemeral key
// is a clamped 32-byte seed: random for seal(), derived from the inputs for sealForExactRetry(), so
// an exact retry yields a byte-identical envelope. Info and associated data are opaque, 1 to 65,536
// bytes each. Stateless apart from its random source; one instance serves any number of calls from
// any thread. Every failure is a CloudMediaHpkeException; secrets never outlive a call.
#include "core/coded_exception.h"
#include "security/crypto/byte_view.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

enum class CloudMediaHpkeFailure {
  invalidInput,
  invalidPublicKey,
  entropyUnavailable,
  authenticationFailed,
  cryptographicFailure,
};

const char *cloudMediaHpkeFailureName(CloudMediaHpkeFailure failure) noexcept;

class CloudMediaHpkeException : public CodedException<CloudMediaHpkeFailure> {
 public:
  explicit CloudMediaHpkeException(CloudMediaHpkeFailure failure)
      : CodedException("CloudMediaHpkeException", failure, cloudMediaHpkeFailureName(failure),
                       PrintedDetails::redacted) {}
  // "CloudMediaHpkeException(<failure>; details: [REDACTED])", also what().
  std::string toString() const { return what(); }
};

class CloudMediaHpkeEnvelope {
 public:
  static constexpr std::size_t kEncapsulatedKeyBytes = 32;
  static constexpr std::size_t kEncryptedEventKeyBytes = 48;

  // Copies both; other sizes throw CloudMediaHpkeException(invalidInput).
  CloudMediaHpkeEnvelope(ByteView encapsulatedKey, ByteView encryptedEventKey);

  QByteArray encapsulatedKey() const { return QByteArray(encapsulatedKey_.constData(), encapsulatedKey_.size()); }
  QByteArray encryptedEventKey() const { return QByteArray(encryptedEventKey_.constData(), encryptedEventKey_.size()); }
  std::string toString() const;

 private:
  QByteArray encapsulatedKey_;
  QByteArray encryptedEventKey_;
};

class CloudMediaHpke {
 public:
  static constexpr std::size_t kEventKeyBytes = 32;
  static constexpr std::size_t kMaxTranscriptBytes = 65536;
  // Returns the requested number of secure random bytes; may throw.
  using RandomSource = std::function<SecretBytes(std::size_t)>;

  CloudMediaHpke();
  explicit CloudMediaHpke(RandomSource randomSource);

  // A fresh random ephemeral key per call.
  CloudMediaHpkeEnvelope seal(ByteView associatedData, ByteView eventKey, ByteView info,
                              ByteView recipientPublicKey) const;
  // The ephemeral key follows from the inputs: identical inputs give identical envelopes.
  CloudMediaHpkeEnvelope sealForExactRetry(ByteView associatedData, ByteView eventKey, ByteView info,
                                           ByteView recipientPublicKey) const;
  // Returns the 32-byte event key.
  SecretBytes open(ByteView associatedData, const CloudMediaHpkeEnvelope &envelope, ByteView info,
                   ByteView recipientPrivateKey) const;

 private:
  CloudMediaHpkeEnvelope sealWithSeed(ByteView associatedData, ByteView eventKey, ByteView info,
                                      ByteView recipientPublicKey, const std::optional<SecretBytes> &fixedSeed) const;

  RandomSource randomSource_;
};

}  // namespace qf
