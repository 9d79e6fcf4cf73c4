#pragma once
// The saved-clip player on libmpv. Every call into libmpv from the UI thread is asynchronous (the
// playback server that feeds it runs on this same thread, so a blocking call could wait on a read
// only this thread can serve); the values it reports are those of libmpv's property events, drained
// on the UI thread. Position changes notify once per 100 ms step. Disposal detaches the video view,
// stops observing and destroys the libmpv core on a worker thread. UI thread only.
#include "core/async/shared_operation.h"
#include "media/playback/libmpv_video_controller.h"
#include "media/playback/saved_clip_player.h"

#include <memory>
#include <optional>
#include <vector>

struct mpv_event;

namespace qf {

class LibmpvSavedClipPlayer final : public SavedClipPlayer {
  Q_OBJECT

 public:
  // Throws MediaLibraryException(storageReadFailed) when libmpv cannot make a player.
  LibmpvSavedClipPlayer(QUrl address, const SavedClipPlayerOptions &options);
  ~LibmpvSavedClipPlayer() override;

  QCoro::Task<> initialize() override;
  QCoro::Task<> play() override;
  QCoro::Task<> pause() override;
  QCoro::Task<> seekTo(std::chrono::microseconds position) override;
  QCoro::Task<> dispose() override;
  QWidget *buildVideo(QWidget *parent) override;

  bool isInitialized() const override { return initialized_; }
  bool isPlaying() const override;
  bool hasError() const override { return failed_; }
  std::chrono::microseconds position() const override { return seconds(position_); }
  std::chrono::microseconds duration() const override { return seconds(duration_); }
  double aspectRatio() const override;
  qint64 revision() const override { return revision_; }

  // Handles every event libmpv has queued; libmpv's wakeup schedules it on the UI thread.
  void drainEvents();

 private:
  static std::chrono::microseconds seconds(double value);
  void handleEvent(const mpv_event &event);
  void completeReadinessWhenReady();
  void notify();
  void setFlag(const char *name, bool on);
  static QCoro::Task<> destroyCore(mpv_handle *handle);

  QUrl address_;
  mpv_handle *handle_ = nullptr;
  qint64 revision_ = 0;
  SharedOperation<> open_;
  SharedOperation<> readiness_;
  std::vector<quint64> subscriptions_;
  std::shared_ptr<LibmpvVideoController> videoController_;
  bool failed_ = false;
  bool initialized_ = false;
  bool disposed_ = false;
  std::optional<qint64> lastPositionBucket_;

  bool opening_ = false;
  bool paused_ = true;
  bool endReached_ = false;
  double position_ = 0.0;
  double duration_ = 0.0;
  qint64 width_ = 0;
  qint64 height_ = 0;
  std::optional<SharedOperation<>> disposing_;
};

}  // namespace qf
