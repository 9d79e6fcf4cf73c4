/*
 * Checks a worker that computes two SHA-256 digests in one run, one over a container's stored
 * bytes and one over its plaintext. A run is started, takes a header and then pairs of stored and
 * plain chunks, one request at a time, and ends by finish, which gives the digests, or by abort,
 * which gives none. Requests made after either end are refused as closed. The expected digests
 * come from hashing the same bytes in one piece, so the order of the requests matters.
 */
#include "security/crypto/sha256.h"
#include "storage/container/media_validation_digest_worker.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

namespace qf {
namespace {

constexpr auto failureOf = testing::failureOf<MediaValidationDigestWorkerException>;
using W = MediaValidationDigestFailure;

// Copies the fixed array into a QByteArray so that it can be compared with what sha256() returns.
QByteArray digestBytes(const std::array<std::uint8_t, 32> &digest) {
  return QByteArray(reinterpret_cast<const char *>(digest.data()), 32);
}

// The header counts towards the stored digest alone: here 176 + 40 + 20 = 236 stored bytes against
// 24 + 4 = 28 of plaintext. Different letters and lengths make a swapped or reordered piece show
// up in a digest.
TEST(MediaValidationDigestWorkerTest, HashesStoredBytesAndPlaintextOnTheWorkerThread) {
  auto worker = waitForTask(MediaValidationDigestWorker::start());
  waitForTask(worker->addStoredHeader(QByteArray(176, 'h')));
  waitForTask(worker->addChunk(QByteArray(40, 's'), QByteArray(24, 'p')));
  waitForTask(worker->addChunk(QByteArray(20, 't'), QByteArray(4, 'q')));
  const MediaValidationDigests digests = waitForTask(worker->finish());
  EXPECT_EQ(digestBytes(digests.plaintextSha256), sha256(QByteArray(24, 'p') + QByteArray(4, 'q')));
  EXPECT_EQ(digestBytes(digests.storedSha256),
            sha256(QByteArray(176, 'h') + QByteArray(40, 's') + QByteArray(20, 't')));
  // finish can be called once; afterwards it and further chunks are refused, while abort still
  // completes without an error.
  EXPECT_EQ(failureOf(worker->finish()), W::closed);
  EXPECT_EQ(failureOf(worker->addChunk(QByteArray(1, 'a'), QByteArray(1, 'b'))), W::closed);
  waitForTask(worker->abort());  // after the end, abort completes
}

TEST(MediaValidationDigestWorkerTest, HeaderOnlyRunDigestsTheEmptyPlaintext) {
  auto worker = waitForTask(MediaValidationDigestWorker::start());
  waitForTask(worker->addStoredHeader(QByteArray(176, 'h')));
  const MediaValidationDigests digests = waitForTask(worker->finish());
  // With no chunks the result is the SHA-256 of zero bytes, a real digest and not an empty value.
  EXPECT_EQ(digestBytes(digests.plaintextSha256), sha256(QByteArray()));
  EXPECT_EQ(digestBytes(digests.storedSha256), sha256(QByteArray(176, 'h')));
}

TEST(MediaValidationDigestWorkerTest, OversizedAndOverlappingRequestsAreRefusedWithoutDisturbingTheRun) {
  auto worker = waitForTask(MediaValidationDigestWorker::start());
  EXPECT_EQ(failureOf(worker->addStoredHeader(QByteArray(177, 'h'))), W::invalidInput);
  // The stored limit is a full chunk with its tag, 1,048,576 + 16 = 1,048,592, and the plaintext
  // limit is 1,048,576. Each call exceeds one limit by a single byte and keeps the other argument
  // valid.
  EXPECT_EQ(failureOf(worker->addChunk(QByteArray(1048593, 's'), QByteArray(1, 'p'))), W::invalidInput);
  EXPECT_EQ(failureOf(worker->addChunk(QByteArray(1, 's'), QByteArray(1048577, 'p'))), W::invalidInput);
  // The first chunk is still unanswered when the second is sent, which is what makes the worker
  // busy. The first is awaited afterwards, so it has been hashed before finish is called.
  auto overlapping = [&]() -> QCoro::Task<int> {
    auto first = worker->addChunk(QByteArray(10, 's'), QByteArray(10, 'p'));
    int busy = 0;
    try {
      co_await worker->addChunk(QByteArray(10, 's'), QByteArray(10, 'p'));
    } catch (const MediaValidationDigestWorkerException &error) {
      if (error.failure() == W::busy) ++busy;
    }
    co_await std::move(first);
    co_return busy;
  };
  EXPECT_EQ(waitForTask(overlapping()), 1);
  const MediaValidationDigests digests = waitForTask(worker->finish());
  // Ten bytes and not twenty: neither the busy chunk nor the oversized ones reached the digest.
  EXPECT_EQ(digestBytes(digests.plaintextSha256), sha256(QByteArray(10, 'p')));
}

TEST(MediaValidationDigestWorkerTest, AbortEndsTheRunWithoutDigests) {
  auto worker = waitForTask(MediaValidationDigestWorker::start());
  waitForTask(worker->addStoredHeader(QByteArray(176, 'h')));
  // The second abort is asked for before the first has been awaited, and both must complete.
  auto both = [&]() -> QCoro::Task<> {
    auto first = worker->abort();
    auto second = worker->abort();
    co_await std::move(first);
    co_await std::move(second);
  };
  waitForTask(both());
  EXPECT_EQ(failureOf(worker->finish()), W::closed);
  EXPECT_EQ(failureOf(worker->addStoredHeader(QByteArray(1, 'h'))), W::closed);
}

TEST(MediaValidationDigestWorkerTest, ManyShortLivedRunsEndSoundlyWhateverTheirLastRequest) {
  // Many worker threads alive at once, each ended a different way, some with a request still on its
  // way to the worker when the end is asked for; every run ends, digests only where finished.
  enum class Ending { finish, abort, abortWithChunkInFlight, finishAndAbortTogether, endedByOwnerGoing };
  constexpr Ending kEndings[] = {Ending::finish, Ending::abort, Ending::abortWithChunkInFlight,
                                 Ending::finishAndAbortTogether, Ending::endedByOwnerGoing};
  const QByteArray header(176, 'h');
  const QByteArray stored(64, 's');
  const QByteArray plaintext(48, 'p');
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<MediaValidationDigestWorker>> workers;
    // All fifteen workers are started before any is ended. With five endings, each is used three
    // times a round, which makes sixty runs over the four rounds.
    for (int i = 0; i < 15; ++i) workers.push_back(waitForTask(MediaValidationDigestWorker::start()));
    for (std::size_t i = 0; i < workers.size(); ++i) {
      auto &worker = workers[i];
      const Ending ending = kEndings[i % std::size(kEndings)];
      SCOPED_TRACE(static_cast<int>(ending));
      waitForTask(worker->addStoredHeader(header));
      switch (ending) {
        case Ending::finish: {
          waitForTask(worker->addChunk(stored, plaintext));
          const MediaValidationDigests digests = waitForTask(worker->finish());
          EXPECT_EQ(digestBytes(digests.storedSha256), sha256(header + stored));
          EXPECT_EQ(digestBytes(digests.plaintextSha256), sha256(plaintext));
          break;
        }
        case Ending::abort:
          waitForTask(worker->abort());
          EXPECT_EQ(failureOf(worker->finish()), W::closed);
          break;
        case Ending::abortWithChunkInFlight: {
          auto chunk = worker->addChunk(stored, plaintext);
          auto aborting = worker->abort();
          waitForTask(std::move(aborting));
          waitForTask(std::move(chunk));  // the chunk was answered before the run ended
          EXPECT_EQ(failureOf(worker->addChunk(stored, plaintext)), W::closed);
          break;
        }
        case Ending::finishAndAbortTogether: {
          // The worker is a parameter because parameters are copied into the coroutine frame,
          // while a capture would stay in the lambda object.
          auto both = [](MediaValidationDigestWorker *run) -> QCoro::Task<int> {
            auto finishing = run->finish();
            auto aborting = run->abort();
            int closed = 0;
            try {
              co_await std::move(finishing);
            } catch (const MediaValidationDigestWorkerException &error) {
              if (error.failure() == W::closed) ++closed;
            }
            co_await std::move(aborting);
            co_return closed;
          };
          // An abort asked for while finish is under way wins: finish fails as closed and gives no
          // digests.
          EXPECT_EQ(waitForTask(both(worker.get())), 1);
          break;
        }
        case Ending::endedByOwnerGoing:
          waitForTask(worker->addChunk(stored, plaintext));
          break;  // never finished: the owner going stops and joins the thread
      }
      // Destroys each worker before the next one is handled. For endedByOwnerGoing this is the
      // ending under test; for the others the run is already over.
      worker.reset();
    }
  }
}

}  // namespace
}  // namespace qf
