#include "security/identity/account_device_identity_repository.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/p256.h"
#include "security/store/exact_record_vault.h"

namespace qf {

namespace messages = account_device_identity_messages;

namespace {

// {"version":1,"privateScalar","publicKeySpki","fingerprintSha256"}: a record is valid only when the
// stored key and fingerprint are exactly the ones its scalar derives. Keeps a one-entry cache of the
// last record text it decoded, so repeated loads skip the derivation.
class AccountDeviceIdentityRecord {
 public:
  using Record = AccountDeviceIdentity;
  static constexpr char kStorageKey[] = "quillfence.account.device_identity.v1";
  static constexpr std::size_t kMaxRecordBytes = AccountDeviceIdentityRepository::kMaxRecordBytes;
  static constexpr std::array<std::string_view, 4> kKeys{"version", "privateScalar", "publicKeySpki",
                                                         "fingerprintSha256"};

  std::optional<SecretBytes> encode(const AccountDeviceIdentity &identity) const {
    const SecretBytes scalar = identity.privateScalar();
    const SecretBytes scalarText = canonicalBase64UrlSecret(byteView(scalar));
    Json record = Json::object();
    record["version"] = 1;
    record["privateScalar"] = std::string(scalarText.begin(), scalarText.end());
    record["publicKeySpki"] = canonicalBase64Url(identity.publicKeySpki()).toStdString();
    record["fingerprintSha256"] = canonicalBase64Url(identity.fingerprintSha256()).toStdString();
    std::optional<SecretBytes> encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
    // Wipe the clear copy of the scalar this encoding made.
    eraseBytes(record["privateScalar"].get_ref<std::string &>());
    return encoded;
  }

  std::optional<AccountDeviceIdentity> decode(const SecretBytes &text) {
    if (cachedIdentity_ && constantTimeBytesEqual(byteView(text), byteView(cachedText_))) return cachedIdentity_;
    const std::optional<Json> record = decodeExactVaultRecord(text, kMaxRecordBytes, kKeys, 1);
    if (!record) return std::nullopt;
    const std::optional<SecretBytes> scalar = vaultSecretField(*record, "privateScalar", kP256ScalarBytes);
    const std::optional<QByteArray> spki = vaultBinaryField(*record, "publicKeySpki", kP256SpkiBytes);
    const std::optional<QByteArray> fingerprint = vaultBinaryField(*record, "fingerprintSha256", 32);
    if (!scalar || !spki || !fingerprint) return std::nullopt;
    if (!isValidP256Scalar(byteView(*scalar))) return std::nullopt;
    // The stored key must itself be canonical before it is compared with the derived one.
    if (!P256PublicKey::fromSpki(byteView(*spki))) return std::nullopt;
    AccountDeviceIdentity identity = AccountDeviceIdentity::fromPrivateScalar(byteView(*scalar));
    const bool keyMatches = constantTimeBytesEqual(identity.publicKeySpki(), *spki);
    const bool fingerprintMatches = constantTimeBytesEqual(identity.fingerprintSha256(), *fingerprint);
    if (!keyMatches || !fingerprintMatches) return std::nullopt;
    cachedText_ = text;
    cachedIdentity_ = identity;
    return identity;
  }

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

 private:
  SecretBytes cachedText_;
  std::optional<AccountDeviceIdentity> cachedIdentity_;
};

static_assert(std::string_view(AccountDeviceIdentityRecord::kStorageKey) ==
              AccountDeviceIdentityRepository::kStorageKey);

}  // namespace

struct AccountDeviceIdentityRepository::State {
  explicit State(SecretStore &store) : vault(store) {}
  ExactRecordVault<AccountDeviceIdentityRecord> vault;
  RandomSource randomSource;
  // The running load-or-create: its completion and the identity it produced.
  struct Running {
    SharedOperation<void> operation;
    std::shared_ptr<std::optional<AccountDeviceIdentity>> identity;
  };
  std::optional<Running> running;
  quint64 runningId = 0;
};

namespace {

using AccountRepositoryState = AccountDeviceIdentityRepository::State;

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
    if (!running->operation.isSettled()) state->running = running;
  }
  // The identity is copied out of the shared slot for each caller; the operation's own result only
  // carries the failure.
  auto settled = running->operation.result();
  co_await std::move(settled);
  co_return AccountDeviceIdentity(**running->identity);
}

}  // namespace qf
