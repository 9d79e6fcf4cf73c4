#pragma once
// The work behind the saved media viewer: it resolves one library item through the library
// controller under a time-out that grows with the stored size, checks a clip before a player sees
// it, holds the decrypted snapshot or the clip's loopback lease and player only while shown, and
// releases both on every path that leaves the shown state (close, delete, leaving the foreground, a
// native player failure, disposal, a stale load); a release that fails or outlasts its bound shows
// storageUnavailable. A load generation discards stale results. Every failure is one of seven fixed
// values. Observable: stateChanged(); finished(deleted) once the page may go. UI thread only.
#include "domain/media/resolved_media_asset.h"
#include "media/playback/saved_clip_player.h"
#include "presentation/common/screen_work.h"
#include "presentation/events/local_media_library_controller.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

enum class SavedMediaViewerFailure {
  missing,
  corrupt,
  storageUnavailable,
  tooLarge,
  unsupported,
  playbackUnavailable,
  inUse
};

// "missing", "corrupt", ... as in the failure view keys.
QString savedMediaViewerFailureName(SavedMediaViewerFailure failure);
// "SavedMediaViewerFailure.<name>".
QString printedSavedMediaViewerFailure(SavedMediaViewerFailure failure);

// 30 s for no item and for a chunked encrypted clip; otherwise 30 s plus one second per started
// 2 MiB of stored bytes, at most 1800 s.
std::chrono::seconds savedMediaResolutionTimeoutFor(const std::optional<MediaLibraryItem> &item);

struct SavedMediaViewerState {
  bool loading = true;
  bool deleting = false;
  bool closing = false;
  bool allowPop = false;
  bool releasedForLifecycle = false;
  std::optional<SavedMediaViewerFailure> failure;
  std::optional<qint64> scrubPositionMs;
};

struct SavedMediaViewerOptions {
  std::chrono::milliseconds playerOperationTimeout{8000};
  std::chrono::milliseconds releaseTimeout{2000};
  // Creates the player; the default is the product's libmpv player with its default outputs.
  std::function<std::unique_ptr<SavedClipPlayer>(const QUrl &)> createPlayer;
  // Given every new player before it initialises, so that its video surface exists first.
  std::function<void(SavedClipPlayer *)> playerCreated;
  // Whether the viewer draws the clip's picture; a platform without OpenGL surfaces (the offscreen
  // test platform) plays the clip without it.
  bool videoSurface = true;
};

class SavedMediaViewerController : public QObject {
  Q_OBJECT

 public:
  SavedMediaViewerController(QString itemId, LocalMediaLibraryController *library, SavedMediaViewerOptions options,
                             QObject *parent = nullptr);
  ~SavedMediaViewerController() override;

  const SavedMediaViewerState &state() const { return state_; }
  const QString &itemId() const { return itemId_; }
  // What is shown: none until a load succeeded and after every release.
  const ResolvedMediaAsset *asset() const { return asset_.get(); }
  SavedClipPlayer *player() const { return player_.get(); }
  void setPlayerCreated(std::function<void(SavedClipPlayer *)> playerCreated);

  // Starters; each is a no-op when its preconditions do not hold.
  void start();
  void togglePlayback();
  void beginScrub(qint64 positionMs);
  void updateScrub(qint64 positionMs);
  void endScrub();
  void close();
  // Pauses, asks `confirm`, then releases and deletes.
  void requestDelete(std::function<QCoro::Task<bool>()> confirm);
  // The application's foreground state; `canAccessContent` says whether App Lock lets content show.
  void applicationStateChanged(Qt::ApplicationState state, bool canAccessContent);

  // Awaitable forms for the starters above.
  QCoro::Task<> load();
  QCoro::Task<> closeViewer();
  QCoro::Task<> deleteViewed(std::function<QCoro::Task<bool>()> confirm);
  QCoro::Task<> releaseForLifecycle();
  QCoro::Task<> resumeAfterLifecycle();
  QCoro::Task<> pauseForLifecycle();

  // Stops for good and releases what is held without waiting.
  void dispose();

 signals:
  void stateChanged();
  // The page may go: true after a deletion here, false after close.
  void finished(bool deleted);

 private:
  struct Held {
    std::unique_ptr<ResolvedMediaAsset> asset;
    std::unique_ptr<SavedClipPlayer> player;
  };
  void publish();
  std::unique_ptr<SavedClipPlayer> takePlayer();
  Held takeHeld();
  bool isCurrent(quint64 generation) const;
  QCoro::Task<bool> disposeAndRelease(Held held);
  static QCoro::Task<bool> disposeAndReleaseWithin(Held held, std::chrono::milliseconds bound);
  // Releases what a load that is no longer wanted still holds, without waiting.
  static void releaseDetached(Held held, std::chrono::milliseconds bound);
  static QCoro::Task<> disposePlayer(std::unique_ptr<SavedClipPlayer> player, std::chrono::milliseconds bound);
  static QCoro::Task<bool> releaseAssetSafely(std::unique_ptr<ResolvedMediaAsset> asset,
                                              std::chrono::milliseconds bound);
  QCoro::Task<> failAndRelease(quint64 generation, SavedMediaViewerFailure failure, Held held);
  void publishFailure(quint64 generation, SavedMediaViewerFailure failure);
  QCoro::Task<> loadClip(quint64 generation, std::unique_ptr<ResolvedMediaAsset> asset);
  QCoro::Task<> handleNativePlaybackFailure(SavedClipPlayer *player);
  // A clip told to play whose position stands still for the player operation time-out (its pictures
  // stall, or the player never starts moving) has failed as the player would fail.
  void watchProgress();
  QCoro::Task<> togglePlaybackNow();
  QCoro::Task<> seekNow(qint64 positionMs);
  void startDetached(QCoro::Task<> task);

  QString itemId_;
  QPointer<LocalMediaLibraryController> library_;
  SavedMediaViewerOptions options_;
  SavedMediaViewerState state_;
  std::unique_ptr<ResolvedMediaAsset> asset_;
  std::unique_ptr<SavedClipPlayer> player_;
  quint64 generation_ = 0;
  bool handlingNativeFailure_ = false;
  QTimer stall_;
  std::chrono::microseconds watchedPosition_{};
  bool disposed_ = false;
  std::optional<QFuture<void>> lifecycleRelease_;
  ScreenWork work_{this};
};

}  // namespace qf
