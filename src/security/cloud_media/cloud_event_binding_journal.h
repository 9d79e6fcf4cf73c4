#pragma once
// The camera's durable record of every motion event whose clip is to be shared to the cloud: one
// keychain value of at most 8 bindings, each with its event key sealed to this installation's cloud
// media identity and an integrity MAC under a key derived from that identity. A binding moves
// forward only (prepared, published, clipRecorded, uploadCreated, commitConfirmed), so an
// interrupted upload resumes with the same event key, asset nonce and idempotency key. One uploader
// at a time borrows a binding's event key (a claim, process-wide); claimed bindings are never
// pruned or removed. Stalled (300 s in prepared or published) and expired (one day) bindings are
// pruned; bindings of another camera scope are reclaimed when the next one is prepared.
//
// A journal that cannot be read or verified (a malformed record, a MAC that does not verify, a
// record dated more than 300 s ahead) is never dropped by itself: every operation fails closed with
// recordCorrupt and the value stays, so no pending upload vanishes unreported. The owner's explicit
// repairCorruptJournal() keeps every record that still verifies and drops only the others.
//
// Every storage step of every journal over one store runs on one serial lane; nothing is cached
// between operations. UI thread only; the store and the identity vault outlive the journal.
#include "security/cloud_media/cloud_event_journal_values.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class CloudMediaHpke;
class CloudMediaIdentityVault;
class SecretStore;

// What a claim lends to one uploader: the binding's stored facts and a private copy of its event
// key. destroy() erases the key and ends the claim; it also runs when the secret is released.
class CloudEventUploadSecret {
 public:
  struct Facts {
    QString alertId;
    QString assetNonce;
    QString uploadIdempotencyKey;
    QString localMediaItemId;
    qint64 plaintextByteLength = 0;
    QByteArray plaintextSha256;
    std::optional<QString> serverAssetId;
  };
  CloudEventUploadSecret(Facts facts, SecretBytes eventKey, std::function<void()> release);
  ~CloudEventUploadSecret() { destroy(); }
  CloudEventUploadSecret(const CloudEventUploadSecret &) = delete;
  CloudEventUploadSecret &operator=(const CloudEventUploadSecret &) = delete;

  const Facts &facts() const { return facts_; }
  // Runs the action with a fresh copy of the event key, erased afterwards; secretDestroyed after destroy().
  template <typename T>
  QCoro::Task<T> useEventKey(std::function<QCoro::Task<T>(const SecretBytes &eventKey)> action) const {
    const SecretBytes lent = lendEventKey();
    co_return co_await action(lent);
  }
  void destroy() noexcept;
  bool isDestroyed() const { return destroyed_; }
  QString toString() const;

 private:
  SecretBytes lendEventKey() const;

  Facts facts_;
  SecretBytes eventKey_;
  std::function<void()> release_;
  bool destroyed_ = false;
};

class CloudEventBindingJournal {
 public:
  using RandomSource = std::function<SecretBytes(std::size_t length)>;
  using Clock = std::function<qint64()>;  // UTC epoch milliseconds

  CloudEventBindingJournal(SecretStore &store, CloudMediaIdentityVault &identities, CloudEventJournalScope scope,
                           std::shared_ptr<const CloudMediaHpke> hpke = {}, RandomSource random = {}, Clock clock = {});
  ~CloudEventBindingJournal();
  CloudEventBindingJournal(const CloudEventBindingJournal &) = delete;
  CloudEventBindingJournal &operator=(const CloudEventBindingJournal &) = delete;

  const CloudEventJournalScope &scope() const { return scope_; }

  QCoro::Task<CloudEventBindingHandle> prepare(QDateTime occurredAtUtc);
  QCoro::Task<> recordAlertPublished(CloudEventBindingHandle handle, QString alertId, CloudEventJournalScope scope,
                                     QDateTime occurredAtUtc);
  // plaintextSha256: 43-character canonical base64url of 32 bytes.
  QCoro::Task<> recordLocalClip(CloudEventBindingHandle handle, QString localMediaItemId, qint64 plaintextByteLength,
                                QString plaintextSha256, CloudEventJournalScope scope, QDateTime occurredAtUtc);
  QCoro::Task<> recordUploadCreated(QString serverAssetId, CloudEventBindingHandle handle);
  QCoro::Task<> recordCommitConfirmed(QString serverAssetId, CloudEventBindingHandle handle);
  QCoro::Task<std::unique_ptr<CloudEventUploadSecret>> claimPublished(CloudEventBindingHandle handle);
  QCoro::Task<std::vector<CloudEventRecoverableUpload>> listRecoverable();
  QCoro::Task<> remove(CloudEventBindingHandle handle);
  QCoro::Task<> purgeScope();
  // The repair of a journal that fails with recordCorrupt: keeps every record that still reads and
  // verifies, drops the others (all of them when the value or the identity is unreadable).
  // A journal that reads and verifies whole fails with repairNotRequired.
  QCoro::Task<> repairCorruptJournal();

  struct State;

 private:
  CloudEventJournalScope scope_;
  std::shared_ptr<State> state_;
};

}  // namespace qf
