/*
 * Turns a leased, encrypted motion clip into a plaintext source that is opened once and read in
 * order, front to back. Resolving takes the read lease, checks the item against the event's
 * binding and moves the lease into a shared state; open() then creates a decrypting session and
 * wraps it in a reader. The source, the running open and close operations and the reader's release
 * callback all work on that state. Closing goes from the inside out: queued reads drain, the
 * session closes, and the lease goes last, so the clip stays pinned while it may still be read.
 * The flags are plain booleans without locks and are checked again after a co_await, because a
 * close can arrive while an operation is suspended.
 */
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"

#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/container/encrypted_media_read_session.h"
#include "storage/library/io_encrypted_media_asset_protector.h"
#include "storage/library/local_media_library.h"

#include <QTimer>

#include <QCoroTimer>

#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace qf {

namespace {

using Code = MediaLibraryFailureCode;

[[noreturn]] void failMotionClipSource(Code code) { throw MediaLibraryException(code); }

// Resumes on a later turn of the event loop, after the caller's current synchronous work.
QCoro::Task<> afterCurrentWork() {
  // A zero-interval timer fires only once control is back in the event loop, so starting it before
  // the co_await cannot miss the timeout. Without a running loop this never resumes.
  QTimer turn;
  turn.setSingleShot(true);
  turn.start(0);
  co_await turn;
}

void zeroMotionClipBytes(QByteArray &bytes) {
  if (!bytes.isEmpty()) std::memset(bytes.data(), 0, static_cast<std::size_t>(bytes.size()));
}

// The co_return is never reached, but it makes this a coroutine: the exception is stored in the
// returned task and surfaces when the caller awaits it, not at the call itself.
template <typename T>
QCoro::Task<T> refusedMotionClipCall(Code code) {
  failMotionClipSource(code);
  co_return T{};
}

// Hands out the clip in consecutive ranges. The queue runs reads one after another, so position_
// is used by one read at a time, and each queued operation holds a shared_ptr to the reader, which
// therefore outlives a caller that drops it. It must be owned by a shared_ptr for
// shared_from_this() to work.
class MotionClipReader final : public CloudEventPlaintextReader, public std::enable_shared_from_this<MotionClipReader> {
 public:
  MotionClipReader(std::shared_ptr<EncryptedMediaReadSession> session, IoEncryptedMediaAssetProtector *protector,
                   std::int64_t total, std::function<QCoro::Task<>()> releaseLease)
      : session_(std::move(session)), protector_(protector), total_(total), releaseLease_(std::move(releaseLease)) {}

  QCoro::Task<QByteArray> read(std::int64_t maximum) override {
    if (closed_) return refusedMotionClipCall<QByteArray>(Code::storageReadFailed);
    std::shared_ptr<MotionClipReader> self = shared_from_this();
    return queue_.run([self, maximum]() { return readQueued(self, maximum); });
  }

  QCoro::Task<> close() override {
    if (closeOperation_) return closeOperation_->result();
    // Set before anything is awaited: new reads are refused at once, and a read suspended in
    // readRange finds the flag when it resumes.
    closed_ = true;
    std::shared_ptr<MotionClipReader> self = shared_from_this();
    SharedOperation<> operation;
    // Stored before run(), since the completion callback clears this field; storing it afterwards
    // could leave a finished operation behind if the work completed inside run(). While it is set,
    // further close() calls share the one result; once cleared, a later close() runs the steps
    // again, which is how a failed close is retried.
    closeOperation_ = operation;
    operation.run([self]() { return closeQueued(self); }, [self](bool) { self->closeOperation_.reset(); });
    return operation.result();
  }

 private:
  static QCoro::Task<QByteArray> readQueued(std::shared_ptr<MotionClipReader> self, std::int64_t maximum) {
    // Checked again here because the reader may have closed while this read waited in the queue.
    if (self->closed_ || !self->session_ || maximum < 1 || maximum > kMaxReadBytes) {
      failMotionClipSource(Code::invalidInput);
    }
    // An empty result means the end of the clip and nothing else, since a short or empty range
    // below is a failure.
    if (self->position_ == self->total_) co_return QByteArray();
    // The last range is cut to what is left: with total_ 10, position_ 8 and maximum 5, end is 10
    // and exactly 2 bytes are expected.
    const std::int64_t end = std::min(self->position_ + maximum, self->total_);
    QByteArray bytes;
    try {
      auto reading = self->session_->readRange(self->position_, end);
      bytes = co_await std::move(reading);
    } catch (...) {
      failMotionClipSource(Code::storageReadFailed);
    }
    // The close came during the await, so the decrypted bytes are wiped instead of being handed
    // out.
    if (self->closed_) {
      zeroMotionClipBytes(bytes);
      failMotionClipSource(Code::storageReadFailed);
    }
    if (bytes.isEmpty() || bytes.size() != end - self->position_) {
      zeroMotionClipBytes(bytes);
      failMotionClipSource(Code::assetIntegrityFailed);
    }
    // Moves only after a complete range, so a failed read leaves the position where it was.
    self->position_ = end;
    co_return bytes;
  }

  static QCoro::Task<> closeQueued(std::shared_ptr<MotionClipReader> self) {
    // Reads already queued settle first (they find the reader closed).
    auto draining = self->queue_.drainUntilIdle();
    co_await std::move(draining);
    if (self->session_) {
      try {
        auto closing = self->protector_->closeProtectedReadSession(self->session_);
        co_await std::move(closing);
      } catch (...) {
        failMotionClipSource(Code::storageReadFailed);
      }
      // Dropped only after a successful close. A failure above leaves session_ set and the lease
      // unreleased, so the next close() starts again with the session.
      self->session_.reset();
    }
    try {
      auto releasing = self->releaseLease_();
      co_await std::move(releasing);
    } catch (...) {
      failMotionClipSource(Code::storageReadFailed);
    }
  }

  std::shared_ptr<EncryptedMediaReadSession> session_;
  IoEncryptedMediaAssetProtector *protector_;
  std::int64_t total_;
  std::function<QCoro::Task<>()> releaseLease_;
  std::int64_t position_ = 0;
  bool closed_ = false;
  SerialOperationQueue queue_;
  std::optional<SharedOperation<>> closeOperation_;
};

}  // namespace

namespace detail {

// Shared by the source and its operations, which keep it alive after the source is gone. `opened`
// is never reset, so a source whose opening failed cannot be opened again.
struct MotionClipSourceState {
  MotionClipSourceState(std::unique_ptr<LocalMediaItemReadLease> heldLease, IoEncryptedMediaAssetProtector *assets,
                        CloudEventPlaintextDescriptor promised)
      : lease(std::move(heldLease)), protector(assets), descriptor(std::move(promised)) {}

  std::shared_ptr<LocalMediaItemReadLease> lease;
  IoEncryptedMediaAssetProtector *protector;
  std::shared_ptr<MotionClipReader> reader;
  bool opened = false;
  bool closed = false;
  // Kept after it settles, so that a close can wait for the opening however far it got.
  std::optional<SharedOperation<std::shared_ptr<CloudEventPlaintextReader>>> openOperation;
  std::optional<SharedOperation<>> closeOperation;
  CloudEventPlaintextDescriptor descriptor;
};

}  // namespace detail

namespace {

using State = detail::MotionClipSourceState;

// A failed close keeps the lease for a later attempt; the lease itself releases only once.
QCoro::Task<> releaseMotionClipLease(std::weak_ptr<State> weak) {
  // The callback holds the state weakly because the state owns the reader and the reader owns the
  // callback; a strong pointer would make a cycle that is never freed.
  std::shared_ptr<State> state = weak.lock();
  if (!state || !state->lease) co_return;
  // Keeps the lease object alive across the await, even if another release clears state->lease
  // meanwhile.
  std::shared_ptr<LocalMediaItemReadLease> lease = state->lease;
  try {
    auto closing = lease->close();
    co_await std::move(closing);
  } catch (...) {
    failMotionClipSource(Code::storageReadFailed);
  }
  if (state->lease == lease) state->lease.reset();
}

QCoro::Task<> settleMotionClipResources(std::shared_ptr<State> state) {
  std::shared_ptr<MotionClipReader> reader = state->reader;
  if (!reader) {
    // No reader, but an opening was tried: closures the protector still has to settle are awaited
    // before the lease goes.
    if (state->opened) {
      auto settling = state->protector->settleFailedReadClosures();
      co_await std::move(settling);
    }
    auto releasing = releaseMotionClipLease(state);
    co_await std::move(releasing);
    co_return;
  }
  // The reader releases the lease itself through its callback. If its close throws, state->reader
  // stays set for the next attempt. Closing an already closed reader is harmless here: its session
  // and the lease are gone, so both steps are skipped.
  auto closing = reader->close();
  co_await std::move(closing);
  if (state->reader == reader) state->reader.reset();
}

QCoro::Task<std::shared_ptr<CloudEventPlaintextReader>> openMotionClip(std::shared_ptr<State> state) {
  auto later = afterCurrentWork();
  co_await std::move(later);
  // The failure is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the cleanup has to await.
  std::exception_ptr failure;
  try {
    // Catches a close() made between open() and this later turn, before any session exists.
    if (state->closed) failMotionClipSource(Code::storageReadFailed);
    auto opening = state->protector->openProtectedReadSession(state->lease->item());
    std::shared_ptr<EncryptedMediaReadSession> session = co_await std::move(opening);
    std::weak_ptr<State> weak = state;
    // The reader is stored before the second closed check, so that the cleanup below finds the new
    // session through it and closes it. Throwing first would leave the session with nobody to
    // close it.
    state->reader = std::make_shared<MotionClipReader>(session, state->protector, state->descriptor.byteLength(),
                                                       [weak]() { return releaseMotionClipLease(weak); });
    if (state->closed) failMotionClipSource(Code::storageReadFailed);
    std::shared_ptr<CloudEventPlaintextReader> reader = state->reader;
    co_return reader;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    auto settling = settleMotionClipResources(state);
    co_await std::move(settling);
  } catch (...) {
    // The opening's own failure is the one reported.
  }
  try {
    // Library failures keep their code; anything else is reported as storageReadFailed.
    std::rethrow_exception(failure);
  } catch (const MediaLibraryException &) {
    throw;
  } catch (...) {
    failMotionClipSource(Code::storageReadFailed);
  }
}

QCoro::Task<> closeMotionClipSource(std::shared_ptr<State> state) {
  auto later = afterCurrentWork();
  co_await std::move(later);
  // state->closed is already set, so an unfinished opening fails and cleans up after itself, while
  // a finished one has left its reader. Without this wait, the lease could be released while a
  // session was still being opened on the clip.
  if (state->openOperation) {
    try {
      auto opened = state->openOperation->result();
      co_await std::move(opened);
    } catch (...) {
      // The opening's failure was reported to whoever opened.
    }
  }
  auto settling = settleMotionClipResources(state);
  co_await std::move(settling);
}

}  // namespace

// Times are compared as milliseconds since the epoch, so 14:00 at UTC+2 matches 12:00 UTC. The
// size limit is inclusive. The binding's cameraRevision is not checked here; it only goes into the
// descriptor.
bool isCloudEligibleMotionClip(const MediaLibraryItem &item, const MotionClipCloudBinding &handle) {
  return item.kind() == MediaLibraryKind::clip && item.trigger() == MediaLibraryTrigger::motion &&
         item.mimeType() == QLatin1String("video/mp4") && item.originalExtension() == QLatin1String("mp4") &&
         item.storageProtection() == MediaStorageProtection::aes256GcmChunkedV1 && item.encryptionKeyId() &&
         item.cameraId() == handle.cameraId && handle.occurredAtUtc.isValid() &&
         item.capturedAtUtc().toMSecsSinceEpoch() == handle.occurredAtUtc.toMSecsSinceEpoch() &&
         item.byteLength() <= CloudEventPlaintextDescriptor::kMaxPlaintextBytes;
}

LocalEncryptedMotionClipPlaintextSource::LocalEncryptedMotionClipPlaintextSource(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

LocalEncryptedMotionClipPlaintextSource::~LocalEncryptedMotionClipPlaintextSource() = default;

const CloudEventPlaintextDescriptor &LocalEncryptedMotionClipPlaintextSource::descriptor() const {
  return state_->descriptor;
}

std::optional<QString> LocalEncryptedMotionClipPlaintextSource::leasedItemId() const {
  if (!state_->lease) return std::nullopt;
  return state_->lease->item().id();
}

QCoro::Task<std::shared_ptr<CloudEventPlaintextReader>> LocalEncryptedMotionClipPlaintextSource::open() {
  if (state_->opened || state_->closed || !state_->lease) {
    return refusedMotionClipCall<std::shared_ptr<CloudEventPlaintextReader>>(Code::invalidInput);
  }
  state_->opened = true;
  // Settled with nobody awaiting it is fine: a SharedOperation keeps its failure until asked.
  state_->openOperation = SharedOperation<std::shared_ptr<CloudEventPlaintextReader>>::start(
      [state = state_]() { return openMotionClip(state); });
  return state_->openOperation->result();
}

QCoro::Task<> LocalEncryptedMotionClipPlaintextSource::close() {
  if (state_->closeOperation) return state_->closeOperation->result();
  // Set at once, although the closing work starts on a later turn, so an open() called in between
  // is refused.
  state_->closed = true;
  SharedOperation<> operation;
  state_->closeOperation = operation;
  // The operation is stored in the state, so its completion callback holds the state weakly; the
  // work itself holds it strongly and can finish after the source is destroyed.
  std::weak_ptr<State> weak = state_;
  operation.run([state = state_]() { return closeMotionClipSource(state); },
                [weak](bool) {
                  if (auto state = weak.lock()) state->closeOperation.reset();
                });
  return operation.result();
}

// The resolver must outlive the returned task, because protector_ is read after the first
// co_await. The lease is acquired outside the try block: if that fails, there is nothing to
// release.
QCoro::Task<std::unique_ptr<LocalEncryptedMotionClipPlaintextSource>>
LocalEncryptedMotionClipPlaintextSourceResolver::resolve(QString localMediaItemId, MotionClipCloudBinding handle,
                                                         std::optional<MediaLibraryItem> expectedItem) {
  auto acquiring = library_->acquireReadLease(localMediaItemId);
  std::unique_ptr<LocalMediaItemReadLease> lease = co_await std::move(acquiring);
  std::exception_ptr failure;
  try {
    const MediaLibraryItem &item = lease->item();
    if (!isCloudEligibleMotionClip(item, handle) || (expectedItem && !(*expectedItem == item))) {
      failMotionClipSource(Code::assetIntegrityFailed);
    }
    QString digest;
    try {
      digest = MediaLibraryConstraints::sha256HexToCanonicalBase64Url(item.sha256Digest());
    } catch (const std::invalid_argument &) {
      failMotionClipSource(Code::assetIntegrityFailed);
    }
    // The descriptor's own refusal is this resolution's invalidInput.
    std::optional<CloudEventPlaintextDescriptor> descriptor;
    try {
      descriptor.emplace(handle.cameraId, handle.cameraRevision, handle.occurredAtUtc, item.byteLength(), digest);
    } catch (const CloudEventMediaContainerException &) {
      failMotionClipSource(Code::invalidInput);
    }
    // From here the state owns the lease and the local pointer is null, so the cleanup below
    // applies to failures of the checks above.
    auto state = std::make_shared<State>(std::move(lease), protector_, std::move(*descriptor));
    co_return std::make_unique<LocalEncryptedMotionClipPlaintextSource>(std::move(state));
  } catch (...) {
    failure = std::current_exception();
  }
  if (lease) {
    try {
      auto closing = lease->close();
      co_await std::move(closing);
    } catch (...) {
      // The resolution's own failure is the one reported.
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace qf
