#pragma once
// Hashes one container validation run off the UI thread: one worker thread per run keeps two
// running SHA-256 computations (stored bytes, plaintext) and receives, one request at a time, the
// stored header and then each stored chunk with its plaintext, as copies. finish() gives both
// digests; abort() ends the run without them. The caller must end every run with finish or abort.
// The UI-side object lives on the thread that started it; requests complete on its event loop.
#include "core/coded_exception.h"
#include "core/async/shared_operation.h"

#include <QByteArray>
#include <QObject>
#include <QThread>

#include <QCoroTask>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf {

enum class MediaValidationDigestFailure { invalidInput, busy, closed, startFailed, workerFailed, protocolFailed };

const char *mediaValidationDigestFailureName(MediaValidationDigestFailure failure);

// what() is "MediaValidationDigestWorkerException(<failure>; details: [REDACTED])".
class MediaValidationDigestWorkerException : public CodedException<MediaValidationDigestFailure, std::exception> {
 public:
  explicit MediaValidationDigestWorkerException(MediaValidationDigestFailure failure)
      : CodedException("MediaValidationDigestWorkerException", failure, mediaValidationDigestFailureName(failure),
                       PrintedDetails::redacted) {}
};

// Both digests of a run; the holder owns them and erases them.
struct MediaValidationDigests {
  std::array<std::uint8_t, 32> plaintextSha256{};
  std::array<std::uint8_t, 32> storedSha256{};
  void erase();
};

namespace media_validation_detail {
using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
struct Request {
  std::int64_t sequence = 0;
  int kind = 0;  // 1 stored header, 2 chunk, 3 finish, 4 abort
  Buffer first;
  Buffer second;
};
struct Reply {
  std::int64_t sequence = -1;
  bool ok = false;
  Buffer plaintextDigest;
  Buffer storedDigest;
  // The request's blocks, already zero-filled, handed back for the next request's copies.
  Buffer returnedFirst;
  Buffer returnedSecond;
};
class ThreadWorker;
}  // namespace media_validation_detail

class WorkerThreadDoor;

class MediaValidationDigestWorker final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxHeaderBytes = 176;
  static constexpr std::size_t kMaxStoredChunkBytes = 1048592;
  static constexpr std::size_t kMaxPlaintextChunkBytes = 1048576;

  // Starts the worker thread and gives the run once the worker is ready.
  static QCoro::Task<std::unique_ptr<MediaValidationDigestWorker>> start();
  // A run that was never finished or aborted is stopped and its thread joined.
  ~MediaValidationDigestWorker() override;

  QCoro::Task<> addStoredHeader(QByteArray header);
  QCoro::Task<> addChunk(QByteArray storedChunk, QByteArray plaintext);
  QCoro::Task<MediaValidationDigests> finish();
  QCoro::Task<> abort();

  friend class media_validation_detail::ThreadWorker;

 private:
  using Request = media_validation_detail::Request;
  using Reply = media_validation_detail::Reply;
  struct Pending;

  MediaValidationDigestWorker();
  QCoro::Task<> dataRequest(int kind, QByteArray first, QByteArray second);
  bool send(Request request);
  void receiveFromWorker(const Reply &reply, bool announcement);
  void receive(const Reply &reply);
  void handleExit();
  void protocolFailure();
  void recordFailure(MediaValidationDigestFailure failure);
  void eraseOwnedDigests();
  QCoro::Task<> stop(bool forFinish);
  QCoro::Task<> runStop(bool forFinish);
  QCoro::Task<> runAbort();
  [[noreturn]] static void fail(MediaValidationDigestFailure failure);

  std::unique_ptr<QThread> thread_;
  media_validation_detail::ThreadWorker *worker_ = nullptr;  // owned; deleted once the thread ended
  // Every request goes through the door, which refuses posts once the worker thread is ending.
  std::shared_ptr<WorkerThreadDoor> door_;
  // Settled by hand: ready_ when the worker announced itself or the thread ended, threadEnded_ when
  // the thread ended.
  SharedOperation<> ready_;
  SharedOperation<> threadEnded_;
  std::optional<SharedOperation<>> stopOperation_;
  std::optional<SharedOperation<>> abortOperation_;
  std::shared_ptr<Pending> pending_;
  std::optional<MediaValidationDigestFailure> recorded_;
  std::optional<MediaValidationDigests> owned_;
  media_validation_detail::Buffer spareFirst_;
  media_validation_detail::Buffer spareSecond_;
  std::int64_t sequence_ = 0;
  std::optional<std::int64_t> terminalSequence_;
  int terminalKind_ = 0;
  bool portKnown_ = false;
  bool inputClosed_ = false;
  bool aborted_ = false;
  bool finishing_ = false;
  bool terminalCompleted_ = false;
  bool exited_ = false;
};

}  // namespace qf
