/*
 * Plays one clip by sending libmpv asynchronous requests and mirroring the property events that
 * come back. A wakeup queues drainEvents on the player's thread, handleEvent stores each value or
 * settles open_ and readiness_, and changed() tells listeners to read again. initialize waits for
 * open_ and then readiness_, so its progress depends on the event loop running. Disposal takes
 * handle_ away first, which makes later requests fail and ends draining, then frees the render
 * context before the core.
 */
#include "media/playback/libmpv_saved_clip_player.h"

#include "domain/media/media_library_exception.h"
#include "media/playback/libmpv_library.h"
#include "media/playback/saved_clip_video_view.h"

#include <QByteArray>
#include <QFuture>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <cmath>
#include <exception>

namespace qf {

namespace {

// These ids come back as reply_userdata, which is how handleEvent tells the properties apart.
enum SavedClipProperty : quint64 {
  kPausedProperty = 1,
  kEndReachedProperty,
  kPositionProperty,
  kDurationProperty,
  kWidthProperty,
  kHeightProperty,
};

// Differs from the property ids and from the 0 that other requests use, so a reply to the load can
// be recognised.
constexpr quint64 kLoadReply = 100;

struct ObservedProperty {
  quint64 id;
  const char *name;
  mpv_format format;
};

// The format here fixes the type handleEvent casts to: FLAG is read as int, DOUBLE as double,
// INT64 as qint64. Change both together.
constexpr ObservedProperty kObservedProperties[] = {
    {kPausedProperty, "pause", MPV_FORMAT_FLAG},        {kEndReachedProperty, "eof-reached", MPV_FORMAT_FLAG},
    {kPositionProperty, "time-pos", MPV_FORMAT_DOUBLE}, {kDurationProperty, "duration", MPV_FORMAT_DOUBLE},
    {kWidthProperty, "width", MPV_FORMAT_INT64},        {kHeightProperty, "height", MPV_FORMAT_INT64},
};

[[noreturn]] void failSavedClipRead() { throw MediaLibraryException(MediaLibraryFailureCode::storageReadFailed); }

// Called by libmpv on any of its threads when events are waiting.
// The queued call is dropped when the player is gone by the time it would run.
void onLibmpvWakeup(void *context) {
  // libmpv's API must not be called from inside its wakeup callback, so the draining is queued
  // instead.
  auto *player = static_cast<LibmpvSavedClipPlayer *>(context);
  QMetaObject::invokeMethod(
      player, [player] { player->drainEvents(); }, Qt::QueuedConnection);
}

// Returns an initialized core that the caller owns. Every failure after creation destroys the core
// before throwing, because the player's destructor does not run when its constructor throws.
mpv_handle *createLibmpvCore(const SavedClipPlayerOptions &options) {
  mpv_handle *handle = libmpv().create();
  if (handle == nullptr) failSavedClipRead();
  const QByteArray videoOutput = options.videoOutput.toUtf8();
  const QByteArray audioOutput = options.audioOutput.toUtf8();
  // A player of one local address: no configuration, scripts, key bindings, terminal or messages of
  // its own, nothing written back (no resume files), and no other files looked up beside the clip.
  const std::pair<const char *, const char *> required[] = {
      {"config", "no"},
      {"terminal", "no"},
      {"msg-level", "all=no"},
      {"load-scripts", "no"},
      {"ytdl", "no"},
      {"input-default-bindings", "no"},
      {"input-vo-keyboard", "no"},
      {"osc", "no"},
      {"save-position-on-quit", "no"},
      {"resume-playback", "no"},
      {"sub-auto", "no"},
      {"audio-file-auto", "no"},
      {"idle", "yes"},
      {"keep-open", "yes"},
      {"pause", "yes"},
      {"force-window", "no"},
      {"hwdec", "no"},
      {"network-timeout", "10"},
      {"vo", videoOutput.constData()},
      {"ao", audioOutput.constData()},
  };
  // Options are set before initialize, since several of them, such as config, take effect only
  // there. One refused option fails the whole player.
  for (const auto &[name, value] : required) {
    if (libmpv().setOptionString(handle, name, value) < 0) {
      libmpv().terminateDestroy(handle);
      failSavedClipRead();
    }
  }
  if (libmpv().initialize(handle) < 0) {
    libmpv().terminateDestroy(handle);
    failSavedClipRead();
  }
  return handle;
}

}  // namespace

LibmpvSavedClipPlayer::LibmpvSavedClipPlayer(QUrl address, const SavedClipPlayerOptions &options)
    : address_(std::move(address)), handle_(createLibmpvCore(options)) {
  videoController_ = std::make_shared<LibmpvVideoController>(handle_);
  for (const ObservedProperty &property : kObservedProperties) {
    // Only accepted observations are recorded, so that dispose does not try to undo one that never
    // began.
    if (libmpv().observeProperty(handle_, property.id, property.name, property.format) >= 0) {
      subscriptions_.push_back(property.id);
    }
  }
  // Installed last, when the controller and subscriptions are in place.
  libmpv().setWakeupCallback(handle_, &onLibmpvWakeup, this);
}

// After dispose handle_ is null and nothing is left to do. Otherwise the worker gets only the raw
// handle, as the player is gone by the time it runs.
LibmpvSavedClipPlayer::~LibmpvSavedClipPlayer() {
  if (handle_ == nullptr) return;
  // Not disposed: stop the callbacks now and let the core end off this thread.
  libmpv().setWakeupCallback(handle_, nullptr, nullptr);
  videoController_->shutdown();
  mpv_handle *handle = handle_;
  handle_ = nullptr;
  QThreadPool::globalInstance()->start([handle] { libmpv().terminateDestroy(handle); });
}

// NaN, infinities and negative values become zero; 1.5 gives 1500000 microseconds.
std::chrono::microseconds LibmpvSavedClipPlayer::seconds(double value) {
  if (!std::isfinite(value) || value <= 0.0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<qint64>(std::llround(value * 1'000'000.0)));
}

bool LibmpvSavedClipPlayer::isPlaying() const { return initialized_ && !failed_ && !paused_ && !endReached_; }

// Falls back to 16:9 until both sizes are known, which also avoids dividing by zero.
double LibmpvSavedClipPlayer::aspectRatio() const {
  if (width_ < 1 || height_ < 1) return 16.0 / 9.0;
  return static_cast<double>(width_) / static_cast<double>(height_);
}

void LibmpvSavedClipPlayer::notify() {
  // Listeners hear nothing once disposal has begun. The revision rises before the signal, so slots
  // read the new number.
  if (disposed_) return;
  ++revision_;
  emit changed();
}

// Duration, width and height arrive as separate events in no fixed order, so this runs after each
// of them and after the file loads.
void LibmpvSavedClipPlayer::completeReadinessWhenReady() {
  if (readiness_.isSettled() || disposed_ || failed_) return;
  if (duration_ > 0.0 && width_ >= 1 && height_ >= 1) readiness_.succeed();
}

void LibmpvSavedClipPlayer::drainEvents() {
  // One wakeup can stand for several events, so the queue is emptied with a zero timeout that
  // never blocks. handle_ is read again each round because a slot of changed() may have started
  // disposal.
  while (handle_ != nullptr) {
    mpv_event *event = libmpv().waitEvent(handle_, 0);
    if (event == nullptr || event->event_id == MPV_EVENT_NONE) return;
    handleEvent(*event);
  }
}

void LibmpvSavedClipPlayer::handleEvent(const mpv_event &event) {
  switch (event.event_id) {
    case MPV_EVENT_PROPERTY_CHANGE: {
      const auto *property = static_cast<const mpv_event_property *>(event.data);
      // libmpv reports an unavailable property without a value; each case then falls back to its
      // default, which for pause means paused.
      const bool present = property->format != MPV_FORMAT_NONE && property->data != nullptr;
      switch (event.reply_userdata) {
        case kPausedProperty:
          paused_ = !present || *static_cast<int *>(property->data) != 0;
          notify();
          return;
        case kEndReachedProperty:
          endReached_ = present && *static_cast<int *>(property->data) != 0;
          notify();
          return;
        case kPositionProperty: {
          position_ = present ? *static_cast<double *>(property->data) : 0.0;
          // 1.27 s falls in step 12 and 1.31 s in step 13, so only the second notifies after the
          // first. position_ itself is updated every time.
          const qint64 bucket = static_cast<qint64>(std::floor(std::max(position_, 0.0) * 10.0));
          if (lastPositionBucket_ != bucket) {
            lastPositionBucket_ = bucket;
            notify();
          }
          return;
        }
        case kDurationProperty: duration_ = present ? *static_cast<double *>(property->data) : 0.0; break;
        case kWidthProperty: width_ = present ? *static_cast<qint64 *>(property->data) : 0; break;
        case kHeightProperty: height_ = present ? *static_cast<qint64 *>(property->data) : 0; break;
        default: return;
      }
      completeReadinessWhenReady();
      notify();
      return;
    }
    case MPV_EVENT_COMMAND_REPLY:
      // Only a refused load matters here; a successful opening is reported by the file-loaded
      // event.
      if (event.reply_userdata == kLoadReply && event.error < 0 && !open_.isSettled()) {
        open_.fail(std::make_exception_ptr(MediaLibraryException(MediaLibraryFailureCode::storageReadFailed)));
      }
      return;
    case MPV_EVENT_FILE_LOADED:
      if (!open_.isSettled()) open_.succeed();
      completeReadinessWhenReady();
      return;
    case MPV_EVENT_END_FILE: {
      const auto *end = static_cast<const mpv_event_end_file *>(event.data);
      // Other reasons, such as a stop or a replaced file, are not failures.
      if (end->reason != MPV_END_FILE_REASON_ERROR) return;
      // The clip could not be read: a refused or unreadable address, or a tampered container.
      const auto failure = std::make_exception_ptr(MediaLibraryException(MediaLibraryFailureCode::storageReadFailed));
      // A read error can also come after opening succeeded; then only failed_ and the notification
      // report it.
      if (!open_.isSettled()) open_.fail(failure);
      if (!readiness_.isSettled()) readiness_.fail(failure);
      failed_ = true;
      notify();
      return;
    }
    default: return;
  }
}

QCoro::Task<> LibmpvSavedClipPlayer::initialize() {
  // opening_ is never cleared, so a player opens its clip once, even if that attempt failed.
  if (disposed_ || handle_ == nullptr || opening_) failSavedClipRead();
  opening_ = true;
  QPointer<LibmpvSavedClipPlayer> self(this);
  const QByteArray target = address_.toString(QUrl::FullyEncoded).toUtf8();
  const char *arguments[] = {"loadfile", target.constData(), "replace", nullptr};
  if (libmpv().commandAsync(handle_, kLoadReply, arguments) < 0) {
    // Settling open_ sends this failure through the same await and catch as an error reported
    // later.
    open_.fail(std::make_exception_ptr(MediaLibraryException(MediaLibraryFailureCode::storageReadFailed)));
  }
  // Local copies, because the player may be destroyed while this coroutine is suspended.
  SharedOperation<> open = open_;
  SharedOperation<> readiness = readiness_;
  std::exception_ptr failure;
  try {
    auto opened = open.result();
    co_await std::move(opened);
    auto ready = readiness.result();
    co_await std::move(ready);
  } catch (...) {
    failure = std::current_exception();
  }
  // Comes before any member is touched: without the player, failed_ and notify() would be freed
  // memory.
  if (!self) failSavedClipRead();
  if (failure) {
    failed_ = true;
    notify();
    std::rethrow_exception(failure);
  }
  if (disposed_ || failed_) failSavedClipRead();
  initialized_ = true;
  notify();
}

// paused_ is left alone: it follows libmpv's own report, so isPlaying() changes only once that
// event is drained.
void LibmpvSavedClipPlayer::setFlag(const char *name, bool on) {
  if (disposed_ || handle_ == nullptr) failSavedClipRead();
  int flag = on ? 1 : 0;
  if (libmpv().setPropertyAsync(handle_, 0, name, MPV_FORMAT_FLAG, &flag) < 0) failSavedClipRead();
}

QCoro::Task<> LibmpvSavedClipPlayer::play() {
  setFlag("pause", false);
  co_return;
}

QCoro::Task<> LibmpvSavedClipPlayer::pause() {
  setFlag("pause", true);
  co_return;
}

QCoro::Task<> LibmpvSavedClipPlayer::seekTo(std::chrono::microseconds position) {
  if (disposed_ || handle_ == nullptr) failSavedClipRead();
  // Negative positions become 0, and 2500000 microseconds become "2.500000". The number is always
  // written with a dot, whatever the locale.
  const QByteArray seconds = QByteArray::number(std::max<qint64>(position.count(), 0) / 1'000'000.0, 'f', 6);
  const char *arguments[] = {"seek", seconds.constData(), "absolute+exact", nullptr};
  if (libmpv().commandAsync(handle_, 0, arguments) < 0) failSavedClipRead();
  co_return;
}

QCoro::Task<> LibmpvSavedClipPlayer::destroyCore(mpv_handle *handle) {
  // Destruction waits for libmpv's threads, one of which may be reading from a server on the UI
  // thread: never wait for it there.
  QFuture<void> destroyed = QtConcurrent::run([handle] { libmpv().terminateDestroy(handle); });
  co_await destroyed;
}

QCoro::Task<> LibmpvSavedClipPlayer::dispose() {
  // Later callers wait for the same destruction, but an unobserve failure is thrown only to the
  // first.
  if (disposing_) {
    auto running = disposing_->result();
    co_await std::move(running);
    co_return;
  }
  // Set before the operations are settled, so that a resumed initialize already sees it.
  disposed_ = true;
  // A waiting initialize ends, and then fails because the player is disposed.
  if (!readiness_.isSettled()) readiness_.succeed();
  if (!open_.isSettled()) {
    open_.fail(std::make_exception_ptr(MediaLibraryException(MediaLibraryFailureCode::storageReadFailed)));
  }
  mpv_handle *handle = handle_;
  handle_ = nullptr;
  std::exception_ptr firstFailure;
  if (handle != nullptr) {
    libmpv().setWakeupCallback(handle, nullptr, nullptr);
    for (quint64 subscription : subscriptions_) {
      // A failure is remembered and not thrown yet, so that the core is still destroyed.
      if (libmpv().unobserveProperty(handle, subscription) < 0 && !firstFailure) {
        firstFailure = std::make_exception_ptr(MediaLibraryException(MediaLibraryFailureCode::storageReadFailed));
      }
    }
    subscriptions_.clear();
    videoController_->shutdown();
  }
  // This lambda is no coroutine itself: destroyCore receives the handle by value, so nothing
  // depends on the capture after it returns.
  disposing_ = SharedOperation<>::start([handle]() -> QCoro::Task<> {
    if (handle != nullptr) return destroyCore(handle);
    return []() -> QCoro::Task<> { co_return; }();
  });
  auto destroyed = disposing_->result();
  co_await std::move(destroyed);
  if (firstFailure) std::rethrow_exception(firstFailure);
}

// The view gets the shared controller and not the player, so after disposal it finds a null handle
// there.
QWidget *LibmpvSavedClipPlayer::buildVideo(QWidget *parent) { return new SavedClipVideoView(videoController_, parent); }

}  // namespace qf
