/*
 * Keeps a list of pair credentials as one JSON record and changes it by reading the whole list,
 * editing it in memory and writing it back. Each public operation queues its work on the record
 * vault's lane; readList and writeList run inside such a step and take none themselves, so a read
 * and the write that depends on it stay together. A read that cannot decode the record keeps a
 * digest of it, and resetCorrupt works only while that digest is held.
 */
#include "security/pairing/pair_credential_vault.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "core/strict_json.h"
#include "domain/pairing/pairing_values.h"
#include "security/crypto/sha256.h"

#include <algorithm>

namespace qf {
namespace {

std::string std8(const QString &text) { return text.toStdString(); }

// fromRawData wraps the bytes without copying them, so the stored bytes must stay alive until
// sha256 returns.
QByteArray digestOf(const SecretBytes &stored) {
  return sha256(
      QByteArray::fromRawData(reinterpret_cast<const char *>(stored.data()), static_cast<qsizetype>(stored.size())));
}

// One stored credential object of the given record version, or nothing.
std::optional<PairCredential> decodeCredential(const Json &object, qint64 version) {
  // The key set must match the version exactly: a version 1 object with a purpose is refused, and
  // so is a version 2 object without one.
  const bool keysOk = version == 1
                          ? hasExactKeys(object, {"accessToken", "pairId", "deviceId", "role", "expiresAt"})
                          : hasExactKeys(object, {"accessToken", "pairId", "deviceId", "role", "purpose", "expiresAt"});
  if (!keysOk) return std::nullopt;
  const auto token = exactField<std::string>(object, "accessToken");
  const auto pairId = exactField<QString>(object, "pairId");
  const auto deviceId = exactField<QString>(object, "deviceId");
  const auto role = exactField<QString>(object, "role");
  const auto expiresAt = exactField<QString>(object, "expiresAt");
  if (!token || !pairId || !deviceId || !role || !expiresAt) return std::nullopt;
  // Version 1 has no purpose field, so its credentials are read as legacyLive. The next write of
  // the list stores them as version 2.
  PairingPurpose purpose = PairingPurpose::legacyLive;
  if (version == 2) {
    const auto wire = exactField<QString>(object, "purpose");
    // A missing purpose and an unknown one both end up empty here and make the object unreadable.
    const auto known = wire ? pairingPurposeFromWire(*wire) : std::nullopt;
    if (!known) return std::nullopt;
    purpose = *known;
  }
  const auto instant = parseRfc3339Utc(*expiresAt);
  const auto parsedRole = pairingRoleFromName(*role);
  if (!instant || !parsedRole) return std::nullopt;
  std::string tokenText = *token;
  PairCredential credential(SecretBytes(tokenText.begin(), tokenText.end()), *pairId, *deviceId, *parsedRole, purpose,
                            *instant);
  eraseBytes(tokenText);
  // Applies the rule that save applies, so a version 2 object with a known purpose other than
  // legacyLive parses this far and is still refused.
  try {
    requireStorablePairCredential(credential);
  } catch (const PairingProtocolException &) {
    return std::nullopt;
  }
  return credential;
}

}  // namespace

PairCredentialVaultCorruptDataException::PairCredentialVaultCorruptDataException()
    : std::logic_error("Stored pair credentials are invalid; device re-enrollment is required.") {}

PairCredentialVaultMutationUnconfirmedException::PairCredentialVaultMutationUnconfirmedException()
    : std::logic_error("The pair-credential mutation was not confirmed.") {}

void requireStorablePairCredential(const PairCredential &credential) {
  validateAccessToken(credential.accessToken());
  validatePairId(credential.pairId());
  validateDeviceId(credential.deviceId());
  if (credential.purpose() != PairingPurpose::legacyLive) {
    throw PairingProtocolException("non_live_credential_not_persistable");
  }
  // Every instant the system holds is UTC; one outside the written years cannot be stored.
  if (!isRepresentableUtcMicros(epochMicros(credential.expiresAt()))) throw PairingProtocolException("expiry_not_utc");
}

std::optional<SecretBytes> PairCredentialRecordRules::encode(const Record &credentials) const {
  if (credentials.size() > kMaxCredentials) return std::nullopt;
  Json list = Json::array();
  for (const PairCredential &credential : credentials) {
    const SecretBytes &token = credential.accessToken();
    Json object;
    object["accessToken"] = std::string(reinterpret_cast<const char *>(token.data()), token.size());
    object["pairId"] = std8(credential.pairId());
    object["deviceId"] = std8(credential.deviceId());
    object["role"] = std8(pairingRoleName(credential.role()));
    object["purpose"] = std8(pairingPurposeWire(credential.purpose()));
    object["expiresAt"] = std8(formatIso8601Utc(credential.expiresAt()));
    list.push_back(std::move(object));
  }
  Json record{{"version", 2}, {"credentials", std::move(list)}};
  // Must come before the loop below, which clears the token fields that this call writes out. An
  // empty result is not returned at once, so the loop runs in that case too.
  std::optional<SecretBytes> encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
  // The JSON tree held copies of the tokens: clear them before it goes.
  for (auto &object : record["credentials"]) eraseJsonTextField(object, "accessToken");
  return encoded;
}

std::optional<PairCredentialRecordRules::Record> PairCredentialRecordRules::decode(const SecretBytes &stored) const {
  // Checked before parsing, so an oversized record costs no parse.
  if (stored.size() > kMaxRecordBytes) return std::nullopt;
  std::optional<Json> record =
      parseStrictJson(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
  if (!record || !hasExactKeys(*record, {"version", "credentials"})) return std::nullopt;
  const auto version = exactField<qint64>(*record, "version");
  const Json *list = exactField<JsonArray>(*record, "credentials");
  if (!version || (*version != 1 && *version != 2) || list == nullptr || list->size() > kMaxCredentials) {
    return std::nullopt;
  }
  Record credentials;
  credentials.reserve(list->size());
  // One bad object makes the whole record unreadable. The loop breaks instead of returning so that
  // the tokens in the JSON tree are cleared first; no shortened list is returned, because a later
  // write would then drop the credentials left out.
  bool readable = true;
  for (const Json &object : *list) {
    std::optional<PairCredential> credential = decodeCredential(object, *version);
    if (!credential) {
      readable = false;
      break;
    }
    credentials.push_back(std::move(*credential));
  }
  for (auto &object : (*record)["credentials"]) eraseJsonTextField(object, "accessToken");
  if (!readable) return std::nullopt;
  return credentials;
}

// An empty clock is replaced by systemUtcNow, so utcNow_ can be called without a check.
PairCredentialVault::PairCredentialVault(SecretStore &store, UtcClock utcNow)
    : vault_(store), utcNow_(utcNow ? std::move(utcNow) : UtcClock(systemUtcNow)) {}

QCoro::Task<std::vector<PairCredential>> PairCredentialVault::readList() {
  // Cleared before the read, so the digest only ever describes the latest one: a read that
  // succeeds, finds nothing or fails in the store leaves none behind.
  observedCorruptDigest_.reset();
  auto reading = vault_.readStored();
  const std::optional<SecretBytes> stored = co_await std::move(reading);
  if (!stored) co_return std::vector<PairCredential>{};
  std::optional<std::vector<PairCredential>> credentials = vault_.rules().decode(*stored);
  if (!credentials) {
    // Only the digest outlives this call, not the record with its tokens.
    observedCorruptDigest_ = digestOf(*stored);
    throw PairCredentialVaultCorruptDataException();
  }
  co_return std::move(*credentials);
}

// An empty list is stored as no record at all, which readList turns back into an empty list.
QCoro::Task<> PairCredentialVault::writeList(std::vector<PairCredential> credentials) {
  if (credentials.empty()) {
    auto removing = vault_.remove();
    co_await std::move(removing);
    co_return;
  }
  // 256 credentials pass and 257 are refused before anything is written, so the stored list stays
  // as it was.
  if (credentials.size() > PairCredentialRecordRules::kMaxCredentials) {
    throw PairCredentialVaultStateError("The pair-credential capacity has been reached.");
  }
  // write() confirms by reading back exactly the bytes written, which decode to this same list.
  auto writing = vault_.write(credentials);
  co_await std::move(writing);
}

QCoro::Task<> PairCredentialVault::save(PairCredential credential) {
  // Checked before the record is touched; the failure is the task's, like every other.
  requireStorablePairCredential(credential);
  // The step captures nothing and takes its data as parameters. A coroutine copies parameters into
  // its own frame but not the captures of its lambda, so they stay valid across each co_await.
  auto step = [](PairCredentialVault *self, PairCredential added) -> QCoro::Task<> {
    auto reading = self->readList();
    std::vector<PairCredential> credentials = co_await std::move(reading);
    const UtcMicros now = self->utcNow_();
    // Removal comes before the append and so before the capacity check. With 256 live credentials
    // stored, saving a replacement for one of them gives 255 + 1 = 256 and passes, while a
    // credential for a new pair gives 257 and fails.
    std::erase_if(credentials, [&](const PairCredential &stored) {
      return stored.isExpiredAt(now) || (stored.pairId() == added.pairId() && stored.deviceId() == added.deviceId() &&
                                         stored.role() == added.role());
    });
    credentials.push_back(std::move(added));
    auto writing = self->writeList(std::move(credentials));
    co_await std::move(writing);
  };
  auto queued =
      vault_.onLane([this, step, credential = std::move(credential)]() mutable { return step(this, credential); });
  co_await std::move(queued);
}

QCoro::Task<> PairCredentialVault::deletePair(QString pairId) {
  validatePairId(pairId);
  auto step = [](PairCredentialVault *self, QString removed) -> QCoro::Task<> {
    auto reading = self->readList();
    std::vector<PairCredential> credentials = co_await std::move(reading);
    // Compares the pair id alone, so every device and role of that pair goes. If nothing remains,
    // writeList removes the record.
    std::erase_if(credentials, [&](const PairCredential &stored) { return stored.pairId() == removed; });
    auto writing = self->writeList(std::move(credentials));
    co_await std::move(writing);
  };
  auto queued = vault_.onLane([this, step, pairId] { return step(this, pairId); });
  co_await std::move(queued);
}

QCoro::Task<int> PairCredentialVault::purgeExpired() {
  auto step = [](PairCredentialVault *self) -> QCoro::Task<int> {
    auto reading = self->readList();
    std::vector<PairCredential> credentials = co_await std::move(reading);
    const UtcMicros now = self->utcNow_();
    const auto removed =
        std::erase_if(credentials, [&](const PairCredential &stored) { return stored.isExpiredAt(now); });
    // Without this test each call would rewrite an unchanged list, or try to remove a record that
    // is already absent.
    if (removed > 0) {
      auto writing = self->writeList(std::move(credentials));
      co_await std::move(writing);
    }
    // The cast cannot overflow, since decode accepts at most 256 credentials.
    co_return static_cast<int>(removed);
  };
  return vault_.onLane([this, step] { return step(this); });
}

QCoro::Task<> PairCredentialVault::resetCorrupt() {
  auto step = [](PairCredentialVault *self) -> QCoro::Task<> {
    // Checked inside the lane step, so a read queued earlier has already set or cleared the
    // digest.
    if (!self->observedCorruptDigest_) {
      throw PairCredentialVaultStateError("No corrupt pair-credential record was observed.");
    }
    // Reads the raw record and not readList, which would clear the digest needed below and throw
    // again on the same corrupt bytes.
    auto reading = self->vault_.readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    if (stored) {
      // A record replaced since the failed read, even by a readable one, has another digest and is
      // kept. The old digest stays too, until the next readList clears it.
      if (!constantTimeBytesEqual(digestOf(*stored), *self->observedCorruptDigest_)) {
        throw PairCredentialVaultStateError("The pair-credential record changed before reset.");
      }
      auto removing =
          self->vault_.remove(PairCredentialVaultStateError("The corrupt pair-credential record was not cleared."));
      co_await std::move(removing);
    }
    // Reached after a confirmed removal, or when the record was already gone. A removal that
    // throws skips it, so the reset can be tried again.
    self->observedCorruptDigest_.reset();
  };
  return vault_.onLane([this, step] { return step(this); });
}

QCoro::Task<std::vector<PairCredential>> PairCredentialVault::loadAll() {
  return vault_.onLane([this] { return readList(); });
}

// An unreadable record already fails the purge, so loadAll is then not reached. Other lane steps
// may run between the two, and a credential that expires in that gap is still returned.
QCoro::Task<std::vector<PairCredential>> loadActivePairCredentials(PairCredentialVault &vault) {
  auto purging = vault.purgeExpired();
  co_await std::move(purging);
  auto loading = vault.loadAll();
  std::vector<PairCredential> credentials = co_await std::move(loading);
  // The stable sort keeps credentials with equal expiry in their stored order, so of two such
  // credentials the one saved later comes second.
  std::stable_sort(credentials.begin(), credentials.end(),
                   [](const PairCredential &a, const PairCredential &b) { return a.expiresAt() > b.expiresAt(); });
  co_return credentials;
}

}  // namespace qf
