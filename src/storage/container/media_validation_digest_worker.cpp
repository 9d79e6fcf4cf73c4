/*
 * Hashes the plaintext and the stored bytes of a container on a separate thread, giving two
 * SHA-256 digests. Requests reach the worker through the door, replies return as queued calls on
 * the owner's thread, and sequence numbers pair them. One data request may be outstanding at a
 * time. A terminal request, kind 3 for the digests or 4 to discard them, shuts the door and ends
 * the thread, and results are released only after that end. Use runs from start through the header
 * and the chunks in file order to finish or abort.
 */
#include "storage/container/media_validation_digest_worker.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/sha256.h"
#include "storage/container/worker_thread_door.h"

#include <QMetaObject>
#include <QPointer>

#include <QCoroFuture>

#include <algorithm>
#include <cstring>

namespace qf {

namespace media_validation_detail {

namespace {

// A copy of the bytes, in a returned buffer when there is one (no fresh pages per chunk).
Buffer copyOf(const QByteArray &bytes, Buffer spare = nullptr) {
  Buffer copy = spare ? std::move(spare) : std::make_shared<std::vector<std::uint8_t>>();
  copy->resize(static_cast<std::size_t>(bytes.size()));
  // An empty vector may give a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!bytes.isEmpty()) std::memcpy(copy->data(), bytes.constData(), copy->size());
  return copy;
}

void erase(const Buffer &buffer) {
  if (buffer) eraseBytes(*buffer);
}

}  // namespace

// Lives on the worker thread; sees only copies of the bytes, never files or keys.
class ThreadWorker final : public QObject {
 public:
  explicit ThreadWorker(MediaValidationDigestWorker *owner) : owner_(owner) {}

  // Set once, before the thread starts.
  void setDoor(std::shared_ptr<WorkerThreadDoor> door) { door_ = std::move(door); }

  // Runs on the new thread as it starts and tells the owner that the worker is reachable.
  void announce() {
    Reply announcement;
    announcement.sequence = 0;
    announcement.ok = true;
    post(std::move(announcement), true);
  }

  // Runs on the worker thread. Each request gets one reply, even when it is malformed or throws;
  // in those cases the thread also ends.
  void handle(Request request) {
    Reply reply;
    reply.sequence = request.sequence;
    bool end = false;
    try {
      switch (request.kind) {
        case 1:
          if (request.first && !request.second &&
              request.first->size() <= MediaValidationDigestWorker::kMaxHeaderBytes) {
            // The header belongs to the stored file but not to the plaintext, so it feeds one hash
            // only.
            stored_.update(ByteView(*request.first));
            reply.ok = true;
          } else {
            end = true;
          }
          break;
        case 2:
          if (request.first && request.second &&
              request.first->size() <= MediaValidationDigestWorker::kMaxStoredChunkBytes &&
              request.second->size() <= MediaValidationDigestWorker::kMaxPlaintextChunkBytes) {
            stored_.update(ByteView(*request.first));
            plaintext_.update(ByteView(*request.second));
            reply.ok = true;
          } else {
            end = true;
          }
          break;
        case 3:
        case 4: {
          // Set first, so a terminal request ends the thread even when it is malformed. Kind 4
          // also finishes both hashes, but wipes the results instead of sending them.
          end = true;
          if (request.first || request.second) break;
          auto plaintextDigest = std::make_shared<std::vector<std::uint8_t>>(kSha256Bytes);
          auto storedDigest = std::make_shared<std::vector<std::uint8_t>>(kSha256Bytes);
          plaintext_.finishInto(std::span<std::uint8_t, kSha256Bytes>(plaintextDigest->data(), kSha256Bytes));
          stored_.finishInto(std::span<std::uint8_t, kSha256Bytes>(storedDigest->data(), kSha256Bytes));
          if (request.kind == 3) {
            reply.plaintextDigest = std::move(plaintextDigest);
            reply.storedDigest = std::move(storedDigest);
          } else {
            eraseBytes(*plaintextDigest);
            eraseBytes(*storedDigest);
          }
          reply.ok = true;
          break;
        }
        default: end = true;
      }
    } catch (...) {
      // Digests may already have moved into the reply, so they are wiped before it is replaced.
      // The new reply keeps the sequence number, which lets the owner match the failure to its
      // request.
      erase(reply.plaintextDigest);
      erase(reply.storedDigest);
      reply = Reply{};
      reply.sequence = request.sequence;
      end = true;
    }
    // Wiped before the buffers travel back, so a spare does not carry old plaintext.
    erase(request.first);
    erase(request.second);
    if (reply.ok && (request.kind == 1 || request.kind == 2)) {
      reply.returnedFirst = std::move(request.first);
      reply.returnedSecond = std::move(request.second);
    }
    // Shut first: once the owner sees the last reply, nothing it sends can be queued any more.
    if (end) door_->shut();
    post(std::move(reply), false);
    // quit() takes effect once this handler returns. The reply is already in the owner's event
    // queue by then, ahead of the finished signal, so the owner handles it before handleExit.
    if (end) QThread::currentThread()->quit();
  }

 private:
  void post(Reply reply, bool announcement) {
    // With the owner as context the lambda runs on the owner's thread, and Qt discards it if the
    // owner is destroyed first.
    QMetaObject::invokeMethod(
        owner_,
        [owner = owner_, reply = std::move(reply), announcement]() mutable {
          owner->receiveFromWorker(reply, announcement);
        },
        Qt::QueuedConnection);
  }

  MediaValidationDigestWorker *owner_;
  std::shared_ptr<WorkerThreadDoor> door_;
  Sha256 plaintext_;
  Sha256 stored_;
};

}  // namespace media_validation_detail

const char *mediaValidationDigestFailureName(MediaValidationDigestFailure failure) {
  switch (failure) {
    case MediaValidationDigestFailure::invalidInput: return "invalidInput";
    case MediaValidationDigestFailure::busy: return "busy";
    case MediaValidationDigestFailure::closed: return "closed";
    case MediaValidationDigestFailure::startFailed: return "startFailed";
    case MediaValidationDigestFailure::workerFailed: return "workerFailed";
    case MediaValidationDigestFailure::protocolFailed: return "protocolFailed";
  }
  return "workerFailed";
}

void MediaValidationDigests::erase() {
  eraseBytes(plaintextSha256);
  eraseBytes(storedSha256);
}

// Held by shared pointer because dataRequest still needs it after receive or handleExit has
// emptied pending_.
struct MediaValidationDigestWorker::Pending {
  std::int64_t sequence = 0;
  SharedOperation<> done;  // settled by hand when the reply arrives or the thread ends
  std::optional<MediaValidationDigestFailure> failure;
};

void MediaValidationDigestWorker::fail(MediaValidationDigestFailure failure) {
  throw MediaValidationDigestWorkerException(failure);
}

MediaValidationDigestWorker::MediaValidationDigestWorker() = default;

// The thread is joined before the worker is deleted, since handle may still be running in it.
// wait() blocks the caller until the current request is done.
MediaValidationDigestWorker::~MediaValidationDigestWorker() {
  if (thread_) {
    thread_->quit();
    thread_->wait();
  }
  // A thread that never ran never shut the door; nothing may reach the worker once it is gone.
  if (door_) door_->shut();
  delete worker_;
  eraseOwnedDigests();
}

// `run` owns the object throughout, so a failure at any step destroys it and joins its thread.
QCoro::Task<std::unique_ptr<MediaValidationDigestWorker>> MediaValidationDigestWorker::start() {
  std::unique_ptr<MediaValidationDigestWorker> run(new MediaValidationDigestWorker());
  MediaValidationDigestWorker *self = run.get();
  self->thread_ = std::make_unique<QThread>();
  self->thread_->setObjectName(QStringLiteral("quillfence-media-validation-sha256"));
  self->worker_ = new media_validation_detail::ThreadWorker(self);
  // Qt moves only objects without a parent to another thread, which is why the destructor deletes
  // the worker by hand.
  self->worker_->moveToThread(self->thread_.get());
  self->door_ = WorkerThreadDoor::attach(self->thread_.get(), self->worker_);
  self->worker_->setDoor(self->door_);
  // `started` is emitted on the new thread, so the direct connection runs announce there. The
  // queued one below brings handleExit back to the owner's thread.
  QObject::connect(
      self->thread_.get(), &QThread::started, self->worker_, [worker = self->worker_] { worker->announce(); },
      Qt::DirectConnection);
  QObject::connect(
      self->thread_.get(), &QThread::finished, self, [self] { self->handleExit(); }, Qt::QueuedConnection);
  self->thread_->start();
  // A thread that could not be created sends neither an announcement nor an exit, and the wait
  // below would not end.
  if (!self->thread_->isRunning() && !self->thread_->isFinished()) fail(MediaValidationDigestFailure::startFailed);
  // Settled by the announcement or, if the thread ends first, by handleExit; the flags tested
  // below tell which it was.
  auto announced = self->ready_.result();
  co_await std::move(announced);
  if (!self->recorded_ && self->portKnown_ && !self->exited_) co_return run;
  const MediaValidationDigestFailure failure = self->recorded_.value_or(MediaValidationDigestFailure::startFailed);
  // Waits for the thread to end before the error leaves. The abort may throw as well, but the
  // failure chosen above is the one to report.
  try {
    auto aborting = self->abort();
    co_await std::move(aborting);
  } catch (const MediaValidationDigestWorkerException &) {
  }
  fail(failure);
}

// False means the worker will not see the request. It has been moved from by then, so a caller
// that must wipe buffers needs its own pointers to them.
bool MediaValidationDigestWorker::send(Request request) {
  if (!door_ || exited_) return false;
  return door_->post(
      [worker = worker_, request = std::move(request)]() mutable { worker->handle(std::move(request)); });
}

QCoro::Task<> MediaValidationDigestWorker::addStoredHeader(QByteArray header) {
  return dataRequest(1, std::move(header), QByteArray());
}

QCoro::Task<> MediaValidationDigestWorker::addChunk(QByteArray storedChunk, QByteArray plaintext) {
  return dataRequest(2, std::move(storedChunk), std::move(plaintext));
}

QCoro::Task<> MediaValidationDigestWorker::dataRequest(int kind, QByteArray first, QByteArray second) {
  if (inputClosed_ || exited_) fail(MediaValidationDigestFailure::closed);
  // Refusing a second request bounds the copies in flight to one header or one chunk pair.
  if (pending_) fail(MediaValidationDigestFailure::busy);
  auto pending = std::make_shared<Pending>();
  // Data and terminal requests share one rising count. The first is 1, which leaves 0 to the
  // announcement.
  pending->sequence = ++sequence_;
  pending_ = pending;
  const bool oversized = kind == 1 ? static_cast<std::size_t>(first.size()) > kMaxHeaderBytes
                                   : static_cast<std::size_t>(first.size()) > kMaxStoredChunkBytes ||
                                         static_cast<std::size_t>(second.size()) > kMaxPlaintextChunkBytes;
  // Nothing is recorded for an oversized request and the worker does not see it, so the running
  // hashes stay usable and a further request is accepted.
  if (oversized) {
    pending->failure = MediaValidationDigestFailure::invalidInput;
  } else {
    // Moving the spares leaves those members null until a reply brings the buffers back.
    Request request{pending->sequence, kind, media_validation_detail::copyOf(first, std::move(spareFirst_)),
                    kind == 2 ? media_validation_detail::copyOf(second, std::move(spareSecond_)) : nullptr};
    // Extra references, kept because `request` is moved away; they allow the copies to be wiped
    // when the send is refused.
    auto firstCopy = request.first;
    auto secondCopy = request.second;
    if (!send(std::move(request))) {
      pending->failure = MediaValidationDigestFailure::workerFailed;
      media_validation_detail::erase(firstCopy);
      media_validation_detail::erase(secondCopy);
    }
  }
  if (pending->failure) {
    // Frees the slot, or every later request would be told busy. Settling `done` also releases a
    // stop that waits on it.
    if (pending_ == pending) pending_.reset();
    pending->done.succeed();
  }
  auto replied = pending->done.result();
  co_await std::move(replied);
  // `done` says only that the wait is over. A request refused on this side left its code in
  // `pending`, a failed worker left it in recorded_.
  if (pending->failure) fail(*pending->failure);
  if (recorded_) fail(*recorded_);
}

void MediaValidationDigestWorker::receiveFromWorker(const Reply &reply, bool announcement) {
  try {
    if (announcement) {
      if (portKnown_ || ready_.isSettled()) return protocolFailure();
      portKnown_ = true;
      ready_.succeed();
      return;
    }
    receive(reply);
  } catch (...) {
    // An exception must not escape into Qt's event loop, which called this, so it becomes a
    // recorded failure.
    protocolFailure();
  }
}

void MediaValidationDigestWorker::receive(const Reply &reply) {
  const bool hasDigests = reply.plaintextDigest || reply.storedDigest;
  // Any reply without the terminal number has to answer the pending request and carry no digests.
  if (!terminalSequence_ || reply.sequence != *terminalSequence_) {
    if (!pending_ || reply.sequence != pending_->sequence || hasDigests) {
      media_validation_detail::erase(reply.plaintextDigest);
      media_validation_detail::erase(reply.storedDigest);
      return protocolFailure();
    }
    if (!reply.ok) recordFailure(MediaValidationDigestFailure::workerFailed);
    if (reply.returnedFirst) spareFirst_ = reply.returnedFirst;
    if (reply.returnedSecond) spareSecond_ = reply.returnedSecond;
    // Emptied before `done` settles, so the awakened caller can send its next chunk without
    // meeting busy.
    auto pending = std::move(pending_);
    pending->done.succeed();
    return;
  }
  // The terminal request is answered once and successfully; a repeat or a refusal breaks the
  // protocol.
  if (terminalCompleted_ || !reply.ok) {
    media_validation_detail::erase(reply.plaintextDigest);
    media_validation_detail::erase(reply.storedDigest);
    return protocolFailure();
  }
  if (terminalKind_ == 3) {
    if (!reply.plaintextDigest || !reply.storedDigest || reply.plaintextDigest->size() != 32 ||
        reply.storedDigest->size() != 32) {
      media_validation_detail::erase(reply.plaintextDigest);
      media_validation_detail::erase(reply.storedDigest);
      return protocolFailure();
    }
    // After an abort or a recorded failure the digests are still checked for shape but not kept.
    if (!aborted_ && !recorded_) {
      MediaValidationDigests digests;
      std::copy_n(reply.plaintextDigest->begin(), 32, digests.plaintextSha256.begin());
      std::copy_n(reply.storedDigest->begin(), 32, digests.storedSha256.begin());
      owned_ = digests;
      digests.erase();
    }
    media_validation_detail::erase(reply.plaintextDigest);
    media_validation_detail::erase(reply.storedDigest);
  } else if (hasDigests) {
    media_validation_detail::erase(reply.plaintextDigest);
    media_validation_detail::erase(reply.storedDigest);
    return protocolFailure();
  }
  // Marks an orderly end; handleExit takes a thread that stops without this mark as a worker
  // failure.
  terminalCompleted_ = true;
}

void MediaValidationDigestWorker::protocolFailure() {
  recordFailure(MediaValidationDigestFailure::protocolFailed);
  // Ends the worker with a discard request unless a terminal one is already under way. If the door
  // refuses it, quitting the thread still leads to handleExit, which releases the waiters.
  if (!terminalSequence_ && !exited_) {
    terminalSequence_ = ++sequence_;
    terminalKind_ = 4;
    if (!send(Request{*terminalSequence_, 4, nullptr, nullptr})) thread_->quit();
  }
}

void MediaValidationDigestWorker::recordFailure(MediaValidationDigestFailure failure) {
  // The first failure is kept, because later ones tend to be its consequences. No further data is
  // accepted after it.
  if (!recorded_) recorded_ = failure;
  inputClosed_ = true;
  eraseOwnedDigests();
}

void MediaValidationDigestWorker::eraseOwnedDigests() {
  if (owned_) {
    owned_->erase();
    owned_.reset();
  }
}

void MediaValidationDigestWorker::handleExit() {
  if (exited_) return;
  // The flags and any failure are set before the waiters below are released, so the code that
  // wakes up sees the final outcome.
  exited_ = true;
  if (!terminalCompleted_) recordFailure(MediaValidationDigestFailure::workerFailed);
  if (aborted_ || recorded_) eraseOwnedDigests();
  ready_.succeed();
  if (auto pending = std::move(pending_)) pending->done.succeed();
  threadEnded_.succeed();
}

QCoro::Task<> MediaValidationDigestWorker::stop(bool forFinish) {
  // The first caller's stop runs once; every caller, finish or abort, awaits that one.
  if (!stopOperation_) {
    stopOperation_.emplace();
    stopOperation_->run([this, forFinish] { return runStop(forFinish); });
  }
  auto stopping = stopOperation_->result();
  co_await std::move(stopping);
}

QCoro::Task<> MediaValidationDigestWorker::runStop(bool forFinish) {
  if (auto pending = pending_) {
    auto replied = pending->done.settledFuture();
    co_await replied;
  }
  // Tested after the wait, during which a protocol failure may have sent its own terminal request
  // or the thread may have ended.
  if (!terminalSequence_ && !exited_) {
    terminalSequence_ = ++sequence_;
    // An abort that came in during the wait turns a finish into a discard.
    terminalKind_ = forFinish && !aborted_ ? 3 : 4;
    if (!send(Request{*terminalSequence_, terminalKind_, nullptr, nullptr})) {
      recordFailure(MediaValidationDigestFailure::workerFailed);
      thread_->quit();
    }
  }
  // Waits for the thread itself, not just its reply, so callers return when the worker no longer
  // runs.
  auto ended = threadEnded_.result();
  co_await std::move(ended);
  if (recorded_) fail(*recorded_);
  if (!terminalCompleted_) fail(MediaValidationDigestFailure::workerFailed);
}

QCoro::Task<MediaValidationDigests> MediaValidationDigestWorker::finish() {
  // Works once: a second finish, or one after an abort or a failure, is told closed.
  if (inputClosed_ || finishing_ || exited_) fail(MediaValidationDigestFailure::closed);
  finishing_ = true;
  inputClosed_ = true;
  auto stopping = stop(true);
  co_await std::move(stopping);
  // abort() may have been called while this was suspended, and it wins even if the digests had
  // already arrived.
  if (aborted_) {
    eraseOwnedDigests();
    fail(MediaValidationDigestFailure::closed);
  }
  if (exited_ && owned_ && terminalKind_ == 3) {
    MediaValidationDigests digests = *owned_;
    // The member copy is wiped first, so the returned value is the one left to the caller to
    // erase.
    eraseOwnedDigests();
    co_return digests;
  }
  eraseOwnedDigests();
  fail(MediaValidationDigestFailure::protocolFailed);
}

QCoro::Task<> MediaValidationDigestWorker::abort() {
  // Set before anything is awaited, so a finish already in progress sees them when it resumes.
  inputClosed_ = true;
  aborted_ = true;
  eraseOwnedDigests();
  if (!abortOperation_) {
    abortOperation_.emplace();
    abortOperation_->run([this] { return runAbort(); });
  }
  auto aborting = abortOperation_->result();
  co_await std::move(aborting);
}

QCoro::Task<> MediaValidationDigestWorker::runAbort() {
  try {
    // Joins a stop that finish has already begun instead of sending a second terminal request. It
    // throws a recorded failure, so aborting a failed worker reports that failure.
    auto stopping = stop(false);
    co_await std::move(stopping);
  } catch (...) {
    eraseOwnedDigests();
    throw;
  }
  eraseOwnedDigests();
}

}  // namespace qf
