// The stored formats: manifest versions and their exact key sets, canonical UTC text, the
// protection and batch journals and the capture reservation journal.
#include "storage/library/media_capture_reservation_journal.h"
#include "storage/library/media_library_records.h"

#include "domain/media/media_library_exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf {
namespace {

namespace records = media_records;

// Ids are "m_" and 32 characters. The tests below search their JSON for kId to derive a second
// item, so kId must not turn up inside another value such as the digest, which is why the digest
// repeats a different letter.
const std::string kId = "m_" + std::string(32, 'a');
const std::string kDigest(64, 'b');

// Writes one manifest row as literal JSON. Key order and the lack of spaces matter, because the
// round trip test compares the encoder's output with this text character by character. extra goes
// in just before the closing brace, so it has to bring its own leading comma, as in ",\"x\":1".
std::string row(int version, const std::string &extra = {}, const std::string &time = "2026-03-01T08:15:02.250Z") {
  std::string out = "{\"id\":\"" + kId +
                    "\",\"kind\":\"snapshot\",\"trigger\":\"manual\",\"cameraId\":\"cam\","
                    "\"capturedAtUtc\":\"" +
                    time + "\",\"fileName\":\"" + kId +
                    ".png\",\"mimeType\":\"image/png\","
                    "\"byteLength\":10";
  if (version >= 2) out += ",\"sha256\":\"" + kDigest + "\"";
  out += ",\"durationMillis\":null";
  // A plaintext row describes the stored file with the same length (10) and digest as the
  // original, and its key id is null.
  if (version == 3) {
    out += ",\"originalExtension\":\"png\",\"storedByteLength\":10,\"storedSha256\":\"" + kDigest +
           "\",\"storageProtection\":\"legacy_plaintext\",\"encryptionKeyId\":null";
  }
  return out + extra + "}";
}

std::string manifest(int version, const std::string &rows) {
  return "{\"version\":" + std::to_string(version) + ",\"items\":[" + rows + "]}";
}

// Returns the code the decoder threw. Text that decodes without an exception yields invalidInput,
// which differs from the expected manifestCorrupt and so fails the caller's check. An exception of
// another type is not caught here and fails the test by itself.
MediaLibraryFailureCode decodeFailure(const std::string &text) {
  try {
    records::decodeManifest(QString::fromStdString(text));
  } catch (const MediaLibraryException &e) {
    return e.failureCode();
  }
  return MediaLibraryFailureCode::invalidInput;  // "accepted" is never expected below
}

TEST(MediaLibraryRecordsTest, ManifestVersionsAndRefusals) {
  for (int version : {1, 2, 3}) {
    const auto decoded = records::decodeManifest(QString::fromStdString(manifest(version, row(version))));
    ASSERT_EQ(decoded.items.size(), 1);
    EXPECT_EQ(decoded.version, version);
    EXPECT_EQ(decoded.items.first().storageProtection(), MediaStorageProtection::legacyPlaintext);
    // A version 1 row has no sha256 key, so the decoder fills in the placeholder digest; versions
    // 2 and 3 must return the digest from the text.
    EXPECT_EQ(decoded.items.first().sha256Digest(),
              version == 1 ? records::kPlaceholderDigest : QString::fromStdString(kDigest));
  }
  // nullopt stands for an absent manifest. That is not an error: the result says so in exists and
  // already carries version 3.
  const auto missing = records::decodeManifest(std::nullopt);
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.version, 3);

  std::string twoNames = row(3);
  std::string other = row(3);
  // find returns the first match, which is the id value, so the fileName further on keeps the old
  // id.
  other.replace(other.find(kId), kId.size(), "m_" + std::string(32, 'c'));  // new id, same file name
  // Each text departs from an accepted one in one respect. The version 2 case cuts row(1) off
  // before durationMillis and closes it with a digest, leaving that one key out. The time
  // 02.250000Z names the same instant as the accepted 02.250Z, so it shows that the spelling
  // itself has to be canonical.
  const std::vector<std::pair<const char *, std::string>> refused = {
      {"version 4", manifest(4, row(3))},
      {"version as text", "{\"version\":\"3\",\"items\":[]}"},
      {"extra top-level key", "{\"version\":3,\"items\":[],\"x\":1}"},
      {"version 2 row without durationMillis",
       manifest(2, row(1).substr(0, row(1).find(",\"durationMillis\"")) + ",\"sha256\":\"" + kDigest + "\"}")},
      {"row with an extra key", manifest(3, row(3, ",\"x\":1"))},
      {"no fraction", manifest(3, row(3, "", "2026-03-01T08:15:02Z"))},
      {"zero microseconds written", manifest(3, row(3, "", "2026-03-01T08:15:02.250000Z"))},
      {"offset", manifest(3, row(3, "", "2026-03-01T08:15:02.250+02:00"))},
      {"same file name twice", manifest(3, twoNames + "," + other)},
      {"duplicate id", manifest(3, row(3) + "," + row(3))},
      {"trigger in another case", manifest(3,
                                           [] {
                                             std::string r = row(3);
                                             r.replace(r.find("manual"), 6, "Manual");
                                             return r;
                                           }())},
  };
  for (const auto &[name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decodeFailure(text), MediaLibraryFailureCode::manifestCorrupt);
  }
  std::string many;
  // The comma goes in front of each element but the first, so the list of 5,001 stays well-formed
  // JSON.
  for (int i = 0; i < 5001; ++i) many += (i ? "," : "") + std::string("{}");
  EXPECT_EQ(decodeFailure(manifest(3, many)), MediaLibraryFailureCode::manifestCorrupt);
}

TEST(MediaLibraryRecordsTest, ManifestRoundTripAndCapacity) {
  const auto decoded = records::decodeManifest(QString::fromStdString(manifest(3, row(3))));
  const QString encoded = records::encodeManifest(decoded.items);
  // Text to items and back must give the same text, which pins the version written, the key order,
  // the time format and the null values at once.
  EXPECT_EQ(encoded.toStdString(), manifest(3, row(3)));
  QList<MediaLibraryItem> tooMany;
  // The copies also share one id and file name, yet the code expected below is capacityExceeded:
  // when writing, the count is what gets reported. Reading the same number of rows gives
  // manifestCorrupt instead.
  for (int i = 0; i < 5001; ++i) tooMany.append(decoded.items.first());
  try {
    records::encodeManifest(tooMany);
    // Without this line the test would pass silently if the encoder accepted the list.
    ADD_FAILURE();
  } catch (const MediaLibraryException &e) {
    EXPECT_EQ(e.failureCode(), MediaLibraryFailureCode::capacityExceeded);
  }
  EXPECT_EQ(records::canonicalUtcText(QDateTime(QDate(2026, 3, 1), QTime(8, 15, 2, 250), Qt::UTC)),
            "2026-03-01T08:15:02.250Z");
}

TEST(MediaLibraryRecordsTest, ProtectionJournals) {
  const auto item = records::decodeManifest(QString::fromStdString(manifest(3, row(3)))).items.first();
  const QString keyId(32, QLatin1Char('d'));
  // Journals are compared through their encoded text: encoding, decoding and encoding again must
  // end at the same string.
  const auto journal = records::ProtectionJournal::forItem(item, keyId);
  const QString text = records::encodeProtectionJournal(journal);
  const auto back = records::decodeProtectionJournalText(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(records::encodeProtectionJournal(*back), text);
  // The container is named after the item's id with .qfm, whatever the extension of the plaintext;
  // here the row's file is a .png.
  EXPECT_EQ(back->encryptedRelativePath(), QString::fromStdString("media/" + kId + ".qfm"));

  // True only for a refusal with manifestCorrupt. Accepted text and any other library failure code
  // both give false, so the EXPECT_TRUE calls below catch either.
  auto refusedJournal = [&](const QString &changed) {
    try {
      records::decodeProtectionJournalText(changed);
    } catch (const MediaLibraryException &e) {
      return e.failureCode() == MediaLibraryFailureCode::manifestCorrupt;
    }
    return false;
  };
  // A journal describes a step towards an encrypted item, so one whose protection reads
  // legacy_plaintext is refused.
  QString legacy = text;
  legacy.replace(QStringLiteral("aes_256_gcm_chunked_v1"), QStringLiteral("legacy_plaintext"));
  EXPECT_TRUE(refusedJournal(legacy));
  // The closing quote in the pattern limits the change to values that end in .qfm; a name ending
  // in .qfm.part would not match. The container then belongs to another id than the journal's
  // item.
  QString otherId = text;
  otherId.replace(QString::fromStdString(kId + ".qfm\""),
                  QString::fromStdString("m_" + std::string(32, 'e') + ".qfm\""));
  EXPECT_TRUE(refusedJournal(otherId));
  // Pads the text with blanks to 16,385 characters, one more than 16 KiB. JSON allows trailing
  // blanks, so the length is the only thing that changed: a text of 600 characters would get
  // 15,785 of them.
  EXPECT_TRUE(refusedJournal(text + QString(16385 - text.size(), QLatin1Char(' '))));

  const QString batchText = records::encodeLegacyBatchJournal(records::LegacyProtectionBatchJournal({journal}));
  EXPECT_TRUE(records::decodeLegacyBatchJournalText(batchText));
  // arg() fills both %1 markers with the same journal, giving a batch that names one item twice.
  // The other bad text is a batch without entries.
  for (const QString &bad : {QStringLiteral("{\"version\":1,\"entries\":[]}"),
                             QStringLiteral("{\"version\":1,\"entries\":[%1,%1]}").arg(text)}) {
    EXPECT_THROW(records::decodeLegacyBatchJournalText(bad), MediaLibraryException);
  }
  const auto secondKey = records::ProtectionJournal::forItem(
      records::decodeManifest(QString::fromStdString(manifest(3,
                                                              [] {
                                                                std::string r = row(3);
                                                                const std::string otherId = "m_" + std::string(32, 'c');
                                                                // Replaces both places where the id occurs, id and
                                                                // fileName, so that this row is consistent in
                                                                // itself. The loop ends because the new id does not
                                                                // contain the old one.
                                                                for (size_t at;
                                                                     (at = r.find(kId)) != std::string::npos;)
                                                                  r.replace(at, kId.size(), otherId);
                                                                return r;
                                                              }())))
          .items.first(),
      QString(32, 'f'));
  // Both entries are sound and name different items, but one uses the key of d's and the other the
  // key of f's. A batch must have a single key.
  EXPECT_FALSE(records::LegacyProtectionBatchJournal({journal, secondKey}).isValid());
}

TEST(MediaCaptureReservationJournalTest, DecodesExactlyAndRefusesDefects) {
  const std::string id = "m_" + std::string(32, '1');
  const std::string nonce = "AAAAAAAAAAAAAAAAAAAAAA";
  // The version is passed as text so that a case can write 1.0, which equals 1 as a number and is
  // still refused.
  auto journal = [&](const std::string &records, const std::string &version = "1") {
    return QString::fromStdString("{\"version\":" + version + ",\"reservations\":[" + records + "]}");
  };
  auto record = [&](const std::string &rid, const std::string &kind, const std::string &extension, const std::string &n,
                    const std::string &phaseAndIdentity) {
    return "{\"id\":\"" + rid + "\",\"kind\":\"" + kind + "\",\"originalExtension\":\"" + extension +
           "\",\"reservationNonce\":\"" + n + "\"," + phaseAndIdentity + "}";
  };
  const std::string intent = "\"phase\":\"intent\"";
  // A created record needs the identity object in addition to its phase, while an intent record
  // has none. The seconds are text and may be negative; the nanoseconds are a plain number.
  const std::string created =
      "\"phase\":\"created\",\"createdIdentity\":{\"deviceHex\":\"00000000000000aa\","
      "\"inodeHex\":\"00000000000000bb\",\"birthSeconds\":\"-12\",\"birthNanoseconds\":5}";
  EXPECT_TRUE(MediaCaptureReservationJournal::decode(std::nullopt).reservations().isEmpty());
  const auto ok = MediaCaptureReservationJournal::decode(
      journal(record(id, "clip", "mp4", nonce, intent) + "," +
              record("m_" + std::string(32, '2'), "clip", "mp4", "AAAAAAAAAAAAAAAAAAAAAQ", created)));
  EXPECT_EQ(ok.reservations().size(), 2);

  std::string many;
  for (int i = 0; i < 1025; ++i) many += (i ? "," : "") + std::string("{}");
  // In order: version 1.0, a list of 1,025, one id twice with different nonces, a snapshot with a
  // clip's extension, an unsupported clip extension, a created phase without identity, nanoseconds
  // of a full second, and a nonce with stray bits.
  const std::vector<QString> refused = {
      journal(record(id, "clip", "mp4", nonce, intent), "1.0"),
      journal(many),
      journal(record(id, "clip", "mp4", nonce, intent) + "," +
              record(id, "clip", "mp4", "AAAAAAAAAAAAAAAAAAAAAQ", intent)),
      journal(record(id, "snapshot", "mp4", nonce, intent)),
      journal(record(id, "clip", "mov", nonce, intent)),
      journal(record(id, "clip", "mp4", nonce, "\"phase\":\"created\"")),
      journal(record(id, "clip", "mp4", nonce,
                     [&] {
                       std::string c = created;
                       // Swaps the final 5 for 1,000,000,000, the first value past the 999,999,999
                       // that a nanosecond part can hold.
                       c.replace(c.find("\":5}"), 4, "\":1000000000}");
                       return c;
                     }())),
      journal(record(id, "clip", "mp4", "AAAAAAAAAAAAAAAAAAAAAB", intent)),  // bits past 16 bytes
  };
  for (const QString &text : refused) {
    try {
      MediaCaptureReservationJournal::decode(text);
      // The cases have no names, so the text itself is printed to tell which one was accepted.
      ADD_FAILURE() << text.toStdString();
    } catch (const MediaLibraryException &e) {
      EXPECT_EQ(e.failureCode(), MediaLibraryFailureCode::manifestCorrupt);
    }
  }
  // 22 base64 characters carry 132 bits, four more than the 16 bytes need, so the low four bits of
  // the last character must be zero. B has the value 1 and sets one of them; Q has the value 16
  // and leaves them clear.
  EXPECT_FALSE(MediaCaptureReservationRecord::isValidNonce(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAB")));
  EXPECT_TRUE(MediaCaptureReservationRecord::isValidNonce(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ")));
}

}  // namespace
}  // namespace qf
