/*
 * Keeps one validated cursor record per account, device key and Space in the secret store, and
 * lets it only move forward. Load and save derive the storage key from the scope, open a vault for
 * that key and do their work as one job on the vault's lane. Both read through readScope, which
 * also compares the scope written inside the record with the one asked for. Records check their
 * texts on construction, so the comparisons and the key derivation work on well-formed values.
 */
#include "network/motion_alerts/motion_alert_seen_cursor_store.h"

#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/json_fields.h"
#include "security/crypto/sha256.h"
#include "security/store/exact_record_vault.h"

#include <QRegularExpression>

namespace qf {
namespace {

using StoreException = MotionAlertSeenCursorStoreException;

constexpr char kScopeLabel[] = "quillfence-motion-alert-seen-scope-v1";
constexpr char kLaneName[] = "quillfence.motion_alert.seen";

// Checks the alphabet, then decodes, and reports both kinds of failure as a StoreException with
// the caller's code, so no EncodingException escapes. Sixteen bytes take 22 characters and eight
// take 11, without padding. The \z anchor also refuses a trailing newline, which $ would let
// through.
QByteArray decodeCanonical(const QString &value, const char *code, qsizetype length) {
  static const QRegularExpression alphabet(QStringLiteral("\\A[A-Za-z0-9_-]+\\z"));
  if (value.isEmpty() || value.contains(u'=') || !alphabet.match(value).hasMatch()) throw StoreException(code);
  try {
    return decodeBase64UrlBytes(value, code, length);
  } catch (const EncodingException &) {
    throw StoreException(code);
  }
}

// Read as a big-endian number, a cursor lies between 1 and 2^63 - 1, so it fits a positive signed
// 64-bit integer.
QByteArray validateCursor(const QString &cursor) {
  const QByteArray bytes = decodeCanonical(cursor, "invalid_cursor", 8);
  if (static_cast<quint8>(bytes[0]) >= 0x80 || bytes == QByteArray(8, '\0')) throw StoreException("invalid_cursor");
  return bytes;
}

// A stored record of the scope asked for, and nothing else.
struct SeenCursorRules : ExactJsonRecordRules<SeenCursorRules> {
  using Record = MotionAlertSeenCursorRecord;
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr qint64 kVersion = 1;
  // A new field has to go into this list, toJson and fromJson together.
  static constexpr std::array<std::string_view, 5> kKeys{"version", "accountId", "deviceKeyId", "spaceId", "cursor"};

  static Json toJson(const Record &record) {
    return Json{{"version", kVersion},
                {"accountId", record.accountId().toStdString()},
                {"deviceKeyId", record.deviceKeyId().toStdString()},
                {"spaceId", record.spaceId().toStdString()},
                {"cursor", record.cursor().toStdString()}};
  }
  // The cursor is the second argument, not the last; all four are strings, so a swap would still
  // compile. The constructor validates the stored texts again.
  static Record fromJson(const Json &json) {
    const auto text = [&json](const char *key) { return requireField<QString>(json, key, CorruptVaultField()); };
    return Record(text("accountId"), text("cursor"), text("deviceKeyId"), text("spaceId"));
  }
  // Corrupt data is reported as a plain logic_error with a message, while the three failures below
  // carry a code.
  static std::logic_error corrupt() { return std::logic_error(kInvalidMotionAlertSeenCursorMessage); }
  static StoreException unavailable() { return StoreException("secure_storage_unavailable"); }
  static StoreException tooLarge() { return StoreException("cursor_too_large"); }
  static StoreException writeConflict() { return StoreException("cursor_write_conflict"); }
};

// Each call makes a new vault for its own key; the fixed lane name is what puts them all in one
// queue.
ExactRecordVault<SeenCursorRules> vaultFor(SecretStore &store, const QString &key) {
  ExactRecordVaultOptions options;
  options.storageKey = key;
  options.laneName = QString::fromLatin1(kLaneName);
  return ExactRecordVault<SeenCursorRules>(store, options);
}

// Reads the scope's record; one of another scope is as invalid as an unreadable one.
QCoro::Task<std::optional<MotionAlertSeenCursorRecord>> readScope(ExactRecordVault<SeenCursorRules> &vault,
                                                                  const MotionAlertSeenCursorRecord &scope) {
  // Finding nothing is a normal result and comes back empty; only a record that is present has its
  // scope compared.
  auto reading = vault.read();
  std::optional<MotionAlertSeenCursorRecord> stored = co_await std::move(reading);
  if (stored && !stored->hasSameScope(scope)) throw SeenCursorRules::corrupt();
  co_return stored;
}

}  // namespace

MotionAlertSeenCursorRecord::MotionAlertSeenCursorRecord(QString accountId, QString cursor, QString deviceKeyId,
                                                         QString spaceId)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      spaceId_(std::move(spaceId)),
      cursor_(std::move(cursor)) {
  // The decoded bytes are dropped; these calls are here to throw, so a badly formed record is
  // never constructed.
  decodeCanonical(accountId_, "invalid_account_id", 16);
  decodeCanonical(deviceKeyId_, "invalid_device_key_id", 16);
  decodeCanonical(spaceId_, "invalid_space_id", 16);
  validateCursor(cursor_);
}

bool MotionAlertSeenCursorRecord::hasSameScope(const MotionAlertSeenCursorRecord &other) const {
  return accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_ && spaceId_ == other.spaceId_;
}

bool MotionAlertSeenCursorRecord::hasSameRecord(const MotionAlertSeenCursorRecord &other) const {
  return hasSameScope(other) && cursor_ == other.cursor_;
}

// Compares decoded bytes because base64url text does not sort by value: 'a' stands for 26 and '0'
// for 52, yet '0' comes first in ASCII. The first differing byte decides, so 00 ... 01 00 is
// greater than 00 ... 00 FF.
int compareMotionAlertCursorTexts(const QString &a, const QString &b) {
  const QByteArray x = validateCursor(a);
  const QByteArray y = validateCursor(b);
  for (qsizetype i = 0; i < 8; ++i) {
    const auto p = static_cast<quint8>(x[i]);
    const auto q = static_cast<quint8>(y[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

QString motionAlertSeenCursorStorageKey(const QString &accountId, const QString &deviceKeyId, const QString &spaceId) {
  // This constructor stops at the label's terminator, so the zero byte is appended separately. The
  // three ids have a fixed 16 bytes each and need no separators. Changing the label or the order
  // changes every key, and stored records would no longer be found.
  QByteArray input(kScopeLabel);
  input.append('\0');
  input.append(decodeCanonical(accountId, "invalid_account_id", 16));
  input.append(decodeCanonical(deviceKeyId, "invalid_device_key_id", 16));
  input.append(decodeCanonical(spaceId, "invalid_space_id", 16));
  return QStringLiteral("quillfence.motion_alert.seen.") + QString::fromLatin1(sha256(input).toHex()) +
         QStringLiteral(".v1");
}

SecureMotionAlertSeenCursorStore::SecureMotionAlertSeenCursorStore(SecretStore &store) : store_(store) {}
SecureMotionAlertSeenCursorStore::~SecureMotionAlertSeenCursorStore() = default;

QCoro::Task<std::optional<MotionAlertSeenCursorRecord>> SecureMotionAlertSeenCursorStore::load(QString accountId,
                                                                                               QString deviceKeyId,
                                                                                               QString spaceId) {
  const QString key = motionAlertSeenCursorStorageKey(accountId, deviceKeyId, spaceId);
  // A placeholder cursor names the scope; only the scope is compared.
  const MotionAlertSeenCursorRecord scope(accountId, QStringLiteral("AAAAAAAAAAE"), deviceKeyId, spaceId);
  // The job reads through references to the vault and the scope across an await, so it captures
  // both to keep them alive.
  auto vault = std::make_shared<ExactRecordVault<SeenCursorRules>>(vaultFor(store_, key));
  co_return co_await vault->onLane([vault, scope] { return readScope(*vault, scope); });
}

QCoro::Task<MotionAlertSeenCursorRecord> SecureMotionAlertSeenCursorStore::save(MotionAlertSeenCursorRecord record) {
  const QString key = motionAlertSeenCursorStorageKey(record.accountId(), record.deviceKeyId(), record.spaceId());
  auto vault = std::make_shared<ExactRecordVault<SeenCursorRules>>(vaultFor(store_, key));
  // Reading, comparing and writing form one lane job; split in two, another save could slip
  // between them and its newer cursor be overwritten.
  co_return co_await vault->onLane([vault, record]() -> QCoro::Task<MotionAlertSeenCursorRecord> {
    auto reading = readScope(*vault, record);
    const std::optional<MotionAlertSeenCursorRecord> stored = co_await std::move(reading);
    if (stored) {
      // With 9 stored, saving 7 throws, saving 9 returns the stored record without a write, and
      // saving 12 goes on to the write.
      const int order = compareMotionAlertCursorTexts(record.cursor(), stored->cursor());
      if (order < 0) throw StoreException("cursor_regression");
      if (order == 0) co_return *stored;
    }
    auto writing = vault->write(record);
    MotionAlertSeenCursorRecord written = co_await std::move(writing);
    // A result that differs from the given record in scope or cursor means the write did not take
    // effect as asked.
    if (!written.hasSameRecord(record)) throw StoreException("cursor_write_conflict");
    co_return written;
  });
}

}  // namespace qf
