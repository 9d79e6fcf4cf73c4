#pragma once
// What one export or import shares with whoever watches it: how far it has come (the phase, items and
// bytes) and whether the person asked to stop. The operation reports after every item, lets the event
// loop run, and then checks the stop request; a stopped operation removes what it had written or
// staged and fails with PortableArchiveCancelledException. UI thread.
#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace qf {

// Export reads every item back (preparing), then encrypts them into the archive (encrypting); import
// authenticates and extracts the archive (verifying), then stores each item (importing).
enum class PortableArchivePhase { preparing, encrypting, verifying, importing };

struct PortableArchiveProgress {
  PortableArchivePhase phase = PortableArchivePhase::preparing;
  std::int64_t itemsDone = 0;
  std::int64_t itemsTotal = 0;
  std::int64_t bytesDone = 0;
  std::int64_t bytesTotal = 0;
  bool operator==(const PortableArchiveProgress &) const = default;
};

// The operation stopped at the person's request; nothing it staged or half-wrote remains. An import
// keeps the items it had stored completely before the stop, and says how many.
class PortableArchiveCancelledException : public std::exception {
 public:
  explicit PortableArchiveCancelledException(std::int64_t importedCount = 0, std::int64_t skippedCount = 0)
      : importedCount_(importedCount), skippedCount_(skippedCount) {}
  const char *what() const noexcept override { return "PortableArchiveCancelledException"; }
  std::int64_t importedCount() const { return importedCount_; }
  std::int64_t skippedCount() const { return skippedCount_; }

 private:
  std::int64_t importedCount_;
  std::int64_t skippedCount_;
};

class PortableArchiveOperationControl {
 public:
  using Sink = std::function<void(const PortableArchiveProgress &)>;

  explicit PortableArchiveOperationControl(Sink sink = {}, std::shared_ptr<PortableArchiveOperationControl> outer = {})
      : sink_(std::move(sink)), outer_(std::move(outer)) {}

  void report(const PortableArchiveProgress &progress) {
    progress_ = progress;
    if (sink_) sink_(progress_);
  }
  const PortableArchiveProgress &progress() const { return progress_; }
  void requestCancel() { cancelRequested_ = true; }
  // Also true once the outer operation this one is a step of was asked to stop.
  bool cancelRequested() const { return cancelRequested_ || (outer_ && outer_->cancelRequested()); }
  // Throws PortableArchiveCancelledException once a stop was asked for.
  void throwIfCancelled() const {
    if (cancelRequested()) throw PortableArchiveCancelledException();
  }
  // Reports, lets the event loop run once (the screen repaints, a cancel click arrives), then throws
  // PortableArchiveCancelledException when a stop was asked for. Nothing at all for a null control.
  static QCoro::Task<> checkpoint(std::shared_ptr<PortableArchiveOperationControl> control,
                                  PortableArchiveProgress progress) {
    if (!control) co_return;
    control->report(progress);
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    control->throwIfCancelled();
  }

 private:
  Sink sink_;
  std::shared_ptr<PortableArchiveOperationControl> outer_;
  PortableArchiveProgress progress_;
  bool cancelRequested_ = false;
};

// Null where nobody watches.
using PortableArchiveControlHandle = std::shared_ptr<PortableArchiveOperationControl>;

}  // namespace qf
