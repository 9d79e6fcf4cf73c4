/*
 * Moves one stored redemption attempt through its states: loadOrCreate starts it at prepared,
 * bindChallenge, createProof and bindRedemptionReceipt take it to challengeBound, proofBound and
 * redeemed, and complete removes it. While it is proofBound, bindAuthoritativeScope may replace
 * the account and space of both kits, and discardDefinitivelyRejected may drop it. Public calls
 * run their read, decision and write as one job on the record's lane, over a State they share. The
 * three advancing calls, repeated with the same values, return the stored attempt without another
 * write.
 */
#include "core/constant_time_bytes.h"
#include "security/recovery/account_recovery_redemption_attempt.h"
#include "security/recovery/account_recovery_setup_attempt.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace qf {
namespace {

using RedemptionState = AccountRecoveryRedemptionState;
using Attempt = AccountRecoveryRedemptionAttempt;
using Fields = AccountRecoveryRedemptionFields;

AccountRecoveryRedemptionAttemptException vaultFailure(const char *code) {
  return AccountRecoveryRedemptionAttemptException(code);
}

// Decodes text with the given byte length and turns a decoding error into the caller's own code.
// The calls in this vault use it only as a check and drop the returned bytes; the text itself is
// what gets compared and stored.
QByteArray nonZeroArgument(const QString &text, qsizetype length, const char *code) {
  QByteArray bytes;
  try {
    bytes = decodeCanonicalRecoveryBase64Url(text, length);
  } catch (const AccountRecoveryEncodingException &) {
    throw vaultFailure(code);
  }
  // all_of is true for an empty range, so an empty result is refused here together with an
  // all-zero one.
  if (std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; })) throw vaultFailure(code);
  return bytes;
}

// Both limits are inclusive, so 32 and 32 demand exactly 32 bytes. The result is a deep copy: the
// task may run after the caller's buffer has changed or gone.
QByteArray boundedArgument(const QByteArray &bytes, qsizetype minimum, qsizetype maximum, const char *code) {
  if (bytes.size() < minimum || bytes.size() > maximum) throw vaultFailure(code);
  return QByteArray(bytes.constData(), bytes.size());
}

// Turns an argument failure into a task that fails when awaited, so callers handle one kind of
// error. The co_return is never reached, but its presence makes this function a coroutine; without
// it the rethrow would escape straight from the call.
template <typename T>
QCoro::Task<T> failedRedemptionTask(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return *static_cast<T *>(nullptr);
}

}  // namespace

// Shared by the vault object and by its queued jobs, each of which holds a shared_ptr, so a job
// still waiting keeps this alive after the vault object is gone. The methods below do not enter
// the lane themselves; they rely on being called from a job that is already on it.
struct AccountRecoveryRedemptionAttemptVault::State {
  State(SecretStore &store, RandomSource source) : vault(store), random(std::move(source)) {}

  ExactRecordVault<AccountRecoveryRedemptionAttemptRecord> vault;
  // Supplies both the replacement kit's random values and the idempotency key, so it is called
  // more than once per new attempt.
  RandomSource random;

  // The stored attempt, decoded on a worker thread while the lane waits.
  QCoro::Task<std::optional<Attempt>> read() {
    auto reading = vault.readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    if (!stored) co_return std::nullopt;
    // The size is checked before the text is copied and handed to a worker, so an oversized record
    // costs no decoding and is reported as corrupt like an undecodable one.
    if (stored->size() > AccountRecoveryRedemptionAttemptRecord::kMaxRecordBytes) {
      throw AccountRecoveryRedemptionAttemptRecord::corrupt();
    }
    // The lambda owns its copy of the text, so the worker does not depend on this coroutine's
    // frame.
    QFuture<std::optional<Attempt>> decoding =
        QtConcurrent::run([text = *stored]() { return decodeRecoveryRedemptionAttempt(text); });
    std::optional<Attempt> attempt = co_await decoding;
    if (!attempt) throw AccountRecoveryRedemptionAttemptRecord::corrupt();
    co_return attempt;
  }

  // Entry check for the steps that need an existing attempt. A missing record and one under
  // another idempotency key give the same conflict, so a late call from an earlier attempt cannot
  // change a newer one.
  QCoro::Task<Attempt> requireExact(QString idempotencyKey) {
    auto reading = read();
    const std::optional<Attempt> stored = co_await std::move(reading);
    if (!stored || !constantTimeTextEqual(stored->idempotencyKey(), idempotencyKey)) {
      throw vaultFailure("redemption_attempt_write_conflict");
    }
    Attempt copy = *stored;
    co_return copy;
  }

  // Writes the attempt; the raw read-back must equal the text written.
  QCoro::Task<Attempt> write(Attempt attempt) {
    auto writing = vault.write(encodeRecoveryRedemptionAttempt(attempt));
    co_await std::move(writing);
    co_return attempt;
  }

  QCoro::Task<> removeVerified() {
    auto removing = vault.remove();
    co_await std::move(removing);
  }
};

// An empty function object tests false and is replaced by the secure default source.
AccountRecoveryRedemptionAttemptVault::AccountRecoveryRedemptionAttemptVault(SecretStore &store, RandomSource random)
    : state_(std::make_shared<State>(store, random ? std::move(random) : RandomSource(secureRecoveryRandomValues))) {}

QCoro::Task<std::optional<Attempt>> AccountRecoveryRedemptionAttemptVault::load() {
  return state_->vault.onLane([state = state_] { return state->read(); });
}

// Returns the stored attempt if there is one for the same kit, device identity and label, and
// otherwise creates and stores a new one. The new attempt is returned only after its write has
// succeeded, so a caller does not act on a replacement kit or idempotency key that was not saved.
QCoro::Task<Attempt> AccountRecoveryRedemptionAttemptVault::loadOrCreate(
    AccountRecoveryDestinationIdentityBinding destination, AccountRecoveryKit kit) {
  try {
    // The replacement takes generation + 1, which must not pass the maximum. A kit at the maximum
    // minus one is still accepted and yields a replacement exactly at the maximum; a kit at the
    // maximum is refused. This is checked even if an attempt is already stored.
    if (kit.generation() > kMaxRecoveryKitGeneration - 1) throw vaultFailure("recovery_generation_exhausted");
    // The device key must differ from the key of the kit being redeemed.
    if (constantTimeBytesEqual(destination.fingerprintSha256(), kit.fingerprintSha256())) {
      throw vaultFailure("destination_identity_not_fresh");
    }
  } catch (...) {
    return failedRedemptionTask<Attempt>(std::current_exception());
  }
  return state_->vault.onLane([state = state_, destination, kit]() {
    // A coroutine keeps its parameters in its frame but not its lambda's captures. The body is
    // therefore a lambda without captures that receives everything by value; reading the outer
    // captures after a suspension could touch a closure that no longer exists.
    return [](std::shared_ptr<State> vault, AccountRecoveryDestinationIdentityBinding binding,
              AccountRecoveryKit redeemed) -> QCoro::Task<Attempt> {
      const QString label = QString::fromLatin1(kRecoveredDestinationLabel);
      auto reading = vault->read();
      const std::optional<Attempt> stored = co_await std::move(reading);
      if (stored) {
        // A match is returned in whatever state it has reached, so a retry after a restart goes on
        // with the same replacement kit and idempotency key. Anything else is refused instead of
        // overwriting the pending attempt.
        if (!stored->originalKit().hasSameRecoveryKey(redeemed) ||
            !stored->destinationIdentity().hasSameIdentity(binding) || stored->destinationLabel() != label) {
          throw vaultFailure("redemption_scope_mismatch");
        }
        Attempt copy = *stored;
        co_return copy;
      }
      std::optional<AccountRecoveryKit> replacement;
      // Only a candidate that repeats an identity leads to another draw, at most eight in all; an
      // exception from generate ends the attempt at once. A source that keeps repeating itself
      // thus ends in entropy_unavailable, not in an endless loop.
      for (int draw = 0; draw < 8 && !replacement; ++draw) {
        std::optional<AccountRecoveryKit> candidate;
        try {
          candidate = AccountRecoveryKit::generate(redeemed.accountId(), redeemed.generation() + 1,
                                                   redeemed.homeSpaceId(), vault->random);
        } catch (const AccountRecoveryKitException &) {
          throw vaultFailure("entropy_unavailable");
        }
        // The replacement must differ from the redeemed kit in both method id and key fingerprint,
        // and its key must not be the device's key either.
        const bool reused = constantTimeBytesEqual(candidate->methodId(), redeemed.methodId()) ||
                            constantTimeBytesEqual(candidate->fingerprintSha256(), redeemed.fingerprintSha256()) ||
                            constantTimeBytesEqual(candidate->fingerprintSha256(), binding.fingerprintSha256());
        if (!reused) replacement = std::move(candidate);
      }
      if (!replacement) throw vaultFailure("entropy_unavailable");
      const std::vector<int> values = vault->random(32);
      QByteArray key;
      try {
        key = validatedRecoveryBytes(values, "entropy_unavailable", 32, 32);
      } catch (const AccountRecoveryKitException &) {
        throw vaultFailure("entropy_unavailable");
      }
      // An all-zero key would be rejected by the argument checks of every later step, leaving an
      // attempt that cannot advance. A value that conflicts with either kit's private scalar is
      // refused too. Unlike the kit, the key gets no second draw.
      if (std::all_of(key.begin(), key.end(), [](char byte) { return byte == 0; }) ||
          redeemed.conflictsWithPrivateScalar(values) || replacement->conflictsWithPrivateScalar(values)) {
        throw vaultFailure("entropy_unavailable");
      }
      // The digest covers both kits, the device identity and the label, but not the idempotency
      // key. Changing any of those inputs later means deriving it again.
      const QByteArray digest = deriveRecoveryRedemptionRequestDigest(redeemed, binding, label, *replacement);
      // The values follow the declaration order of the fields. The six empty ones are the
      // challenge, proof and receipt values that later steps fill in.
      Attempt created(Fields{RedemptionState::prepared, redeemed, binding, label, *replacement,
                             canonicalRecoveryBase64Url(key), digest, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt});
      auto writing = vault->write(created);
      co_return co_await std::move(writing);
    }(state, destination, kit);
  });
}

// Stores the server's challenge. For an attempt in proofBound with challenge A, A with the same
// bytes returns it with its proof intact, A with other bytes is a mismatch, and a new challenge B
// takes it back to challengeBound without a proof. The idempotency key, kits and request digest
// stay the same throughout.
QCoro::Task<Attempt> AccountRecoveryRedemptionAttemptVault::bindChallenge(QByteArray transcript, QString challengeId,
                                                                          QString destinationDeviceKeyId,
                                                                          QString idempotencyKey) {
  try {
    nonZeroArgument(idempotencyKey, 32, "invalid_idempotency_key");
    nonZeroArgument(challengeId, 16, "invalid_challenge_id");
    nonZeroArgument(destinationDeviceKeyId, 16, "invalid_destination_device_key_id");
    transcript = boundedArgument(transcript, 42, 16384, "invalid_recovery_challenge");
  } catch (...) {
    return failedRedemptionTask<Attempt>(std::current_exception());
  }
  return state_->vault.onLane([state = state_, transcript, challengeId, destinationDeviceKeyId, idempotencyKey]() {
    return [](std::shared_ptr<State> vault, QByteArray bytes, QString challenge, QString deviceKey,
              QString key) -> QCoro::Task<Attempt> {
      auto requiring = vault->requireExact(key);
      const Attempt stored = co_await std::move(requiring);
      if (stored.state() != RedemptionState::prepared) {
        // Once the first challenge is bound, the device key id is fixed: a later challenge may
        // replace the earlier one but must name the same id.
        if (stored.destinationDeviceKeyId() != deviceKey) throw vaultFailure("recovery_challenge_mismatch");
        if (stored.challengeId() == challenge) {
          if (!constantTimeBytesEqual(*stored.challenge(), bytes)) throw vaultFailure("recovery_challenge_mismatch");
          co_return stored;
        }
        // Reached only with a different challenge id. A redeemed attempt already has its receipt,
        // and a new challenge would erase it.
        if (stored.state() == RedemptionState::redeemed) throw vaultFailure("redemption_state_conflict");
      }
      Fields fields = stored.fields();
      fields.state = RedemptionState::challengeBound;
      fields.challengeId = challenge;
      fields.destinationDeviceKeyId = deviceKey;
      fields.challenge = bytes;
      // The old transcript and signature belong to the replaced challenge and would not fit the
      // new state.
      fields.authorizationTranscript.reset();
      fields.proofSignature.reset();
      fields.redemptionReceiptDigestSha256.reset();
      auto writing = vault->write(Attempt(std::move(fields)));
      co_return co_await std::move(writing);
    }(state, transcript, challengeId, destinationDeviceKeyId, idempotencyKey);
  });
}

// Signs the bound challenge with the redeemed kit and stores the signature before returning it.
// After a crash the same call gives back the stored proof, also once the attempt is redeemed.
QCoro::Task<Attempt> AccountRecoveryRedemptionAttemptVault::createProof(QByteArray transcript, QString challengeId,
                                                                        QString idempotencyKey) {
  try {
    nonZeroArgument(idempotencyKey, 32, "invalid_idempotency_key");
    nonZeroArgument(challengeId, 16, "invalid_challenge_id");
    transcript = boundedArgument(transcript, 42, 16384, "invalid_recovery_transcript");
  } catch (...) {
    return failedRedemptionTask<Attempt>(std::current_exception());
  }
  return state_->vault.onLane([state = state_, transcript, challengeId, idempotencyKey]() {
    return [](std::shared_ptr<State> vault, QByteArray bytes, QString challenge, QString key) -> QCoro::Task<Attempt> {
      auto requiring = vault->requireExact(key);
      const Attempt stored = co_await std::move(requiring);
      if (stored.state() == RedemptionState::prepared || stored.challengeId() != challenge) {
        throw vaultFailure("recovery_challenge_mismatch");
      }
      // The transcript must be byte for byte the challenge stored by bindChallenge, so the kit
      // signs nothing else. The stored value can be dereferenced because the state is past
      // prepared.
      if (!constantTimeBytesEqual(*stored.challenge(), bytes)) throw vaultFailure("recovery_transcript_mismatch");
      if (stored.state() != RedemptionState::challengeBound) {
        // Signing is deterministic: the stored proof must be exactly what the kit signs again.
        stored.requireValidBoundProof();
        co_return stored;
      }
      Fields fields = stored.fields();
      fields.state = RedemptionState::proofBound;
      fields.authorizationTranscript = bytes;
      fields.proofSignature = stored.originalKit().signAuthorizationTranscript(bytes);
      fields.redemptionReceiptDigestSha256.reset();
      auto writing = vault->write(Attempt(std::move(fields)));
      co_return co_await std::move(writing);
    }(state, transcript, challengeId, idempotencyKey);
  });
}

// Replaces the account and space of both kits with the given ones while the attempt stays
// proofBound; challenge, proof and idempotency key are carried over as they are.
QCoro::Task<Attempt> AccountRecoveryRedemptionAttemptVault::bindAuthoritativeScope(QString accountId,
                                                                                   QString challengeId, QString spaceId,
                                                                                   QString idempotencyKey) {
  try {
    nonZeroArgument(idempotencyKey, 32, "invalid_idempotency_key");
    nonZeroArgument(challengeId, 16, "invalid_challenge_id");
  } catch (...) {
    return failedRedemptionTask<Attempt>(std::current_exception());
  }
  return state_->vault.onLane([state = state_, accountId, challengeId, spaceId, idempotencyKey]() {
    return [](std::shared_ptr<State> vault, QString account, QString challenge, QString space,
              QString key) -> QCoro::Task<Attempt> {
      auto requiring = vault->requireExact(key);
      const Attempt stored = co_await std::move(requiring);
      if (stored.state() != RedemptionState::proofBound || stored.challengeId() != challenge) {
        throw vaultFailure("redemption_state_conflict");
      }
      Fields fields = stored.fields();
      fields.originalKit = stored.originalKit().withAuthoritativeScope(account, space);
      fields.replacementKit = stored.replacementKit().withAuthoritativeScope(account, space);
      // Must follow the two kit changes, since the digest is taken over the kits with their new
      // scope.
      fields.requestDigestSha256 = deriveRecoveryRedemptionRequestDigest(
          fields.originalKit, fields.destinationIdentity, fields.destinationLabel, fields.replacementKit);
      Attempt rescoped(std::move(fields));
      // If the scope was already right, nothing has changed and the keychain write is skipped, so
      // the call can be repeated.
      if (rescoped.hasSameAttempt(stored)) co_return stored;
      auto writing = vault->write(rescoped);
      co_return co_await std::move(writing);
    }(state, accountId, challengeId, spaceId, idempotencyKey);
  });
}

// Records the receipt digest and moves proofBound to redeemed. If it is already redeemed, the same
// digest returns the stored attempt and a different one is a mismatch, so the first receipt is
// never overwritten.
QCoro::Task<Attempt> AccountRecoveryRedemptionAttemptVault::bindRedemptionReceipt(QString challengeId,
                                                                                  QString idempotencyKey,
                                                                                  QByteArray receiptDigestSha256) {
  try {
    nonZeroArgument(idempotencyKey, 32, "invalid_idempotency_key");
    nonZeroArgument(challengeId, 16, "invalid_challenge_id");
    receiptDigestSha256 = boundedArgument(receiptDigestSha256, 32, 32, "invalid_redemption_receipt");
  } catch (...) {
    return failedRedemptionTask<Attempt>(std::current_exception());
  }
  return state_->vault.onLane([state = state_, challengeId, idempotencyKey, receiptDigestSha256]() {
    return
        [](std::shared_ptr<State> vault, QString challenge, QString key, QByteArray receipt) -> QCoro::Task<Attempt> {
          auto requiring = vault->requireExact(key);
          const Attempt stored = co_await std::move(requiring);
          if (stored.challengeId() != challenge ||
              (stored.state() != RedemptionState::proofBound && stored.state() != RedemptionState::redeemed)) {
            throw vaultFailure("redemption_state_conflict");
          }
          // Checked before either branch, so a receipt is neither added to nor confirmed for an
          // attempt whose stored proof does not match its kit.
          stored.requireValidBoundProof();
          if (stored.state() == RedemptionState::redeemed) {
            if (!constantTimeBytesEqual(*stored.redemptionReceiptDigestSha256(), receipt)) {
              throw vaultFailure("redemption_receipt_mismatch");
            }
            co_return stored;
          }
          Fields fields = stored.fields();
          fields.state = RedemptionState::redeemed;
          fields.redemptionReceiptDigestSha256 = receipt;
          auto writing = vault->write(Attempt(std::move(fields)));
          co_return co_await std::move(writing);
        }(state, challengeId, idempotencyKey, receiptDigestSha256);
  });
}

// Removes the record once the attempt is redeemed and both key and receipt digest match. The
// record contains the replacement kit, so a caller that still needs that kit must have kept it
// elsewhere before calling this.
QCoro::Task<> AccountRecoveryRedemptionAttemptVault::complete(QString idempotencyKey, QByteArray receiptDigestSha256) {
  try {
    nonZeroArgument(idempotencyKey, 32, "invalid_idempotency_key");
    receiptDigestSha256 = boundedArgument(receiptDigestSha256, 32, 32, "invalid_redemption_receipt");
  } catch (...) {
    return failedRedemptionTask<void>(std::current_exception());
  }
  return state_->vault.onLane([state = state_, idempotencyKey, receiptDigestSha256]() {
    return [](std::shared_ptr<State> vault, QString key, QByteArray receipt) -> QCoro::Task<> {
      auto reading = vault->read();
      const std::optional<Attempt> stored = co_await std::move(reading);
      // No record counts as already completed, so repeating the call after a lost answer succeeds.
      // This is why it uses read and not requireExact, which would throw here.
      if (!stored) co_return;
      // The state test comes before the receipt comparison because only a redeemed attempt is sure
      // to have a digest to dereference.
      if (!constantTimeTextEqual(stored->idempotencyKey(), key) || stored->state() != RedemptionState::redeemed ||
          !constantTimeBytesEqual(*stored->redemptionReceiptDigestSha256(), receipt)) {
        throw vaultFailure("redemption_state_conflict");
      }
      co_await vault->removeVerified();
    }(state, idempotencyKey, receiptDigestSha256);
  });
}

// Drops an attempt whose proof was refused for good, so that loadOrCreate can start a new one with
// a fresh replacement kit and key. As in complete, a missing record is a success.
QCoro::Task<> AccountRecoveryRedemptionAttemptVault::discardDefinitivelyRejected(QString challengeId,
                                                                                 QString idempotencyKey) {
  try {
    nonZeroArgument(idempotencyKey, 32, "invalid_idempotency_key");
    nonZeroArgument(challengeId, 16, "invalid_challenge_id");
  } catch (...) {
    return failedRedemptionTask<void>(std::current_exception());
  }
  return state_->vault.onLane([state = state_, challengeId, idempotencyKey]() {
    return [](std::shared_ptr<State> vault, QString challenge, QString key) -> QCoro::Task<> {
      auto reading = vault->read();
      const std::optional<Attempt> stored = co_await std::move(reading);
      if (!stored) co_return;
      // Only proofBound qualifies. A redeemed attempt cannot be thrown away here and leaves only
      // through complete, while prepared and challengeBound have no proof that could have been
      // rejected. The challenge id must match too, so a rejection of an earlier challenge does not
      // remove the attempt after a new one was bound.
      if (!constantTimeTextEqual(stored->idempotencyKey(), key) || stored->challengeId() != challenge ||
          stored->state() != RedemptionState::proofBound) {
        throw vaultFailure("redemption_state_conflict");
      }
      co_await vault->removeVerified();
    }(state, challengeId, idempotencyKey);
  });
}

}  // namespace qf
