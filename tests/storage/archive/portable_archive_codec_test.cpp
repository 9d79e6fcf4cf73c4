// The archive's pure encoding: header and record header checks, KDF bounds, nonces and
// authenticated data, the canonical manifest, passphrase encoding and the path set rules.
#include "storage/archive/portable_archive_codec.h"

#include "support/test_helpers.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf {
namespace {

// Refusals are compared by failure code, so a test fails when the right input is refused for the
// wrong reason.
constexpr auto failureOf = testing::failureOf<PortableEncryptedMediaArchiveException>;
using namespace archive_codec;
using Failure = PortableEncryptedMediaArchiveFailure;

// Salt and nonce prefix get different non-zero fillers: all-zero ones are refused by the parser,
// and equal ones would hide a swap of the two fields.
QByteArray validHeader() {
  return buildHeader(kWriterChunkSize, QByteArray(8, '\x02'), kWriterKdfParameters, QByteArray(16, '\x01'));
}

// Overwrites a big-endian field in place. The offset is not checked, so the field must lie inside
// the header.
void putU32(QByteArray &bytes, int offset, std::uint32_t value) { qToBigEndian(value, bytes.data() + offset); }
void putU16(QByteArray &bytes, int offset, std::uint16_t value) { qToBigEndian(value, bytes.data() + offset); }

TEST(PortableArchiveCodecTest, HeaderHasTheFixedLayoutAndParsesBack) {
  const QByteArray header = validHeader();
  // 56 bytes: 8 of magic, 8 of version, sizes and ids, 16 of parameters, 16 of salt and 8 of nonce
  // prefix.
  ASSERT_EQ(header.size(), 56);
  EXPECT_EQ(header.left(8), QByteArray("QFPMA001"));
  // Version 1, header length 0x0038 = 56, KDF id 1, Argon2 version 0x13, salt length 16, prefix
  // length 8.
  EXPECT_EQ(header.mid(8, 8).toHex(), QByteArray("0001003801131008"));
  // Memory 0x00010000 = 65536 KiB, 3 iterations, parallelism 1, chunk size 0x00100000 = 1 MiB,
  // then two reserved zero bytes.
  EXPECT_EQ(header.mid(16, 16).toHex(), QByteArray("0001000000000003000100100000"
                                                   "0000"));
  const ParsedHeader parsed = parseHeader(header);
  EXPECT_EQ(parsed.kdf, kWriterKdfParameters);
  EXPECT_EQ(parsed.chunkSize, kWriterChunkSize);
  EXPECT_EQ(parsed.salt, QByteArray(16, '\x01'));
  EXPECT_EQ(parsed.noncePrefix, QByteArray(8, '\x02'));
}

TEST(PortableArchiveCodecTest, HeaderMutationsAreRefusedWithTheirFailure) {
  struct Case {
    const char *name;
    std::function<void(QByteArray &)> mutate;
    Failure expected;
  };
  // Each case damages one field of a valid header. KDF costs outside the bounds have a failure of
  // their own; the rest count as corruption. The values sit around the limits: 66560 KiB is a
  // whole number of MiB but above the 65536 maximum, while 9000 is inside the range but not a
  // multiple of 1024. Likewise a 3 MiB chunk is within the range but not a power of two, and 8 MiB
  // is a power of two but too large.
  const std::vector<Case> cases = {
      {"magic", [](QByteArray &h) { h[7] = '2'; }, Failure::archiveCorrupt},
      {"version", [](QByteArray &h) { putU16(h, 8, 2); }, Failure::archiveCorrupt},
      {"header length", [](QByteArray &h) { putU16(h, 10, 57); }, Failure::archiveCorrupt},
      {"kdf id", [](QByteArray &h) { h[12] = 2; }, Failure::archiveCorrupt},
      {"argon2 version", [](QByteArray &h) { h[13] = 0x10; }, Failure::archiveCorrupt},
      {"salt length", [](QByteArray &h) { h[14] = 32; }, Failure::archiveCorrupt},
      {"prefix length", [](QByteArray &h) { h[15] = 4; }, Failure::archiveCorrupt},
      {"reserved", [](QByteArray &h) { putU16(h, 30, 1); }, Failure::archiveCorrupt},
      {"memory 4096", [](QByteArray &h) { putU32(h, 16, 4096); }, Failure::kdfParametersRejected},
      {"memory 65537", [](QByteArray &h) { putU32(h, 16, 65537); }, Failure::kdfParametersRejected},
      {"memory 66560", [](QByteArray &h) { putU32(h, 16, 66560); }, Failure::kdfParametersRejected},
      {"memory 9000", [](QByteArray &h) { putU32(h, 16, 9000); }, Failure::kdfParametersRejected},
      {"iterations 0", [](QByteArray &h) { putU32(h, 20, 0); }, Failure::kdfParametersRejected},
      {"iterations 4", [](QByteArray &h) { putU32(h, 20, 4); }, Failure::kdfParametersRejected},
      {"parallelism 2", [](QByteArray &h) { putU16(h, 24, 2); }, Failure::kdfParametersRejected},
      {"parallelism 0", [](QByteArray &h) { putU16(h, 24, 0); }, Failure::kdfParametersRejected},
      {"chunk 65535", [](QByteArray &h) { putU32(h, 26, 65535); }, Failure::archiveCorrupt},
      {"chunk 3 MiB", [](QByteArray &h) { putU32(h, 26, 3145728); }, Failure::archiveCorrupt},
      {"chunk 8 MiB", [](QByteArray &h) { putU32(h, 26, 8388608); }, Failure::archiveCorrupt},
      {"zero salt", [](QByteArray &h) { h.replace(32, 16, QByteArray(16, '\0')); }, Failure::archiveCorrupt},
      {"zero prefix", [](QByteArray &h) { h.replace(48, 8, QByteArray(8, '\0')); }, Failure::archiveCorrupt},
      {"short", [](QByteArray &h) { h.chop(1); }, Failure::archiveCorrupt},
      {"long", [](QByteArray &h) { h.append('\0'); }, Failure::archiveCorrupt},
  };
  for (const Case &c : cases) {
    // A fresh header for each case keeps one mutation from masking the next.
    QByteArray header = validHeader();
    c.mutate(header);
    EXPECT_EQ(failureOf([&] { parseHeader(header); }), c.expected) << c.name;
  }
}

TEST(PortableArchiveCodecTest, AcceptedKdfAndChunkBoundsParse) {
  // The cheapest and the costliest accepted parameters, each tried with the smallest, the writer's
  // and the largest chunk size.
  for (const PortableArchiveKdfParameters kdf :
       {PortableArchiveKdfParameters{8192, 1, 1}, PortableArchiveKdfParameters{65536, 3, 1}}) {
    for (const std::uint32_t chunk : {65536u, 1048576u, 4194304u}) {
      const QByteArray header = buildHeader(chunk, QByteArray(8, '\x05'), kdf, QByteArray(16, '\x06'));
      EXPECT_EQ(parseHeader(header).chunkSize, chunk);
    }
  }
  // A wrong-sized prefix or salt given to the builder is the caller's mistake, hence invalidInput
  // and not archiveCorrupt.
  EXPECT_EQ(failureOf([] { buildHeader(kWriterChunkSize, QByteArray(7, 1), kWriterKdfParameters, QByteArray(16, 1)); }),
            Failure::invalidInput);
  EXPECT_EQ(failureOf([] { buildHeader(kWriterChunkSize, QByteArray(8, 1), kWriterKdfParameters, QByteArray(15, 1)); }),
            Failure::invalidInput);
}

TEST(PortableArchiveCodecTest, RecordHeaderNonceAndAadBindTheRecord) {
  const QByteArray record = buildRecordHeader(1048576, 7, RecordType::data);
  // Twelve bytes: type 2, three reserved zeros, sequence 7, then plaintext length 0x00100000, all
  // big-endian.
  EXPECT_EQ(record.toHex(), QByteArray("020000000000000700100000"));
  // The nonce is the 8-byte prefix followed by the sequence number. Under one key GCM must never
  // see a nonce twice, so sequence numbers cannot repeat within an archive.
  EXPECT_EQ(recordNonce(QByteArray::fromHex("0102030405060708"), 0x0A0B0C0D).toHex(),
            QByteArray("01020304050607080a0b0c0d"));
  const QByteArray aad = recordAad(validHeader(), record);
  // 44 bytes of label with its terminating zero, 56 of file header and 12 of record header.
  // Because both headers are authenticated, a record cannot be moved to another position or
  // archive, or read under altered parameters, without failing to open.
  ASSERT_EQ(aad.size(), 112);
  EXPECT_EQ(aad.left(44), QByteArray("quillfence-portable-media-archive-record-v1") + QByteArray(1, '\0'));
  EXPECT_EQ(aad.mid(44, 56), validHeader());
  EXPECT_EQ(aad.right(12), record);

  EXPECT_EQ(checkRecordHeader(record, 7, RecordType::data, 1048576, 1048576u).plaintextLength, 1048576u);
  // Passing nullopt as the exact length switches that check off, so each refusal below comes from
  // the one value that was changed.
  const auto corrupt = [&](QByteArray bytes, std::uint32_t seq, RecordType type, std::uint32_t max,
                           std::optional<std::uint32_t> exact) {
    return failureOf([&] { checkRecordHeader(bytes, seq, type, max, exact); });
  };
  QByteArray reserved = record;
  reserved[1] = 1;
  EXPECT_EQ(corrupt(reserved, 7, RecordType::data, 1048576, std::nullopt), Failure::archiveCorrupt);
  EXPECT_EQ(corrupt(record, 8, RecordType::data, 1048576, std::nullopt), Failure::archiveCorrupt);
  EXPECT_EQ(corrupt(record, 7, RecordType::manifest, 1048576, std::nullopt), Failure::archiveCorrupt);
  // The maximum is one byte below the record's length.
  EXPECT_EQ(corrupt(record, 7, RecordType::data, 1048575, std::nullopt), Failure::archiveCorrupt);
  // Within the maximum, but not the exact length the caller expects.
  EXPECT_EQ(corrupt(record, 7, RecordType::data, 1048576, 5u), Failure::archiveCorrupt);
}

// The digest is one repeated hex digit, not the hash of any content, which is enough because the
// manifest code sees no file bytes. The record count is derived from the length and the writer's
// chunk size.
ManifestEntry entry(const char *path, std::int64_t length, char digit = 'a') {
  const QString hex(64, QLatin1Char(digit));
  return ManifestEntry{
      {QString::fromLatin1(path), length, hex}, decodeSha256(hex), recordCountFor(length, kWriterChunkSize)};
}

TEST(PortableArchiveCodecTest, ManifestIsCanonicalAndRoundTrips) {
  // 1048577 bytes is one more than a chunk and so takes 2 records, while the empty file takes
  // none. The paths are already in the sorted order the parser demands.
  const std::vector<ManifestEntry> entries = {entry("assets/00000000.mp4", 1048577), entry("manifest.json", 0, 'b')};
  const QByteArray text = encodeManifest(entries, 2, 1048577, kWriterChunkSize);
  // Spelled out by hand so that a change in key order, spacing or number format shows up here,
  // even if encoder and parser change together.
  const std::string expected = std::string("{\"v\":1,\"z\":1048576,\"n\":2,\"r\":2,\"b\":1048577,\"e\":[") +
                               "{\"p\":\"assets/00000000.mp4\",\"l\":1048577,\"h\":\"" + std::string(64, 'a') +
                               "\",\"c\":2}," + "{\"p\":\"manifest.json\",\"l\":0,\"h\":\"" + std::string(64, 'b') +
                               "\",\"c\":0}]}";
  EXPECT_EQ(text.toStdString(), expected);
  const ParsedManifest parsed = parseManifest(text, kWriterChunkSize);
  // Stops the test here on a wrong count, since the lines below index into the entries.
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0].metadata, entries[0].metadata);
  EXPECT_EQ(parsed.entries[0].recordCount, 2);
  EXPECT_EQ(parsed.recordCount, 2);
  EXPECT_EQ(parsed.totalBytes, 1048577);

  // An archive without entries is valid, and its list is still written out.
  const QByteArray empty = encodeManifest({}, 0, 0, kWriterChunkSize);
  EXPECT_EQ(empty, QByteArray(R"({"v":1,"z":1048576,"n":0,"r":0,"b":0,"e":[]})"));
  EXPECT_TRUE(parseManifest(empty, kWriterChunkSize).entries.empty());
}

TEST(PortableArchiveCodecTest, NonCanonicalOrInconsistentManifestsAreCorrupt) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  // Wraps entry text in an outer object whose default totals fit a single 5-byte entry. Cases
  // about the totals pass their own.
  const auto one = [&](const std::string &entryText, const std::string &totals = R"("n":1,"r":1,"b":5)") {
    return R"({"v":1,"z":1048576,)" + totals + R"(,"e":[)" + entryText + "]}";
  };
  const std::string good = R"({"p":"a.mp4","l":5,"h":")" + hex + R"(","c":1})";
  // The control for the table below: if the shared template were itself malformed, each case would
  // be refused for that reason and prove nothing.
  ASSERT_NO_THROW(parseManifest(QByteArray::fromStdString(one(good)), kWriterChunkSize));
  // Where possible the rest of a text is kept consistent, so that the named flaw is what gets it
  // refused. The negative length comes with a matching total of -5. The ordering and clash cases
  // use empty files, so all their counts are zero, and "A.mp4" before "a.mp4" is correct byte
  // order, leaving the case clash as the fault. The escaped path decodes to plain "a.mp4" and is
  // refused for its spelling alone. Byte 0xff cannot occur in UTF-8.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"space after colon", R"({"v": 1,"z":1048576,"n":1,"r":1,"b":5,"e":[)" + good + "]}"},
      {"keys reordered", R"({"z":1048576,"v":1,"n":1,"r":1,"b":5,"e":[)" + good + "]}"},
      {"entry keys reordered", one(R"({"l":5,"p":"a.mp4","h":")" + hex + R"(","c":1})")},
      {"upper-case digest", one(R"({"p":"a.mp4","l":5,"h":")" + upper + R"(","c":1})")},
      {"trailing newline", one(good) + "\n"},
      {"extra key", R"({"v":1,"z":1048576,"n":1,"r":1,"b":5,"x":0,"e":[)" + good + "]}"},
      {"version 2", R"({"v":2,"z":1048576,"n":1,"r":1,"b":5,"e":[)" + good + "]}"},
      {"other chunk size", R"({"v":1,"z":65536,"n":1,"r":1,"b":5,"e":[)" + good + "]}"},
      {"count mismatch", one(good, R"("n":2,"r":1,"b":5)")},
      {"records mismatch", one(good, R"("n":1,"r":2,"b":5)")},
      {"bytes mismatch", one(good, R"("n":1,"r":1,"b":6)")},
      {"wrong c", one(R"({"p":"a.mp4","l":5,"h":")" + hex + R"(","c":2})")},
      {"real length", one(R"({"p":"a.mp4","l":5.0,"h":")" + hex + R"(","c":1})")},
      {"negative length", one(R"({"p":"a.mp4","l":-5,"h":")" + hex + R"(","c":1})", R"("n":1,"r":1,"b":-5)")},
      {"bad path", one(R"({"p":"../a.mp4","l":5,"h":")" + hex + R"(","c":1})")},
      {"escaped path", one(R"({"p":"a\u002emp4","l":5,"h":")" + hex + R"(","c":1})")},
      {"out of order", R"({"v":1,"z":1048576,"n":2,"r":0,"b":0,"e":[{"p":"b.mp4","l":0,"h":")" + hex +
                           R"(","c":0},{"p":"a.mp4","l":0,"h":")" + hex + R"(","c":0}]})"},
      {"case twins", R"({"v":1,"z":1048576,"n":2,"r":0,"b":0,"e":[{"p":"A.mp4","l":0,"h":")" + hex +
                         R"(","c":0},{"p":"a.mp4","l":0,"h":")" + hex + R"(","c":0}]})"},
      {"file where a directory is needed", R"({"v":1,"z":1048576,"n":2,"r":0,"b":0,"e":[{"p":"D.x","l":0,"h":")" + hex +
                                               R"(","c":0},{"p":"d.x/a.mp4","l":0,"h":")" + hex + R"(","c":0}]})"},
      {"not an object", "[]"},
      {"empty", ""},
      {"bad utf-8", std::string("{\"v\":1\xff}")},
  };
  for (const auto &[name, text] : cases) {
    const QByteArray manifest = QByteArray::fromStdString(text);
    EXPECT_EQ(failureOf([&] { parseManifest(manifest, kWriterChunkSize); }), Failure::archiveCorrupt) << name;
  }
}

TEST(PortableArchiveCodecTest, PathSetRulesRefuseCaseTwinsAndFileDirectoryClashes) {
  // Sharing leading characters is no clash: "ab.mp4" and "a.b/c.mp4" can stand beside the
  // directory "a". The list is not in byte order either, so sorting is not demanded here, unlike
  // in a manifest.
  EXPECT_NO_THROW(validatePortablePathSet({"a/b.mp4", "a/c.mp4", "ab.mp4", "a.b/c.mp4"}, Failure::invalidInput));
  // These differ only in case and would land on one file where the file system ignores case.
  EXPECT_EQ(failureOf([] {
              validatePortablePathSet({"x/a.mp4", "X/A.mp4"}, Failure::invalidInput);
            }),
            Failure::invalidInput);
  // The file "a.b" and the directory "A.B" are one name once case is ignored, and a name cannot be
  // both.
  EXPECT_EQ(failureOf([] {
              validatePortablePathSet({"a.b", "A.B/c.mp4"}, Failure::invalidInput);
            }),
            Failure::invalidInput);
  // The clashing file is two levels above "d.mp4", so looking at the immediate parent directory
  // would miss it.
  EXPECT_EQ(failureOf([] {
              validatePortablePathSet({"x/a.b", "x/a.b/c/d.mp4"}, Failure::invalidInput);
            }),
            Failure::invalidInput);
  // The failure code is the caller's choice: the same rules report archiveCorrupt for an archive
  // being read and invalidInput for paths being supplied.
  EXPECT_EQ(failureOf([] { validatePortablePathSet({"noextension"}, Failure::archiveCorrupt); }),
            Failure::archiveCorrupt);
  EXPECT_EQ(failureOf([] { validatePortablePathSet({"/abs.mp4"}, Failure::invalidInput); }), Failure::invalidInput);
}

TEST(PortableArchiveCodecTest, PassphraseIsNormalisedAndBounded) {
  // The bounds are 12 to 1024, both included, and count encoded UTF-8 bytes rather than
  // characters.
  EXPECT_EQ(failureOf([] { encodePassphrase(QStringLiteral("abcdefghijk")); }), Failure::passphraseRejected);
  EXPECT_EQ(encodePassphrase(QStringLiteral("abcdefghijkl")).size(), 12u);
  // Four characters of three UTF-8 bytes each.
  EXPECT_EQ(encodePassphrase(QString::fromUtf8("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac")).size(), 12u);
  EXPECT_EQ(encodePassphrase(QString(1024, QLatin1Char('x'))).size(), 1024u);
  EXPECT_EQ(failureOf([] { encodePassphrase(QString(1025, QLatin1Char('x'))); }), Failure::passphraseRejected);
  QString lone = QString(20, QLatin1Char('x'));
  // A high surrogate followed by a plain letter has no UTF-8 form. Qt's own conversion would
  // quietly substitute another character, so different passphrases could end up encoding alike.
  lone[5] = QChar(0xD800);
  EXPECT_EQ(failureOf([&] { encodePassphrase(lone); }), Failure::passphraseRejected);
  // The same for a low surrogate with no high one before it.
  lone[5] = QChar(0xDC00);
  EXPECT_EQ(failureOf([&] { encodePassphrase(lone); }), Failure::passphraseRejected);
  // "é" composed and decomposed encode alike.
  const QString composed = QString::fromUtf8("caf\xc3\xa9-passphrase");
  // A plain e followed by the combining accent U+0301. Input methods differ in which form they
  // produce, and without normalisation the same typed passphrase would derive another key and fail
  // to open the archive.
  const QString decomposed = QString::fromUtf8("cafe\xcc\x81-passphrase");
  EXPECT_EQ(encodePassphrase(composed), encodePassphrase(decomposed));
}

TEST(PortableArchiveCodecTest, PrintedFormsNameOnlyTheCode) {
  const PortableEncryptedMediaArchiveException error(Failure::archiveCorrupt);
  // Printed text may end up in logs, so it carries the failure name and a fixed marker in place of
  // details.
  EXPECT_EQ(error.toString(),
            QStringLiteral("PortableEncryptedMediaArchiveException(archiveCorrupt; details: [REDACTED])"));
  // what() has to give the same redacted text, as generic handlers print that one.
  EXPECT_STREQ(error.what(), "PortableEncryptedMediaArchiveException(archiveCorrupt; details: [REDACTED])");
  EXPECT_EQ(toString(Failure::kdfParametersRejected),
            QStringLiteral("PortableEncryptedMediaArchiveFailure.kdfParametersRejected"));
  EXPECT_EQ(
      QuillfencePortableArchiveTransferException(QuillfencePortableArchiveTransferFailure::shareDismissed).toString(),
      QStringLiteral("QuillfencePortableArchiveTransferException(shareDismissed; details: [REDACTED])"));
  EXPECT_EQ(PortableArchiveKdfParameters{}.toString(),
            QStringLiteral(
                "PortableArchiveKdfParameters(memory: [REDACTED], iterations: [REDACTED], parallelism: [REDACTED])"));
  // The length is the one value shown; the path and digest are withheld because they can identify
  // the content.
  EXPECT_EQ((PortableArchiveEntryMetadata{"a.mp4", 5, {}}).toString(),
            QStringLiteral("PortableArchiveEntryMetadata(length: 5, sensitive fields: [REDACTED])"));
}

}  // namespace
}  // namespace qf
