// The viewer side: a container written by the camera side opens, validates and serves exact ranges;
// every change of prefix, header, chunk or tag, a swapped, missing or extra chunk, a wrong key or
// any differing scope field is refused with its code and never yields plaintext; the session's
// order of checks, its cache directory and its close.
#include "cloud_media_test_support.h"

#include "security/crypto/aes_gcm.h"
#include "storage/cloud_media/cloud_media_read_session.h"
#include "storage/mp4/mp4_container_validator.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include "support/pipeline_threads.h"

#include <QDir>

namespace qf {
namespace {

using namespace qf::testing;
using Failure = CloudEventMediaContainerFailure;

constexpr std::int64_t kChunk = 1'048'576;
constexpr std::int64_t kSealed = 1'048'592;

class CloudMediaReadSessionTest : public ::testing::Test {
 protected:
  CloudMediaReadSessionTest()
      : container_([this]() -> QCoro::Task<QString> {
          QString parent = cacheParent_;  // QCoro moves from what co_return names
          co_return parent;
        }),
        clip_(mp4Clip(kChunk + 777)),
        bytes_(files_.encryptToBytes(clip_)) {}

  std::unique_ptr<CloudMediaReadSession> open(const QByteArray &container, const CloudMediaPlaybackManifest &manifest,
                                              const QByteArray &key = testEventKey()) {
    return waitForTask(container_.openReadSession(
        key, manifest, std::make_unique<MemoryCiphertextSource>(container, container.size(), control_)));
  }
  std::unique_ptr<CloudMediaReadSession> open() { return open(bytes_, manifestFor(bytes_)); }

  // Opens and validates; gives the failure, and checks that no plaintext was served on the way.
  Failure refusal(const QByteArray &container, const CloudMediaPlaybackManifest &manifest,
                  const QByteArray &key = testEventKey()) {
    return failureOf([&] {
      auto session = open(container, manifest, key);
      StreamingMp4PlaintextValidator validator;
      try {
        waitForTask(session->validateForPlayback(validator));
      } catch (...) {
        EXPECT_FALSE(session->isValidated());
        EXPECT_EQ(failureOf([&] { waitForTask(session->readPlaintextRange(0, 1)); }), Failure::authenticationFailed);
        waitForTask(session->close());
        throw;
      }
      ADD_FAILURE() << "validated";
    });
  }
  // The refusal when the manifest vouches for the changed bytes, so the checks behind the digest run.
  Failure refusalBehindDigest(const QByteArray &container) { return refusal(container, manifestFor(container)); }

  QStringList cacheDirectories() const {
    return QDir(cacheParent_).entryList({QStringLiteral("quillfence-cloud-playback.*")}, QDir::Dirs);
  }

  QTemporaryDir cacheRoot_;
  QString cacheParent_ = cacheRoot_.path();
  CloudMediaFiles files_;
  CloudEventMediaContainer container_;
  std::shared_ptr<MemoryCiphertextControl> control_ = std::make_shared<MemoryCiphertextControl>();
  QByteArray clip_;
  QByteArray bytes_;
};

TEST_F(CloudMediaReadSessionTest, ValidatesOnceAndServesExactRanges) {
  auto session = open();
  EXPECT_EQ(session->decryptedHeader().plaintextByteLength, clip_.size());
  EXPECT_EQ(session->decryptedHeader().chunkCount, 2);
  EXPECT_EQ(failureOf([&] { waitForTask(session->readPlaintextRange(0, 1)); }), Failure::authenticationFailed);
  StreamingMp4PlaintextValidator validator;
  waitForTask(session->validateForPlayback(validator));
  EXPECT_TRUE(session->isValidated());
  EXPECT_EQ(cacheDirectories().size(), 1);
  const int readsAfterDownload = control_->reads;

  const std::int64_t length = clip_.size();
  EXPECT_EQ(waitForTask(session->readPlaintextRange(0, length)), clip_);
  EXPECT_EQ(waitForTask(session->readPlaintextRange(kChunk - 3, kChunk + 4)), clip_.mid(kChunk - 3, 7));
  EXPECT_EQ(waitForTask(session->readPlaintextRange(length - 1, length)), clip_.right(1));
  EXPECT_EQ(control_->reads, readsAfterDownload);  // ranges come from the cache
  EXPECT_EQ(control_->heads, 3);                   // each re-checks the grant
  for (const auto &[start, end] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-1, 2}, {5, 4}, {0, length + 1}}) {
    EXPECT_EQ(failureOf([&, s = start, e = end] { waitForTask(session->readPlaintextRange(s, e)); }),
              Failure::rangeTooLarge);
  }

  // A second validation checks everything again from the cache, after confirming the grant.
  StreamingMp4PlaintextValidator again;
  waitForTask(session->validateForPlayback(again));
  EXPECT_EQ(control_->reads, readsAfterDownload);

  // A revoked grant stops the next range.
  control_->failHead = true;
  EXPECT_EQ(failureOf([&] { waitForTask(session->readPlaintextRange(0, 1)); }), Failure::sourceReadFailed);

  auto first = session->close();
  auto second = session->close();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_TRUE(session->isClosed());
  EXPECT_EQ(control_->closes, 1);
  EXPECT_TRUE(cacheDirectories().isEmpty());
  EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(validator)); }), Failure::sessionClosed);
  waitForTask(session->close());
}

TEST_F(CloudMediaReadSessionTest, EveryTamperingIsRefusedWithItsCode) {
  const auto flip = [](QByteArray bytes, std::int64_t at) {
    bytes[static_cast<qsizetype>(at)] = static_cast<char>(bytes[static_cast<qsizetype>(at)] ^ 0x01);
    return bytes;
  };
  // Any change is caught by the vouched digest first.
  for (std::int64_t at : {std::int64_t{0}, std::int64_t{500}, kSealed + 2000, std::int64_t{bytes_.size() - 1}}) {
    EXPECT_EQ(refusal(flip(bytes_, at), manifestFor(bytes_)),
              at < 16 ? Failure::containerCorrupt : Failure::authenticationFailed);
  }
  // Every prefix and header byte is checked at open, before the digest is (only the first 1,056
  // bytes are read there).
  const CloudMediaPlaybackManifest vouched = manifestFor(bytes_);
  const QByteArray head = bytes_.left(1056);
  for (std::int64_t at = 0; at < 1056; ++at) {
    const Failure expected = at < 16 ? Failure::containerCorrupt : Failure::authenticationFailed;
    ASSERT_EQ(failureOf([&] {
                waitForTask(container_.openReadSession(
                    testEventKey(), vouched, std::make_unique<MemoryCiphertextSource>(flip(head, at), bytes_.size())));
              }),
              expected)
        << at;
  }
  // Chunk bytes and tags (each full validation costs a download, so a sample): the first, a middle
  // and the last ciphertext byte of each chunk, and every byte of the last tag. The fuzz target
  // mutates the rest.
  for (std::int64_t chunk = 0; chunk < 2; ++chunk) {
    const std::int64_t base = 1056 + chunk * kSealed;
    for (std::int64_t at : {base, base + kChunk / 2, base + kChunk - 1}) {
      ASSERT_EQ(refusalBehindDigest(flip(bytes_, at)), Failure::authenticationFailed) << at;
    }
  }
  for (std::int64_t at = bytes_.size() - 16; at < bytes_.size(); ++at) {
    ASSERT_EQ(refusalBehindDigest(flip(bytes_, at)), Failure::authenticationFailed) << at;
  }
  const QByteArray c0 = bytes_.mid(1056, kSealed);
  const QByteArray c1 = bytes_.mid(1056 + kSealed, kSealed);
  EXPECT_EQ(refusalBehindDigest(head + c1 + c0), Failure::authenticationFailed);
  EXPECT_EQ(refusalBehindDigest(head + c0 + c0), Failure::authenticationFailed);
  EXPECT_EQ(refusal(head + c0, manifestFor(bytes_)), Failure::authenticationFailed);  // another length
  EXPECT_EQ(failureOf([&] { open(head + c0, manifestFor(head + c0)); }), Failure::containerCorrupt);
  EXPECT_EQ(failureOf([&] { open(bytes_ + c1, manifestFor(bytes_ + c1)); }), Failure::containerCorrupt);
  // A truncated download under a manifest of the right length is a corrupt container.
  EXPECT_EQ(failureOf([&] {
              auto session = waitForTask(container_.openReadSession(
                  testEventKey(), manifestFor(bytes_),
                  std::make_unique<MemoryCiphertextSource>(bytes_.left(bytes_.size() - 1), bytes_.size())));
              StreamingMp4PlaintextValidator validator;
              waitForTask(session->validateForPlayback(validator));
            }),
            Failure::containerCorrupt);
}

// A clip of more chunks than the validation keeps in flight: a flipped bit in the first, a middle or
// the last chunk, or in a tag, is refused whether or not the manifest vouches for the changed bytes,
// nothing is served, no cache stays behind and every worker of the validation has ended.
// Both for a source read range by range and for one that fills the download's buffers itself.
TEST_F(CloudMediaReadSessionTest, AFlippedBitAnywhereInALongClipRefusesBeforeAnythingIsServed) {
  const QByteArray clip = mp4Clip(9 * kChunk + 123);
  const QByteArray bytes = files_.encryptToBytes(clip);
  ASSERT_EQ(bytes.size(), 1056 + 10 * kSealed);
  const auto flip = [&bytes](std::int64_t at) {
    QByteArray changed = bytes;
    changed[static_cast<qsizetype>(at)] = static_cast<char>(changed[static_cast<qsizetype>(at)] ^ 0x10);
    return changed;
  };
  const std::int64_t chunk5 = 1056 + 5 * kSealed;
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "filled in place" : "read by ranges");
    control_->inPlace = inPlace;
    for (std::int64_t at : {std::int64_t{1056}, chunk5 + kChunk / 2, chunk5 + kSealed - 1, 1056 + 9 * kSealed + 60,
                            std::int64_t{bytes.size() - 1}}) {
      EXPECT_EQ(refusalBehindDigest(flip(at)), Failure::authenticationFailed) << at;
      EXPECT_TRUE(cacheDirectories().isEmpty()) << at;
      EXPECT_TRUE(pipelineThreadsBecome(0)) << at;
    }
    EXPECT_EQ(refusal(flip(chunk5 + 3), manifestFor(bytes)), Failure::authenticationFailed);
    auto session = open(bytes, manifestFor(bytes));
    StreamingMp4PlaintextValidator validator;
    waitForTask(session->validateForPlayback(validator));
    EXPECT_EQ(waitForTask(session->readPlaintextRange(8 * kChunk - 5, 8 * kChunk + 5)), clip.mid(8 * kChunk - 5, 10));
    waitForTask(session->close());
  }
}

// The download reads the prefix and header block, then each sealed chunk, straight into its
// buffers when the source can fill them; a source that only gives ranges is still asked for whole
// ranges of up to 8 MiB, not a range per chunk, each starting where the one before ended, so no byte
// is downloaded twice even where a chunk straddles two ranges. A short source is corrupt either way.
TEST_F(CloudMediaReadSessionTest, TheDownloadFillsItsBuffersFromTheSourceOrAsksForWholeRanges) {
  const QByteArray clip = mp4Clip(9 * kChunk + 123);
  const QByteArray bytes = files_.encryptToBytes(clip);
  const struct {
    bool inPlace;
    int reads;         // through readRange, the header's at opening included
    int readsInPlace;  // straight into the download's buffers
  } shapes[] = {{false, 3, 0}, {true, 1, 11}};
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.inPlace);
    control_ = std::make_shared<MemoryCiphertextControl>();
    control_->inPlace = shape.inPlace;
    auto session = open(bytes, manifestFor(bytes));
    StreamingMp4PlaintextValidator validator;
    waitForTask(session->validateForPlayback(validator));
    EXPECT_EQ(control_->reads, shape.reads);
    EXPECT_EQ(control_->readsInPlace, shape.readsInPlace);
    if (!shape.inPlace) {
      const std::int64_t total = bytes.size();
      const std::int64_t range = CloudMediaCiphertextSource::kMaxRangeBytes;
      EXPECT_EQ(control_->ranges.back(), std::make_pair(range, total));
      EXPECT_EQ(control_->ranges[control_->ranges.size() - 2], std::make_pair(std::int64_t{0}, range));
    }
    EXPECT_EQ(waitForTask(session->readPlaintextRange(0, 8 * kChunk)) +
                  waitForTask(session->readPlaintextRange(8 * kChunk, clip.size())),
              clip);
    waitForTask(session->close());

    auto shortened = std::make_shared<MemoryCiphertextControl>();
    shortened->inPlace = shape.inPlace;
    EXPECT_EQ(failureOf([&] {
                auto cut = waitForTask(container_.openReadSession(
                    testEventKey(), manifestFor(bytes),
                    std::make_unique<MemoryCiphertextSource>(bytes.left(bytes.size() - 1), bytes.size(), shortened)));
                StreamingMp4PlaintextValidator again;
                waitForTask(cut->validateForPlayback(again));
              }),
              Failure::containerCorrupt);
    EXPECT_TRUE(cacheDirectories().isEmpty());
  }
}

TEST_F(CloudMediaReadSessionTest, AWrongKeyOrAnyOtherScopeFieldDoesNotAuthenticate) {
  const QByteArray wrong = testEventKey(0x43);
  EXPECT_EQ(failureOf([&] { open(bytes_, manifestFor(bytes_, wrong), wrong); }), Failure::authenticationFailed);
  EXPECT_EQ(failureOf([&] { open(bytes_, manifestFor(bytes_), wrong); }), Failure::authenticationFailed);
  EXPECT_EQ(control_->reads, 1);  // the manifest check refused before any byte was read

  const QDateTime at = testScope().occurredAtUtc();
  const std::vector<std::pair<const char *, CloudEventMediaScope>> scopes = {
      {"Space", CloudEventMediaScope(kAlertId, kCameraId, 7, kAlertId, kAssetNonce, at)},
      {"camera", CloudEventMediaScope(kSpaceId, kSpaceId, 7, kAlertId, kAssetNonce, at)},
      {"revision", CloudEventMediaScope(kSpaceId, kCameraId, 8, kAlertId, kAssetNonce, at)},
      {"alert", CloudEventMediaScope(kSpaceId, kCameraId, 7, kSpaceId, kAssetNonce, at)},
      {"nonce", CloudEventMediaScope(kSpaceId, kCameraId, 7, kAlertId, kSpaceId, at)},
      {"time", CloudEventMediaScope(kSpaceId, kCameraId, 7, kAlertId, kAssetNonce, at.addMSecs(1))},
  };
  for (const auto &entry : scopes) {
    SCOPED_TRACE(entry.first);
    const CloudEventMediaScope &scope = entry.second;
    EXPECT_EQ(failureOf([&] { open(bytes_, manifestFor(bytes_, testEventKey(), scope)); }),
              Failure::authenticationFailed);
  }
  EXPECT_EQ(failureOf([&] { open(bytes_, manifestFor(bytes_), QByteArray(31, 'k')); }), Failure::invalidInput);
  EXPECT_EQ(control_->closes, 9);  // every failed opening closed its source
}

// A container sealed by hand under the right keys with a header JSON of the test's choice.
QByteArray withHeaderJson(const QByteArray &container, const QByteArray &json) {
  const cloud_media::KeySchedule keys = cloud_media::deriveKeySchedule(byteView(testEventKey()), testScope());
  QByteArray plaintext(1024, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(json.size()), plaintext.data());
  plaintext.replace(4, json.size(), json);
  AesGcm cipher(keys.headerKey);
  const QByteArray prefix = container.left(16);
  return prefix + cipher.seal(byteView(keys.headerNonce), byteView(prefix + keys.binding), byteView(plaintext)) +
         container.mid(1056);
}

TEST_F(CloudMediaReadSessionTest, AnAuthenticHeaderThatDisagreesIsCorrupt) {
  const cloud_media::KeySchedule keys = cloud_media::deriveKeySchedule(byteView(testEventKey()), testScope());
  AesGcm cipher(keys.headerKey);
  const QByteArray prefix = bytes_.left(16);
  const QByteArray original =
      cipher.open(byteView(keys.headerNonce), byteView(prefix + keys.binding), byteView(bytes_.mid(16, 1040)));
  const QByteArray json = original.mid(4, qFromBigEndian<quint32>(original.constData()));
  const auto replaced = [&](const char *from, const char *to) {
    QByteArray changed = json;
    changed.replace(from, to);
    return withHeaderJson(bytes_, changed);
  };
  const std::vector<std::pair<const char *, QByteArray>> corrupt = {
      {"another revision", replaced("\"cameraRevision\":7", "\"cameraRevision\":8")},
      {"a 14th key", replaced("{\"version\":1", "{\"extra\":0,\"version\":1")},
      {"chunkSize 1048575", replaced("\"chunkSize\":1048576", "\"chunkSize\":1048575")},
      {"version 2", replaced("\"version\":1", "\"version\":2")},
      {"a real version", replaced("\"version\":1", "\"version\":1.0")},
      {"another chunk count", replaced("\"chunkCount\":2", "\"chunkCount\":3")},
      {"another length", replaced("\"plaintextByteLength\":1049353", "\"plaintextByteLength\":2097929")},
      {"an empty clip", replaced("\"plaintextByteLength\":1049353", "\"plaintextByteLength\":0")},
      {"a duplicate key", replaced("\"chunkCount\":2", "\"chunkCount\":2,\"chunkCount\":2")},
  };
  for (const auto &entry : corrupt) {
    SCOPED_TRACE(entry.first);
    const QByteArray &container = entry.second;
    EXPECT_EQ(failureOf([&] { open(container, manifestFor(container)); }), Failure::containerCorrupt);
  }
  // A digest that is not canonical base64url is refused as input, not as corruption.
  QByteArray padded = json;
  padded.replace("\"plaintextSha256\":\"", "\"plaintextSha256\":\"=");
  EXPECT_EQ(failureOf([&] { open(withHeaderJson(bytes_, padded), manifestFor(withHeaderJson(bytes_, padded))); }),
            Failure::invalidInput);
  QByteArray shortDigest = json;
  const qsizetype at = shortDigest.indexOf("\"plaintextSha256\":\"") + 19;
  shortDigest.remove(at, 1);
  EXPECT_EQ(failureOf([&] {
              const QByteArray container = withHeaderJson(bytes_, shortDigest);
              open(container, manifestFor(container));
            }),
            Failure::invalidInput);
  // The header's digest is authentic but the plaintext is not the one it names.
  QByteArray otherDigest = json;
  otherDigest.replace(at, 1, otherDigest.mid(at, 1) == "A" ? "B" : "A");
  EXPECT_EQ(refusalBehindDigest(withHeaderJson(bytes_, otherDigest)), Failure::authenticationFailed);
}

TEST_F(CloudMediaReadSessionTest, DownloadFailuresLeaveNoCacheBehind) {
  QByteArray wrongDigest = sha256(bytes_);
  wrongDigest[0] = static_cast<char>(wrongDigest[0] ^ 1);
  {
    auto session =
        open(bytes_, CloudMediaPlaybackManifest(testScope(), bytes_.size(), wrongDigest, sha256(testEventKey())));
    StreamingMp4PlaintextValidator validator;
    EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(validator)); }), Failure::authenticationFailed);
    EXPECT_TRUE(cacheDirectories().isEmpty());
    waitForTask(session->close());
  }
  {
    auto session = open();
    control_->failReads = true;
    StreamingMp4PlaintextValidator validator;
    EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(validator)); }), Failure::sourceReadFailed);
    EXPECT_TRUE(cacheDirectories().isEmpty());
    control_->failReads = false;
    session->cancelActiveOperation();
    EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(validator)); }), Failure::cancelled);
    waitForTask(session->close());
  }
  {
    cacheParent_ = files_.path("not-a-directory");
    auto session = open();
    StreamingMp4PlaintextValidator validator;
    EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(validator)); }), Failure::sessionClosed);
    waitForTask(session->close());
  }
}

// A cancel that comes while the download's last piece is fetched, with chunks still being checked,
// ends the validation as cancelled: nothing is validated.
TEST_F(CloudMediaReadSessionTest, ACancelDuringTheLastPieceStillCancels) {
  const QByteArray bytes = files_.encryptToBytes(mp4Clip(7 * kChunk + 123));
  auto session = open(bytes, manifestFor(bytes));
  control_->onRange = [&session](std::int64_t start) {
    if (start == CloudMediaCiphertextSource::kMaxRangeBytes) session->cancelActiveOperation();
  };
  StreamingMp4PlaintextValidator validator;
  EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(validator)); }), Failure::cancelled);
  EXPECT_FALSE(session->isValidated());
  EXPECT_EQ(control_->ranges.back().first, CloudMediaCiphertextSource::kMaxRangeBytes);
  waitForTask(session->close());
}

// A download that failed is downloaded again from the source when validated again, not served from
// bytes the source gave before: a transfer that went wrong once does not fail every retry.
TEST_F(CloudMediaReadSessionTest, ARetriedDownloadAsksTheSourceAgain) {
  const QByteArray bytes = files_.encryptToBytes(mp4Clip(3 * kChunk + 5));
  auto session = open(bytes, manifestFor(bytes));
  control_->flipOnce = kSealed + 100;  // inside chunk 0 of the first range
  StreamingMp4PlaintextValidator first;
  EXPECT_EQ(failureOf([&] { waitForTask(session->validateForPlayback(first)); }), Failure::authenticationFailed);
  const std::size_t asked = control_->ranges.size();
  StreamingMp4PlaintextValidator again;
  waitForTask(session->validateForPlayback(again));
  EXPECT_TRUE(session->isValidated());
  ASSERT_GT(control_->ranges.size(), asked);
  EXPECT_EQ(control_->ranges[asked].first, 0);
  EXPECT_EQ(waitForTask(session->readPlaintextRange(0, 3 * kChunk + 5)), mp4Clip(3 * kChunk + 5));
  waitForTask(session->close());
}

TEST_F(CloudMediaReadSessionTest, AClipThatIsNotMp4FailsTheValidatorsOwnCheck) {
  const QByteArray notMp4 = files_.encryptToBytes(QByteArray(5000, 'z'));
  auto session = open(notMp4, manifestFor(notMp4));
  StreamingMp4PlaintextValidator validator;
  EXPECT_THROW(waitForTask(session->validateForPlayback(validator)), InvalidMp4ContainerException);
  EXPECT_FALSE(session->isValidated());
  waitForTask(session->close());
}

TEST_F(CloudMediaReadSessionTest, AFailedCloseKeepsWhatIsLeftForTheNextClose) {
  auto session = open();
  StreamingMp4PlaintextValidator validator;
  waitForTask(session->validateForPlayback(validator));
  control_->failClose = true;
  EXPECT_THROW(waitForTask(session->close()), std::runtime_error);
  EXPECT_FALSE(session->isClosed());
  EXPECT_TRUE(cacheDirectories().isEmpty());  // the cache went even though the source did not
  EXPECT_EQ(failureOf([&] { waitForTask(session->readPlaintextRange(0, 1)); }), Failure::sessionClosed);
  control_->failClose = false;
  waitForTask(session->close());
  EXPECT_TRUE(session->isClosed());
  EXPECT_EQ(control_->closes, 2);
}

}  // namespace
}  // namespace qf
