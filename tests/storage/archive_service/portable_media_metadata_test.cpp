// The reader of an archive's metadata document, which another installation wrote and this one has
// only decrypted: every way the document or one of its entries can be wrong is refused as a whole.
#include "storage/archive_service/portable_media_metadata.h"

#include "domain/media/media_library_constraints.h"
#include "storage/staging/local_media_library_portable_archive_failure.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf {
namespace {

namespace pm = portable_media;
using Failure = LocalMediaLibraryPortableArchiveFailure;
constexpr auto failureOf = testing::failureOf<LocalMediaLibraryPortableArchiveException>;

// Sixty-four lower-case hex characters, the length of a SHA-256 digest. The reader sees the
// document alone and no media bytes, so a digest of the right form is enough here; the same length
// in upper case is one of the refused cases.
const std::string kDigest(64, 'a');

// Times and durations come in as text and go into the JSON unchecked, so a case can pass "null",
// "0" or a malformed time. The index is padded to eight digits: 0 gives assets/00000000.mp4, which
// is 19 characters and fits the buffer with its terminator. The key order matters, because the
// round trip below compares the encoder's bytes with this text.
std::string clip(int index, const std::string &at = "2026-12-14T12:00:00.123Z", const std::string &duration = "4500") {
  char path[32];
  std::snprintf(path, sizeof path, "assets/%08d.mp4", index);
  return R"({"assetPath":")" + std::string(path) +
         R"(","kind":"clip","trigger":"motion","cameraId":"camera-1","capturedAtUtc":")" + at +
         R"(","extension":"mp4","durationMillis":)" + duration + R"(,"byteLength":1048576,"sha256":")" + kDigest +
         R"("})";
}

// The duration is bare JSON, so the default is a real null and not the string "null"; passing "5"
// builds the refused snapshot with a duration.
std::string snapshot(int index, const std::string &duration = "null") {
  char path[32];
  std::snprintf(path, sizeof path, "assets/%08d.jpg", index);
  return R"({"assetPath":")" + std::string(path) +
         R"(","kind":"snapshot","trigger":"manual","cameraId":"porch","capturedAtUtc":"2026-12-14T12:00:01.000Z",)"
         R"("extension":"jpg","durationMillis":)" +
         duration + R"(,"byteLength":900,"sha256":")" + kDigest + R"("})";
}

// The count is passed separately and not taken from the entries, which lets a case state 2 for a
// single entry. The text has no whitespace because a single extra space is enough for a refusal.
std::string document(const std::string &entries, int count, const std::string &version = "1",
                     const std::string &domain = "quillfence.local-media.portable") {
  return R"({"domain":")" + domain + R"(","version":)" + version + R"(,"entryCount":)" + std::to_string(count) +
         R"(,"entries":[)" + entries + "]}";
}

QList<pm::PortableMediaMetadata> decode(const std::string &text) {
  return pm::decodeMetadataDocument(QByteArray::fromStdString(text));
}

TEST(PortableMediaMetadataDocument, RefusesEveryDocumentThatIsNotExactlyItsForm) {
  // The indexes run from 0 to 5000 without a gap and the stated count is 5001 too, so the number
  // of entries is the sole fault in this document.
  std::string many;
  for (int i = 0; i < 5001; ++i) many += (i ? "," : "") + snapshot(i);
  // Replaces the first occurrence. The searched text must be present: otherwise find returns npos
  // and replace throws std::out_of_range before the reader is reached.
  const auto with = [](std::string text, const std::string &from, const std::string &to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char *name;
    std::string text;
  };
  // Each text should carry one fault, or a refusal proves nothing about the rule it names. The
  // clip with a snapshot extension therefore changes both the extension field and the path suffix,
  // which leaves the kind as the conflict. The numeric cases sit one past their limits: 86,400,001
  // ms is 24 hours plus one, and 21,474,836,481 is 20 × 1024³ plus one. A fraction of .123000 is
  // refused here, while .123456 is read in the next test.
  const Case cases[] = {
      {"one extra space", with(document(clip(0), 1), ",\"version\"", ", \"version\"")},
      {"a key in another case", with(document(clip(0), 1), "\"entryCount\"", "\"EntryCount\"")},
      {"version 2", document(clip(0), 1, "2")},
      {"another domain", document(clip(0), 1, "1", "quillfence.local-media.other")},
      {"5,001 entries", document(many, 5001)},
      {"no entries", document("", 0)},
      {"entry count one off", document(clip(0), 2)},
      {"a fifth key", with(document(clip(0), 1), "{\"domain\"", "{\"extra\":1,\"domain\"")},
      {"not UTF-8", with(document(clip(0), 1), "camera-1", "camera-\xff")},
      {"first entry at index 1", document(clip(1), 1)},
      {"a gap in the indexes", document(clip(0) + "," + clip(2), 2)},
      {"a clip lasting 0 ms", document(clip(0, "2026-12-14T12:00:00.123Z", "0"), 1)},
      {"a clip lasting 86,400,001 ms", document(clip(0, "2026-12-14T12:00:00.123Z", "86400001"), 1)},
      {"a clip without a duration", document(clip(0, "2026-12-14T12:00:00.123Z", "null"), 1)},
      {"a snapshot with a duration", document(snapshot(0, "5"), 1)},
      {"a time without fraction", document(clip(0, "2026-12-14T12:00:00Z"), 1)},
      {"a time with an offset", document(clip(0, "2026-12-14T12:00:00.123+00:00"), 1)},
      {"a time with two fraction digits", document(clip(0, "2026-12-14T12:00:00.12Z"), 1)},
      {"a time with six digits of whole milliseconds", document(clip(0, "2026-12-14T12:00:00.123000Z"), 1)},
      {"a time that does not exist", document(clip(0, "2026-02-30T12:00:00.123Z"), 1)},
      {"another kind", document(with(clip(0), "\"clip\"", "\"video\""), 1)},
      {"another trigger", document(with(clip(0), "\"motion\"", "\"Motion\""), 1)},
      {"a camera id with a slash", document(with(clip(0), "camera-1", "camera/1"), 1)},
      {"a snapshot extension on a clip", document(with(with(clip(0), "\"mp4\"", "\"jpg\""), ".mp4", ".jpg"), 1)},
      {"an empty item", document(with(clip(0), "1048576", "0"), 1)},
      {"an item over 20 GiB", document(with(clip(0), "1048576", "21474836481"), 1)},
      {"an upper-case digest", document(with(clip(0), kDigest, std::string(64, 'A')), 1)},
      {"an entry with a tenth key", document(with(clip(0), "{\"assetPath\"", "{\"x\":1,\"assetPath\""), 1)},
      {"an entry without its digest", document(with(clip(0), ",\"sha256\":\"" + kDigest + "\"", ""), 1)},
      {"an entry that is no object", document("[]", 1)},
  };
  for (const Case &c : cases) {
    // All cases expect the same failure, so the name in the message is what tells them apart when
    // one breaks.
    EXPECT_EQ(failureOf([&] { decode(c.text); }), Failure::metadataRejected) << c.name;
  }
}

TEST(PortableMediaMetadataDocument, ReadsItsOwnFormWithKeysInAnyOrderAndMicrosecondTimes) {
  // Keys in the order the text gives them; a microsecond time counts to the millisecond.
  const std::string reordered =
      R"({"entries":[{"sha256":")" + kDigest +
      R"(","byteLength":7,"durationMillis":null,"extension":"png","capturedAtUtc":"2026-12-14T12:00:00.123456Z",)"
      R"("cameraId":"porch","trigger":"pet","kind":"snapshot","assetPath":"assets/00000000.png"}],)"
      R"("entryCount":1,"version":1,"domain":"quillfence.local-media.portable"})";
  const QList<pm::PortableMediaMetadata> read = decode(reordered);
  ASSERT_EQ(read.size(), 1);
  // Compared as epoch milliseconds: the text ends in .123456Z, and the value read must equal .123Z
  // with nothing left of the last three digits.
  EXPECT_EQ(read.first().capturedAtUtc.toMSecsSinceEpoch(),
            QDateTime::fromString(QStringLiteral("2026-12-14T12:00:00.123Z"), Qt::ISODateWithMs).toMSecsSinceEpoch());
  EXPECT_EQ(read.first().trigger, MediaLibraryTrigger::pet);
  // A JSON null must become an empty optional, not a duration of zero.
  EXPECT_FALSE(read.first().duration.has_value());

  // The clip takes index 0 and the snapshot index 1, since both kinds share one run of indexes.
  // Encoding what was decoded must give back the same bytes, so a change to key order, spacing or
  // time format in the encoder fails here.
  const std::string written = document(clip(0) + "," + snapshot(1), 2);
  const QList<pm::PortableMediaMetadata> both = decode(written);
  ASSERT_EQ(both.size(), 2);
  EXPECT_EQ(both.first().duration, std::chrono::milliseconds(4500));
  EXPECT_EQ(pm::encodeMetadataDocument(both), QByteArray::fromStdString(written));
}

// The camera id an imported item gets is the same on every installation that imports the same
// camera's media, so a second import there finds the first one's items as duplicates.
TEST(PortableMediaMetadataDocument, AnImportedItemsCameraIdIsTheSameEverywhere) {
  const QString imported = pm::importedCameraId(QStringLiteral("porch"));
  EXPECT_EQ(imported,
            QStringLiteral("portable-import:bf0b73a2335df55a151101d081a22970482c421a12198f23a4d67e5fa02adacf"));
  // The 16 characters of "portable-import:" and 64 more make 80.
  EXPECT_EQ(imported.size(), 80);
  EXPECT_TRUE(isPortableArchiveImportedCameraId(imported));
}

}  // namespace
}  // namespace qf
