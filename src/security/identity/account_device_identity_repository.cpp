/*
 * Finds the account's signing identity in the secret store or makes one. loadOrCreate starts
 * createInto, or joins the run already recorded in the shared State; createInto puts
 * loadOrCreateOnLane on the vault's lane, which reads, and generates and writes only when nothing
 * is stored. The identity travels through a shared slot, a failure through the SharedOperation.
 * loadExisting goes straight to the vault and never generates.
 */
#include "security/identity/account_device_identity_repository.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/p256.h"
#include "security/identity/device_identity_record.h"
#include "security/store/exact_record_vault.h"

namespace qf {

namespace messages = account_device_identity_messages;

namespace {

// The account's key under its record, with the account's failures.
struct AccountDeviceIdentityRecord : DeviceIdentityRecordCodec {
  static constexpr char kStorageKey[] = "quillfence.account.device_identity.v1";

  static AccountDeviceIdentityStateError unavailable() {
    return AccountDeviceIdentityStateError(messages::kStorageUnavailable);
  }
  static AccountDeviceIdentityStateError corrupt() { return AccountDeviceIdentityStateError(messages::kInvalidRecord); }
  static AccountDeviceIdentityStateError tooLarge() {
    return AccountDeviceIdentityStateError(messages::kRecordTooLarge);
  }
  static AccountDeviceIdentityStateError writeConflict() {
    return AccountDeviceIdentityStateError(messages::kWriteConflict);
  }
};

// The key and the size limit are also declared in the public header; the build stops if the copies
// drift apart.
static_assert(std::string_view(AccountDeviceIdentityRecord::kStorageKey) ==
              AccountDeviceIdentityRepository::kStorageKey);
static_assert(DeviceIdentityRecordCodec::kMaxRecordBytes == AccountDeviceIdentityRepository::kMaxRecordBytes);

}  // namespace

struct AccountDeviceIdentityRepository::State {
  explicit State(SecretStore &store) : vault(store) {}
  ExactRecordVault<AccountDeviceIdentityRecord> vault;
  RandomSource randomSource;
  // The running load-or-create: its completion and the identity it produced.
  struct Running {
    SharedOperation<void> operation;
    // Filled by createInto before the operation succeeds; stays empty when it fails.
    std::shared_ptr<std::optional<AccountDeviceIdentity>> identity;
  };
  std::optional<Running> running;
  quint64 runningId = 0;
};

namespace {

using AccountRepositoryState = AccountDeviceIdentityRepository::State;

// Draws whole candidates and rejects those out of range instead of reducing them modulo n, which
// would favour some scalars. For P-256 about one random candidate in 2^32 is rejected, so 128
// tries are ample for a sound source; a broken one ends in kNoValidScalar rather than an endless
// loop.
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

// Read, generate and write run as one lane operation, so no other operation on that lane can store
// a key between the read and the write. A failed read throws out of here, so an undecodable record
// is not overwritten with a new key.
QCoro::Task<AccountDeviceIdentity> loadOrCreateOnLane(std::shared_ptr<AccountRepositoryState> state) {
  auto reading = state->vault.read();
  if (std::optional<AccountDeviceIdentity> existing = co_await std::move(reading)) co_return std::move(*existing);
  const AccountDeviceIdentity generated = generateIdentity(state->randomSource);
  auto writing = state->vault.write(generated);
  co_return co_await std::move(writing);
}

// Parameters, not lambda captures: the coroutine outlives the lambda that starts it.
QCoro::Task<> createInto(std::shared_ptr<AccountRepositoryState> state,
                         std::shared_ptr<std::optional<AccountDeviceIdentity>> slot) {
  auto operation = state->vault.onLane([state] { return loadOrCreateOnLane(state); });
  slot->emplace(co_await std::move(operation));
}

}  // namespace

AccountDeviceIdentityRepository::AccountDeviceIdentityRepository(SecretStore &store, RandomSource randomSource)
    : state_(std::make_shared<AccountRepositoryState>(store)) {
  state_->randomSource = randomSource ? std::move(randomSource)
                                      : RandomSource([](std::size_t length) { return secureRandomSecret(length); });
}

AccountDeviceIdentityRepository::~AccountDeviceIdentityRepository() = default;

QCoro::Task<std::optional<AccountDeviceIdentity>> AccountDeviceIdentityRepository::loadExisting() {
  // The local copy keeps the state alive if the repository is destroyed while this coroutine is
  // suspended.
  auto state = state_;
  auto operation = state->vault.load();
  co_return co_await std::move(operation);
}

QCoro::Task<AccountDeviceIdentity> AccountDeviceIdentityRepository::loadOrCreate() {
  auto state = state_;
  std::optional<AccountRepositoryState::Running> running = state->running;
  if (!running) {
    const quint64 id = ++state->runningId;
    auto creation = std::make_shared<std::optional<AccountDeviceIdentity>>();
    std::weak_ptr<AccountRepositoryState> weak = state;
    running = AccountRepositoryState::Running{
        SharedOperation<void>::start([state, creation] { return createInto(state, creation); },
                                     [weak, id](bool) {
                                       // Forget the operation only if it is still the one remembered.
                                       if (auto alive = weak.lock(); alive && alive->runningId == id)
                                         alive->running.reset();
                                     }),
        creation};
    // A run that settled inside start must not be remembered: its completion has nothing left to
    // clear, and later calls would keep getting that old result.
    if (!running->operation.isSettled()) state->running = running;
  }
  // The identity is copied out of the shared slot for each caller; the operation's own result only
  // carries the failure.
  auto settled = running->operation.result();
  // Throws when the run failed, so the slot below is dereferenced only once it is filled.
  co_await std::move(settled);
  co_return AccountDeviceIdentity(**running->identity);
}

}  // namespace qf
