/*
 * Checks that an encrypted container opens when its bytes, the caller's record of it and the
 * master key agree, is refused with a specific code when they do not, and then serves bounded
 * ranges of plaintext while still checking the file. The suite encrypts one container and keeps
 * its bytes in memory. Tests alter a copy and pass it through open(), or write a file under a
 * known path when they must change it behind a live session. The shared bytes stay as they were,
 * so the tests can run in any order.
 */
#include "domain/media/media_library_constraints.h"
#include "storage/container/container_test_support.h"
#include "support/pipeline_threads.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qf {
namespace {

constexpr auto containerFailureOf = testing::failureOf<EncryptedMediaContainerException>;
using F = EncryptedMediaContainerFailure;
using testing::hexSha256;
using testing::patternedPlaintext;
using testing::pipelineThreadsBecome;
using testing::readFile;
using testing::writeFile;

// Plaintext bytes in a full chunk, and also the longest range a single readRange accepts.
constexpr qsizetype kMiB = 1048576;
// Encryption and opening must be given the same binding: its digest sits in the header, and
// another value is refused as authenticationFailed.
const QByteArray kBinding = QByteArrayLiteral("{\"id\":\"m_0123\"}");

// One container of three chunks (two full, one of 100 bytes), written once for the suite.
class EncryptedMediaReadSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    plaintext_ = new QByteArray(patternedPlaintext(2 * kMiB + 100));
    writeFile(dir_->filePath("source.bin"), *plaintext_);
    EncryptedMediaContainer container;
    // A separate object from the fixture's key_, yet it must hold the same key and id, or no test
    // could open the container made here.
    auto key = testing::fixedMasterKey();
    metadata_ = new EncryptedMediaContainerMetadata(
        waitForTask(container.encryptFile(kBinding, dir_->filePath("good.qfm"), plaintext_->size(),
                                          hexSha256(*plaintext_), *key, dir_->filePath("source.bin"))));
    // Read after waitForTask has returned, when the container is completely written. Tests take
    // their copies from this instead of encrypting again.
    stored_ = new QByteArray(readFile(dir_->filePath("good.qfm")));
  }
  static void TearDownTestSuite() {
    delete stored_;
    delete metadata_;
    delete plaintext_;
    delete dir_;
  }

  // What the caller claims about a container, kept apart from its bytes so that a test can falsify
  // either side alone. The two digests start empty; record() fills them in.
  struct Expectation {
    QByteArray binding = kBinding;
    std::int64_t plaintextLength = 2 * kMiB + 100;
    QString plaintextSha;
    // Plaintext, one 16-byte tag for each of the three chunks, and the 176-byte header: 2,097,252
    // + 48 + 176 = 2,097,476.
    std::int64_t storedLength = 2 * kMiB + 100 + 3 * 16 + 176;
    QString storedSha;
  };
  // The truthful record of the shared container. Returned by value, so a test can change one field
  // without affecting the next case.
  Expectation record() const {
    return Expectation{kBinding, plaintext_->size(), metadata_->plaintextSha256, metadata_->storedByteLength,
                       metadata_->storedSha256};
  }

  // Writes the bytes to a new path and returns the task of opening them, without waiting for it.
  // The record and key are taken by reference, so temporaries passed here must last until the task
  // ends; wrapping the call in waitForTask or containerFailureOf within one expression does that.
  QCoro::Task<std::unique_ptr<EncryptedMediaReadSession>> open(const QByteArray &fileBytes, const Expectation &e,
                                                               const MediaEncryptionMasterKey &key) {
    // The counter restarts with each test's fixture while the directory is shared, so a later test
    // overwrites the case files of an earlier one.
    const QString path = dir_->filePath(QStringLiteral("case%1.qfm").arg(++counter_));
    writeFile(path, fileBytes);
    return container_.openValidatedReadSession(e.binding, path, e.plaintextLength, e.plaintextSha, e.storedLength,
                                               e.storedSha, key);
  }

  static QTemporaryDir *dir_;
  static QByteArray *plaintext_;
  static QByteArray *stored_;
  static EncryptedMediaContainerMetadata *metadata_;
  int counter_ = 0;
  EncryptedMediaContainer container_;
  std::unique_ptr<MediaEncryptionMasterKey> key_ = testing::fixedMasterKey();
};

QTemporaryDir *EncryptedMediaReadSessionTest::dir_ = nullptr;
QByteArray *EncryptedMediaReadSessionTest::plaintext_ = nullptr;
QByteArray *EncryptedMediaReadSessionTest::stored_ = nullptr;
EncryptedMediaContainerMetadata *EncryptedMediaReadSessionTest::metadata_ = nullptr;

// Alters one thing at a time and expects an exact code. Broken structure gives containerCorrupt, a
// whole container that fails its keys or digests gives authenticationFailed, and a record that
// contradicts itself gives invalidInput.
TEST_F(EncryptedMediaReadSessionTest, EveryTamperingIsRefusedWithItsCode) {
  struct Case {
    const char *name;
    qsizetype offset;
    char value;  // XOR mask, or the byte written when set is true
    bool set;
    F expected;
  };
  // The layout behind the offsets: a 176-byte header, then each chunk's ciphertext followed by its
  // 16-byte tag. The second chunk therefore starts at 176 + 1,048,576 + 16 = 1,048,768.
  const qsizetype chunk1 = 176 + kMiB + 16;
  // Whether a header change counts as corrupt depends on whether the fields still fit together.
  // Flipping the length's low bit turns 2,097,252 into 2,097,253, which still needs three chunks,
  // so authentication has to catch it. Flipping the count's low bit turns 3 into 2, which
  // contradicts the length and is corrupt.
  const std::vector<Case> cases = {
      {"magic", 0, 0x01, false, F::containerCorrupt},
      {"version 2", 9, 2, true, F::unsupportedFormatVersion},
      {"header length", 11, 0x01, false, F::containerCorrupt},
      {"chunk size 1,048,577", 15, 1, true, F::containerCorrupt},
      {"plaintext length", 23, 0x01, false, F::authenticationFailed},
      {"chunk count", 27, 0x01, false, F::containerCorrupt},
      {"key id", 28, 0x01, false, F::authenticationFailed},
      {"plaintext digest", 44, 0x01, false, F::authenticationFailed},
      {"binding digest", 76, 0x01, false, F::authenticationFailed},
      {"wrap nonce", 108, 0x01, false, F::authenticationFailed},
      {"chunk nonce prefix", 120, 0x01, false, F::authenticationFailed},
      {"wrapped key", 130, 0x01, false, F::authenticationFailed},
      {"wrap tag", 175, 0x01, false, F::authenticationFailed},
      {"first chunk ciphertext", 176, 0x01, false, F::authenticationFailed},
      {"first chunk tag", 176 + kMiB + 15, 0x01, false, F::authenticationFailed},
      {"second chunk ciphertext", chunk1 + 500, 0x01, false, F::authenticationFailed},
      {"last byte", stored_->size() - 1, 0x01, false, F::authenticationFailed},
  };
  for (const Case &c : cases) {
    QByteArray bytes = *stored_;
    // The write detaches the copy from stored_, so each case starts from intact bytes.
    bytes[c.offset] = c.set ? c.value : static_cast<char>(bytes[c.offset] ^ c.value);
    EXPECT_EQ(containerFailureOf(open(bytes, record(), *key_)), c.expected) << c.name;
  }
  // Order and length.
  QByteArray swapped = *stored_;
  // Both pieces come from stored_, not from the half-swapped copy, or the second replace would put
  // back what the first one moved. The chunks are equally long and intact, so their position is
  // all that is wrong.
  swapped.replace(176, kMiB + 16, stored_->mid(chunk1, kMiB + 16));
  swapped.replace(chunk1, kMiB + 16, stored_->mid(176, kMiB + 16));
  EXPECT_EQ(containerFailureOf(open(swapped, record(), *key_)), F::authenticationFailed) << "swapped chunks";
  EXPECT_EQ(containerFailureOf(open(stored_->chopped(1), record(), *key_)), F::containerCorrupt) << "truncated";
  EXPECT_EQ(containerFailureOf(open(*stored_ + "x", record(), *key_)), F::containerCorrupt) << "extended";
  EXPECT_EQ(containerFailureOf(open(stored_->left(100), record(), *key_)), F::containerCorrupt) << "short header";
  // A container that is whole but is not the one the record describes.
  Expectation other = record();
  other.binding = "{\"id\":\"m_other\"}";
  EXPECT_EQ(containerFailureOf(open(*stored_, other, *key_)), F::authenticationFailed) << "binding";
  other = record();
  other.storedSha = QString(64, QLatin1Char('0'));
  EXPECT_EQ(containerFailureOf(open(*stored_, other, *key_)), F::authenticationFailed) << "stored digest";
  other = record();
  other.plaintextSha = QString(64, QLatin1Char('0'));
  EXPECT_EQ(containerFailureOf(open(*stored_, other, *key_)), F::authenticationFailed) << "plaintext digest";
  other = record();
  other.plaintextLength -= 1;
  // Both lengths drop together so that the record stays consistent: 2,097,251 + 48 + 176 =
  // 2,097,475. The file, at 2,097,476 bytes, is then what disagrees.
  other.storedLength -= 1;
  EXPECT_EQ(containerFailureOf(open(*stored_, other, *key_)), F::containerCorrupt) << "one byte longer than recorded";
  // Now the record contradicts itself: it claims 2,097,480 stored bytes where its plaintext length
  // calls for 2,097,475.
  other.storedLength += 5;
  EXPECT_EQ(containerFailureOf(open(*stored_, other, *key_)), F::invalidInput) << "inconsistent record";
  EXPECT_EQ(containerFailureOf(open(*stored_, record(), *testing::fixedMasterKey(0x11, 0x23))), F::authenticationFailed)
      << "other key id";
  EXPECT_EQ(containerFailureOf(open(*stored_, record(), *testing::fixedMasterKey(0x12, 0x22))), F::authenticationFailed)
      << "other key, same id";
  // Calls the container directly, because open() would create the file that has to be absent.
  EXPECT_EQ(containerFailureOf(container_.openValidatedReadSession(
                kBinding, dir_->filePath("absent.qfm"), plaintext_->size(), metadata_->plaintextSha256,
                metadata_->storedByteLength, metadata_->storedSha256, *key_)),
            F::sourceUnavailable);
  // Asserted because a link that was not created would also give sourceUnavailable, and the check
  // below would pass without testing links. The target is the good container, so the refusal is
  // about the link itself.
  ASSERT_EQ(::symlink(QFile::encodeName(dir_->filePath("good.qfm")).constData(),
                      QFile::encodeName(dir_->filePath("link.qfm")).constData()),
            0);
  EXPECT_EQ(containerFailureOf(container_.openValidatedReadSession(
                kBinding, dir_->filePath("link.qfm"), plaintext_->size(), metadata_->plaintextSha256,
                metadata_->storedByteLength, metadata_->storedSha256, *key_)),
            F::sourceUnavailable);
}

// A container of more chunks than validation keeps in flight: a flipped bit in the first, a middle or
// the last chunk, or in a tag, refuses the opening, and every worker of the validation has ended.
TEST_F(EncryptedMediaReadSessionTest, AFlippedBitAnywhereInALongContainerRefusesTheOpening) {
  const QByteArray plaintext = patternedPlaintext(9 * kMiB + 7);
  writeFile(dir_->filePath("long.bin"), plaintext);
  const EncryptedMediaContainerMetadata made = waitForTask(container_.encryptFile(
      kBinding, dir_->filePath("long.qfm"), plaintext.size(), hexSha256(plaintext), *key_, dir_->filePath("long.bin")));
  // Confirms that encryption has left no pipeline threads behind, so the counts in the loop
  // concern the openings alone.
  EXPECT_TRUE(pipelineThreadsBecome(0));
  const QByteArray stored = readFile(dir_->filePath("long.qfm"));
  // Ten chunks: nine full ones and a last one of 7 bytes plus its tag, 9,437,527 bytes in all. The
  // offsets below depend on this size.
  ASSERT_EQ(stored.size(), 176 + 9 * (kMiB + 16) + 7 + 16);
  const Expectation expected{kBinding, plaintext.size(), made.plaintextSha256, made.storedByteLength,
                             made.storedSha256};
  const qsizetype chunk4 = 176 + 4 * (kMiB + 16);
  // In order: the first ciphertext byte, the inside of the fifth chunk, the last byte of that
  // chunk's tag, the last chunk's ciphertext and the last byte of its tag. The last chunk is 23
  // bytes long, so 20 from the end is still ciphertext.
  for (qsizetype at : {qsizetype{176}, chunk4 + kMiB / 3, chunk4 + kMiB + 15, stored.size() - 20, stored.size() - 1}) {
    QByteArray bytes = stored;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    EXPECT_EQ(containerFailureOf(open(bytes, expected, *key_)), F::authenticationFailed) << at;
    EXPECT_TRUE(pipelineThreadsBecome(0)) << at;
  }
  // The unaltered bytes must open, which shows that the flips caused the refusals above. The range
  // then takes three bytes from the end of one chunk and four from the start of the next.
  auto session = waitForTask(open(stored, expected, *key_));
  EXPECT_EQ(waitForTask(session->readRange(8 * kMiB - 3, 8 * kMiB + 4)), plaintext.mid(8 * kMiB - 3, 7));
}

// Ranges are half-open, so an end equal to the length is valid and equal ends give empty bytes.
TEST_F(EncryptedMediaReadSessionTest, RangesAndSnapshotsHonourTheirLimits) {
  auto session = waitForTask(open(*stored_, record(), *key_));
  const std::int64_t length = plaintext_->size();
  EXPECT_EQ(waitForTask(session->readRange(0, 0)), QByteArray());
  EXPECT_EQ(waitForTask(session->readRange(length - 1, length)), plaintext_->right(1));
  // Ten bytes from each side of the first chunk boundary, so the result is joined from two chunks.
  EXPECT_EQ(waitForTask(session->readRange(kMiB - 10, kMiB + 10)), plaintext_->mid(kMiB - 10, 20));
  EXPECT_EQ(waitForTask(session->readRange(0, kMiB)), plaintext_->left(kMiB));
  // This range lies inside the file, so its length, one byte over the limit, is the sole reason
  // for refusal.
  EXPECT_EQ(containerFailureOf(session->readRange(0, kMiB + 1)), F::rangeTooLarge);
  EXPECT_EQ(containerFailureOf(session->readRange(5, 4)), F::invalidInput);
  EXPECT_EQ(containerFailureOf(session->readRange(-1, 4)), F::invalidInput);
  EXPECT_EQ(containerFailureOf(session->readRange(length - 1, length + 1)), F::invalidInput);
  // One byte over 64 MiB. A limit that is itself out of range is invalidInput; a valid limit
  // smaller than the plaintext is snapshotTooLarge.
  EXPECT_EQ(containerFailureOf(session->readSnapshot(67108865)), F::invalidInput);
  EXPECT_EQ(containerFailureOf(session->readSnapshot(0)), F::invalidInput);
  EXPECT_EQ(containerFailureOf(session->readSnapshot(length - 1)), F::snapshotTooLarge);
  EXPECT_EQ(waitForTask(session->readSnapshot(length)), *plaintext_);
  waitForTask(session->close());
}

TEST_F(EncryptedMediaReadSessionTest, CloseRefusesQueuedReadsAndIsShared) {
  auto session = waitForTask(open(*stored_, record(), *key_));
  EXPECT_EQ(session->toString(), "EncryptedMediaReadSession(closed: false, fields: [REDACTED])");
  // The coroutine reaches session through the lambda's captures, which live in the lambda object
  // and not in the coroutine frame. It is therefore a named variable that outlives the wait.
  auto run = [&]() -> QCoro::Task<int> {
    // Both reads are queued; neither has started when close() is called.
    auto first = session->readRange(0, 10);
    auto second = session->readRange(10, 20);
    auto closing = session->close();
    auto again = session->close();
    int refused = 0;
    for (auto *read : {&first, &second}) {
      try {
        co_await std::move(*read);
      } catch (const EncryptedMediaContainerException &error) {
        // A read that succeeds or fails with another code is not counted, so the expected total of
        // 2 means both were refused by the close.
        if (error.failure() == F::sessionClosed) ++refused;
      }
    }
    co_await std::move(closing);
    co_await std::move(again);
    co_return refused;
  };
  EXPECT_EQ(waitForTask(run()), 2);
  EXPECT_TRUE(session->isClosed());
  EXPECT_EQ(session->toString(), "EncryptedMediaReadSession(closed: true, fields: [REDACTED])");
  EXPECT_EQ(containerFailureOf(session->readRange(0, 1)), F::sessionClosed);
  waitForTask(session->close());
}

TEST_F(EncryptedMediaReadSessionTest, ATruncatedFileFailsTheNextRead) {
  // Written by hand instead of through open(), because the test needs the path to shorten the file
  // later.
  const QString path = dir_->filePath("truncate.qfm");
  writeFile(path, *stored_);
  auto session =
      waitForTask(container_.openValidatedReadSession(kBinding, path, plaintext_->size(), metadata_->plaintextSha256,
                                                      metadata_->storedByteLength, metadata_->storedSha256, *key_));
  EXPECT_EQ(waitForTask(session->readRange(0, 10)), plaintext_->left(10));
  // The last chunk starts at 2,097,360 and takes 116 bytes; cutting 50 leaves 66 of them. The
  // first chunk keeps all its bytes, yet the next read, which lies wholly in it, is expected to
  // fail too.
  ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), stored_->size() - 50), 0);
  EXPECT_EQ(containerFailureOf(session->readRange(10, 20)), F::containerCorrupt);  // served from the cache
  EXPECT_EQ(containerFailureOf(session->readRange(2 * kMiB, 2 * kMiB + 100)), F::containerCorrupt);  // short read
  waitForTask(session->close());
}

// Every chunk, the first as well, is read and authenticated when it is first asked for, not taken
// from the validation: a chunk changed on disk after the session opened refuses to be served.
TEST_F(EncryptedMediaReadSessionTest, EveryChunkIsAuthenticatedWhenFirstServed) {
  const QString path = dir_->filePath("changed-later.qfm");
  for (const std::int64_t chunk : {0, 1, 2}) {
    SCOPED_TRACE(chunk);
    // Restores the good container, which the previous round left altered, so that the new session
    // can open.
    writeFile(path, *stored_);
    auto session =
        waitForTask(container_.openValidatedReadSession(kBinding, path, plaintext_->size(), metadata_->plaintextSha256,
                                                        metadata_->storedByteLength, metadata_->storedSha256, *key_));
    QByteArray changed = *stored_;
    // Ten bytes into the chunk's ciphertext, just past the ten bytes requested below. The
    // requested bytes are unchanged, but the tag covers the whole chunk, so the read must still
    // fail.
    const qsizetype at = 176 + chunk * (kMiB + 16) + 10;
    changed[at] = char(changed[at] ^ 0x01);
    QFile file(path);
    // ReadWrite does not truncate, so the same file is overwritten in place at its old size and a
    // length check cannot be what refuses the read.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(changed), changed.size());
    // Flushes what QFile has buffered, so that the change is on disk before the session reads.
    file.close();
    EXPECT_EQ(containerFailureOf(session->readRange(chunk * kMiB, chunk * kMiB + 10)), F::authenticationFailed);
    waitForTask(session->close());
  }
}

}  // namespace
}  // namespace qf
