#include "security/identity/account_device_identity_repository.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "core/serial_operation_queue.h"
#include "core/encoding/canonical_base64url.h"
#include "security/crypto/p256.h"
#include "security/store/secret_vault_support.h"

namespace qf {

namespace messages = account_device_identity_messages;

struct AccountDeviceIdentityRepository::State {
  SecretStore *store = nullptr;
  RandomSource randomSource;
  // The running load-or-create: its completion and the identity it produced.
  struct Running {
    SharedOperation<void> operation;
    std::shared_ptr<std::optional<AccountDeviceIdentity>> identity;
  };
  std::optional<Running> running;
  quint64 runningId = 0;
  // One-entry cache: the last decoded record text and its identity.
  SecretBytes cachedText;
  std::optional<AccountDeviceIdentity> cachedIdentity;

  void clearCache() {
    cachedText.clear();
    cachedIdentity.reset();
  }
};

namespace {

using State = AccountDeviceIdentityRepository::State;

// Shared by every repository of the process.
SerialOperationQueue &storageOperations() {
  static SerialOperationQueue queue;
  return queue;
}

QString storageKey() { return QString::fromLatin1(AccountDeviceIdentityRepository::kStorageKey); }

[[noreturn]] void failInvalid() { throw AccountDeviceIdentityStateError(messages::kInvalidRecord); }

QCoro::Task<std::optional<SecretBytes>> readRecord(SecretStore &store) {
  try {
    // Arguments are bound before the co_await: g++ 12 may destroy temporaries of an awaited call twice.
    auto read = store.read(storageKey());
    co_return co_await std::move(read);
  } catch (...) {
    throw AccountDeviceIdentityStateError(messages::kStorageUnavailable);
  }
}

AccountDeviceIdentity decodeRecord(State &state, const SecretBytes &text) {
  if (state.cachedIdentity && constantTimeBytesEqual(byteView(text), byteView(state.cachedText)))
    return *state.cachedIdentity;
  const std::optional<Json> record =
      decodeExactVaultRecord(text, AccountDeviceIdentityRepository::kMaxRecordBytes,
                             {"version", "privateScalar", "publicKeySpki", "fingerprintSha256"}, 1);
  if (!record) failInvalid();
  const std::optional<SecretBytes> scalar = vaultSecretField(*record, "privateScalar", kP256ScalarBytes);
  const std::optional<QByteArray> spki = vaultBinaryField(*record, "publicKeySpki", kP256SpkiBytes);
  const std::optional<QByteArray> fingerprint = vaultBinaryField(*record, "fingerprintSha256", 32);
  if (!scalar || !spki || !fingerprint) failInvalid();
  if (!isValidP256Scalar(byteView(*scalar))) failInvalid();
  // The stored key must itself be canonical before it is compared with the derived one.
  if (!P256PublicKey::fromSpki(byteView(*spki))) failInvalid();
  AccountDeviceIdentity identity = AccountDeviceIdentity::fromPrivateScalar(byteView(*scalar));
  const bool keyMatches = constantTimeBytesEqual(identity.publicKeySpki(), *spki);
  const bool fingerprintMatches = constantTimeBytesEqual(identity.fingerprintSha256(), *fingerprint);
  if (!keyMatches || !fingerprintMatches) failInvalid();
  state.cachedText = text;
  state.cachedIdentity = identity;
  return identity;
}

AccountDeviceIdentity generateIdentity(const AccountDeviceIdentityRepository::RandomSource &randomSource) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    SecretBytes candidate;
    try {
      candidate = randomSource(kP256ScalarBytes);
    } catch (...) {
      throw AccountDeviceIdentityStateError(messages::kInvalidEntropy);
    }
    if (candidate.size() != kP256ScalarBytes) throw AccountDeviceIdentityStateError(messages::kInvalidEntropy);
    if (isValidP256Scalar(byteView(candidate))) return AccountDeviceIdentity::fromPrivateScalar(byteView(candidate));
  }
  throw AccountDeviceIdentityStateError(messages::kNoValidScalar);
}

std::optional<SecretBytes> encodeRecord(const AccountDeviceIdentity &identity) {
  const SecretBytes scalar = identity.privateScalar();
  const SecretBytes scalarText = canonicalBase64UrlSecret(byteView(scalar));
  Json record = Json::object();
  record["version"] = 1;
  record["privateScalar"] = std::string(scalarText.begin(), scalarText.end());
  record["publicKeySpki"] = canonicalBase64Url(identity.publicKeySpki()).toStdString();
  record["fingerprintSha256"] = canonicalBase64Url(identity.fingerprintSha256()).toStdString();
  std::optional<SecretBytes> encoded =
      encodeExactVaultRecord(record, AccountDeviceIdentityRepository::kMaxRecordBytes);
  // Wipe the clear copies of the scalar this encoding made.
  eraseBytes(record["privateScalar"].get_ref<std::string &>());
  return encoded;
}

QCoro::Task<std::optional<AccountDeviceIdentity>> loadExistingOnQueue(std::shared_ptr<State> state) {
  const std::optional<SecretBytes> text = co_await readRecord(*state->store);
  if (!text) {
    state->clearCache();
    co_return std::nullopt;
  }
  co_return decodeRecord(*state, *text);
}

QCoro::Task<AccountDeviceIdentity> loadOrCreateOnQueue(std::shared_ptr<State> state) {
  if (const std::optional<SecretBytes> existing = co_await readRecord(*state->store))
    co_return decodeRecord(*state, *existing);
  state->clearCache();
  const AccountDeviceIdentity generated = generateIdentity(state->randomSource);
  std::optional<SecretBytes> encoded = encodeRecord(generated);
  if (!encoded) throw AccountDeviceIdentityStateError(messages::kRecordTooLarge);
  try {
    auto write = state->store->write(storageKey(), std::move(*encoded));
    co_await std::move(write);
  } catch (...) {
    throw AccountDeviceIdentityStateError(messages::kStorageUnavailable);
  }
  const std::optional<SecretBytes> readBack = co_await readRecord(*state->store);
  if (!readBack) throw AccountDeviceIdentityStateError(messages::kWriteConflict);
  std::optional<AccountDeviceIdentity> stored;
  try {
    stored = decodeRecord(*state, *readBack);
  } catch (const AccountDeviceIdentityStateError &) {
    // What came back is not the record just written.
    state->clearCache();
    throw AccountDeviceIdentityStateError(messages::kWriteConflict);
  }
  const bool same = constantTimeBytesEqual(byteView(stored->privateScalar()), byteView(generated.privateScalar())) &&
                    constantTimeBytesEqual(stored->publicKeySpki(), generated.publicKeySpki()) &&
                    constantTimeBytesEqual(stored->fingerprintSha256(), generated.fingerprintSha256());
  if (!same) throw AccountDeviceIdentityStateError(messages::kWriteConflict);
  co_return *stored;
}

// Parameters, not lambda captures: the coroutine outlives the lambda that starts it.
QCoro::Task<> createInto(std::shared_ptr<State> state, std::shared_ptr<std::optional<AccountDeviceIdentity>> slot) {
  auto operation = storageOperations().run([state] { return loadOrCreateOnQueue(state); });
  slot->emplace(co_await std::move(operation));
}

}  // namespace

AccountDeviceIdentityRepository::AccountDeviceIdentityRepository(SecretStore &store, RandomSource randomSource)
    : state_(std::make_shared<State>()) {
  state_->store = &store;
  state_->randomSource = randomSource ? std::move(randomSource)
                                      : RandomSource([](std::size_t length) { return secureRandomSecret(length); });
}

AccountDeviceIdentityRepository::~AccountDeviceIdentityRepository() = default;

QCoro::Task<std::optional<AccountDeviceIdentity>> AccountDeviceIdentityRepository::loadExisting() {
  auto state = state_;
  auto operation = storageOperations().run([state] { return loadExistingOnQueue(state); });
  co_return co_await std::move(operation);
}

QCoro::Task<AccountDeviceIdentity> AccountDeviceIdentityRepository::loadOrCreate() {
  auto state = state_;
  std::optional<State::Running> running = state->running;
  if (!running) {
    const quint64 id = ++state->runningId;
    auto creation = std::make_shared<std::optional<AccountDeviceIdentity>>();
    std::weak_ptr<State> weak = state;
    running = State::Running{
        SharedOperation<void>::start(
            [state, creation] { return createInto(state, creation); },
            [weak, id](bool) {
              // Forget the operation only if it is still the one remembered.
              if (auto alive = weak.lock(); alive && alive->runningId == id) alive->running.reset();
            }),
        creation};
    if (!running->operation.isSettled()) state->running = running;
  }
  // The identity is copied out of the shared slot for each caller; the operation's own result only
  // carries the failure.
  auto settled = running->operation.result();
  co_await std::move(settled);
  co_return AccountDeviceIdentity(**running->identity);
}

}  // namespace qf
