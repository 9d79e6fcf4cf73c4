// Writes the seed corpus of every fuzz target: small VALID inputs, each in the input layout its
// target documents. Containers and archives are made by the real writers with the keys and
// passphrase the targets use. Usage: qf_fuzz_seed_writer <corpus folder>. Exit 1 on any failure.
#include "core/async/wait_for_task.h"
#include "fuzz_support.h"
#include "network/controlplane/bootstrap_wire.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/archive/portable_archive_codec.h"
#include "storage/archive/portable_encrypted_media_archive.h"
#include "storage/container/encrypted_media_container.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <array>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using Seeds = std::map<QString, QByteArray>;

QByteArray readAll(const QString &path) {
  QFile file(path);
  QF_FUZZ_CHECK(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

QString hexSha256(const QByteArray &bytes) { return QString::fromLatin1(qf::sha256(bytes).toHex()); }

// Puts the most significant byte first, so 36 becomes seven zero bytes followed by 0x24. It serves
// both the 64-bit box size in the MP4 seeds and the two numbers that lead each container seed.
QByteArray bigEndian64(qint64 value) {
  QByteArray bytes(8, '\0');
  qToBigEndian<qint64>(value, bytes.data());
  return bytes;
}

// The size field counts its own four bytes and the four of the type as well as the body, so a
// 64-byte body is written as 72. `type` must hold at least four characters, and the whole box must
// fit a 32-bit size; larger ones need the wide form built in mp4Seeds.
QByteArray box(const char *type, const QByteArray &body) {
  QByteArray out(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(8 + body.size()), out.data());
  return out + QByteArray(type, 4) + body;
}

Seeds strictJsonSeeds() {
  return {{"object", R"({"a":[1,-2,3.5e-3,true,false,null],"b":{"c":"d\u00e9\n"}})"},
          {"array", R"([[],{},"",0,-0.0,1E+2,9223372036854775807,18446744073709551615])"},
          {"string", R"("caf\u00e9 \ud83d\ude00 \"quoted\" \\ \/")"},
          {"nested", R"({"x":{"y":{"z":[[[[{"k":1}]]]]}}})"},
          {"number", "-12.75e+10"},
          // A document, then NUL and more: the reader once stopped at the NUL and took the document.
          {"nul_after_document", QByteArray(R"({"type":"ping","nonce":"hb-1"})") + QByteArray(1, '\0') + "anything"}};
}

Seeds iceSeeds() {
  // Only the "turn" entry has a username and credential, so the seeds cover entries both with and
  // without them. "two" also gives `urls` once as a bare string and once as an array.
  return {{"empty", "[]"},
          {"stun", R"([{"urls":["stun:stun.example.net:3478"]}])"},
          {"turn", R"([{"urls":["turn:turn.example.net:3478?transport=udp","turns:turn.example.net:5349"],)"
                   R"("username":"1700000000:camera","credential":"c2VjcmV0"}])"},
          {"two", R"([{"urls":"stun:a.example.net"},{"urls":["stuns:b.example.net:5349"]}])"}};
}

Seeds configurationSeeds() {
  // configurationSeeds looks up "turn" and "stun" by name, and operator[] on a map yields an empty
  // value for an absent key. Renaming either seed in iceSeeds would therefore silently leave these
  // inputs without a server list.
  const QByteArray turn = iceSeeds()["turn"];
  // Each input is one leading byte, four fields that each end in a newline, then the ICE list.
  // Empty fields still need their newline, hence the four in a row after the loopback address. A
  // leading zero byte has to be added as a QByteArray, since a literal starting with NUL would
  // convert to nothing.
  return {{"loopback", "\x01http://127.0.0.1:48080\n\n\n\n[]"},
          {"https", QByteArray(1, '\0') + "https://127.0.0.1:48443\n\n\n\n" + iceSeeds()["stun"]},
          {"distribution",
           "\x06https://quillfence.example-service.net\nhttps://quillfence.example-service.net\n"
           "quillfence-control-plane\nquillfence-live-signaling\n" +
               turn},
          {"port",
           "\x02https://quillfence.example-service.net:8443\n\nquillfence-control-plane\n"
           "quillfence-live-signaling\n[]"}};
}

Seeds wireSeeds() {
  std::array<std::uint8_t, 32> scalar{};
  // A fixed scalar gives the same public key, and so the same seed bytes, on every run. The fill
  // has to stay a valid P-256 scalar: neither zero nor as large as the curve order.
  scalar.fill(0x5a);
  const QByteArray spki = qf::P256PrivateKey::fromScalar(qf::ByteView(scalar.data(), scalar.size())).publicKey().spki();
  // The byte order mark is a separate literal because a hex escape swallows every hex digit after
  // it, and the identifier starts with A. In "unfinished_utf8" the last byte opens a two-byte
  // sequence that never gets its second byte.
  return {{"identifier", "AAECAwQFBgcICQoLDA0ODw"},
          {"bom_identifier",
           "\xef\xbb\xbf"
           "AAECAwQFBgcICQoLDA0ODw"},
          {"unfinished_utf8", "AAECAwQFBgcICQoLDA0ODw\xc6"},
          {"token", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"},
          {"short", "_-8"},
          {"one", "AQ"},
          {"origin", "https://quillfence.example-service.net:8443"},
          {"label", "Kitchen camera \xc3\xa9"},
          {"spki", spki}};
}

Seeds playbackSeeds() {
  // Between them the seeds use a closed, a suffix and an open-ended range, header names in mixed
  // case and padding around a value. "body" carries bytes after the blank line, so its head ends
  // before the buffer does.
  return {{"range", "GET /media/abc HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nRange: bytes=0-99\r\n\r\n"},
          {"suffix", "GET /m HTTP/1.1\r\nrange: bytes=-500\r\nConnection: keep-alive, close\r\n\r\n"},
          {"open", "HEAD /m?x=1 HTTP/1.0\r\nConnection: Keep-Alive\r\nRange:  bytes=10- \r\n\r\n"},
          {"body", "POST /m HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\nextra"}};
}

Seeds mp4Seeds() {
  // The length is passed explicitly because the data contains NUL bytes, at which a plain
  // conversion would stop.
  const QByteArray ftyp = box("ftyp", QByteArray("isom\0\0\2\0isomiso2", 16));
  const QByteArray moov = box("moov", box("mvhd", QByteArray(100, '\0')));
  const QByteArray mdat = box("mdat", QByteArray(64, '\x5a'));
  // A 32-bit size of 1 means that the real size follows the type as 64 bits. That size covers the
  // 8-byte header, the 8-byte size itself and the 20 bytes of data, 36 in all.
  QByteArray wide("\0\0\0\1mdat", 8);
  wide += bigEndian64(16 + 20) + QByteArray(20, '\x33');
  // A size of 0 means that the box runs to the end of the file, so this box can only come last.
  const QByteArray open = QByteArray("\0\0\0\0mdat", 8) + QByteArray(12, '\x44');
  // The first byte sets the piece size for the streaming check, taken modulo 65: 0 sends the input
  // whole, and 7, 1 and 0x40 send pieces of 7, 1 and 64 bytes. With 7 or 1, no 8-byte box header
  // ever fits in a single piece.
  return {{"plain", QByteArray(1, '\0') + ftyp + moov + mdat},
          {"pieces", QByteArray(1, '\7') + ftyp + box("free", {}) + mdat + moov},
          {"wide", QByteArray(1, '\1') + ftyp + moov + wide},
          {"to-end", QByteArray(1, '\x40') + ftyp + moov + open}};
}

// Key and id are constants so that a reader holding the same pair can open the seeds. Changing
// either fill means changing it there too and writing the seeds again.
std::unique_ptr<qf::MediaEncryptionMasterKey> containerMasterKey() {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> id{};
  key.fill(0x11);
  id.fill(0x22);
  return std::make_unique<qf::MediaEncryptionMasterKey>(key, id);
}

Seeds containerSeeds(const QString &scratch) {
  Seeds seeds;
  const auto key = containerMasterKey();
  qf::EncryptedMediaContainer container;
  for (const qsizetype length : {1, 100, 3000}) {
    QByteArray plaintext(length, Qt::Uninitialized);
    // 131 is odd, so the pattern goes through all 256 byte values before repeating: 7, 138, 13 and
    // so on. Data that is shifted or out of order therefore shows up as different bytes.
    for (qsizetype i = 0; i < length; ++i) plaintext[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const QString source = scratch + QStringLiteral("/plain-%1").arg(length);
    const QString destination = scratch + QStringLiteral("/container-%1").arg(length);
    qf::fuzz::writeScratchFile(source, plaintext);
    // The wait blocks until the encryption task has ended, so the read below sees the finished
    // file and the locals passed in outlive the task.
    qf::waitForTask(container.encryptFile(QByteArray("quillfence-fuzz-binding"), destination, length,
                                          hexSha256(plaintext), *key, source));
    const QByteArray file = readAll(destination);
    // The layout is two big-endian 64-bit numbers and then the container file. For length 3000
    // they are 1000 and 3000; for length 1 the division gives 0 and 1.
    seeds[QStringLiteral("length-%1").arg(length)] = bigEndian64(length / 3) + bigEndian64(length) + file;
  }
  return seeds;
}

Seeds archiveSeeds(const QString &scratch) {
  namespace codec = qf::archive_codec;
  Seeds seeds;
  const qf::PortableEncryptedMediaArchive archive(qf::PortableArchiveKdfParameters{8192, 1, 1});
  const QString passphrase = QStringLiteral("quillfence fuzz passphrase");
  // The map iterates in name order, which fixes the order of `all` and of the manifest entries.
  // The empty c.jpg covers a file with no content.
  const std::map<QString, QByteArray> files{{"a.mp4", QByteArray(300, '\x21')}, {"b.jpg", "jpeg"}, {"c.jpg", {}}};
  std::vector<qf::PortableArchiveSourceEntry> all;
  for (const auto &[name, bytes] : files) {
    const QString source = scratch + QStringLiteral("/src-") + name;
    qf::fuzz::writeScratchFile(source, bytes);
    all.emplace_back(source, name, bytes.size(), hexSha256(bytes));
  }
  const QString one = scratch + QStringLiteral("/one.quillfencearchive");
  const QString three = scratch + QStringLiteral("/three.quillfencearchive");
  // all[1] is b.jpg, the four-byte file, because of the name order above. Adding a name that sorts
  // before it would change which file this archive holds.
  qf::waitForTask(archive.create(one, {all[1]}, passphrase));
  qf::waitForTask(archive.create(three, all, passphrase));
  const QByteArray oneBytes = readAll(one);
  // The first byte of each archive seed selects what follows: 2 for a whole archive, 0 for headers
  // alone and 1 for a bare manifest.
  seeds["extract-one"] = QByteArray(1, '\2') + oneBytes;
  seeds["extract-three"] = QByteArray(1, '\2') + readAll(three);
  // Cuts the archive right after its first record header, so none of that record's data is
  // included.
  seeds["headers"] = QByteArray(1, '\0') + oneBytes.left(codec::kHeaderLength + codec::kRecordHeaderLength);

  std::vector<codec::ManifestEntry> entries;
  std::int64_t records = 0;
  std::int64_t total = 0;
  for (const auto &[name, bytes] : files) {
    // The count must use the same chunk size that is passed to encodeManifest below, or the
    // entries and the manifest would disagree. The byte total comes to 300 + 4 + 0 = 304.
    const std::int64_t count = codec::recordCountFor(bytes.size(), codec::kWriterChunkSize);
    entries.push_back({{name, bytes.size(), hexSha256(bytes)}, qf::sha256(bytes), count});
    records += count;
    total += bytes.size();
  }
  seeds["manifest"] = QByteArray(1, '\1') + codec::encodeManifest(entries, records, total, codec::kWriterChunkSize);
  return seeds;
}

Seeds controlPlaneSeeds() {
  // Builds an operation byte, a status index byte, the retry-after text, a newline and the body.
  // The newline is written even when the text is empty, as it marks where the body starts; "busy"
  // has 30 before it.
  const auto answer = [](int operation, int statusIndex, const QByteArray &retryAfter, const QByteArray &body) {
    return QByteArray(1, static_cast<char>(operation)) + QByteArray(1, static_cast<char>(statusIndex)) + retryAfter +
           "\n" + body;
  };
  std::array<std::uint8_t, 32> scalar{};
  scalar.fill(0x5a);
  const QByteArray spki = qf::P256PrivateKey::fromScalar(qf::ByteView(scalar.data(), scalar.size())).publicKey().spki();
  // The fingerprint is computed from the same SPKI bytes that are passed with it, so the two
  // agree. The review intent below reuses this request's device key, so the request has to be
  // built first.
  const qf::ControlPlaneOwnerBootstrapRequest owner(
      QStringLiteral("Fuzz"), QStringLiteral("Home"), QStringLiteral("Europe/Paris"),
      qf::ControlPlanePublicKeyInput(qf::sha256(spki), QStringLiteral("Fuzz device"), spki));
  const qf::ControlPlaneReviewAccessIntent intent(QStringLiteral("https://fuzz.quillfence.test"),
                                                  QStringLiteral("quillfence-control-plane"), owner.deviceKey());
  return {
      {"challenge", answer(0, 1, {},
                           R"({"challengeId":"ICEiIyQlJicoKSorLC0uLw","accountId":"AAECAwQFBgcICQoLDA0ODw",)"
                           R"("deviceKeyId":"EBESExQVFhcYGRobHB0eHw","deviceFingerprintSha256":)"
                           R"("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","accountAuthRevision":7,)"
                           R"("action":"access_token.issue","origin":"https://fuzz.quillfence.test",)"
                           R"("audience":"quillfence-control-plane","assurance":"software_protected",)"
                           R"("nonce":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","createdAtEpochMs":1700000000000,)"
                           R"("expiresAtEpochMs":1700000060000})")},
      {"token", answer(1, 1, {},
                       R"({"accessToken":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc","tokenType":"Bearer",)"
                       R"("audience":"quillfence-control-plane","purpose":"interactive_control_plane",)"
                       R"("expiresAtEpochMs":1700000900000,"accountAuthRevision":7})")},
      {"owner", answer(2, 1, {},
                       R"({"accountId":"AAECAwQFBgcICQoLDA0ODw","deviceKeyId":"EBESExQVFhcYGRobHB0eHw",)"
                       R"("spaceId":"ICEiIyQlJicoKSorLC0uLw","role":"owner"})")},
      {"accepted", answer(3, 0, {}, R"({"accepted":true})")},
      {"refused", answer(2, 6, {}, R"({"error":{"code":"invalid_request","message":"No."}})")},
      {"busy", answer(0, 7, "30", R"({"error":{"code":"rate_limited","message":"Later."}})")},
      {"empty-error", answer(1, 8, {}, {})},
      {"deleted-at", answer(4, 0, {}, R"({"deletedAt":"2026-12-14T12:00:00.123Z"})")},
      {"owner-intent", answer(4, 0, {}, QByteArray::fromStdString(owner.canonicalIntentPayload()))},
      {"review-intent", answer(4, 0, {}, QByteArray::fromStdString(intent.canonicalPayload()))}};
}

// Stops at the first failure and leaves the files already written in place. Seeds are replaced by
// name, and other files in the folder are not touched.
bool writeSeeds(const QString &root, const QString &target, const Seeds &seeds) {
  const QString folder = root + QLatin1Char('/') + target;
  // Inputs that once crashed a target stay beside the regenerated seeds.
  if (!QDir().mkpath(folder)) return false;
  for (const auto &[name, bytes] : seeds) {
    QFile file(folder + QLatin1Char('/') + name);
    // Truncating keeps the tail of a longer old seed from surviving. Comparing the count catches a
    // short write as well as the -1 that signals an error.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // A wrong argument count exits with 2, which sets it apart from the 1 returned when making or
  // writing seeds fails.
  if (argc != 2) return 2;
  qf::fuzz::initializeFuzzProcess();
  const QString root = QString::fromLocal8Bit(argv[1]);
  const QString scratch = qf::fuzz::scratchDirectory();
  try {
    // Every corpus is built in memory before the first one is written, so an exception while
    // making seeds leaves the corpus folder as it was. Each key becomes a folder name under the
    // root.
    const std::map<QString, Seeds> corpora{
        {"strict_json", strictJsonSeeds()},           {"ice_servers", iceSeeds()},
        {"configuration", configurationSeeds()},      {"wire_values", wireSeeds()},
        {"playback_http", playbackSeeds()},           {"mp4", mp4Seeds()},
        {"container_read", containerSeeds(scratch)},  {"archive_read", archiveSeeds(scratch)},
        {"controlplane_answers", controlPlaneSeeds()}};
    for (const auto &[target, seeds] : corpora) {
      if (!writeSeeds(root, target, seeds)) return 1;
    }
  } catch (...) {
    // Turns any exception into an exit code, where letting it leave main would terminate the
    // process.
    return 1;
  }
  return 0;
}
