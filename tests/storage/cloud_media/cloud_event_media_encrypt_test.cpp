// The writer's refusals and its custody of the destination: every failure leaves no file it made,
// an existing file is never touched, a reader that breaks its promise is sourceChanged, and a
// cancellation stops the encryption and closes its reader (or blocks the container until settled).
#include "cloud_media_test_support.h"

#include "platform/filesystem/local_file_layer.h"
#include "support/file_size_limit.h"
#include "support/pipeline_threads.h"

#include <QDir>
#include <QTimer>

#include <QCoroTimer>

#include <optional>

namespace qf {
namespace {

using namespace qf::testing;
using Failure = CloudEventMediaContainerFailure;

// Every test gets its own fixture instance, so a container blocked by an unclosed reader in one
// test cannot refuse work in the next. Members are destroyed in reverse order, so files_ outlives
// the container that writes into it.
class CloudEventMediaEncryptTest : public ::testing::Test {
 protected:
  // Each encryption with a fresh cancellation, as the upload coordinator makes one per upload.
  Failure encryptFailure(MemoryPlaintextSource &source, const QString &destination,
                         const QByteArray &key = testEventKey()) {
    // A cancellation keeps its state: once cancelled it refuses any new reader. Sharing one
    // between calls would let an earlier case decide the result of a later one.
    CloudEventMediaCancellation fresh;
    return failureOf([&] { waitForTask(container_.encrypt(fresh, destination, key, testScope(), source)); });
  }

  CloudMediaFiles files_;
  CloudEventMediaContainer container_;
  CloudEventMediaCancellation cancellation_;
  // Three full 1 MiB chunks and 5 bytes more, so the clip needs a fourth chunk that is nearly all
  // padding.
  const QByteArray clip_ = mp4Clip(3 * 1'048'576 + 5);
};

TEST_F(CloudEventMediaEncryptTest, ReadsAtMostOneChunkAtATimeAndClosesTheReader) {
  MemoryPlaintextSource source(descriptorOf(clip_), clip_);
  const QString destination = files_.path("ok.qfc");
  const auto result = waitForTask(container_.encrypt(cancellation_, destination, testEventKey(), testScope(), source));
  // 3,145,733 bytes at 1,048,576 per chunk round up to 4 chunks.
  EXPECT_EQ(result.chunkCount(), 4);
  // The reported length must match what is on disk: 1,056 bytes of prefix and header plus 4 sealed
  // chunks of 1,048,592 make 4,195,424.
  EXPECT_EQ(localFileStatus(destination).size, result.ciphertextByteLength());
  // Checks the size of each request and not just the total, so a change that reads the whole clip
  // into memory fails here even if the container stays right.
  for (std::int64_t asked : source.log().asked) {
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 1'048'576);
  }
  EXPECT_EQ(source.log().asked.back(), 1);  // the look past the end
  EXPECT_EQ(source.log().closes, 1);
  // A finished encryption lets go of its reader, so cancelling afterwards has nothing left to
  // close.
  EXPECT_FALSE(cancellation_.hasAttachedReader());
}

// A reader that writes into the encryption's own block makes the very container a copying reader
// makes; one that counts more bytes than the block had room for breaks its promise.
TEST_F(CloudEventMediaEncryptTest, AReaderFillingTheBlockInPlaceMakesTheSameContainer) {
  // An empty failure means the encryption must succeed; otherwise it holds the refusal expected.
  struct Case {
    const char *name;
    bool inPlace;
    std::int64_t overstated;
    std::optional<Failure> failure;
  };
  const Case cases[] = {
      {"read and copied", false, 0, std::nullopt},
      {"written in place", true, 0, std::nullopt},
      {"written in place, a byte overstated", true, 1, Failure::sourceChanged},
  };
  // Holds the copying reader's container, against which the in-place one is compared. Byte
  // equality is a fair test because keys and nonces are derived from the event key and scope, not
  // drawn at random.
  std::optional<QByteArray> first;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPlaintextSource source(descriptorOf(clip_), clip_);
    source.configure = [&c](MemoryPlaintextReader &reader) {
      reader.inPlace = c.inPlace;
      reader.overstated = c.overstated;
    };
    // A new name per case is required, since the container refuses a destination that already
    // exists.
    const QString destination = files_.path(QStringLiteral("p%1.qfc").arg(++n));
    if (c.failure) {
      EXPECT_EQ(encryptFailure(source, destination), *c.failure);
      EXPECT_EQ(localEntityType(destination), FileEntityType::notFound);
      // A refused case has no file to read back and must not become the baseline.
      continue;
    }
    CloudEventMediaCancellation fresh;
    waitForTask(container_.encrypt(fresh, destination, testEventKey(), testScope(), source));
    const QByteArray made = files_.readAll(destination);
    // The first case is compared with itself; the comparison starts to tell something at the
    // second case.
    if (!first) first = made;
    EXPECT_EQ(made, *first);
    EXPECT_EQ(source.log().closes, 1);
  }
  // Checked after the overstated case too, so a refusal in the middle of the work must also end
  // its worker threads.
  EXPECT_TRUE(pipelineThreadsBecome(0));
}

// The first three cases set the bytes against the descriptor, the last three the descriptor
// against the scope. Both kinds must give sourceChanged, not a separate code.
TEST_F(CloudEventMediaEncryptTest, BrokenPromisesAreSourceChangedAndLeaveNoFile) {
  struct Case {
    const char *name;
    CloudEventPlaintextDescriptor descriptor;
    QByteArray bytes;
    Failure failure;
  };
  QByteArray flipped = clip_;
  // Flipping one bit keeps the length right, so the digest alone can expose the change.
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  // The scope has revision 7, so a descriptor of revision 8 disagrees although both are valid
  // values. The time case is off by a single millisecond, so comparing times by whole seconds
  // would miss it.
  const Case cases[] = {
      {"fewer bytes than promised", descriptorOf(clip_), clip_.left(clip_.size() - 1), Failure::sourceChanged},
      {"a byte after the promised length", descriptorOf(clip_), clip_ + "x", Failure::sourceChanged},
      {"another digest", descriptorOf(clip_), flipped, Failure::sourceChanged},
      {"another camera revision", descriptorOf(clip_, 8), clip_, Failure::sourceChanged},
      {"another camera",
       CloudEventPlaintextDescriptor(kAlertId, 7, testScope().occurredAtUtc(), clip_.size(),
                                     descriptorOf(clip_).plaintextSha256()),
       clip_, Failure::sourceChanged},
      {"another time",
       CloudEventPlaintextDescriptor(kCameraId, 7, testScope().occurredAtUtc().addMSecs(1), clip_.size(),
                                     descriptorOf(clip_).plaintextSha256()),
       clip_, Failure::sourceChanged},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPlaintextSource source(c.descriptor, c.bytes);
    const QString destination = files_.path(QStringLiteral("f%1.qfc").arg(++n));
    EXPECT_EQ(encryptFailure(source, destination), c.failure);
    EXPECT_EQ(localEntityType(destination), FileEntityType::notFound);
    EXPECT_TRUE(pipelineThreadsBecome(0));
  }
  // The loop checks the destination names; this listing also catches a leftover under another
  // name, hidden files included.
  EXPECT_EQ(QDir(files_.dir().path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(CloudEventMediaEncryptTest, RefusedInputsAndDestinations) {
  MemoryPlaintextSource source(descriptorOf(clip_), clip_);
  // One byte short of the 32-byte event key.
  EXPECT_EQ(encryptFailure(source, files_.path("k.qfc"), QByteArray(31, 'k')), Failure::invalidInput);
  // The writer does not create missing folders.
  EXPECT_EQ(encryptFailure(source, files_.path("no-such-folder/x.qfc")), Failure::destinationUnavailable);

  // The inner block closes the file before the encryption runs, so the text is on disk when it is
  // compared below.
  const QString existing = files_.path("existing.qfc");
  {
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
  }
  // An existing destination is refused rather than overwritten, and the failure cleanup must not
  // delete a file this encryption did not create.
  EXPECT_EQ(encryptFailure(source, existing), Failure::destinationUnavailable);
  EXPECT_EQ(files_.readAll(existing), QByteArray("keep me"));

  MemoryPlaintextSource unopenable(descriptorOf(clip_), clip_);
  unopenable.failOpen = true;
  EXPECT_EQ(encryptFailure(unopenable, files_.path("u.qfc")), Failure::sourceUnavailable);
  EXPECT_EQ(localEntityType(files_.path("u.qfc")), FileEntityType::notFound);

  MemoryPlaintextSource failing(descriptorOf(clip_), clip_);
  failing.configure = [](MemoryPlaintextReader &reader) {
    // Reads at 0 and 1 MiB succeed and the one at 2 MiB fails, so the error arrives mid-clip, with
    // the reader open and work already under way.
    reader.failReadAt = [](std::int64_t position) { return position >= 2 * 1'048'576; };
  };
  EXPECT_EQ(encryptFailure(failing, files_.path("r.qfc")), Failure::sourceReadFailed);
  EXPECT_EQ(localEntityType(files_.path("r.qfc")), FileEntityType::notFound);
  EXPECT_EQ(failing.log().closes, 1);
  EXPECT_TRUE(pipelineThreadsBecome(0));
}

// A disk that fills while a long clip is written, its early MiB already with the system:
// destinationUnavailable, no file left, and every pass ended.
TEST_F(CloudEventMediaEncryptTest, ADiskFillingDuringALongClipLeavesNoFileAndNoThread) {
  // 24 chunks, long enough for the limit below to be reached well after the start.
  const QByteArray longClip = mp4Clip(24 * 1'048'576);
  MemoryPlaintextSource source(descriptorOf(longClip), longClip);
  const QString destination = files_.path("full.qfc");
  {
    // The container would need 25,167,264 bytes, but the limit stops it at 18,874,368. The block
    // ends the limit's lifetime, so the second encryption below runs without it.
    const FileSizeLimit full(18 * 1'048'576);
    EXPECT_EQ(encryptFailure(source, destination), Failure::destinationUnavailable);
  }
  EXPECT_EQ(localEntityType(destination), FileEntityType::notFound);
  EXPECT_EQ(source.log().closes, 1);
  EXPECT_TRUE(pipelineThreadsBecome(0));
  // The same clip on room enough is whole.
  MemoryPlaintextSource again(descriptorOf(longClip), longClip);
  CloudEventMediaCancellation fresh;
  // Reusing the same destination also proves the failed run removed its file, because an existing
  // one would be refused.
  EXPECT_NO_THROW(waitForTask(container_.encrypt(fresh, destination, testEventKey(), testScope(), again)));
}

// Three moments are covered: before the start, while the source opens, and between reads. Each
// must report cancelled and leave no file.
TEST_F(CloudEventMediaEncryptTest, CancellationStopsTheEncryptionAndClosesItsReader) {
  // Cancelled before the start: nothing is created.
  CloudEventMediaCancellation early;
  waitForTask(early.cancel());
  MemoryPlaintextSource untouched(descriptorOf(clip_), clip_);
  EXPECT_EQ(failureOf([&] {
              waitForTask(container_.encrypt(early, files_.path("e.qfc"), testEventKey(), testScope(), untouched));
            }),
            Failure::cancelled);
  EXPECT_EQ(localEntityType(files_.path("e.qfc")), FileEntityType::notFound);

  // Cancelled while the source opens: the new reader is attached, closed and the file removed.
  MemoryPlaintextSource opening(descriptorOf(clip_), clip_);
  // Runs inside the source's open, when no reader is attached yet. The cancellation therefore
  // finds nothing to close, and the reader that arrives afterwards must still be closed.
  opening.duringOpen = [this]() -> QCoro::Task<> {
    auto cancelling = cancellation_.cancel();
    co_await std::move(cancelling);
  };
  EXPECT_EQ(
      failureOf([&] {
        waitForTask(container_.encrypt(cancellation_, files_.path("o.qfc"), testEventKey(), testScope(), opening));
      }),
      Failure::cancelled);
  EXPECT_EQ(opening.log().closes, 1);
  EXPECT_FALSE(cancellation_.hasAttachedReader());
  EXPECT_EQ(localEntityType(files_.path("o.qfc")), FileEntityType::notFound);

  // Cancelled between reads of a running encryption.
  CloudEventMediaCancellation running;
  MemoryPlaintextSource reading(descriptorOf(clip_), clip_);
  // The lambda holds a copy of the cancellation. Copies share one state, which is why cancelling
  // this copy stops the encryption that was given the original.
  reading.configure = [running](MemoryPlaintextReader &reader) mutable {
    reader.failReadAt = [running](std::int64_t position) mutable {
      // The predicate cannot await, so the task is dropped after it has started. Returning false
      // lets the read itself succeed, leaving the cancellation as the sole reason to stop.
      if (position >= 1'048'576) (void)running.cancel();
      return false;
    };
  };
  EXPECT_EQ(failureOf([&] {
              waitForTask(container_.encrypt(running, files_.path("c.qfc"), testEventKey(), testScope(), reading));
            }),
            Failure::cancelled);
  EXPECT_EQ(localEntityType(files_.path("c.qfc")), FileEntityType::notFound);
  // A lower bound, because this case does not fix how many times the reader is closed, just that
  // it is.
  EXPECT_GE(reading.log().closes, 1);
}

TEST_F(CloudEventMediaEncryptTest, AReaderThatCannotCloseBlocksTheContainerUntilSettled) {
  // Ten bytes against a full-length descriptor force a failure, and the reader then also fails to
  // close.
  MemoryPlaintextSource stuck(descriptorOf(clip_), clip_.left(10));
  stuck.configure = [](MemoryPlaintextReader &reader) { reader.failClose = true; };
  // The first cause is reported; the failed close does not replace it.
  EXPECT_EQ(encryptFailure(stuck, files_.path("s.qfc")), Failure::sourceChanged);
  // The cancellation local to encryptFailure has gone out of scope by now, yet the container still
  // counts it. The container itself keeps track of readers that did not close.
  EXPECT_EQ(container_.unsettledCancellationCount(), 1u);

  CloudEventMediaCancellation next;
  MemoryPlaintextSource fine(descriptorOf(clip_), clip_);
  // This source is sound, but the container takes no new work while a reader is unsettled.
  EXPECT_EQ(failureOf([&] {
              waitForTask(container_.encrypt(next, files_.path("n.qfc"), testEventKey(), testScope(), fine));
            }),
            Failure::sourceUnavailable);
  // Settling tries the close again. A second failure is thrown to the caller and the reader stays
  // counted, so the container remains blocked and settling can be repeated.
  EXPECT_THROW(waitForTask(container_.settleEncryptionReaders()), std::runtime_error);
  EXPECT_EQ(container_.unsettledCancellationCount(), 1u);

  stuck.reader()->failClose = false;
  waitForTask(container_.settleEncryptionReaders());
  EXPECT_EQ(container_.unsettledCancellationCount(), 0u);
  // The same cancellation, source and destination now work, so the earlier refusal used up none of
  // them and created no file.
  EXPECT_NO_THROW(waitForTask(container_.encrypt(next, files_.path("n.qfc"), testEventKey(), testScope(), fine)));
}

TEST_F(CloudEventMediaEncryptTest, CancelIsSharedWhileItRunsAndAttachRefusesASecondReader) {
  CloudEventMediaCancellation cancellation;
  auto reader = std::make_shared<MemoryPlaintextReader>(QByteArray("ab"), std::nullopt, nullptr);
  waitForTask(cancellation.attach(reader));
  // Even the very same reader is refused a second time: one attachment at a time. The refusal
  // leaves the cancellation uncancelled.
  EXPECT_THROW(waitForTask(cancellation.attach(reader)), std::logic_error);
  EXPECT_FALSE(cancellation.isCancelled());
  auto first = cancellation.cancel();
  // The flag is set as soon as cancel() is called, before the task is awaited; the reader's close
  // follows later.
  EXPECT_TRUE(cancellation.isCancelled());
  // A second call during the first joins the running close, and both tasks must complete.
  auto second = cancellation.cancel();
  EXPECT_TRUE(cancellation.hasAttachedReader());  // closed on a later turn
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_FALSE(cancellation.hasAttachedReader());
  // The reader slot is free again, but a cancelled cancellation stays cancelled: attaching reports
  // cancelled, not the logic_error of an occupied slot.
  EXPECT_EQ(
      failureOf([&] {
        waitForTask(cancellation.attach(std::make_shared<MemoryPlaintextReader>(QByteArray(), std::nullopt, nullptr)));
      }),
      Failure::cancelled);
}

}  // namespace
}  // namespace qf
