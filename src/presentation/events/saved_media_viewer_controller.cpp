/*
 * Resolves one library item for viewing, prepares a player if it is a clip, and handles playback,
 * closing, deletion and application state changes. A clip's asset and player stay in a local Held
 * while loading and move to asset_ and player_ once the player is ready; takeHeld() takes them out
 * again for release, player first. Closing, confirmed deletion, playback failure, lifecycle
 * release and disposal raise generation_, so a load still waiting finds itself outdated, releases
 * what it holds and publishes nothing. Coroutines test a guard or QPointer after a wait, because
 * this object may be gone by then.
 */
#include "presentation/events/saved_media_viewer_controller.h"

#include "domain/media/media_library_exception.h"
#include "storage/mp4/mp4_container_validator.h"

#include <QCoroFuture>

#include <algorithm>

namespace qf {
namespace {

using std::chrono::milliseconds;

// Runs `task` to its end; true when it finished within `bound` (its failure is rethrown), false when
// the time ran out first (the task goes on, and its failure is dropped).
QCoro::Task<bool> finishedWithin(QCoro::Task<> task, milliseconds bound) {
  auto operation = SharedOperation<>::start([task = std::move(task)]() mutable { return std::move(task); });
  if (co_await settledWithin(operation, bound)) co_return false;
  co_await operation.result();
  co_return true;
}

// Turns a caught exception into the failure shown to the user. Library codes without a case of
// their own, and exceptions of other types, become storageUnavailable.
SavedMediaViewerFailure failureFor(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const MediaLibraryException &library) {
    switch (library.failureCode()) {
      case MediaLibraryFailureCode::assetMissing: return SavedMediaViewerFailure::missing;
      case MediaLibraryFailureCode::assetEmpty:
      case MediaLibraryFailureCode::assetIntegrityFailed:
      case MediaLibraryFailureCode::manifestCorrupt:
      case MediaLibraryFailureCode::invalidInput: return SavedMediaViewerFailure::corrupt;
      case MediaLibraryFailureCode::assetTooLarge: return SavedMediaViewerFailure::tooLarge;
      case MediaLibraryFailureCode::unsupportedFormat: return SavedMediaViewerFailure::unsupported;
      default: return SavedMediaViewerFailure::storageUnavailable;
    }
  } catch (...) {
    return SavedMediaViewerFailure::storageUnavailable;
  }
}

// A file is checked as an MP4; a loopback address is the playback server's and is not read.
QCoro::Task<> validateMp4(QUrl uri) {
  if (uri.scheme() == QStringLiteral("file")) {
    co_await Mp4ContainerValidator::validateFile(uri.toLocalFile());
    co_return;
  }
  if (uri.scheme() == QStringLiteral("http") && uri.host() == QStringLiteral("127.0.0.1")) co_return;
  // Other schemes and hosts, "localhost" and https included, are refused here, and loadClip()
  // reports that as corrupt.
  throw InvalidMp4ContainerException();
}

}  // namespace

QString savedMediaViewerFailureName(SavedMediaViewerFailure failure) {
  // Indexed by the enumerator's numeric value, so the order here must match the enum's
  // declaration, and a new enumerator needs its name at the same position.
  static const char *const kNames[] = {
      "missing", "corrupt", "storageUnavailable", "tooLarge", "unsupported", "playbackUnavailable", "inUse"};
  return QLatin1String(kNames[static_cast<int>(failure)]);
}

QString printedSavedMediaViewerFailure(SavedMediaViewerFailure failure) {
  return QStringLiteral("SavedMediaViewerFailure.") + savedMediaViewerFailureName(failure);
}

// Allows 30 seconds plus one for each started step of 2,097,152 stored bytes, at most 1800. For
// 5,000,000 bytes that is 2 whole steps and a remainder, so 3 steps and 33 seconds. An unlisted
// item and a clip in the chunked format get the plain 30, and a negative length counts as 0.
std::chrono::seconds savedMediaResolutionTimeoutFor(const std::optional<MediaLibraryItem> &item) {
  constexpr std::int64_t kBase = 30;
  if (!item) return std::chrono::seconds(kBase);
  if (item->kind() == MediaLibraryKind::clip &&
      item->storageProtection() == MediaStorageProtection::aes256GcmChunkedV1) {
    return std::chrono::seconds(kBase);
  }
  constexpr std::int64_t kStep = 2'097'152;
  const std::int64_t stored = std::max<std::int64_t>(item->storedByteLength(), 0);
  // Whole steps first, so that the largest lengths cannot overflow.
  const std::int64_t steps = stored / kStep + (stored % kStep != 0 ? 1 : 0);
  return std::chrono::seconds(std::clamp<std::int64_t>(steps + kBase, kBase, 1800));
}

SavedMediaViewerController::SavedMediaViewerController(QString itemId, LocalMediaLibraryController *library,
                                                       SavedMediaViewerOptions options, QObject *parent)
    : QObject(parent), itemId_(std::move(itemId)), library_(library), options_(std::move(options)) {
  if (!options_.createPlayer) {
    options_.createPlayer = [](const QUrl &uri) { return createSavedClipPlayer(uri); };
  }
  stall_.setSingleShot(true);
  // Fires when playback has gone a full playerOperationTimeout without a new watch. A player that
  // still claims to play at the watched position is treated as failed.
  connect(&stall_, &QTimer::timeout, this, [this] {
    SavedClipPlayer *player = player_.get();
    if (player == nullptr || !player->isPlaying()) return;
    // Moves within one notification step are not announced: a position that moved starts a new watch.
    if (player->position() != watchedPosition_) {
      watchProgress();
      return;
    }
    startDetached(handleNativePlaybackFailure(player));
  });
}

SavedMediaViewerController::~SavedMediaViewerController() { dispose(); }

void SavedMediaViewerController::setPlayerCreated(std::function<void(SavedClipPlayer *)> playerCreated) {
  options_.playerCreated = std::move(playerCreated);
}

void SavedMediaViewerController::publish() {
  if (!disposed_) emit stateChanged();
}

void SavedMediaViewerController::startDetached(QCoro::Task<> task) { work_.start(std::move(task)); }

// True while no later step has replaced the one that took this number. Test it after every wait,
// before changing state_ on behalf of a load.
bool SavedMediaViewerController::isCurrent(quint64 generation) const { return !disposed_ && generation == generation_; }

// Called on each player change. The timer restarts only if it is idle or the position moved, so
// repeated notifications at one position cannot postpone the stall check. Pausing or scrubbing
// stops the watch, since the position may then rightly stand still.
void SavedMediaViewerController::watchProgress() {
  SavedClipPlayer *player = player_.get();
  if (player == nullptr || !player->isPlaying() || state_.scrubPositionMs) {
    stall_.stop();
    return;
  }
  if (!stall_.isActive() || player->position() != watchedPosition_) {
    watchedPosition_ = player->position();
    stall_.start(options_.playerOperationTimeout);
  }
}

// Disconnects before giving the player away, so that signals sent while it pauses and shuts down
// no longer reach this object. player_ is null afterwards, which lets coroutines that kept the raw
// pointer see by comparison that it is no longer current.
std::unique_ptr<SavedClipPlayer> SavedMediaViewerController::takePlayer() {
  stall_.stop();
  state_.scrubPositionMs.reset();
  if (player_) disconnect(player_.get(), nullptr, this, nullptr);
  return std::move(player_);
}

SavedMediaViewerController::Held SavedMediaViewerController::takeHeld() {
  Held held;
  held.player = takePlayer();
  held.asset = std::move(asset_);
  return held;
}

// Pause and disposal are caught separately, so a failed pause does not keep the player from being
// disposed. Each gets the full bound.
QCoro::Task<> SavedMediaViewerController::disposePlayer(std::unique_ptr<SavedClipPlayer> player, milliseconds bound) {
  if (!player) co_return;
  try {
    (void)co_await finishedWithin(player->pause(), bound);
  } catch (...) {
  }
  try {
    (void)co_await finishedWithin(player->dispose(), bound);
  } catch (...) {
  }
  // A disposal that outlasted its bound may still be running on the player: let it end first.
  player.release()->deleteLater();
}

QCoro::Task<bool> SavedMediaViewerController::releaseAssetSafely(std::unique_ptr<ResolvedMediaAsset> asset,
                                                                 milliseconds bound) {
  if (!asset) co_return true;
  // The inner coroutine holds its own share of the asset, so the asset stays alive until release()
  // ends, even if this function has returned before that.
  std::shared_ptr<ResolvedMediaAsset> shared(std::move(asset));
  try {
    co_return co_await finishedWithin(
        [](std::shared_ptr<ResolvedMediaAsset> held) -> QCoro::Task<> { co_await held->release(); }(shared), bound);
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> SavedMediaViewerController::disposeAndRelease(Held held) {
  return disposeAndReleaseWithin(std::move(held), options_.releaseTimeout);
}

// The player goes first because it was opened on the asset's address. The result speaks for the
// asset alone; trouble with the player is swallowed in disposePlayer().
QCoro::Task<bool> SavedMediaViewerController::disposeAndReleaseWithin(Held held, milliseconds bound) {
  co_await disposePlayer(std::move(held.player), bound);
  co_return co_await releaseAssetSafely(std::move(held.asset), bound);
}

// For callers that cannot wait or whose controller may be gone: it uses no member, and the running
// operation owns the held objects. The outcome is dropped.
void SavedMediaViewerController::releaseDetached(Held held, milliseconds bound) {
  if (!held.asset && !held.player) return;
  auto shared = std::make_shared<Held>(std::move(held));
  (void)SharedOperation<bool>::start([shared, bound] { return disposeAndReleaseWithin(std::move(*shared), bound); });
}

void SavedMediaViewerController::publishFailure(quint64 generation, SavedMediaViewerFailure failure) {
  if (!isCurrent(generation)) return;
  state_.loading = false;
  state_.failure = failure;
  publish();
}

// Releases even when the load is outdated, and publishes only if it is still current. A failed
// release replaces the given failure with storageUnavailable.
QCoro::Task<> SavedMediaViewerController::failAndRelease(quint64 generation, SavedMediaViewerFailure failure,
                                                         Held held) {
  const ScreenWork::Guard guard = work_.guard();
  const bool released = co_await disposeAndRelease(std::move(held));
  if (!guard) co_return;
  publishFailure(generation, released ? failure : SavedMediaViewerFailure::storageUnavailable);
}

void SavedMediaViewerController::start() { startDetached(load()); }

QCoro::Task<> SavedMediaViewerController::load() {
  if (disposed_ || state_.closing || state_.deleting || state_.releasedForLifecycle) co_return;
  const ScreenWork::Guard guard = work_.guard();
  // Outdates any earlier load still waiting, which then releases its own asset instead of storing
  // it.
  const quint64 generation = ++generation_;
  const milliseconds bound = options_.releaseTimeout;
  if (!library_) {
    publishFailure(generation, SavedMediaViewerFailure::storageUnavailable);
    co_return;
  }
  std::optional<MediaLibraryItem> listedItem;
  // The listed entry serves only to choose the time limit. An item absent from the list is still
  // resolved, with the base limit.
  for (const MediaLibraryItem &entry : *library_->state().items) {
    if (entry.id() == itemId_) {
      listedItem = entry;
      break;
    }
  }
  // A resolution that outlives this wait (a time-out, the viewer gone) is released when it arrives.
  std::optional<std::unique_ptr<ResolvedMediaAsset>> resolved;
  try {
    auto resolving = work_.keep<std::unique_ptr<ResolvedMediaAsset>>(
        library_->resolveForViewing(itemId_),
        [bound](std::unique_ptr<ResolvedMediaAsset> late) {
          Held held;
          held.asset = std::move(late);
          releaseDetached(std::move(held), bound);
        },
        savedMediaResolutionTimeoutFor(listedItem));
    resolved = co_await std::move(resolving);
  } catch (...) {
    if (guard) publishFailure(generation, failureFor(std::current_exception()));
    co_return;
  }
  if (!guard) co_return;
  // An empty optional means that the wait ended without an asset; a failed resolution throws and
  // is handled above.
  if (!resolved) {
    publishFailure(generation, SavedMediaViewerFailure::storageUnavailable);
    co_return;
  }
  std::unique_ptr<ResolvedMediaAsset> asset = std::move(*resolved);
  // The asset has not reached asset_ yet, so the step that outdated this load could not find it,
  // and it has to be released here.
  if (!isCurrent(generation)) {
    (void)co_await releaseAssetSafely(std::move(asset), bound);
    co_return;
  }
  if (dynamic_cast<ResolvedClipAsset *>(asset.get()) != nullptr) {
    co_await loadClip(generation, std::move(asset));
    co_return;
  }
  asset_ = std::move(asset);
  state_.loading = false;
  state_.failure.reset();
  publish();
}

QCoro::Task<> SavedMediaViewerController::loadClip(quint64 generation, std::unique_ptr<ResolvedMediaAsset> asset) {
  const ScreenWork::Guard guard = work_.guard();
  const milliseconds bound = options_.releaseTimeout;
  // This raw pointer stays valid while `held` owns the asset. Do not use it after `held` has been
  // moved away.
  const auto *clip = static_cast<ResolvedClipAsset *>(asset.get());
  Held held;
  held.asset = std::move(asset);
  if (!supportsSavedClipPlayback() || clip->item().mimeType() != QStringLiteral("video/mp4")) {
    co_await failAndRelease(generation, SavedMediaViewerFailure::unsupported, std::move(held));
    co_return;
  }
  std::optional<SavedMediaViewerFailure> invalid;
  try {
    if (!co_await finishedWithin(validateMp4(clip->uri()), options_.playerOperationTimeout)) {
      invalid = SavedMediaViewerFailure::storageUnavailable;
    }
  } catch (const InvalidMp4ContainerException &) {
    invalid = SavedMediaViewerFailure::corrupt;
  } catch (...) {
    invalid = SavedMediaViewerFailure::storageUnavailable;
  }
  if (!guard) {
    releaseDetached(std::move(held), bound);
    co_return;
  }
  if (invalid) {
    co_await failAndRelease(generation, *invalid, std::move(held));
    co_return;
  }
  if (!isCurrent(generation)) {
    (void)co_await disposeAndRelease(std::move(held));
    co_return;
  }
  // A factory that throws is treated like one that returns null: held.player stays empty and the
  // clip fails as playbackUnavailable.
  try {
    held.player = options_.createPlayer(servedSavedClipAddress(clip->uri()));
  } catch (...) {
  }
  if (!held.player) {
    co_await failAndRelease(generation, SavedMediaViewerFailure::playbackUnavailable, std::move(held));
    co_return;
  }
  // Runs before initialize(), so the callback sees a player that is not ready and may yet be
  // discarded.
  if (options_.playerCreated) options_.playerCreated(held.player.get());
  bool initialized = false;
  try {
    initialized = co_await finishedWithin(held.player->initialize(), options_.playerOperationTimeout);
  } catch (...) {
  }
  if (!guard) {
    releaseDetached(std::move(held), bound);
    co_return;
  }
  if (!initialized) {
    co_await failAndRelease(generation, SavedMediaViewerFailure::playbackUnavailable, std::move(held));
    co_return;
  }
  if (!isCurrent(generation)) {
    (void)co_await disposeAndRelease(std::move(held));
    co_return;
  }
  // From here on the members own both objects, and closing, deletion or disposal will find them
  // through takeHeld(). Before this point the local `held` was responsible for them.
  asset_ = std::move(held.asset);
  player_ = std::move(held.player);
  SavedClipPlayer *player = player_.get();
  // Handling an error may already have taken the player out of player_; watchProgress() copes with
  // that by stopping the timer when there is none.
  connect(player, &SavedClipPlayer::changed, this, [this, player] {
    if (player->hasError()) startDetached(handleNativePlaybackFailure(player));
    watchProgress();
    publish();
  });
  state_.loading = false;
  state_.failure.reset();
  publish();
}

QCoro::Task<> SavedMediaViewerController::handleNativePlaybackFailure(SavedClipPlayer *player) {
  // Several signals and failed operations can report the same breakdown. The flag lets the first
  // one through, and the comparison drops reports about a player already replaced. The pointer is
  // compared here, not dereferenced.
  if (handlingNativeFailure_ || player != player_.get()) co_return;
  QPointer<SavedMediaViewerController> self(this);
  handlingNativeFailure_ = true;
  ++generation_;
  const bool released = co_await disposeAndRelease(takeHeld());
  if (!self) co_return;
  handlingNativeFailure_ = false;
  // The closing path publishes its own end state, so no failure is shown over it.
  if (disposed_ || state_.closing) co_return;
  state_.loading = false;
  state_.failure =
      released ? SavedMediaViewerFailure::playbackUnavailable : SavedMediaViewerFailure::storageUnavailable;
  publish();
}

void SavedMediaViewerController::togglePlayback() {
  if (!player_ || !player_->isInitialized() || state_.deleting || state_.closing) return;
  startDetached(togglePlaybackNow());
}

QCoro::Task<> SavedMediaViewerController::togglePlaybackNow() {
  QPointer<SavedMediaViewerController> self(this);
  SavedClipPlayer *player = player_.get();
  bool ok = false;
  try {
    if (player->isPlaying()) {
      ok = co_await finishedWithin(player->pause(), options_.playerOperationTimeout);
    } else {
      ok = true;
      // Play at the end starts over.
      if (savedClipEnded(*player)) {
        ok =
            co_await finishedWithin(player->seekTo(std::chrono::microseconds::zero()), options_.playerOperationTimeout);
      }
      // The player may have been taken away during the seek. Then `ok` stays true, and the toggle
      // ends without play() and without reporting a failure.
      if (ok && self && player_.get() == player) {
        ok = co_await finishedWithin(player->play(), options_.playerOperationTimeout);
      }
    }
  } catch (...) {
    ok = false;
  }
  if (!ok && self) co_await handleNativePlaybackFailure(player);
}

void SavedMediaViewerController::beginScrub(qint64 positionMs) {
  if (state_.deleting || state_.closing) return;
  state_.scrubPositionMs = positionMs;
  publish();
}

void SavedMediaViewerController::updateScrub(qint64 positionMs) {
  // Ignored unless a scrub is in progress, so a late move after the player was taken cannot bring
  // the scrub position back.
  if (state_.deleting || state_.closing || !state_.scrubPositionMs) return;
  state_.scrubPositionMs = positionMs;
  publish();
}

void SavedMediaViewerController::endScrub() {
  if (!state_.scrubPositionMs || !player_) return;
  startDetached(seekNow(*state_.scrubPositionMs));
}

QCoro::Task<> SavedMediaViewerController::seekNow(qint64 positionMs) {
  QPointer<SavedMediaViewerController> self(this);
  SavedClipPlayer *player = player_.get();
  bool ok = false;
  try {
    ok =
        co_await finishedWithin(player->seekTo(std::chrono::milliseconds(positionMs)), options_.playerOperationTimeout);
  } catch (...) {
  }
  if (!self) co_return;
  if (!ok) {
    co_await handleNativePlaybackFailure(player);
    co_return;
  }
  // The scrub position is kept until the seek has succeeded, so the view can go on showing the
  // target meanwhile. If the player has changed, its state is left alone.
  if (player_.get() == player) {
    state_.scrubPositionMs.reset();
    publish();
  }
}

void SavedMediaViewerController::close() { startDetached(closeViewer()); }

QCoro::Task<> SavedMediaViewerController::closeViewer() {
  if (disposed_ || state_.closing || state_.deleting) co_return;
  QPointer<SavedMediaViewerController> self(this);
  // Set before the first wait, so that a second close, a toggle or a delete is refused while the
  // release runs.
  state_.closing = true;
  ++generation_;
  publish();
  (void)co_await disposeAndRelease(takeHeld());
  if (!self || disposed_) co_return;
  // Published before finished() so that the viewer already permits leaving when its owner reacts.
  // A failed release does not hold up closing.
  state_.allowPop = true;
  publish();
  emit finished(false);
}

void SavedMediaViewerController::requestDelete(std::function<QCoro::Task<bool>()> confirm) {
  if (!asset_ || state_.deleting || state_.closing) return;
  startDetached(deleteViewed(std::move(confirm)));
}

QCoro::Task<> SavedMediaViewerController::deleteViewed(std::function<QCoro::Task<bool>()> confirm) {
  if (!asset_ || state_.deleting || state_.closing || disposed_) co_return;
  QPointer<SavedMediaViewerController> self(this);
  // A copy, because the asset is given up before the library is asked to delete the item.
  const MediaLibraryItem item = asset_->item();
  if (SavedClipPlayer *player = player_.get()) {
    bool paused = false;
    try {
      paused = co_await finishedWithin(player->pause(), options_.releaseTimeout);
    } catch (...) {
    }
    if (!self) co_return;
    if (!paused) {
      co_await handleNativePlaybackFailure(player);
      co_return;
    }
    if (disposed_ || state_.closing) co_return;
  }
  const bool confirmed = co_await confirm();
  // The viewer can close, fail or release for the lifecycle while the question is open. Without an
  // asset the answer no longer applies, and nothing is deleted.
  if (!self || !confirmed || disposed_ || state_.closing || !asset_) co_return;
  state_.deleting = true;
  ++generation_;
  publish();
  // The viewer lets go of the item before the library deletes it. If the release fails, the
  // deletion is not attempted and storageUnavailable is shown.
  const bool released = co_await disposeAndRelease(takeHeld());
  if (!self || disposed_) co_return;
  if (!released) {
    state_.deleting = false;
    state_.failure = SavedMediaViewerFailure::storageUnavailable;
    publish();
    co_return;
  }
  LocalMediaDeletionOutcome outcome = LocalMediaDeletionOutcome::failed;
  if (library_) outcome = co_await library_->deleteConfirmedWithOutcome(item);
  if (!self || disposed_ || state_.closing) co_return;
  switch (outcome) {
    // An item that is already gone counts as success: the viewer finishes with true, just as after
    // a real deletion.
    case LocalMediaDeletionOutcome::deleted:
    case LocalMediaDeletionOutcome::noLongerPresent:
      state_.allowPop = true;
      publish();
      emit finished(true);
      co_return;
    case LocalMediaDeletionOutcome::refusedInUse: state_.failure = SavedMediaViewerFailure::inUse; break;
    case LocalMediaDeletionOutcome::failed: state_.failure = SavedMediaViewerFailure::storageUnavailable; break;
  }
  // The item remains in the library, but the asset and player were released above, so the viewer
  // shows the failure and not the media. A further delete request is ignored until an asset is
  // loaded again.
  state_.deleting = false;
  state_.loading = false;
  publish();
}

// Inactive only pauses and keeps the media; hidden and suspended release it. Becoming active
// without access to content releases too, so that nothing stays loaded behind a lock. Resuming
// does nothing unless a release came before, so a clip that was merely paused stays paused.
void SavedMediaViewerController::applicationStateChanged(Qt::ApplicationState state, bool canAccessContent) {
  switch (state) {
    case Qt::ApplicationActive:
      if (canAccessContent) {
        startDetached(resumeAfterLifecycle());
      } else {
        startDetached(releaseForLifecycle());
      }
      return;
    case Qt::ApplicationInactive: startDetached(pauseForLifecycle()); return;
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended: startDetached(releaseForLifecycle()); return;
  }
}

QCoro::Task<> SavedMediaViewerController::pauseForLifecycle() {
  SavedClipPlayer *player = player_.get();
  if (!player) co_return;
  QPointer<SavedMediaViewerController> self(this);
  bool paused = false;
  try {
    paused = co_await finishedWithin(player->pause(), options_.playerOperationTimeout);
  } catch (...) {
  }
  // A player that could not be paused must not keep running in the background, so everything is
  // released, provided it is still the current player.
  if (!paused && self && player_.get() == player) co_await releaseForLifecycle();
}

QCoro::Task<> SavedMediaViewerController::releaseForLifecycle() {
  if (disposed_ || state_.releasedForLifecycle || state_.closing || state_.deleting) co_return;
  QPointer<SavedMediaViewerController> self(this);
  // Set before the wait: it blocks load() and a second release until resumeAfterLifecycle() clears
  // it.
  state_.releasedForLifecycle = true;
  ++generation_;
  state_.loading = true;
  state_.failure.reset();
  publish();
  auto releasing = SharedOperation<bool>::start(
      [this, held = std::make_shared<Held>(takeHeld())]() mutable { return disposeAndRelease(std::move(*held)); });
  // Kept so that a resume can wait for this release to end before it resolves the same item again.
  lifecycleRelease_ = releasing.settledFuture();
  const bool released = co_await releasing.result();
  if (!self || disposed_) co_return;
  // If a resume has cleared the flag in the meantime, a new load owns the state, and the old
  // release's failure must not overwrite it.
  if (!released && state_.releasedForLifecycle) {
    state_.loading = false;
    state_.failure = SavedMediaViewerFailure::storageUnavailable;
    publish();
  }
}

QCoro::Task<> SavedMediaViewerController::resumeAfterLifecycle() {
  if (!state_.releasedForLifecycle) co_return;
  QPointer<SavedMediaViewerController> self(this);
  if (lifecycleRelease_) {
    // Waits on a copy, since the member may be replaced by another release during the wait.
    QFuture<void> release = *lifecycleRelease_;
    co_await release;
  }
  // Of two resumes that waited together, the first clears the flag and the second stops here, so
  // the item is loaded once. The flag must be cleared before load(), which refuses to run while it
  // is set.
  if (!self || disposed_ || state_.closing || state_.deleting || !state_.releasedForLifecycle) co_return;
  state_.releasedForLifecycle = false;
  state_.loading = true;
  state_.failure.reset();
  publish();
  co_await load();
}

// May be called before the destructor, which calls it again without effect. disposed_ is set
// first, so nothing is published from here on and waiting loads count as outdated.
void SavedMediaViewerController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  work_.end();
  ++generation_;
  Held held = takeHeld();
  if (!held.asset && !held.player) return;
  // Released without waiting: the work owns what it needs and outlives this object.
  auto work = [](Held owned, std::chrono::milliseconds bound) -> QCoro::Task<> {
    if (owned.player) {
      try {
        (void)co_await finishedWithin(owned.player->pause(), bound);
        (void)co_await finishedWithin(owned.player->dispose(), bound);
      } catch (...) {
      }
      owned.player.release()->deleteLater();
    }
    if (owned.asset) {
      try {
        co_await owned.asset->release();
      } catch (...) {
      }
    }
  };
  SharedOperation<>::start(
      [task = work(std::move(held), options_.releaseTimeout)]() mutable { return std::move(task); });
}

}  // namespace qf
