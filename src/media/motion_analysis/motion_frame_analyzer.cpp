/*
 * Moves frame decoding off the UI thread and brings each result back to the coroutine that awaits
 * it. analyze() checks the bytes, then decode() stores a pending operation under a new id and
 * posts the work to the worker thread. The reply returns as a queued call that looks up the id and
 * completes the operation. The pending map is touched on the UI thread only, so it needs no lock.
 * On shutdown pending requests are failed first, then the thread is joined, and only then are the
 * objects it used destroyed.
 */
#include "media/motion_analysis/motion_frame_analyzer.h"

#include "core/async/next_signal.h"
#include "core/async/shared_operation.h"
#include "domain/motion/motion_detection_failure.h"

#include <QObject>
#include <QPointer>
#include <QThread>

#include <map>
#include <optional>

namespace qf {
namespace motion_analysis_detail {
namespace {

constexpr auto kDecoderThreadEndBound = std::chrono::seconds(10);

// One reply of the worker: a frame, or a failure index and message.
struct MotionDecodeReply {
  qint64 requestId = 0;
  std::optional<MotionLuminanceFrame> frame;
  long long failureIndex = static_cast<long long>(MotionDetectionFailure::decodeFailed);
  QString message = QString::fromUtf8(motion_messages::kDecodeFailed);
};

// Runs on the worker thread. Exceptions become reply fields, because none may escape into that
// thread's event loop.
MotionDecodeReply decodeOnWorker(qint64 requestId, const QByteArray &bytes, std::int64_t maximumPixels, int maximumSide,
                                 int longestSide) {
  MotionDecodeReply reply;
  reply.requestId = requestId;
  try {
    reply.frame.emplace(decodeBoundedMotionFrame(bytes, longestSide, maximumSide, maximumPixels));
  } catch (const MotionDetectionException &error) {
    reply.failureIndex = static_cast<long long>(error.failure());
    reply.message = error.userMessage();
  } catch (...) {
    // The defaults: decodeFailed with its fixed message.
  }
  return reply;
}

}  // namespace

// The main side of the decode worker: pending requests by id, the worker thread and the object
// that lives on it. Replies come back as queued calls on `receiver_`, which lives on the UI thread.
class MotionFrameDecodeWorker {
 public:
  ~MotionFrameDecodeWorker() {
    failEveryPending(motionFailure(MotionDetectionFailure::disposed, motion_messages::kAnalysisDisposed));
    stopThreadNow();
  }

  // Not a coroutine: the request is posted before it returns, and a refusal is thrown straight at
  // the caller.
  QCoro::Task<MotionLuminanceFrame> decode(QByteArray bytes, int longestSide) {
    if (disposed_) throw motionFailure(MotionDetectionFailure::disposed, motion_messages::kAnalysisDisposed);
    ensureStarted();
    const qint64 id = ++lastRequestId_;
    // The map gets a copy and the result is taken from this one, so both have to refer to the same
    // operation.
    SharedOperation<MotionLuminanceFrame> completion;
    pending_.emplace(id, completion);
    // stopThreadNow() joins the thread before resetting receiver_, so a running decode does not
    // see it vanish. Replies still queued when receiver_ is destroyed are dropped by Qt and never
    // reach self.
    QPointer<QObject> receiver = receiver_.get();
    auto *self = this;
    const bool sent = QMetaObject::invokeMethod(
        workerObject_,
        [id, bytes = std::move(bytes), longestSide, receiver, self] {
          MotionDecodeReply reply = decodeOnWorker(id, bytes, MotionDetectionConfig::kMaximumDecodedPixels,
                                                   MotionDetectionConfig::kMaximumDecodedSide, longestSide);
          if (receiver.isNull()) return;
          // `self` is only touched on the UI thread, and only while the receiver it owns is alive.
          QMetaObject::invokeMethod(
              receiver.data(), [self, reply = std::move(reply)]() mutable { self->handleReply(std::move(reply)); },
              Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    // Nothing will answer a request that was not posted, so its entry must go.
    if (!sent) {
      pending_.erase(id);
      throw motionFailure(MotionDetectionFailure::decodeFailed, motion_messages::kDecodeFailed);
    }
    return completion.result();
  }

  QCoro::Task<> dispose() {
    if (disposed_) co_return;
    // Set before anything is failed or awaited, so decode() refuses new work and the finished
    // handler stays quiet.
    disposed_ = true;
    failEveryPending(motionFailure(MotionDetectionFailure::disposed, motion_messages::kAnalysisDisposed));
    if (thread_ && thread_->isRunning()) {
      // Listening starts before quit(), or the signal could pass unseen. Awaiting it leaves the UI
      // thread free while a running decode ends.
      auto ended = nextSignal(thread_.get(), &QThread::finished, kDecoderThreadEndBound);
      thread_->quit();
      (void)co_await std::move(ended);
    }
    stopThreadNow();
  }

  const void *thread() const { return thread_.get(); }

 private:
  // workerObject_ has no parent, since Qt moves only parentless objects to another thread. It is
  // just the address for posted decodes, which its thread's event loop runs one at a time in
  // posting order.
  void ensureStarted() {
    if (thread_) return;
    receiver_ = std::make_unique<QObject>();
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("quillfence-motion-frame-decoder"));
    workerObject_ = new QObject();
    workerObject_->moveToThread(thread_.get());
    // A worker thread that ends while we still want it fails what was waiting on it.
    QObject::connect(thread_.get(), &QThread::finished, receiver_.get(), [this] {
      if (!disposed_)
        failEveryPending(motionFailure(MotionDetectionFailure::decodeFailed, motion_messages::kDecodeFailed));
    });
    thread_->start();
  }

  void handleReply(MotionDecodeReply reply) {
    const auto found = pending_.find(reply.requestId);
    // A late reply to a request that was already failed finds no entry and is dropped.
    if (found == pending_.end()) return;
    SharedOperation<MotionLuminanceFrame> completion = found->second;
    // Removed before completing, so code woken by the completion finds the map already updated.
    pending_.erase(found);
    if (reply.frame) {
      completion.succeed(std::move(*reply.frame));
      return;
    }
    const auto failure =
        motionDetectionFailureFromIndex(reply.failureIndex).value_or(MotionDetectionFailure::decodeFailed);
    completion.fail(std::make_exception_ptr(MotionDetectionException(failure, reply.message)));
  }

  void failEveryPending(const MotionDetectionException &error) {
    // The loop runs over a moved-out map, so a waiter that wakes and touches pending_ cannot
    // disturb it.
    auto snapshot = std::move(pending_);
    pending_.clear();
    for (auto &[id, completion] : snapshot) completion.fail(std::make_exception_ptr(error));
  }

  void stopThreadNow() {
    if (!thread_) return;
    // The thread must have ended before workerObject_ is deleted from this side and before
    // receiver_, the target of its replies, is destroyed.
    thread_->quit();
    thread_->wait();
    // The thread no longer runs: its object can go from here, with any request still posted to it.
    delete workerObject_;
    workerObject_ = nullptr;
    receiver_.reset();
    thread_.reset();
  }

  std::map<qint64, SharedOperation<MotionLuminanceFrame>> pending_;
  std::unique_ptr<QObject> receiver_;
  std::unique_ptr<QThread> thread_;
  QObject *workerObject_ = nullptr;
  qint64 lastRequestId_ = 0;
  bool disposed_ = false;
};

}  // namespace motion_analysis_detail

MotionFrameAnalyzer::MotionFrameAnalyzer()
    : worker_(std::make_shared<motion_analysis_detail::MotionFrameDecodeWorker>()) {}

MotionFrameAnalyzer::~MotionFrameAnalyzer() = default;

namespace {

// The shared_ptr is taken by value so that the coroutine frame keeps the worker alive across the
// await, even if the analyser is destroyed meanwhile. Motion exceptions pass unchanged; any other
// becomes decodeFailed.
QCoro::Task<MotionLuminanceFrame> analyzeThroughWorker(
    std::shared_ptr<motion_analysis_detail::MotionFrameDecodeWorker> worker, QByteArray encoded, int longestSide) {
  try {
    auto decoding = worker->decode(std::move(encoded), longestSide);
    MotionLuminanceFrame frame = co_await std::move(decoding);
    co_return frame;
  } catch (const MotionDetectionException &) {
    throw;
  } catch (...) {
  }
  throw motionFailure(MotionDetectionFailure::decodeFailed, motion_messages::kDecodeFailed);
}

}  // namespace

QCoro::Task<MotionLuminanceFrame> MotionFrameAnalyzer::analyze(QByteArray encoded, MotionDetectionConfig config) {
  if (disposed_) throw motionFailure(MotionDetectionFailure::disposed, motion_messages::kAnalysisDisposed);
  if (encoded.isEmpty()) throw motionFailure(MotionDetectionFailure::emptyFrame, motion_messages::kEmptyFrame);
  if (encoded.size() > MotionDetectionConfig::kMaximumEncodedFrameBytes) {
    throw motionFailure(MotionDetectionFailure::encodedFrameTooLarge, motion_messages::kFrameTooLarge);
  }
  auto analysing = analyzeThroughWorker(worker_, std::move(encoded), config.analysisLongestSide());
  MotionLuminanceFrame frame = co_await std::move(analysing);
  co_return frame;
}

QCoro::Task<> MotionFrameAnalyzer::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  // This copy keeps the worker alive until its shutdown finishes, even if the analyser goes first.
  auto worker = worker_;
  auto disposing = worker->dispose();
  co_await std::move(disposing);
}

const void *MotionFrameAnalyzer::workerThreadForTesting() const { return worker_->thread(); }

}  // namespace qf
