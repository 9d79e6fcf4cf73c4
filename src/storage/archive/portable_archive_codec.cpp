/*
 * Turns the archive's header, record headers and manifest into bytes and back, and derives each
 * record's nonce and authenticated data from them. The parsing side first checks sizes and ranges,
 * then rebuilds the bytes from the parsed values with the same builder the writing side uses and
 * compares them, so a content has one accepted encoding. The manifest also passes through the path
 * set rules and a recount of its records and bytes. Refusals go through fail, which throws, so
 * code after a failed check does not run.
 */
#include "storage/archive/portable_archive_codec.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "core/secure_random_bytes.h"
#include "core/strict_json.h"
#include "domain/media/media_library_exception.h"
#include "storage/filesystem/media_library_path_policy.h"

#include <QtEndian>

#include <algorithm>
#include <set>

namespace qf {

QString PortableArchiveKdfParameters::toString() const {
  return QStringLiteral(
      "PortableArchiveKdfParameters(memory: [REDACTED], iterations: [REDACTED], parallelism: [REDACTED])");
}

// The path and the hash stay out of the text, so it can be logged without revealing which file an
// entry describes.
QString PortableArchiveEntryMetadata::toString() const {
  return QStringLiteral("PortableArchiveEntryMetadata(length: %1, sensitive fields: [REDACTED])").arg(length);
}

namespace archive_codec {
namespace {

using Failure = PortableEncryptedMediaArchiveFailure;

void putU16(QByteArray &out, std::uint16_t value) {
  char bytes[2];
  qToBigEndian(value, bytes);
  out.append(bytes, 2);
}

void putU32(QByteArray &out, std::uint32_t value) {
  char bytes[4];
  qToBigEndian(value, bytes);
  out.append(bytes, 4);
}

// The offset is not range-checked here; parseHeader and checkRecordHeader test the exact size
// before they read.
std::uint16_t getU16(const QByteArray &in, int offset) {
  return qFromBigEndian<std::uint16_t>(in.constData() + offset);
}
std::uint32_t getU32(const QByteArray &in, int offset) {
  return qFromBigEndian<std::uint32_t>(in.constData() + offset);
}
std::uint8_t getU8(const QByteArray &in, int offset) { return static_cast<std::uint8_t>(in.at(offset)); }

// The manifest's JSON object, in the key orders the reader insists on.
std::string manifestText(const std::vector<ManifestEntry> &entries, std::int64_t recordCount, std::int64_t totalBytes,
                         std::uint32_t chunkSize) {
  // Both encodeManifest and parseManifest use this text, the latter for its canonical comparison,
  // so a change here also changes which archives can be read.
  Json list = Json::array();
  for (const ManifestEntry &entry : entries) {
    Json item = Json::object();
    item["p"] = entry.metadata.path.toStdString();
    item["l"] = entry.metadata.length;
    item["h"] = entry.metadata.sha256.toStdString();
    item["c"] = entry.recordCount;
    list.push_back(std::move(item));
  }
  Json manifest = Json::object();
  manifest["v"] = 1;
  manifest["z"] = chunkSize;
  manifest["n"] = static_cast<std::int64_t>(entries.size());
  manifest["r"] = recordCount;
  manifest["b"] = totalBytes;
  manifest["e"] = std::move(list);
  return writeCanonicalJson(manifest);
}

bool isValidUtf8(const QByteArray &bytes) {
  // Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    // A lead byte of C0 or C1 could only begin an overlong form and F5 or above would exceed
    // U+10FFFF, so these fall through to the refusal, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the input before its bytes are read. With 5 bytes
    // and a three-byte lead at index 3, 3 + 2 reaches 5 and fails.
    if (i + extra >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char d = p[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule out these cases: E0 80 80 decodes to 0, which is overlong,
    // ED A0 80 to the surrogate U+D800, and F4 90 80 80 to 110000 hex, above the limit. Two-byte
    // forms need no such check, because C2 already starts at U+0080.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

QString asciiLower(const QString &text) {
  QString lower = text;
  // Only A to Z change, so the result does not depend on a locale or Unicode case tables; accented
  // capitals stay as they are.
  for (QChar &ch : lower) {
    if (ch >= QLatin1Char('A') && ch <= QLatin1Char('Z')) ch = QChar(ch.unicode() + 32);
  }
  return lower;
}

}  // namespace

void fail(PortableEncryptedMediaArchiveFailure failure) { throw PortableEncryptedMediaArchiveException(failure); }

QByteArray magic() { return QByteArrayLiteral("QFPMA001"); }

QByteArray recordDomain() {
  QByteArray domain = QByteArrayLiteral("quillfence-portable-media-archive-record-v1");
  // The zero byte is appended separately and brings the domain to 44 bytes, a length recordAad
  // relies on for its fixed total.
  domain.append('\0');
  return domain;
}

bool kdfParametersAccepted(const PortableArchiveKdfParameters &p) {
  // Memory is in KiB and must be a whole number of MiB from 8 to 64: 8192 passes, 8193 does not.
  // These limits bound how much memory and time a header can demand for key derivation. The
  // multiplication is done in 64 bits because parallelism is not yet known to be 1 at that point.
  return p.memory >= kMinKdfMemoryKiB && p.memory <= kMaxKdfMemoryKiB && p.memory % 1024 == 0 &&
         static_cast<std::uint64_t>(p.memory) >= 8ULL * p.parallelism && p.iterations >= 1 &&
         p.iterations <= kMaxKdfIterations && p.parallelism == 1;
}

bool chunkSizeAccepted(std::uint32_t chunkSize) {
  // The bit test accepts powers of two: 65536 & 65535 is 0, while 98304 & 98303 leaves 65536 and
  // is refused. Zero would pass that test, but the minimum excludes it.
  return chunkSize >= kMinChunkSize && chunkSize <= kMaxChunkSize && (chunkSize & (chunkSize - 1)) == 0;
}

bool isAllZero(const QByteArray &bytes) {
  // Combines the bytes without stopping early. An empty array counts as all zero.
  unsigned char acc = 0;
  for (char b : bytes) acc |= static_cast<unsigned char>(b);
  return acc == 0;
}

QByteArray buildHeader(std::uint32_t chunkSize, const QByteArray &noncePrefix, const PortableArchiveKdfParameters &kdf,
                       const QByteArray &salt) {
  if (salt.size() != kSaltLength || noncePrefix.size() != kNoncePrefixLength) fail(Failure::invalidInput);
  // The field is two bytes wide; without this check the cast below would turn 65537 into 1. The
  // other KDF limits and the chunk size are not checked here.
  if (kdf.parallelism > 0xFFFF) fail(Failure::invalidInput);
  QByteArray header;
  header.reserve(kHeaderLength);
  // The order of the appends is the format. The fields start at bytes 0, 8, 10, 12, 13, 14, 15,
  // 16, 20, 24, 26, 30, 32 and 48, and parseHeader reads those offsets as literals, so both must
  // change together.
  header.append(magic());
  putU16(header, kFormatVersion);
  putU16(header, kHeaderLength);
  header.append(static_cast<char>(kKdfArgon2id));
  header.append(static_cast<char>(kArgon2Version));
  header.append(static_cast<char>(kSaltLength));
  header.append(static_cast<char>(kNoncePrefixLength));
  putU32(header, kdf.memory);
  putU32(header, kdf.iterations);
  putU16(header, static_cast<std::uint16_t>(kdf.parallelism));
  putU32(header, chunkSize);
  putU16(header, 0);
  header.append(salt);
  header.append(noncePrefix);
  return header;
}

ParsedHeader parseHeader(const QByteArray &header) {
  if (header.size() != kHeaderLength) fail(Failure::archiveCorrupt);
  const bool fixedFieldsMatch =
      constantTimeBytesEqual(header.left(8), magic()) && getU16(header, 8) == kFormatVersion &&
      getU16(header, 10) == kHeaderLength && getU8(header, 12) == kKdfArgon2id && getU8(header, 13) == kArgon2Version &&
      getU8(header, 14) == kSaltLength && getU8(header, 15) == kNoncePrefixLength && getU16(header, 30) == 0;
  if (!fixedFieldsMatch) fail(Failure::archiveCorrupt);
  ParsedHeader parsed;
  parsed.kdf = PortableArchiveKdfParameters{getU32(header, 16), getU32(header, 20), getU16(header, 24)};
  // Rejected KDF parameters get a failure of their own, so a caller can tell them from a damaged
  // header.
  if (!kdfParametersAccepted(parsed.kdf)) fail(Failure::kdfParametersRejected);
  parsed.chunkSize = getU32(header, 26);
  if (!chunkSizeAccepted(parsed.chunkSize)) fail(Failure::archiveCorrupt);
  parsed.salt = header.mid(32, kSaltLength);
  parsed.noncePrefix = header.mid(48, kNoncePrefixLength);
  if (isAllZero(parsed.salt) || isAllZero(parsed.noncePrefix)) fail(Failure::archiveCorrupt);
  // Rebuilding the header checks that the parsed values account for each of the 56 bytes. The
  // length checks in buildHeader cannot fail here, since the salt and the prefix were cut to size
  // above.
  if (!constantTimeBytesEqual(buildHeader(parsed.chunkSize, parsed.noncePrefix, parsed.kdf, parsed.salt), header))
    fail(Failure::archiveCorrupt);
  return parsed;
}

QByteArray buildRecordHeader(std::uint32_t plaintextLength, std::uint32_t sequenceNumber, RecordType type) {
  QByteArray bytes;
  bytes.reserve(kRecordHeaderLength);
  bytes.append(static_cast<char>(type));
  bytes.append('\0');
  putU16(bytes, 0);
  putU32(bytes, sequenceNumber);
  putU32(bytes, plaintextLength);
  return bytes;
}

RecordHeader checkRecordHeader(const QByteArray &bytes, std::uint32_t expectedSequence, RecordType expectedType,
                               std::uint32_t maximumLength, std::optional<std::uint32_t> exactPlaintextLength) {
  if (bytes.size() != kRecordHeaderLength) fail(Failure::archiveCorrupt);
  // The type byte must match what the reader expects at this place, so a data record cannot stand
  // where the manifest belongs. The three reserved bytes must be zero.
  if (getU8(bytes, 0) != static_cast<std::uint8_t>(expectedType) || getU8(bytes, 1) != 0 || getU16(bytes, 2) != 0)
    fail(Failure::archiveCorrupt);
  RecordHeader header{bytes, getU32(bytes, 4), getU32(bytes, 8)};
  // The expected sequence number catches records that are missing, repeated or swapped. The length
  // limit is applied here so that a caller does not size a read from an unchecked value.
  if (header.sequenceNumber != expectedSequence || header.plaintextLength > maximumLength)
    fail(Failure::archiveCorrupt);
  if (exactPlaintextLength && header.plaintextLength != *exactPlaintextLength) fail(Failure::archiveCorrupt);
  if (!constantTimeBytesEqual(buildRecordHeader(header.plaintextLength, header.sequenceNumber, expectedType), bytes))
    fail(Failure::archiveCorrupt);
  return header;
}

QByteArray recordNonce(const QByteArray &noncePrefix, std::uint32_t sequenceNumber) {
  if (noncePrefix.size() != kNoncePrefixLength) fail(Failure::invalidInput);
  QByteArray nonce = noncePrefix;
  // The 8-byte prefix and the 4-byte big-endian number make the 12-byte nonce; sequence 258
  // appends 00 00 01 02. A sequence number must not be used twice under the same key and prefix,
  // or the nonce would repeat.
  putU32(nonce, sequenceNumber);
  return nonce;
}

QByteArray recordAad(const QByteArray &header, const QByteArray &recordHeader) {
  if (header.size() != kHeaderLength || recordHeader.size() != kRecordHeaderLength) fail(Failure::invalidInput);
  // 44 domain bytes, 56 header bytes and 12 record header bytes give the 112 of kAadLength.
  // Including the file header ties each record to its archive's salt, prefix and parameters.
  QByteArray aad = recordDomain();
  aad.append(header);
  aad.append(recordHeader);
  return aad;
}

std::int64_t recordCountFor(std::int64_t length, std::uint32_t chunkSize) {
  // An empty entry has no records. With chunks of 1048576 bytes, a length of 1048576 needs 1
  // record and 1048577 needs 2. The chunk size must not be zero.
  return length <= 0 ? 0 : (length + chunkSize - 1) / chunkSize;
}

QByteArray encodeManifest(const std::vector<ManifestEntry> &entries, std::int64_t recordCount, std::int64_t totalBytes,
                          std::uint32_t chunkSize) {
  std::string text = manifestText(entries, recordCount, totalBytes, chunkSize);
  QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  // The text holds paths and hashes, so this working copy is wiped as soon as the bytes exist,
  // before the size check can throw.
  eraseBytes(text);
  if (bytes.isEmpty() || bytes.size() > kMaxManifestLength) {
    eraseBytes(bytes);
    fail(Failure::invalidInput);
  }
  return bytes;
}

ParsedManifest parseManifest(const QByteArray &plaintext, std::uint32_t chunkSize) {
  if (plaintext.isEmpty() || plaintext.size() > kMaxManifestLength || !isValidUtf8(plaintext))
    fail(Failure::archiveCorrupt);
  // Throws, so the dereference of the parsed value below is reached only when parsing succeeded.
  const auto corrupt = [] { fail(Failure::archiveCorrupt); };
  std::optional<Json> parsed = parseStrictJson(plaintext);
  if (!parsed) corrupt();
  const Json &root = *parsed;
  requireExactKeys(root, {"v", "z", "n", "r", "b", "e"}, corrupt);
  const qint64 version = requireField<qint64>(root, "v", corrupt);
  const qint64 z = requireField<qint64>(root, "z", corrupt);
  const qint64 n = requireField<qint64>(root, "n", corrupt);
  const qint64 r = requireField<qint64>(root, "r", corrupt);
  const qint64 b = requireField<qint64>(root, "b", corrupt);
  const Json &list = requireField<JsonArray>(root, "e", corrupt);
  if (version != 1 || z != static_cast<qint64>(chunkSize)) corrupt();
  if (n < 0 || n > kMaxEntries || n != static_cast<qint64>(list.size()) || r < 0 || r > kMaxDataRecords || b < 0 ||
      b > kMaxTotalBytes)
    corrupt();

  ParsedManifest manifest;
  manifest.entries.reserve(list.size());
  std::int64_t recordSum = 0;
  std::int64_t byteSum = 0;
  QStringList paths;
  for (const Json &item : list) {
    requireExactKeys(item, {"p", "l", "h", "c"}, corrupt);
    const QString path = requireField<QString>(item, "p", corrupt);
    const qint64 length = requireField<qint64>(item, "l", corrupt);
    const QString hash = requireField<QString>(item, "h", corrupt);
    const qint64 count = requireField<qint64>(item, "c", corrupt);
    if (!isLowerSha256Hex(hash)) corrupt();
    // The length is checked first, so the count is computed only from a value in range. The count
    // must be the exact one for the length, not merely large enough.
    if (length < 0 || length > kMaxEntryLength || count != recordCountFor(length, chunkSize)) corrupt();
    // Strictly ascending order also refuses two equal paths next to each other, and leaves a given
    // set of entries one possible order.
    if (!manifest.entries.empty() && !(manifest.entries.back().metadata.path < path)) corrupt();
    recordSum += count;
    byteSum += length;
    // Checked inside the loop so that the sums stay near their limits and cannot overflow, however
    // many entries follow.
    if (recordSum > kMaxDataRecords || byteSum > kMaxTotalBytes) corrupt();
    manifest.entries.push_back(ManifestEntry{{path, length, hash}, QByteArray::fromHex(hash.toLatin1()), count});
    paths.append(path);
  }
  if (r != recordSum || b != byteSum) corrupt();
  // The sort check compares exact text, so paths that differ only in letter case, or a file that
  // is also a directory, are caught here.
  validatePortablePathSet(paths, Failure::archiveCorrupt);
  manifest.recordCount = recordSum;
  manifest.totalBytes = byteSum;

  // Spacing, key order or escapes that parse to the same values but differ from the writer's form
  // fail this comparison.
  std::string again = manifestText(manifest.entries, manifest.recordCount, manifest.totalBytes, chunkSize);
  const bool canonical = constantTimeBytesEqual(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(again.data()), again.size()),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(plaintext.constData()),
                                    static_cast<std::size_t>(plaintext.size())));
  eraseBytes(again);
  if (!canonical) fail(Failure::archiveCorrupt);
  return manifest;
}

SecretBytes encodePassphrase(const QString &passphrase) {
  const qsizetype n = passphrase.size();
  // Lone surrogates are refused before the conversion, because toUtf8 would replace them and
  // different passphrases could then give the same bytes.
  for (qsizetype i = 0; i < n; ++i) {
    const QChar ch = passphrase.at(i);
    if (ch.isHighSurrogate()) {
      if (i + 1 >= n || !passphrase.at(i + 1).isLowSurrogate()) fail(Failure::passphraseRejected);
      ++i;
    } else if (ch.isLowSurrogate()) {
      fail(Failure::passphraseRejected);
    }
  }
  // Composing first lets a letter typed as one code point and the same letter typed with a
  // combining accent give the same key bytes.
  QString normalized = passphrase.normalized(QString::NormalizationForm_C);
  QByteArray utf8 = normalized.toUtf8();
  std::fill(normalized.begin(), normalized.end(), QChar(0));
  SecretBytes bytes(reinterpret_cast<const std::uint8_t *>(utf8.constData()),
                    reinterpret_cast<const std::uint8_t *>(utf8.constData()) + utf8.size());
  eraseBytes(utf8);
  // The limits count UTF-8 bytes after normalization, not characters: 12 ASCII letters pass, and
  // so do 6 letters of two bytes each.
  if (bytes.size() < static_cast<std::size_t>(kMinPassphraseBytes) ||
      bytes.size() > static_cast<std::size_t>(kMaxPassphraseBytes)) {
    eraseBytes(bytes);
    fail(Failure::passphraseRejected);
  }
  return bytes;
}

void validatePortablePathSet(const QStringList &paths, PortableEncryptedMediaArchiveFailure failure) {
  std::set<QString> lowered;
  std::set<QString> directories;
  for (const QString &path : paths) {
    validatePortablePath(path, failure);
    if (!lowered.insert(asciiLower(path)).second) fail(failure);
    const QString lower = asciiLower(path);
    // Collects each parent directory: a/b/c.jpg adds a and a/b.
    for (qsizetype slash = lower.indexOf(QLatin1Char('/')); slash >= 0;
         slash = lower.indexOf(QLatin1Char('/'), slash + 1))
      directories.insert(lower.left(slash));
  }
  // Runs after the directories of the whole set are known, so the order of the paths does not
  // matter. A/b together with a is refused, because a would be both a directory and a file.
  for (const QString &path : lowered) {
    if (directories.count(path) != 0) fail(failure);
  }
}

void validatePortablePath(const QString &path, PortableEncryptedMediaArchiveFailure failure) {
  try {
    MediaLibraryPathPolicy::validateFile(path);
  } catch (const MediaLibraryException &) {
    fail(failure);
  }
}

bool isLowerSha256Hex(const QString &text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](QChar ch) {
    return (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) || (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'));
  });
}

QByteArray decodeSha256(const QString &text) {
  // The check must come first, since fromHex skips characters that are not hex digits instead of
  // reporting them.
  if (!isLowerSha256Hex(text)) fail(Failure::invalidInput);
  return QByteArray::fromHex(text.toLatin1());
}

QString lowerHex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

QByteArray entropy(int count) {
  QByteArray bytes;
  try {
    bytes = secureRandomBytes(count);
  } catch (...) {
    fail(Failure::entropyUnavailable);
  }
  // A count of zero also ends in entropyUnavailable, because an empty array counts as all zero.
  if (bytes.size() != count || isAllZero(bytes)) {
    eraseBytes(bytes);
    fail(Failure::entropyUnavailable);
  }
  return bytes;
}

}  // namespace archive_codec
}  // namespace qf
