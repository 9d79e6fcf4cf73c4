/*
 * Asks the live-view ports camera by camera for a saved viewer attempt and turns the answers into
 * one published pair of camera ids and intents. refresh() starts a run of perform() or joins the
 * one under way; perform() sends the uncached cameras through probe(), which fills cache_, and
 * then publishes from that cache. Requests that arrive during a run, or while a live-view flow is
 * active, are remembered in refreshRequested_. A generation number per camera and Space lets
 * touch() invalidate an answer still on its way.
 */
#include "presentation/shell/viewer_recovery_probes.h"

#include "security/camera/viewer_live_session_attempt.h"

#include <QPointer>

namespace qf {

namespace {

const std::vector<ViewerRecoveryIntent> &intentsInSearchOrder() {
  static const std::vector<ViewerRecoveryIntent> intents = {
      {LiveViewerPriority::primary, ViewerLiveSessionMode::focused, false},
      {LiveViewerPriority::primary, ViewerLiveSessionMode::focused, true},
      {LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false},
  };
  return intents;
}

}  // namespace

ShellViewerRecoveryProbes::ShellViewerRecoveryProbes(ShellAccountSnapshot *account, LiveViewPorts *ports,
                                                     std::function<bool()> liveRouteRunning,
                                                     std::function<bool()> mounted, QObject *parent)
    : QObject(parent),
      account_(account),
      ports_(ports),
      liveRouteRunning_(std::move(liveRouteRunning)),
      mounted_(std::move(mounted)) {}

QCoro::Task<std::optional<ViewerRecoveryIntent>> ShellViewerRecoveryProbes::findAuthoritative(LiveViewPorts *ports,
                                                                                              QString spaceId,
                                                                                              QString cameraId) {
  // The first hit wins, so the order decides when several intents are saved. A mismatch failure
  // leaves saved false and the search goes on: a mismatch on the first intent and a hit on the
  // second returns the second. Another exception leaves through the throw and reaches probe()'s
  // catch.
  for (const ViewerRecoveryIntent &intent : intentsInSearchOrder()) {
    bool saved = false;
    try {
      auto asking = ports->hasViewerLiveSessionRecovery(cameraId, spaceId, intent);
      saved = co_await std::move(asking);
    } catch (const ViewerLiveSessionAttemptException &error) {
      if (error.code() != "live_session_request_mismatch") throw;
    }
    if (saved) {
      std::optional<ViewerRecoveryIntent> found = intent;
      co_return found;
    }
  }
  co_return std::nullopt;
}

// Starts nothing itself. A run under way sees the flag when it settles; otherwise the camera is
// stale for the next refresh(). The published ids stay as they are until then.
void ShellViewerRecoveryProbes::touch(const QString &spaceId, const QString &cameraId) {
  const Key key{cameraId, spaceId};
  cache_.erase(key);
  ++generations_[key];
  refreshRequested_ = true;
}

QCoro::Task<> ShellViewerRecoveryProbes::refresh() {
  if (liveRouteRunning_ && liveRouteRunning_()) {
    refreshRequested_ = true;
    co_return;
  }
  // A joining caller waits for the current run, not for the repeat it asks for here.
  if (refresh_ && !refresh_->isSettled()) {
    refreshRequested_ = true;
  } else {
    startRefresh();
  }
  // The settle callback clears refresh_, so a run that has already ended leaves nothing to wait
  // for.
  if (!refresh_) co_return;
  auto waiting = refresh_->result();
  co_await std::move(waiting);
}

void ShellViewerRecoveryProbes::startRefresh() {
  // Cleared before the run, so that a request made during it is still seen at the end.
  refreshRequested_ = false;
  QPointer<ShellViewerRecoveryProbes> self(this);
  SharedOperation<> operation;
  // Stored before run(), so that the settle callback can recognise this operation as the current
  // one and clear it.
  refresh_ = operation;
  operation.run([this] { return perform(); },
                [self, operation](bool) {
                  if (!self) return;
                  if (self->refresh_ && self->refresh_->sameAs(operation)) self->refresh_.reset();
                  if (self->refreshRequested_ && (!self->mounted_ || self->mounted_()) &&
                      !(self->liveRouteRunning_ && self->liveRouteRunning_())) {
                    // Once more, on a later turn: the settle callback runs inside the finished operation.
                    QMetaObject::invokeMethod(
                        self.data(),
                        [self] {
                          // A refresh() may have started a new run before this queued call
                          // arrives; that run then serves the request.
                          if (self && !self->refresh_) self->startRefresh();
                        },
                        Qt::QueuedConnection);
                  }
                });
}

void ShellViewerRecoveryProbes::publish(QSet<QString> ids, QHash<QString, ViewerRecoveryIntent> intents) {
  // An unchanged result emits nothing. Both members are replaced before the signal, so a slot
  // reads a matching pair.
  if (ids == cameraIds_ && intents == intents_) return;
  cameraIds_ = std::move(ids);
  intents_ = std::move(intents);
  emit changed();
}

QCoro::Task<> ShellViewerRecoveryProbes::probe(Key key, qint64 revision, std::optional<ViewerRecoveryIntent> previous) {
  QPointer<ShellViewerRecoveryProbes> self(this);
  // Read before the first suspension. If touch() raises it from 0 to 1 meanwhile, the comparison
  // below drops the answer and the camera stays uncached for the next run.
  const quint64 generation = generations_[key];
  std::optional<ViewerRecoveryIntent> found;
  try {
    auto finding = findAuthoritative(ports_, key.second, key.first);
    found = co_await std::move(finding);
  } catch (...) {
    found = previous;  // a failed probe keeps what was shown
  }
  if (!self || (mounted_ && !mounted_())) co_return;
  if (generations_[key] != generation) co_return;  // touched meanwhile: asked again later
  cache_[key] = Entry{revision, found};
}

QCoro::Task<> ShellViewerRecoveryProbes::perform() {
  QPointer<ShellViewerRecoveryProbes> self(this);
  const bool mounted = !mounted_ || mounted_();
  // Without a view there are no cameras to vouch for, so cached answers go and an empty result
  // replaces the cards.
  if (!account_ || !ports_ || !account_->hasView()) {
    cache_.clear();
    generations_.clear();
    if (mounted) publish({}, {});
    co_return;
  }
  const QHash<QString, ViewerRecoveryIntent> previous = intents_;
  const QString spaceId = account_->spaceId();
  // Copied, because the account's list may change while this coroutine is suspended.
  std::vector<AccountSpaceCameraView> cameras;
  for (const AccountSpaceCameraView &camera : account_->cameras()) {
    if (!camera.isThisInstallation) cameras.push_back(camera);
  }
  std::set<Key> keys;
  for (const auto &camera : cameras) keys.insert(Key{camera.id, spaceId});
  // The key holds the Space id too, so a change of Space drops the former Space's answers along
  // with those of cameras no longer listed.
  std::erase_if(cache_, [&](const auto &entry) { return !keys.contains(entry.first); });
  std::erase_if(generations_, [&](const auto &entry) { return !keys.contains(entry.first); });
  std::vector<AccountSpaceCameraView> stale;
  for (const auto &camera : cameras) {
    const auto found = cache_.find(Key{camera.id, spaceId});
    if (found == cache_.end() || found->second.revision != camera.revision) stale.push_back(camera);
  }
  // Five stale cameras are asked as 2, 2 and 1. Stopping between pairs loses no answer: those
  // already cached are not asked again at the same revision.
  for (std::size_t i = 0; i < stale.size(); i += 2) {
    if (liveRouteRunning_ && liveRouteRunning_()) {
      refreshRequested_ = true;
      co_return;
    }
    std::vector<SharedOperation<>> pair;
    for (std::size_t j = i; j < std::min(i + 2, stale.size()); ++j) {
      const AccountSpaceCameraView camera = stale[j];
      std::optional<ViewerRecoveryIntent> before;
      if (previous.contains(camera.id)) before = previous.value(camera.id);
      const Key key{camera.id, spaceId};
      pair.push_back(
          SharedOperation<>::start([this, key, camera, before] { return probe(key, camera.revision, before); }));
    }
    // Both probes were started above, so waiting for them in turn does not make them run in turn.
    for (const auto &running : pair) {
      auto waiting = running.result();
      co_await std::move(waiting);
    }
    if (!self) co_return;
  }
  if (liveRouteRunning_ && liveRouteRunning_()) {
    refreshRequested_ = true;
    co_return;
  }
  QSet<QString> ids;
  QHash<QString, ViewerRecoveryIntent> intents;
  for (const auto &camera : cameras) {
    const auto found = cache_.find(Key{camera.id, spaceId});
    // An entry without an intent means the camera was asked and had nothing saved. A camera
    // touched during its probe has no entry and is left out here until the repeat run asks it.
    if (found != cache_.end() && found->second.revision == camera.revision && found->second.intent) {
      ids.insert(camera.id);
      intents.insert(camera.id, *found->second.intent);
    }
  }
  if (!mounted_ || mounted_()) publish(std::move(ids), std::move(intents));
}

}  // namespace qf
