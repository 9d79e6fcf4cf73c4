/*
 * Runs journal operations as steps on the vault's lane; the usual step reads the stored text,
 * verifies and prunes the records, changes the list and writes it back. prepare() adds a record
 * with fresh secrets, a sealed event key and its first MAC. The record methods share
 * State::update(), which finds one record by handle, lets a lambda change it and renews its MAC.
 * claimPublished() unseals the event key and enters a claim in a process-wide set, which pruning
 * and removal consult. remove() and repairCorruptJournal() bypass readAndPrune(), because that
 * read refuses the whole list over one bad record.
 */
#include "security/cloud_media/cloud_event_binding_journal.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/crypto/cloud_media_hpke.h"
#include "security/crypto/sha256.h"
#include "security/store/exact_record_vault.h"

#include <QDateTime>

#include <set>

namespace qf {

using JournalFailure = CloudEventJournalFailure;
using cloud_event_journal::Record;
using cloud_event_journal::Stage;
namespace journal = cloud_event_journal;

namespace {

[[noreturn]] void raiseJournal(JournalFailure failure) { throw CloudEventJournalException(failure); }

// The journal's one keychain value, kept as its raw text: the journal parses it itself.
struct JournalText {
  using Record = SecretBytes;
  static constexpr const char *kStorageKey = journal::kStorageKey;
  // Text passes through unchanged in both directions, so decode() never refuses a malformed value.
  // parseJournal() judges it instead, and repairCorruptJournal() depends on that to salvage single
  // records.
  std::optional<SecretBytes> encode(const SecretBytes &text) const { return text; }
  std::optional<SecretBytes> decode(const SecretBytes &stored) const { return stored; }
  static CloudEventJournalException unavailable() {
    return CloudEventJournalException(JournalFailure::secureStorageUnavailable);
  }
  static CloudEventJournalException corrupt() { return CloudEventJournalException(JournalFailure::recordCorrupt); }
  // Shares its failure with save(), which raises journalFull when serializeJournal() yields
  // nothing, so callers handle one condition for a journal that does not fit.
  static CloudEventJournalException tooLarge() { return CloudEventJournalException(JournalFailure::journalFull); }
  static CloudEventJournalException writeConflict() {
    return CloudEventJournalException(JournalFailure::writeConflict);
  }
  // save() deletes the value when no record is left, so a conflicting delete is reported exactly
  // like a conflicting write.
  static CloudEventJournalException deleteConflict() {
    return CloudEventJournalException(JournalFailure::writeConflict);
  }
};

// Claims are process-wide: two journals over one store never lend the same event key twice.
std::set<QString> &claims() {
  // Lives in memory only: after a restart no binding is claimed, so an upload cut off by the
  // process ending can be claimed again from its stored record.
  static std::set<QString> set;
  return set;
}

// Compares without stopping at the first differing byte, so timing does not tell how much of a
// MAC, digest or handle matched.
bool sameBytes(const QByteArray &a, const QByteArray &b) { return constantTimeBytesEqual(a, b); }

// The identity's failures as the journal reports them.
[[noreturn]] void identityFailed(std::exception_ptr error) {
  // Rethrowing is how the stored exception's type is recovered, so the pointer must not be null.
  // The distinction matters to repairCorruptJournal(): it takes cryptographicFailure to mean that
  // no usable identity exists and drops records, while secureStorageUnavailable makes it stop and
  // leave the value alone.
  try {
    std::rethrow_exception(error);
  } catch (const CloudEventJournalException &) {
    throw;
  } catch (const CloudMediaIdentityException &failure) {
    raiseJournal(failure.failure() == CloudMediaIdentityFailure::secureStorageUnavailable
                     ? JournalFailure::secureStorageUnavailable
                     : JournalFailure::cryptographicFailure);
  } catch (...) {
    raiseJournal(JournalFailure::cryptographicFailure);
  }
}

// A record whose times no honest clock could have written.
bool implausible(const Record &record, qint64 now) {
  // A creation time may run ahead of now by up to kStallMs, to tolerate a clock set back a little:
  // with 300 s, a record dated 299 s ahead passes and one dated 301 s ahead fails. Expiry must lie
  // after creation and within the maximum lifetime, so a record cannot extend its own stay.
  return record.createdAtMs > now + journal::kStallMs || record.expiresAtMs <= record.createdAtMs ||
         record.expiresAtMs - record.createdAtMs > journal::kMaxRecordLifetimeMs;
}

}  // namespace

// --- Upload secret ---

CloudEventUploadSecret::CloudEventUploadSecret(Facts facts, SecretBytes eventKey, std::function<void()> release)
    : facts_(std::move(facts)), eventKey_(std::move(eventKey)), release_(std::move(release)) {}

// Returns a copy, so a borrower still running when destroy() is called keeps its own bytes; only
// later calls fail.
SecretBytes CloudEventUploadSecret::lendEventKey() const {
  if (destroyed_) raiseJournal(JournalFailure::secretDestroyed);
  return eventKey_;
}

void CloudEventUploadSecret::destroy() noexcept {
  // Runs at most once in effect, since the destructor calls it again after an explicit destroy().
  // A second release could otherwise end a claim that a later uploader has since taken on the same
  // handle.
  if (destroyed_) return;
  destroyed_ = true;
  eraseBytes(std::span<std::uint8_t>(eventKey_));
  if (release_) release_();
  release_ = nullptr;
}

// Only the byte length is printed; the other facts and the key are fixed placeholders, so the text
// can go to a log without exposing identifiers or key material.
QString CloudEventUploadSecret::toString() const {
  return QStringLiteral(
             "CloudEventUploadSecret(handle: [REDACTED], alertId: [REDACTED], assetNonce: [REDACTED], "
             "uploadIdempotencyKey: [REDACTED], localMediaItemId: [REDACTED], plaintextByteLength: %1, "
             "plaintextSha256: [REDACTED], eventKey: [REDACTED])")
      .arg(facts_.plaintextByteLength);
}

// --- Journal ---

struct CloudEventBindingJournal::State {
  // An empty hpke is replaced by a default instance here, while an empty random source or clock is
  // kept and resolved on use by draw() and now().
  State(SecretStore &s, CloudMediaIdentityVault &i, CloudEventJournalScope sc, std::shared_ptr<const CloudMediaHpke> h,
        RandomSource r, Clock c)
      : store(s),
        identities(i),
        scope(std::move(sc)),
        hpke(h ? std::move(h) : std::make_shared<const CloudMediaHpke>()),
        random(std::move(r)),
        clock(std::move(c)),
        vault(s) {}

  SecretStore &store;
  CloudMediaIdentityVault &identities;
  CloudEventJournalScope scope;
  std::shared_ptr<const CloudMediaHpke> hpke;
  RandomSource random;
  Clock clock;
  ExactRecordVault<JournalText> vault;

  qint64 now() const { return clock ? clock() : QDateTime::currentMSecsSinceEpoch(); }
  // The store's address is part of the key, so journals over the same store object share claims
  // and equal handles in two stores stay apart. The address must remain that of the same live
  // store for as long as a claim is held.
  QString claimKey(const QString &handle) const {
    return QString::number(reinterpret_cast<quintptr>(&store)) + u':' + handle;
  }
  bool claimed(const Record &record) const { return claims().count(claimKey(record.handle)) > 0; }

  // A source that throws and one that returns the wrong number of bytes fail alike, so a short
  // draw never becomes a key, handle or nonce.
  SecretBytes draw(std::size_t length) const {
    SecretBytes bytes;
    try {
      bytes = random ? random(length) : secureRandomSecret(length);
    } catch (...) {
      raiseJournal(JournalFailure::entropyUnavailable);
    }
    if (bytes.size() != length) raiseJournal(JournalFailure::entropyUnavailable);
    return bytes;
  }

  // A copy of the existing identity's private key, for MACs and opening; none is cryptographicFailure.
  QCoro::Task<SecretBytes> identityKey() {
    std::unique_ptr<CloudMediaIdentity> identity;
    std::exception_ptr failure;
    try {
      auto loading = identities.loadExisting();
      identity = co_await std::move(loading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) identityFailed(failure);
    if (!identity) raiseJournal(JournalFailure::cryptographicFailure);
    auto lending = identity->usePrivateKey<SecretBytes>(
        [](ByteView key) -> QCoro::Task<SecretBytes> { co_return toSecretBytes(key); });
    SecretBytes key = co_await std::move(lending);
    identity->destroy();
    co_return key;
  }

  // The stored records as read, without verification; a journal that does not read is recordCorrupt.
  QCoro::Task<std::vector<Record>> readRecords() {
    auto reading = vault.readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    std::vector<Record> records;
    if (!stored) co_return records;
    const journal::ParsedJournal parsed = journal::parseJournal(*stored);
    if (!parsed.allReadable()) raiseJournal(JournalFailure::recordCorrupt);
    for (const auto &record : parsed.records) records.push_back(*record);
    co_return records;
  }

  // Read, verify and prune. The identity key is loaded only when records exist; every record must
  // verify and be plausibly dated, or the whole journal stays as it is and fails closed.
  QCoro::Task<std::vector<Record>> readAndPrune(SecretBytes &key) {
    auto reading = readRecords();
    std::vector<Record> records = co_await std::move(reading);
    if (records.empty()) co_return records;
    auto loading = identityKey();
    key = co_await std::move(loading);
    // One reading of the clock serves all records, so verification and pruning judge them against
    // the same instant.
    const qint64 at = now();
    // Verification covers the complete list, other scopes included, before anything is pruned. An
    // expired record with a bad MAC therefore raises recordCorrupt instead of quietly
    // disappearing.
    for (const Record &record : records) {
      if (!sameBytes(journal::integrityMacOf(record, byteView(key)), record.integrityMac) || implausible(record, at)) {
        raiseJournal(JournalFailure::recordCorrupt);
      }
    }
    std::vector<Record> kept;
    for (const Record &record : records) {
      // Only the first two stages can stall; from clipRecorded on, expiry alone counts. With a 300
      // s limit, a record prepared at 1,000,000 ms is kept at 1,299,999 and is stalled at
      // 1,300,000.
      const bool stalled = record.stage <= Stage::published && record.createdAtMs + journal::kStallMs <= at;
      // A claim outweighs both limits, so the record is still there when its uploader reports
      // progress, even past expiry.
      if (claimed(record) || (record.expiresAtMs > at && !stalled)) kept.push_back(record);
    }
    // The pruned list is written before the caller's own work, so it stays pruned even if the
    // operation then fails with, say, bindingNotFound. Nothing is written when nothing was
    // dropped.
    if (kept.size() != records.size()) {
      auto saving = save(kept);
      co_await std::move(saving);
    }
    co_return kept;
  }

  // Writes the records (read back byte for byte), or deletes the value when none remain.
  QCoro::Task<> save(const std::vector<Record> &records) {
    if (records.empty()) {
      auto removing = vault.remove();
      co_await std::move(removing);
      co_return;
    }
    std::optional<SecretBytes> text = journal::serializeJournal(records);
    if (!text) raiseJournal(JournalFailure::journalFull);
    auto writing = vault.write(*text);
    const SecretBytes readBack = co_await std::move(writing);
    // Parses what the vault read back, so a text that could not be loaded next time fails this
    // save and not some later operation.
    if (!journal::parseJournal(readBack).allReadable()) raiseJournal(JournalFailure::recordCorrupt);
  }

  // A handle from another scope counts as not found, while a matching handle with a different
  // event time or key digest is bindingMismatch. The result refers into the vector, so the caller
  // must not grow, shrink or replace it while using the reference.
  Record &find(std::vector<Record> &records, const CloudEventBindingHandle &handle) {
    for (Record &record : records) {
      if (record.inScope(scope) && sameBytes(record.handleBytes(), handle.valueBytes())) {
        if (record.occurredAtMs != handle.occurredAtUtc().toMSecsSinceEpoch() ||
            !sameBytes(record.eventKeyDigest, handle.eventKeyDigestSha256())) {
          raiseJournal(JournalFailure::bindingMismatch);
        }
        return record;
      }
    }
    raiseJournal(JournalFailure::bindingNotFound);
  }

  // One read-prune-find-change-save step: `change` returns whether it changed the record.
  QCoro::Task<> update(CloudEventBindingHandle handle, std::function<bool(Record &)> change) {
    SecretBytes key;
    auto reading = readAndPrune(key);
    std::vector<Record> records = co_await std::move(reading);
    Record &record = find(records, handle);
    if (!change(record)) co_return;
    record.integrityMac = journal::integrityMacOf(record, byteView(key));
    auto saving = save(records);
    co_await std::move(saving);
  }

  // The State helpers expect to run inside such a step and never queue one themselves, so a read
  // and the write that depends on it stay one unit with no other journal step between them.
  template <typename Step>
  auto onLane(Step step) {
    return vault.onLane(std::move(step));
  }
};

// scope_ is declared before state_, so it copies the scope before the second initialiser moves it
// away. Reversing the two declarations would leave scope_ with a moved-from value.
CloudEventBindingJournal::CloudEventBindingJournal(SecretStore &store, CloudMediaIdentityVault &identities,
                                                   CloudEventJournalScope scope,
                                                   std::shared_ptr<const CloudMediaHpke> hpke, RandomSource random,
                                                   Clock clock)
    : scope_(scope),
      state_(std::make_shared<State>(store, identities, std::move(scope), std::move(hpke), std::move(random),
                                     std::move(clock))) {}

CloudEventBindingJournal::~CloudEventBindingJournal() = default;

QCoro::Task<CloudEventBindingHandle> CloudEventBindingJournal::prepare(QDateTime occurredAtUtc) {
  const qint64 occurredAt = journal::canonicalEpochMs(occurredAtUtc);
  // The step holds its own reference to State, so work already queued can finish after the journal
  // object is destroyed.
  auto state = state_;
  auto running = state->onLane([state, occurredAt]() -> QCoro::Task<CloudEventBindingHandle> {
    SecretBytes key;
    auto reading = state->readAndPrune(key);
    std::vector<Record> records = co_await std::move(reading);
    // Bindings of another camera scope are reclaimed unless an uploader holds them.
    std::erase_if(records, [&](const Record &r) { return !r.inScope(state->scope) && !state->claimed(r); });
    // Counted after the reclaim: with room for eight, a full journal holding two unclaimed
    // bindings of another scope drops to six and accepts this one. If the check still fails, the
    // reclaim is not saved either.
    if (records.size() >= journal::kMaxRecords) raiseJournal(JournalFailure::journalFull);
    // Four independent draws, all made before anything is stored, so an entropy failure leaves no
    // half-made binding behind.
    const SecretBytes eventKey = state->draw(32);
    const SecretBytes handleBytes = state->draw(32);
    const SecretBytes nonce = state->draw(16);
    const SecretBytes idempotencyKey = state->draw(32);
    const qint64 at = state->now();
    Record record;
    record.handle = canonicalBase64Url(std::span<const std::uint8_t>(handleBytes));
    record.spaceId = state->scope.spaceId();
    record.cameraId = state->scope.cameraId();
    record.cameraRevision = state->scope.cameraRevision();
    record.occurredAtMs = occurredAt;
    record.eventKeyDigest = sha256(byteView(eventKey));
    record.assetNonce = canonicalBase64Url(std::span<const std::uint8_t>(nonce));
    record.uploadIdempotencyKey = canonicalBase64Url(std::span<const std::uint8_t>(idempotencyKey));
    record.createdAtMs = at;
    record.expiresAtMs = at + journal::kRecordLifetimeMs;
    // With records in the journal, readAndPrune() has already required an existing identity. A
    // missing one thus fails there, before a new identity could be put beside records it cannot
    // verify.
    auto creating = state->identities.loadOrCreate();
    std::unique_ptr<CloudMediaIdentity> identity = co_await std::move(creating);
    // Associated data and info are computed from the record before it has an alert, clip or asset,
    // and again in claimPublished() when it has them. They must come out identical both times, so
    // neither may depend on a field that changes later, or the key will not open.
    const CloudMediaHpkeEnvelope envelope =
        state->hpke->seal(byteView(journal::sealAssociatedData(record)), byteView(eventKey),
                          byteView(journal::sealInfo(record)), byteView(identity->publicKey()));
    record.sealedEncapsulatedKey = envelope.encapsulatedKey();
    record.sealedEventKey = envelope.encryptedEventKey();
    auto lending = identity->usePrivateKey<QByteArray>([&record](ByteView privateKey) -> QCoro::Task<QByteArray> {
      co_return journal::integrityMacOf(record, privateKey);
    });
    // Computed last, once the sealed key is in place, because a field set after the MAC could make
    // the record fail its next verification.
    record.integrityMac = co_await std::move(lending);
    identity->destroy();
    records.push_back(record);
    auto saving = state->save(records);
    co_await std::move(saving);
    co_return record.bindingHandle();
  });
  co_return co_await std::move(running);
}

namespace {

// The caller's scope and event time must be the handle's.
void requireSameEvent(const CloudEventJournalScope &journalScope, const CloudEventJournalScope &given,
                      const CloudEventBindingHandle &handle, const QDateTime &occurredAtUtc) {
  // Times are compared as epoch milliseconds, so two QDateTime values for the same instant match
  // however each represents it.
  if (!(given == journalScope) ||
      journal::canonicalEpochMs(occurredAtUtc) != handle.occurredAtUtc().toMSecsSinceEpoch()) {
    raiseJournal(JournalFailure::bindingMismatch);
  }
}

// Builds a throwaway scope so that alert and asset ids go through whatever checks its constructor
// applies to space and camera ids; the revision 1 is only a filler.
void requireIdentifier(const QString &id) { CloudEventJournalScope(id, id, 1); }

}  // namespace

QCoro::Task<> CloudEventBindingJournal::recordAlertPublished(CloudEventBindingHandle handle, QString alertId,
                                                             CloudEventJournalScope scope, QDateTime occurredAtUtc) {
  // Arguments are checked before the step is queued, so a rejected call reads and writes nothing.
  requireIdentifier(alertId);
  requireSameEvent(scope_, scope, handle, occurredAtUtc);
  auto state = state_;
  auto running = state->onLane([state, handle, alertId] {
    return state->update(handle, [alertId](Record &record) {
      // The first alert id is final: the same id again succeeds without a write, a different one
      // is bindingMismatch. Returning here also keeps a late repeat from setting a further
      // advanced stage back to published.
      if (record.alertId) {
        if (*record.alertId != alertId) raiseJournal(JournalFailure::bindingMismatch);
        return false;
      }
      record.alertId = alertId;
      record.stage = Stage::published;
      return true;
    });
  });
  co_await std::move(running);
}

QCoro::Task<> CloudEventBindingJournal::recordLocalClip(CloudEventBindingHandle handle, QString localMediaItemId,
                                                        qint64 plaintextByteLength, QString plaintextSha256,
                                                        CloudEventJournalScope scope, QDateTime occurredAtUtc) {
  QByteArray digest;
  try {
    // Decoded once up front, so the stored digest is raw bytes and a malformed string becomes
    // invalidInput rather than the decoder's own exception.
    digest = decodeBase64UrlBytes(plaintextSha256, "invalid", 32);
  } catch (const std::exception &) {
    raiseJournal(JournalFailure::invalidInput);
  }
  if (!journal::isValidLocalMediaItemId(localMediaItemId) || plaintextByteLength < 1 ||
      plaintextByteLength > journal::kMaxPlaintextBytes) {
    raiseJournal(JournalFailure::invalidInput);
  }
  requireSameEvent(scope_, scope, handle, occurredAtUtc);
  auto state = state_;
  auto running = state->onLane([state, handle, localMediaItemId, plaintextByteLength, digest] {
    return state->update(handle, [&](Record &record) {
      if (!record.alertId) raiseJournal(JournalFailure::alertNotPublished);
      // The three clip facts are set together below, so the presence of the item id stands for all
      // of them. A repeat must match in all three; a clip with the same id but another length or
      // digest is refused.
      if (record.localMediaItemId) {
        if (*record.localMediaItemId != localMediaItemId || record.plaintextByteLength != plaintextByteLength ||
            !sameBytes(*record.plaintextSha256, digest)) {
          raiseJournal(JournalFailure::bindingMismatch);
        }
        return false;
      }
      record.localMediaItemId = localMediaItemId;
      record.plaintextByteLength = plaintextByteLength;
      record.plaintextSha256 = digest;
      record.stage = Stage::clipRecorded;
      return true;
    });
  });
  co_await std::move(running);
}

QCoro::Task<> CloudEventBindingJournal::recordUploadCreated(QString serverAssetId, CloudEventBindingHandle handle) {
  requireIdentifier(serverAssetId);
  auto state = state_;
  auto running = state->onLane([state, handle, serverAssetId] {
    return state->update(handle, [&](Record &record) {
      // Relies on the stages being declared in order of progress. A repeat with the same asset id
      // after the commit returns false further down, so the stage does not fall back to
      // uploadCreated.
      if (record.stage < Stage::clipRecorded) raiseJournal(JournalFailure::localClipNotRecorded);
      if (record.serverAssetId) {
        if (*record.serverAssetId != serverAssetId) raiseJournal(JournalFailure::bindingMismatch);
        return false;
      }
      record.serverAssetId = serverAssetId;
      record.stage = Stage::uploadCreated;
      return true;
    });
  });
  co_await std::move(running);
}

QCoro::Task<> CloudEventBindingJournal::recordCommitConfirmed(QString serverAssetId, CloudEventBindingHandle handle) {
  requireIdentifier(serverAssetId);
  auto state = state_;
  auto running = state->onLane([state, handle, serverAssetId] {
    return state->update(handle, [&](Record &record) {
      // An unset serverAssetId compares unequal to any id, so a commit reported before
      // recordUploadCreated() is bindingMismatch, with no separate test for the empty case.
      if (record.serverAssetId != serverAssetId || record.stage < Stage::uploadCreated) {
        raiseJournal(JournalFailure::bindingMismatch);
      }
      if (record.stage == Stage::commitConfirmed) return false;
      record.stage = Stage::commitConfirmed;
      return true;
    });
  });
  co_await std::move(running);
}

QCoro::Task<std::unique_ptr<CloudEventUploadSecret>> CloudEventBindingJournal::claimPublished(
    CloudEventBindingHandle handle) {
  auto state = state_;
  auto running = state->onLane([state, handle]() -> QCoro::Task<std::unique_ptr<CloudEventUploadSecret>> {
    SecretBytes key;
    auto reading = state->readAndPrune(key);
    std::vector<Record> records = co_await std::move(reading);
    // A copy, not a reference: the step changes no record, and claiming leaves the stored stage as
    // it was.
    const Record record = state->find(records, handle);
    if (!record.alertId) raiseJournal(JournalFailure::alertNotPublished);
    // A binding already at commitConfirmed is refused here too, with the same failure as one
    // without a clip, so a finished upload's key is not lent again.
    if (!record.localMediaItemId || (record.stage != Stage::clipRecorded && record.stage != Stage::uploadCreated)) {
      raiseJournal(JournalFailure::localClipNotRecorded);
    }
    const QString claim = state->claimKey(record.handle);
    // The insertion itself is the test: it reports false if the key was present, so checking and
    // taking the claim are one action. From here on, each failure handled below must erase the
    // claim, or the binding would stay locked until the process ends.
    if (!claims().insert(claim).second) raiseJournal(JournalFailure::alreadyClaimed);
    SecretBytes eventKey;
    try {
      const CloudMediaHpkeEnvelope envelope(byteView(record.sealedEncapsulatedKey), byteView(record.sealedEventKey));
      eventKey = state->hpke->open(byteView(journal::sealAssociatedData(record)), envelope,
                                   byteView(journal::sealInfo(record)), byteView(key));
    } catch (...) {
      claims().erase(claim);
      raiseJournal(JournalFailure::cryptographicFailure);
    }
    // The opened key must hash to the digest stored by prepare(), so an uploader never encrypts
    // with a key other than the one the binding handle vouches for.
    if (!sameBytes(sha256(byteView(eventKey)), record.eventKeyDigest)) {
      claims().erase(claim);
      raiseJournal(JournalFailure::cryptographicFailure);
    }
    CloudEventUploadSecret::Facts facts{
        *record.alertId,          record.assetNonce,           record.uploadIdempotencyKey,
        *record.localMediaItemId, *record.plaintextByteLength, *record.plaintextSha256,
        record.serverAssetId};
    // The release callback captures only the claim string, so the secret can outlive the journal
    // and still end its claim.
    co_return std::make_unique<CloudEventUploadSecret>(std::move(facts), std::move(eventKey),
                                                       [claim] { claims().erase(claim); });
  });
  co_return co_await std::move(running);
}

QCoro::Task<std::vector<CloudEventRecoverableUpload>> CloudEventBindingJournal::listRecoverable() {
  auto state = state_;
  auto running = state->onLane([state]() -> QCoro::Task<std::vector<CloudEventRecoverableUpload>> {
    SecretBytes key;
    auto reading = state->readAndPrune(key);
    const std::vector<Record> records = co_await std::move(reading);
    std::vector<CloudEventRecoverableUpload> uploads;
    for (const Record &record : records) {
      // Confirmed uploads are listed as well, marked by the last field, so the caller can tell
      // finished work from work to resume. Bindings held by an uploader are not filtered out.
      if (!record.inScope(state->scope) || record.stage < Stage::clipRecorded || !record.alertId ||
          !record.localMediaItemId) {
        continue;
      }
      uploads.push_back(CloudEventRecoverableUpload{record.bindingHandle(), *record.alertId, *record.localMediaItemId,
                                                    QDateTime::fromMSecsSinceEpoch(record.createdAtMs, Qt::UTC),
                                                    QDateTime::fromMSecsSinceEpoch(record.expiresAtMs, Qt::UTC),
                                                    record.serverAssetId, record.stage == Stage::commitConfirmed});
    }
    co_return uploads;
  });
  co_return co_await std::move(running);
}

QCoro::Task<> CloudEventBindingJournal::remove(CloudEventBindingHandle handle) {
  auto state = state_;
  auto running = state->onLane([state, handle]() -> QCoro::Task<> {
    // Checked before reading, so a claimed binding is refused even if the stored journal cannot be
    // read.
    if (claims().count(state->claimKey(handle.value()))) raiseJournal(JournalFailure::alreadyClaimed);
    // No verification: a binding can be removed even when the identity is gone.
    auto reading = state->readRecords();
    std::vector<Record> records = co_await std::move(reading);
    const auto found = std::find_if(records.begin(), records.end(), [&](const Record &r) {
      return r.inScope(state->scope) && sameBytes(r.handleBytes(), handle.valueBytes());
    });
    // An absent binding counts as removed, so the call can be repeated, unlike the record methods,
    // which raise bindingNotFound.
    if (found == records.end()) co_return;
    records.erase(found);
    auto saving = state->save(records);
    co_await std::move(saving);
  });
  co_await std::move(running);
}

QCoro::Task<> CloudEventBindingJournal::purgeScope() {
  auto state = state_;
  auto running = state->onLane([state]() -> QCoro::Task<> {
    SecretBytes key;
    auto reading = state->readAndPrune(key);
    std::vector<Record> records = co_await std::move(reading);
    const auto inScope = [&](const Record &r) { return r.inScope(state->scope); };
    // All or nothing: one claimed binding in this scope refuses the purge before any other is
    // erased. Claims in other scopes do not matter, and those records are kept.
    if (std::any_of(records.begin(), records.end(), [&](const Record &r) { return inScope(r) && state->claimed(r); })) {
      raiseJournal(JournalFailure::alreadyClaimed);
    }
    const std::size_t before = records.size();
    std::erase_if(records, inScope);
    if (records.size() == before) co_return;
    auto saving = state->save(records);
    co_await std::move(saving);
  });
  co_await std::move(running);
}

QCoro::Task<> CloudEventBindingJournal::repairCorruptJournal() {
  auto state = state_;
  auto running = state->onLane([state]() -> QCoro::Task<> {
    // Reads the value directly, because readRecords() would raise the very recordCorrupt that this
    // method is there to resolve.
    auto reading = state->vault.readStored();
    const std::optional<SecretBytes> stored = co_await std::move(reading);
    if (!stored) raiseJournal(JournalFailure::repairNotRequired);
    const journal::ParsedJournal parsed = journal::parseJournal(*stored);
    std::vector<Record> kept;
    bool allGood = parsed.allReadable();
    if (parsed.readable) {
      // Without the identity no record can be verified or unsealed: nothing is worth keeping then.
      SecretBytes key;
      try {
        auto loading = state->identityKey();
        key = co_await std::move(loading);
      } catch (const CloudEventJournalException &failure) {
        // Only a missing or unusable identity is accepted, leaving the key empty so that every
        // record fails below. Other failures, such as locked storage, propagate; otherwise a
        // passing outage would erase the journal.
        if (failure.failure() != JournalFailure::cryptographicFailure) throw;
      }
      const qint64 at = state->now();
      // Applies the same MAC and date tests as readAndPrune(), but to each record separately and
      // without pruning for age. Of three records with one bad MAC, two are kept and allGood turns
      // false, so the save goes ahead.
      for (const auto &record : parsed.records) {
        const bool good = record && !key.empty() &&
                          sameBytes(journal::integrityMacOf(*record, byteView(key)), record->integrityMac) &&
                          !implausible(*record, at);
        if (good) kept.push_back(*record);
        allGood = allGood && good;
      }
    }
    if (allGood) raiseJournal(JournalFailure::repairNotRequired);
    // With nothing kept, as for a value that does not parse at all, this deletes the stored value
    // and the journal starts empty.
    auto saving = state->save(kept);
    co_await std::move(saving);
  });
  co_await std::move(running);
}

}  // namespace qf
