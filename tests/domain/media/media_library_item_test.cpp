/*
 * Checks that a media item can be built only from fields that agree with each other. Two helpers
 * supply a valid plaintext clip and a valid encrypted clip, and the rule tests break one aspect of
 * a fresh copy at a time, so a throw can be traced to that edit. Further tests cover the values
 * derived for omitted fields, the move from plaintext to encrypted form through copyWith, and the
 * parsing of extensions and triggers.
 */
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "domain/media/media_library_item.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using namespace std::chrono_literals;

const QString kId = QStringLiteral("m_0123456789abcdef0123456789abcdef");
const QString kDigestA = QString(64, QLatin1Char('a'));
const QString kDigestB = QString(64, QLatin1Char('b'));
const QString kKeyId = QString(32, QLatin1Char('c'));

// Valid plaintext baseline. The stored length, stored digest, original extension and protection
// are left unset so that the item has to derive them.
MediaLibraryItemFields clipFields() {
  MediaLibraryItemFields f;
  f.id = kId;
  f.kind = MediaLibraryKind::clip;
  f.trigger = MediaLibraryTrigger::motion;
  f.cameraId = "camera-1";
  f.capturedAtUtc = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
  f.fileName = kId + ".mp4";
  f.mimeType = "video/mp4";
  f.byteLength = 1000;
  f.sha256Digest = kDigestA;
  f.duration = 5000ms;
  return f;
}

MediaLibraryItemFields encryptedClipFields() {
  MediaLibraryItemFields f = clipFields();
  // The .qfm name hides the media type, so the original extension has to be given explicitly here.
  f.fileName = kId + ".qfm";
  f.originalExtension = "mp4";
  // 1000 bytes fit in one chunk, so the container takes 1000 + 176 + 16 = 1192 bytes.
  f.storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(1000);
  f.storedSha256Digest = kDigestB;
  f.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
  f.encryptionKeyId = kKeyId;
  return f;
}

TEST(MediaLibraryItemTest, DefaultsFollowThePlaintextForm) {
  const MediaLibraryItem item(clipFields());
  EXPECT_EQ(item.originalExtension(), "mp4");
  // In plaintext form the file on disk is the media itself, so stored length and digest equal the
  // plain ones.
  EXPECT_EQ(item.storedByteLength(), 1000);
  EXPECT_EQ(item.storedSha256Digest(), kDigestA);
  EXPECT_EQ(item.storageProtection(), MediaStorageProtection::legacyPlaintext);
  EXPECT_FALSE(item.encryptionKeyId().has_value());
  EXPECT_EQ(
      item.toString(),
      "MediaLibraryItem(kind: clip, storageProtection: legacy_plaintext, capturedAtUtc: 2023-11-14 22:13:20.123Z, "
      "fields: [REDACTED])");
  // Proves the encrypted baseline is accepted; without this, the encrypted refusals below could
  // pass for an unrelated reason.
  EXPECT_EQ(MediaLibraryItem(encryptedClipFields()).storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
}

TEST(MediaLibraryItemTest, EveryBrokenRuleIsInvalidInput) {
  using Edit = std::function<void(MediaLibraryItemFields &)>;
  // Lengths and durations are tested just past their limits: 21474836481 is 20 GiB plus one byte,
  // and 1500us is 1.5 ms, which whole milliseconds cannot hold. The local-time case keeps the same
  // instant and changes only the time specification, so it is the UTC form itself that is
  // required.
  const std::vector<std::pair<const char *, Edit>> plaintextCases = {
      {"bad id", [](auto &f) { f.id = "m_x"; }},
      {"bad camera", [](auto &f) { f.cameraId = "a b"; }},
      {"local time", [](auto &f) { f.capturedAtUtc = f.capturedAtUtc.toLocalTime(); }},
      {"zero length", [](auto &f) { f.byteLength = 0; }},
      {"over 20 GiB", [](auto &f) { f.byteLength = 21474836481; }},
      {"bad digest", [](auto &f) { f.sha256Digest = kDigestA.toUpper(); }},
      {"upper-case extension", [](auto &f) { f.fileName = kId + ".MP4"; }},
      {"wrong mime", [](auto &f) { f.mimeType = "video/webm"; }},
      {"file name of another id", [](auto &f) { f.fileName = "m_" + QString(32, QLatin1Char('1')) + ".mp4"; }},
      {"stored digest differs", [](auto &f) { f.storedSha256Digest = kDigestB; }},
      {"key id on plaintext", [](auto &f) { f.encryptionKeyId = kKeyId; }},
      {"no duration", [](auto &f) { f.duration.reset(); }},
      {"zero duration", [](auto &f) { f.duration = 0ms; }},
      {"fractional millisecond", [](auto &f) { f.duration = 1500us; }},
      {"over a day", [](auto &f) { f.duration = 24h + 1ms; }},
      {"snapshot with duration",
       [](auto &f) {
         // Name and MIME type change along with the kind, leaving the duration as the only field
         // that does not suit a snapshot.
         f.kind = MediaLibraryKind::snapshot;
         f.fileName = kId + ".jpg";
         f.mimeType = "image/jpeg";
       }},
  };
  for (const auto &[name, edit] : plaintextCases) {
    // A new baseline for each case keeps one edit from leaking into the next.
    MediaLibraryItemFields f = clipFields();
    edit(f);
    // The braces matter: as a statement, MediaLibraryItem(f); would declare a new variable f
    // instead of building an item from the existing one.
    EXPECT_THROW(MediaLibraryItem{f}, MediaLibraryException) << name;
  }
  // Encryption must change the digest, needs a lower-case key id and the .qfm name, and fixes the
  // stored length at 1192 for 1000 bytes, so 1193 is refused.
  const std::vector<std::pair<const char *, Edit>> encryptedCases = {
      {"stored digest equals plaintext", [](auto &f) { f.storedSha256Digest = kDigestA; }},
      {"no key id", [](auto &f) { f.encryptionKeyId.reset(); }},
      {"upper-case key id", [](auto &f) { f.encryptionKeyId = kKeyId.toUpper(); }},
      {"wrong stored length", [](auto &f) { f.storedByteLength = 1193; }},
      {"plaintext file name", [](auto &f) { f.fileName = kId + ".mp4"; }},
  };
  for (const auto &[name, edit] : encryptedCases) {
    MediaLibraryItemFields f = encryptedClipFields();
    edit(f);
    EXPECT_THROW(MediaLibraryItem{f}, MediaLibraryException) << name;
  }
  MediaLibraryItemFields day = clipFields();
  // The one-day limit is inclusive; the case above with one more millisecond fails.
  day.duration = 24h;
  EXPECT_NO_THROW(MediaLibraryItem{day});
}

TEST(MediaLibraryItemTest, CopyWithTurnsAPlaintextItemIntoItsEncryptedForm) {
  const MediaLibraryItem plain(clipFields());
  const MediaLibraryItem encrypted =
      plain.copyWith({.storedSha256Digest = kDigestB,
                      .fileName = kId + ".qfm",
                      .storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(1000),
                      .storageProtection = MediaStorageProtection::aes256GcmChunkedV1,
                      .encryptionKeyId = std::optional<QString>(kKeyId)});
  // Equality also covers what copyWith was not given: the original extension "mp4", derived while
  // the item was plaintext, has to survive the change of file name.
  EXPECT_EQ(encrypted, MediaLibraryItem(encryptedClipFields()));
  EXPECT_EQ(encrypted.hash(), MediaLibraryItem(encryptedClipFields()).hash());
  EXPECT_FALSE(encrypted == plain);
  // An omitted key id keeps the old one; an explicitly absent one clears it.
  EXPECT_EQ(encrypted.copyWith({.storedSha256Digest = QString(64, QLatin1Char('d'))}).encryptionKeyId(), kKeyId);
  // Clearing the key id leaves an encrypted item without a key, so the copy is validated again and
  // refused.
  EXPECT_THROW(encrypted.copyWith({.storedSha256Digest = kDigestB, .encryptionKeyId = std::optional<QString>()}),
               MediaLibraryException);
}

TEST(MediaLibraryItemTest, ExtensionRuleAndTriggerWire) {
  // The extension keeps its case, which is how the item rules can refuse ".MP4". A name with
  // nothing before or after its dot has no extension.
  EXPECT_EQ(mediaFileNameExtension("clip.MP4"), "MP4");
  EXPECT_EQ(mediaFileNameExtension(".mp4"), "");
  EXPECT_EQ(mediaFileNameExtension("clip."), "");
  EXPECT_EQ(mediaLibraryTriggerFromWire(QStringLiteral("sound")), MediaLibraryTrigger::sound);
  // Wrong case, wrong JSON type, null and empty text all end in the same manifestCorrupt failure,
  // so a caller handles a single error for an unreadable trigger.
  for (const Json &bad : {Json("Motion"), Json(1), Json(nullptr), Json("")}) {
    try {
      mediaLibraryTriggerFromWire(bad);
      FAIL() << bad.dump();
    } catch (const MediaLibraryException &error) {
      EXPECT_EQ(error.failureCode(), MediaLibraryFailureCode::manifestCorrupt);
      EXPECT_STREQ(error.what(), "MediaLibraryException(manifestCorrupt)");
    }
  }
}

}  // namespace
}  // namespace qf
