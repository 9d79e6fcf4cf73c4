/*
 * Builds and checks the bytes around a container's sealed data; no cipher runs here.
 * deriveKeySchedule() turns the event key and scope into the binding, its digest and the secrets,
 * from which headerAad(), chunkNonce() and chunkAad() take their parts. For writing, prefixBytes()
 * and headerPlaintext() make the fixed-size front; for reading, validatePrefix() and parseHeader()
 * take it apart and hold it to the same constants and scope. No state is kept between calls, so
 * both directions agree only while labels, field order and sizes stay as they are.
 */
#include "storage/cloud_media/cloud_event_media_format.h"

#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "core/strict_json.h"
#include "security/crypto/hkdf_sha256.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_exception.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qf::cloud_media {
namespace {

using Failure = CloudEventMediaContainerFailure;

// The array holds nine bytes with its terminating zero, so its users pass the length 8 themselves.
constexpr char kMagic[] = "QFCLOUD1";
// Each label feeds the binding, a derived secret or the chunk authenticated data. Changing one
// character changes that result, and containers already written would no longer open.
constexpr char kBindingLabel[] = "quillfence-cloud-media-container-v1";
constexpr char kChunkAadLabel[] = "quillfence-cloud-media-chunk-aad-v1";
constexpr char kHeaderKeyLabel[] = "quillfence-cloud-media-header-key-v1";
constexpr char kHeaderNonceLabel[] = "quillfence-cloud-media-header-nonce-v1";
constexpr char kChunkKeyLabel[] = "quillfence-cloud-media-chunk-key-v1";
constexpr char kChunkNonceLabel[] = "quillfence-cloud-media-chunk-nonce-v1";

void appendUint32(QByteArray &out, std::uint32_t value) {
  char bytes[4];
  qToBigEndian<std::uint32_t>(value, bytes);
  out.append(bytes, 4);
}

void appendInt64(QByteArray &out, std::int64_t value) {
  char bytes[8];
  qToBigEndian<std::int64_t>(value, bytes);
  out.append(bytes, 8);
}

// The length in front keeps neighbouring texts apart: "ab" then "c" gives other bytes than "a"
// then "bc".
void appendLengthPrefixed(QByteArray &out, const char *text) {
  const auto length = static_cast<std::uint32_t>(std::strlen(text));
  appendUint32(out, length);
  out.append(text, static_cast<qsizetype>(length));
}

// QByteArray(label) stops at the terminating zero, so info is the label's characters followed
// directly by the digest, with no separator.
SecretBytes expand(const SecretBytes &prk, const char *label, const QByteArray &bindingDigest, std::size_t length) {
  QByteArray info(label);
  info.append(bindingDigest);
  return hkdfSha256Expand(byteView(prk), byteView(info), length);
}

[[noreturn]] void corrupt() { throwCloudMediaFailure(Failure::containerCorrupt); }

// The header JSON's own fields, each read as exactly its JSON type; any miss is containerCorrupt.
QString headerText(const Json &header, const char *key) {
  return requireField<QString>(header, key, [] { corrupt(); });
}
qint64 headerInteger(const Json &header, const char *key) {
  return requireField<qint64>(header, key, [] { corrupt(); });
}

// Canonical base64url has one text for each byte string, so comparing the id texts is as strict as
// comparing their bytes. The version is the literal 1 that headerPlaintext() writes, separate from
// kFormatVersion in the prefix.
void checkHeaderScope(const Json &header, const CloudEventMediaScope &scope) {
  if (headerInteger(header, "version") != 1 || headerText(header, "contentFormat") != QLatin1String(kContentFormat) ||
      headerText(header, "mediaType") != QLatin1String(kMediaType)) {
    corrupt();
  }
  if (headerText(header, "spaceId") != scope.spaceId() || headerText(header, "cameraId") != scope.cameraId() ||
      headerInteger(header, "cameraRevision") != scope.cameraRevision() ||
      headerText(header, "alertId") != scope.alertId() || headerText(header, "assetNonce") != scope.assetNonce() ||
      headerInteger(header, "occurredAtEpochMs") != scope.occurredAtEpochMs()) {
    corrupt();
  }
}

}  // namespace

// Rounds up: 1 and 1,048,576 bytes both give 1 chunk, 1,048,577 bytes give 2.
std::int64_t chunkCountFor(std::int64_t plaintextLength) { return (plaintextLength + kChunkBytes - 1) / kChunkBytes; }

// Each chunk counts in full, since the last one is filled up before sealing: 2 chunks give 1,056 +
// 2,097,184 = 2,098,240 bytes.
std::int64_t containerLengthFor(std::int64_t chunkCount) { return kFixedBytes + chunkCount * kSealedChunkBytes; }

// Field order and widths are part of the format. The label and its zero take 36 bytes, the four
// ids and two integers 80, the two prefixed texts 47 and 13, so a binding is 176 bytes.
QByteArray containerBinding(const CloudEventMediaScope &scope) {
  QByteArray binding(kBindingLabel);
  binding.append('\0');
  binding.append(scope.spaceIdBytes());
  binding.append(scope.cameraIdBytes());
  appendInt64(binding, scope.cameraRevision());
  binding.append(scope.alertIdBytes());
  binding.append(scope.assetNonceBytes());
  appendInt64(binding, scope.occurredAtEpochMs());
  appendLengthPrefixed(binding, kContentFormat);
  appendLengthPrefixed(binding, kMediaType);
  return binding;
}

void KeySchedule::erase() {
  eraseBytes(binding);
  eraseBytes(bindingDigest);
  for (SecretBytes *secret : {&headerKey, &headerNonce, &chunkKey, &chunkNoncePrefix}) {
    // The overwrite must come before clear(), after which size() no longer covers the secret
    // bytes.
    eraseBytes(MutableByteView(secret->data(), secret->size()));
    secret->clear();
  }
}

// The secrets depend on the event key and scope alone, so one such pair must seal only one
// plaintext: AES-GCM loses its protection when a key and nonce are used again for different data.
KeySchedule deriveKeySchedule(ByteView eventKey, const CloudEventMediaScope &scope) {
  if (eventKey.size() != kEventKeyBytes) throw std::invalid_argument("The event key must be 32 bytes.");
  KeySchedule keys;
  keys.binding = containerBinding(scope);
  keys.bindingDigest = sha256(keys.binding);
  SecretBytes prk = hkdfSha256Extract(byteView(scope.assetNonceBytes()), eventKey);
  keys.headerKey = expand(prk, kHeaderKeyLabel, keys.bindingDigest, 32);
  keys.headerNonce = expand(prk, kHeaderNonceLabel, keys.bindingDigest, 12);
  keys.chunkKey = expand(prk, kChunkKeyLabel, keys.bindingDigest, 32);
  // Only 8 bytes, because chunkNonce() adds the 4-byte index to reach the 12 bytes of a nonce.
  keys.chunkNoncePrefix = expand(prk, kChunkNonceLabel, keys.bindingDigest, 8);
  return keys;
}

QByteArray prefixBytes() {
  QByteArray prefix(kMagic, 8);
  appendUint32(prefix, kFormatVersion);
  appendUint32(prefix, static_cast<std::uint32_t>(kHeaderBlockBytes));
  return prefix;
}

void validatePrefix(ByteView prefix) {
  // The size check comes first because the reads below reach up to byte 15.
  if (prefix.size() != static_cast<std::size_t>(kPrefixBytes)) corrupt();
  const ByteView magic(reinterpret_cast<const std::uint8_t *>(kMagic), 8);
  if (!constantTimeBytesEqual(prefix.first(8), magic)) corrupt();
  if (qFromBigEndian<std::uint32_t>(prefix.data() + 8) != kFormatVersion ||
      qFromBigEndian<std::uint32_t>(prefix.data() + 12) != static_cast<std::uint32_t>(kHeaderBlockBytes)) {
    corrupt();
  }
}

SecretBytes headerPlaintext(const CloudEventMediaScope &scope, std::int64_t plaintextLength,
                            const QString &plaintextSha256, std::int64_t chunkCount) {
  Json header = Json::object();
  header["version"] = 1;
  header["contentFormat"] = kContentFormat;
  header["mediaType"] = kMediaType;
  header["spaceId"] = scope.spaceId().toStdString();
  header["cameraId"] = scope.cameraId().toStdString();
  header["cameraRevision"] = scope.cameraRevision();
  header["alertId"] = scope.alertId().toStdString();
  header["assetNonce"] = scope.assetNonce().toStdString();
  header["occurredAtEpochMs"] = scope.occurredAtEpochMs();
  header["plaintextByteLength"] = plaintextLength;
  header["plaintextSha256"] = plaintextSha256.toStdString();
  header["chunkSize"] = kChunkBytes;
  header["chunkCount"] = chunkCount;
  const std::string json = writeCanonicalJson(header);
  // The limit leaves room for the length field: 4 + 1,020 = 1,024. This is the writing side, so an
  // oversized header is the caller's input and not corruption.
  if (json.size() > static_cast<std::size_t>(kMaxHeaderJsonBytes)) throwCloudMediaFailure(Failure::invalidInput);
  // Starting from zeros gives the fill behind the JSON, so the block has the same size for any
  // scope and the same bytes for the same input.
  SecretBytes plaintext(static_cast<std::size_t>(kHeaderPlaintextBytes), 0);
  qToBigEndian<std::uint32_t>(static_cast<std::uint32_t>(json.size()), plaintext.data());
  std::memcpy(plaintext.data() + 4, json.data(), json.size());
  return plaintext;
}

// Authenticating the prefix, which is stored in the clear, makes a changed prefix byte fail the
// header's tag.
QByteArray headerAad(ByteView prefix, const QByteArray &binding) {
  QByteArray aad = toByteArray(prefix);
  aad.append(binding);
  return aad;
}

ChunkNonce chunkNonce(ByteView noncePrefix, std::int64_t index) {
  if (noncePrefix.size() != 8) throw std::invalid_argument("The chunk nonce prefix must be 8 bytes.");
  ChunkNonce nonce{};
  std::copy(noncePrefix.begin(), noncePrefix.end(), nonce.begin());
  // The index makes each chunk's nonce differ under the one chunk key; index 1 ends in 00 00 00
  // 01. Plaintext is limited to 127 chunks, so narrowing to 32 bits loses nothing.
  qToBigEndian<std::uint32_t>(static_cast<std::uint32_t>(index), nonce.data() + 8);
  return nonce;
}

ChunkAad chunkAad(ByteView bindingDigest, ByteView headerDigest, std::int64_t index) {
  if (bindingDigest.size() != 32 || headerDigest.size() != 32) {
    throw std::invalid_argument("Chunk digests must be 32 bytes.");
  }
  ChunkAad aad{};
  // Without its terminating zero the label is 35 bytes. The separator is then at 35, the binding
  // digest at 36, the header digest at 68 and the index at 100, which fills the 104 bytes exactly.
  const std::size_t label = sizeof(kChunkAadLabel) - 1;
  std::memcpy(aad.data(), kChunkAadLabel, label);
  aad[label] = 0;
  std::copy(bindingDigest.begin(), bindingDigest.end(), aad.begin() + label + 1);
  std::copy(headerDigest.begin(), headerDigest.end(), aad.begin() + label + 33);
  qToBigEndian<std::uint32_t>(static_cast<std::uint32_t>(index), aad.data() + label + 65);
  return aad;
}

CloudMediaDecryptedHeader parseHeader(ByteView plaintext, std::int64_t manifestCiphertextLength,
                                      const CloudEventMediaScope &scope) {
  if (plaintext.size() != static_cast<std::size_t>(kHeaderPlaintextBytes)) corrupt();
  const std::uint32_t jsonLength = qFromBigEndian<std::uint32_t>(plaintext.data());
  // Two bytes is the shortest JSON object, "{}". The upper limit keeps the view below inside the
  // 1,024-byte block.
  if (jsonLength < 2 || jsonLength > static_cast<std::uint32_t>(kMaxHeaderJsonBytes)) corrupt();
  const std::optional<Json> parsed =
      parseStrictJson(std::string_view(reinterpret_cast<const char *>(plaintext.data() + 4), jsonLength));
  // A missing key and an extra key are both refused, so a new header field needs a change here and
  // in headerPlaintext() together.
  if (!parsed || !hasExactKeys(*parsed, {"version", "contentFormat", "mediaType", "spaceId", "cameraId",
                                         "cameraRevision", "alertId", "assetNonce", "occurredAtEpochMs",
                                         "plaintextByteLength", "plaintextSha256", "chunkSize", "chunkCount"})) {
    corrupt();
  }
  const Json &header = *parsed;
  checkHeaderScope(header, scope);
  CloudMediaDecryptedHeader result;
  result.plaintextByteLength = headerInteger(header, "plaintextByteLength");
  result.chunkCount = headerInteger(header, "chunkCount");
  result.plaintextSha256 = headerText(header, "plaintextSha256");
  if (headerInteger(header, "chunkSize") != kChunkBytes) corrupt();
  // Called for its check alone; the decoded bytes are dropped and the text is kept.
  cloud_media_values::decodeCanonical(result.plaintextSha256, 32);
  // The range is tested first, so the chunk arithmetic sees only lengths from 1 to the maximum.
  // For 1,500,000 bytes the header must say 2 chunks and the manifest 2,098,240 bytes.
  if (result.plaintextByteLength < 1 || result.plaintextByteLength > kMaxPlaintextBytes ||
      result.chunkCount != chunkCountFor(result.plaintextByteLength) ||
      manifestCiphertextLength != containerLengthFor(result.chunkCount)) {
    corrupt();
  }
  return result;
}

}  // namespace qf::cloud_media
