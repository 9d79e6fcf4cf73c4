/*
 * Holds the record of one stored clip or snapshot and refuses combinations that contradict each
 * other. The constructor fills in omitted storage fields as for a plaintext file and then runs
 * validate(), so an item that exists has passed those rules. copyWith collects fields and goes
 * through the same constructor, which means a change is checked as a whole. Equality and hash read
 * the same members and must be changed together.
 */
#include "domain/media/media_library_item.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"

#include <QHash>

namespace qf {
namespace {

constexpr std::chrono::microseconds kMaxClipDuration = std::chrono::hours(24);

void require(bool condition) {
  if (!condition) throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
}

}  // namespace

// Takes what follows the last dot: "a.tar.gz" gives "gz". No dot, just a leading one (".mp4") or a
// trailing one ("clip.") gives an empty text.
QString mediaFileNameExtension(const QString &fileName) {
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == fileName.size() - 1) return QString();
  return fileName.mid(dot + 1);
}

// The defaults read members rather than the moved-from fields, so fileName_, byteLength_ and
// sha256Digest_ must be declared before the members derived from them. An encrypted item has to
// state its original extension, since the one derived from its file name would be "qfm", which no
// kind supports.
MediaLibraryItem::MediaLibraryItem(MediaLibraryItemFields fields)
    : id_(std::move(fields.id)),
      kind_(fields.kind),
      trigger_(fields.trigger),
      cameraId_(std::move(fields.cameraId)),
      capturedAtUtc_(fields.capturedAtUtc),
      fileName_(std::move(fields.fileName)),
      mimeType_(std::move(fields.mimeType)),
      byteLength_(fields.byteLength),
      sha256Digest_(std::move(fields.sha256Digest)),
      originalExtension_(fields.originalExtension ? *fields.originalExtension : mediaFileNameExtension(fileName_)),
      storedByteLength_(fields.storedByteLength.value_or(byteLength_)),
      storedSha256Digest_(fields.storedSha256Digest ? *fields.storedSha256Digest : sha256Digest_),
      storageProtection_(fields.storageProtection.value_or(MediaStorageProtection::legacyPlaintext)),
      encryptionKeyId_(std::move(fields.encryptionKeyId)),
      duration_(fields.duration) {
  validate();
}

void MediaLibraryItem::validate() const {
  using C = MediaLibraryConstraints;
  require(C::isValidId(id_));
  require(C::isValidCameraId(cameraId_));
  // UTC is required because toString() appends a literal "Z" without converting.
  require(capturedAtUtc_.isValid() && capturedAtUtc_.timeSpec() == Qt::UTC);
  require(byteLength_ >= 1 && byteLength_ <= C::kMaxPlaintextByteLength);
  require(C::isValidSha256Digest(sha256Digest_));
  require(storedByteLength_ >= 1 && storedByteLength_ <= C::kMaxStoredByteLength);
  require(C::isValidSha256Digest(storedSha256Digest_));
  require(C::isSupportedExtension(kind_, originalExtension_));
  // The MIME type is stored but not free: a clip with "mov" must say "video/quicktime".
  require(mimeType_ == C::mimeTypeFor(kind_, originalExtension_));
  if (storageProtection_ == MediaStorageProtection::aes256GcmChunkedV1) {
    require(fileName_ == id_ + QStringLiteral(".qfm"));
    // The size must fit the container format exactly: 1 plaintext byte needs 1 + 16 + 176 = 193
    // stored bytes.
    require(storedByteLength_ == C::encryptedContainerV1StoredByteLength(byteLength_));
    // Equal digests would mean that the plaintext digest was given for the container, whose bytes
    // are longer and so differ.
    require(storedSha256Digest_ != sha256Digest_);
    require(encryptionKeyId_.has_value() && C::isValidEncryptionKeyId(*encryptionKeyId_));
  } else {
    // For plaintext the stored file is the original, so name, length and digest must agree with it
    // and a key id has no meaning.
    require(fileName_ == id_ + QLatin1Char('.') + originalExtension_);
    require(storedByteLength_ == byteLength_);
    require(storedSha256Digest_ == sha256Digest_);
    require(!encryptionKeyId_.has_value());
  }
  if (kind_ == MediaLibraryKind::clip) {
    require(duration_.has_value());
    // Durations are whole milliseconds held in microseconds: 1,500,000 passes, 1,500 does not.
    // Exactly 24 hours is still allowed.
    require(duration_->count() > 0 && duration_->count() % 1000 == 0 && *duration_ <= kMaxClipDuration);
  } else {
    require(!duration_.has_value());
  }
}

// Changes that depend on each other must come in one call. Turning a plaintext item into an
// encrypted one needs the ".qfm" name, container length, container digest, protection and key id
// together, or the constructor throws.
MediaLibraryItem MediaLibraryItem::copyWith(MediaLibraryItemChanges changes) const {
  MediaLibraryItemFields fields;
  fields.id = id_;
  fields.kind = kind_;
  fields.trigger = trigger_;
  fields.cameraId = cameraId_;
  fields.capturedAtUtc = capturedAtUtc_;
  fields.fileName = changes.fileName.value_or(fileName_);
  fields.mimeType = mimeType_;
  fields.byteLength = byteLength_;
  fields.sha256Digest = changes.sha256Digest.value_or(sha256Digest_);
  fields.duration = duration_;
  // Passed on explicitly so that it is not derived again from a changed file name.
  fields.originalExtension = originalExtension_;
  fields.storedByteLength = changes.storedByteLength.value_or(storedByteLength_);
  fields.storedSha256Digest = std::move(changes.storedSha256Digest);
  fields.storageProtection = changes.storageProtection.value_or(storageProtection_);
  fields.encryptionKeyId = changes.encryptionKeyId ? *changes.encryptionKeyId : encryptionKeyId_;
  return MediaLibraryItem(std::move(fields));
}

// Capture times are compared as milliseconds since the epoch, the same value that hash() uses, so
// equal items hash equally.
bool MediaLibraryItem::operator==(const MediaLibraryItem &other) const {
  return id_ == other.id_ && kind_ == other.kind_ && trigger_ == other.trigger_ && cameraId_ == other.cameraId_ &&
         capturedAtUtc_.toMSecsSinceEpoch() == other.capturedAtUtc_.toMSecsSinceEpoch() &&
         fileName_ == other.fileName_ && mimeType_ == other.mimeType_ && byteLength_ == other.byteLength_ &&
         sha256Digest_ == other.sha256Digest_ && originalExtension_ == other.originalExtension_ &&
         storedByteLength_ == other.storedByteLength_ && storedSha256Digest_ == other.storedSha256Digest_ &&
         storageProtection_ == other.storageProtection_ && encryptionKeyId_ == other.encryptionKeyId_ &&
         duration_ == other.duration_;
}

std::size_t MediaLibraryItem::hash() const {
  std::size_t seed = 0;
  seed = qHashMulti(seed, id_, static_cast<int>(kind_), static_cast<int>(trigger_), cameraId_,
                    capturedAtUtc_.toMSecsSinceEpoch(), fileName_, mimeType_, byteLength_, sha256Digest_,
                    originalExtension_, storedByteLength_, storedSha256Digest_, static_cast<int>(storageProtection_));
  // Presence is hashed beside the value to tell a missing key id from an empty one. -1 can stand
  // for no duration because validate() demands positive ones.
  seed = qHashMulti(seed, encryptionKeyId_.value_or(QString()), encryptionKeyId_.has_value(),
                    duration_ ? duration_->count() : -1);
  return seed;
}

// Prints kind, protection and capture time; ids, file name, digests and key id stay out.
QString MediaLibraryItem::toString() const {
  return QStringLiteral("MediaLibraryItem(kind: ") + mediaLibraryKindName(kind_) +
         QStringLiteral(", storageProtection: ") + mediaStorageProtectionWireName(storageProtection_) +
         QStringLiteral(", capturedAtUtc: ") + capturedAtUtc_.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
         QStringLiteral("Z, fields: [REDACTED])");
}

}  // namespace qf
