/*
 * Holds the clip list and the one playback of a Space in a single state value, which is replaced
 * as a whole and announced through stateChanged(). Two counters order the asynchronous work: the
 * scope generation moves when the Space or the foreground changes, the playback generation when a
 * playback is opened or ended. A step notes both at its start and compares them after waiting, so
 * a late result is dropped. Listing runs from refresh() to load(); playing runs from
 * openPlayback() to open(), after which the expiry timer and watchCapability() both lead to
 * handleTerminal(). close() is final and waits for the work still running.
 */
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"

#include <QRegularExpression>

#include <algorithm>
#include <map>

namespace qf {

namespace {

using Phase = RemoteEncryptedEventMediaPhase;
using Closure = RemoteEncryptedPlaybackClosure;

// Lets refresh() and close(), which return a task without being coroutines themselves, hand back
// something awaitable when there is nothing to do.
QCoro::Task<> done() { co_return; }

// Waits until the operation has ended and drops its exception, for callers that need the order of
// events and not the outcome.
QCoro::Task<> swallow(SharedOperation<> operation) {
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
  }
}

// Failures of the open that the screens only ever see as the grant message.
class PlaybackRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

bool isValidLoopbackPlaybackUri(const QString &uri) {
  // Checked as written: a parsed address would already have turned "127.1" into 127.0.0.1. The port is
  // explicit and never 80, which a parser may drop as the scheme's default; no user info, query (not
  // even an empty one) or fragment; exactly the three path segments.
  static const QRegularExpression exact(QRegularExpression::anchoredPattern(
      QStringLiteral("http://127\\.0\\.0\\.1:([1-9][0-9]{0,4})/v1/(?:media|remote-media)/[0-9a-f]{64}")));
  const QRegularExpressionMatch match = exact.match(uri);
  if (!match.hasMatch()) return false;
  // At most five digits reach toInt(), so it cannot overflow. The pattern has already refused 0
  // and leading zeros such as 08080, but it lets 70000 through, which the upper bound below turns
  // away.
  const int port = match.captured(1).toInt();
  return port <= 65535 && port != 80 && QUrl(uri, QUrl::StrictMode).isValid();
}

RemoteEncryptedEventMediaController::RemoteEncryptedEventMediaController(
    std::unique_ptr<RemoteEncryptedEventMediaPort> port, QObject *parent)
    : QObject(parent), port_(std::move(port)) {
  // scheduleExpiryCheck() starts the timer anew after each check, so that the last wait can be
  // shorter than the others.
  expiryTimer_.setSingleShot(true);
}

// Callbacks that may run late hold a weak pointer to alive_. It is the last member declared and so
// the first destroyed, which makes those pointers expire before the other members go.
RemoteEncryptedEventMediaController::~RemoteEncryptedEventMediaController() { *alive_ = false; }

// Once closed_ is set, late results can no longer change the state. A directly connected slot runs
// inside the emit and may call back into the controller, so callers must not assume that
// capability_ or the generations are unchanged afterwards.
void RemoteEncryptedEventMediaController::setState(RemoteEncryptedEventMediaState state) {
  if (closed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// An unset spaceId_ equals no string, so nothing is current after disconnect(), whatever the
// generation.
bool RemoteEncryptedEventMediaController::isScopeCurrent(quint64 scopeGeneration, const QString &spaceId) const {
  return !closed_ && state_.foreground && scopeGeneration_ == scopeGeneration && spaceId_ == spaceId;
}

// The clip must also still be listed: a refresh that finishes during an open can drop it from the
// list without moving either generation.
bool RemoteEncryptedEventMediaController::isPlaybackCurrent(quint64 scopeGeneration, const QString &spaceId,
                                                            quint64 playbackGeneration, const QString &assetId) const {
  return isScopeCurrent(scopeGeneration, spaceId) && playbackGeneration_ == playbackGeneration &&
         std::any_of(state_.clips.begin(), state_.clips.end(),
                     [&assetId](const auto &clip) { return clip->assetId() == assetId; });
}

// Binds the controller to a Space. An empty or overlong id counts as having no Space and
// disconnects instead of failing.
QCoro::Task<> RemoteEncryptedEventMediaController::configure(QString spaceId, bool force) {
  if (closed_) co_return;
  if (spaceId.isEmpty() || spaceId.size() > kMaxSpaceIdLength) {
    auto disconnecting = disconnect();
    co_await std::move(disconnecting);
    co_return;
  }
  // The phase matters as well as the id: spaceId_ is set before the wait below, so a repeated call
  // during a first configure still finds the phase disconnected. It then starts over, and the
  // earlier call stops at its generation check.
  if (!force && spaceId_ == spaceId && state_.phase != Phase::disconnected) co_return;
  // Raised before the first wait, so that listings and opens of the previous Space are stale from
  // this moment.
  const quint64 generation = ++scopeGeneration_;
  spaceId_ = spaceId;
  auto closing = closePlayback(false);
  co_await std::move(closing);
  // Another configure(), a disconnect() or a foreground change may have run during the wait;
  // whichever came last publishes the state.
  if (closed_ || scopeGeneration_ != generation || spaceId_ != spaceId) co_return;
  // The clips of the previous Space are dropped before the new listing is requested, so a slow or
  // failed refresh cannot leave them under the new Space.
  setState(RemoteEncryptedEventMediaState{Phase::ready, {}, state_.foreground, nullptr, std::nullopt});
  if (state_.foreground) {
    auto refreshing = refresh();
    co_await std::move(refreshing);
  }
}

QCoro::Task<> RemoteEncryptedEventMediaController::disconnect() {
  if (closed_) co_return;
  const quint64 generation = ++scopeGeneration_;
  spaceId_.reset();
  auto closing = closePlayback(false);
  co_await std::move(closing);
  // A Space set again during the wait means that configure() has taken over, and its state must
  // not be overwritten with the disconnected one.
  if (closed_ || scopeGeneration_ != generation || spaceId_) co_return;
  setState(RemoteEncryptedEventMediaState{Phase::disconnected, {}, state_.foreground, nullptr, std::nullopt});
}

QCoro::Task<> RemoteEncryptedEventMediaController::refresh() {
  if (closed_ || !state_.foreground || !spaceId_) return done();
  // Calls within one scope share a single listing. After a scope change the entry no longer
  // matches, so a new load starts beside the old one, which then ends without publishing.
  if (refresh_ && refresh_->scopeGeneration == scopeGeneration_ && refresh_->spaceId == *spaceId_) {
    return refresh_->operation.result();
  }
  const quint64 generation = scopeGeneration_;
  const QString spaceId = *spaceId_;
  SharedOperation<> operation;
  // Stored before run(), so that a stateChanged slot calling refresh() while load() announces its
  // loading phase joins this operation and does not start a second one.
  refresh_ = InFlightRefresh{generation, spaceId, operation};
  // refresh_ remembers the latest operation alone; this list also keeps the superseded ones,
  // because runClose() has to wait for them too.
  pendingRefreshes_.push_back(operation);
  std::weak_ptr<bool> alive = alive_;
  operation.run([this, generation, spaceId] { return load(generation, spaceId); },
                [this, alive, operation](bool) {
                  if (alive.expired()) return;
                  std::erase_if(pendingRefreshes_, [&operation](const auto &o) { return o.sameAs(operation); });
                  // A newer refresh may have taken the slot by now, and the end of an older one
                  // must not clear it.
                  if (refresh_ && refresh_->operation.sameAs(operation)) refresh_.reset();
                });
  return operation.result();
}

// Fetches the list and publishes it. The clips already shown stay in the state while the phase is
// loading, and state_ is read again after the wait because a playback may have started or ended in
// between.
QCoro::Task<> RemoteEncryptedEventMediaController::load(quint64 scopeGeneration, QString spaceId) {
  RemoteEncryptedEventMediaState loading = state_;
  loading.phase = Phase::loading;
  loading.statusMessage.reset();
  setState(std::move(loading));
  // A catch block cannot contain co_await, so the handlers just note what happened, and the
  // closing and publishing follow after them.
  std::exception_ptr failure;
  bool accessLost = false;
  try {
    auto listing = port_->listAuthorizedClips(spaceId);
    std::vector<RemoteEncryptedEventMediaPort::Clip> listed = co_await std::move(listing);
    // A stale listing publishes nothing, not even the end of the loading phase: the change that
    // made it stale sets the state itself.
    if (!isScopeCurrent(scopeGeneration, spaceId)) co_return;
    // A later clip with the same asset id takes the place of the earlier one; ties in time keep the
    // server's order.
    std::map<QString, std::size_t> byAsset;
    std::vector<RemoteEncryptedEventMediaPort::Clip> clips;
    for (const auto &clip : listed) {
      // The map holds the position of each asset in clips. For a listing X, Y, X' where X and X'
      // share an asset id, X takes slot 0, Y slot 1, and X' then overwrites slot 0, leaving X', Y
      // for the sort.
      const auto [entry, added] = byAsset.try_emplace(clip->assetId(), clips.size());
      if (added) {
        clips.push_back(clip);
      } else {
        clips[entry->second] = clip;
      }
    }
    std::stable_sort(clips.begin(), clips.end(),
                     [](const auto &a, const auto &b) { return a->occurredAtUtc() > b->occurredAtUtc(); });
    // The clip being played is missing from the new listing, so its playback ends before the list
    // is published. The phase becomes failure although the remaining clips are still shown beside
    // the message.
    if (state_.playback && !byAsset.contains(state_.playback->clip().assetId())) {
      auto closing = closePlayback(false);
      co_await std::move(closing);
      if (isScopeCurrent(scopeGeneration, spaceId)) {
        setState(RemoteEncryptedEventMediaState{Phase::failure, std::move(clips), state_.foreground, nullptr,
                                                QString::fromLatin1(kRemoteMediaAccessLost)});
      }
      co_return;
    }
    RemoteEncryptedEventMediaState next = state_;
    next.phase = state_.playback ? Phase::playing : Phase::ready;
    next.clips = std::move(clips);
    next.statusMessage.reset();
    setState(std::move(next));
    co_return;
  } catch (const RemoteEncryptedMediaAuthorizationException &) {
    accessLost = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isScopeCurrent(scopeGeneration, spaceId)) co_return;
  // Lost authorization empties the list and ends the playback, while other failures further down
  // leave both as they are.
  if (accessLost) {
    auto closing = closePlayback(false);
    co_await std::move(closing);
    if (isScopeCurrent(scopeGeneration, spaceId)) {
      setState(RemoteEncryptedEventMediaState{
          Phase::failure, {}, state_.foreground, nullptr, QString::fromLatin1(kRemoteMediaAccessLost)});
    }
    co_return;
  }
  // The copy keeps the clips and a running playback; a listing that failed says nothing about
  // whether they are still permitted.
  RemoteEncryptedEventMediaState failed = state_;
  failed.phase = Phase::failure;
  failed.statusMessage = QString::fromLatin1(kRemoteMediaRefreshFailed);
  setState(std::move(failed));
}

void RemoteEncryptedEventMediaController::startForeground() {
  if (closed_) return;
  // Comes before the foreground check so that the lifetime is looked at on every call. A
  // capability that ran out while timer events were held up ends now and not at the next tick.
  if (capability_) scheduleExpiryCheck(playbackGeneration_, capability_);
  if (state_.foreground) return;
  ++scopeGeneration_;
  RemoteEncryptedEventMediaState next = state_;
  next.foreground = true;
  setState(std::move(next));
  if (spaceId_) (void)SharedOperation<>::start([this] { return refresh(); });
}

QCoro::Task<> RemoteEncryptedEventMediaController::stopForeground() {
  if (closed_ || !state_.foreground) co_return;
  // Makes a running listing or open stale, so its result cannot bring clips back after the state
  // below has cleared them.
  ++scopeGeneration_;
  // Published before the wait, unlike in configure(), so the clips and the view leave the screens
  // without waiting for the capability to close.
  setState(
      RemoteEncryptedEventMediaState{spaceId_ ? Phase::ready : Phase::disconnected, {}, false, nullptr, std::nullopt});
  auto closing = closePlayback(false);
  co_await std::move(closing);
}

QCoro::Task<RemoteEncryptedEventPlaybackViewPtr> RemoteEncryptedEventMediaController::openPlayback(QString assetId) {
  if (closed_ || !state_.foreground || !spaceId_) co_return RemoteEncryptedEventPlaybackViewPtr();
  const auto found = std::find_if(state_.clips.begin(), state_.clips.end(),
                                  [&assetId](const auto &clip) { return clip->assetId() == assetId; });
  if (found == state_.clips.end()) co_return RemoteEncryptedEventPlaybackViewPtr();
  // One open runs at a time. A second request for the same clip waits for the running one and gets
  // its view; a request for another clip is refused with an empty view and not queued.
  if (open_) {
    if (open_->assetId != assetId) co_return RemoteEncryptedEventPlaybackViewPtr();
    auto chained = viewAfter(open_->operation, assetId);
    co_return co_await std::move(chained);
  }
  const quint64 scope = scopeGeneration_;
  // The timer and the watcher of the previous playback carry the older number, so the end of its
  // capability cannot be taken for the end of this one.
  const quint64 playback = ++playbackGeneration_;
  const QString spaceId = *spaceId_;
  // Copied out of the list, because a refresh may replace state_.clips while the open is waiting.
  const RemoteEncryptedEventMediaPort::Clip clip = *found;
  SharedOperation<> operation;
  open_ = InFlightOpen{assetId, operation};
  std::weak_ptr<bool> alive = alive_;
  operation.run([this, clip, scope, playback, spaceId] { return open(clip, scope, playback, spaceId); },
                [this, alive, operation](bool) {
                  if (!alive.expired() && open_ && open_->operation.sameAs(operation)) open_.reset();
                });
  auto chained = viewAfter(operation, assetId);
  co_return co_await std::move(chained);
}

// open() reports through state_ and has no result of its own, so the view is read from there
// afterwards. A failed open, or a playback that has since moved to another clip, gives an empty
// pointer.
QCoro::Task<RemoteEncryptedEventPlaybackViewPtr> RemoteEncryptedEventMediaController::viewAfter(SharedOperation<> open,
                                                                                                QString assetId) {
  auto waiting = swallow(open);
  co_await std::move(waiting);
  // A copy: co_return would move the state's own view out.
  RemoteEncryptedEventPlaybackViewPtr shown = state_.playback;
  if (shown && shown->clip().assetId() == assetId) co_return shown;
  co_return RemoteEncryptedEventPlaybackViewPtr();
}

// Static and holding its own reference, so the capability outlives the wait without the controller
// being needed. Null is accepted, and a failing close is dropped because the callers carry on
// either way.
QCoro::Task<> RemoteEncryptedEventMediaController::closeBestEffort(
    std::shared_ptr<RemoteEncryptedPlaybackCapability> capability) {
  if (!capability) co_return;
  try {
    auto closing = capability->close();
    co_await std::move(closing);
  } catch (...) {
  }
}

QCoro::Task<> RemoteEncryptedEventMediaController::open(RemoteEncryptedEventMediaPort::Clip clip,
                                                        quint64 scopeGeneration, quint64 playbackGeneration,
                                                        QString spaceId) {
  const QString assetId = clip->assetId();
  const auto current = [&] { return isPlaybackCurrent(scopeGeneration, spaceId, playbackGeneration, assetId); };
  if (!current()) co_return;
  // The old view is withdrawn before its capability is closed, so no screen is left with an
  // address that has stopped working.
  RemoteEncryptedEventMediaState opening = state_;
  opening.phase = Phase::openingPlayback;
  opening.playback = nullptr;
  opening.statusMessage.reset();
  setState(std::move(opening));
  std::shared_ptr<RemoteEncryptedPlaybackCapability> capability;
  bool accessLost = false;
  bool failed = false;
  try {
    // The previous capability ends without invalidating this open.
    expiryTimer_.stop();
    // The member is emptied before the wait, so a closePlayback() or handleTerminal() running
    // meanwhile finds nothing to close a second time. closePlayback() itself cannot be used here:
    // it raises the playback generation and waits for open_, which is this very operation.
    auto previous = closeBestEffort(std::move(capability_));
    capability_.reset();
    co_await std::move(previous);
    if (!current()) co_return;
    auto granting = port_->obtainPlaybackGrant(assetId, spaceId);
    RemoteEncryptedEventMediaPort::Grant grant = co_await std::move(granting);
    // The Space may have been unbound while the grant was on its way: no Space matches then.
    if (!grant || !spaceId_ || grant->spaceId() != *spaceId_ || grant->assetId() != assetId) {
      // This text reaches no screen; the catch-all below turns it into the fixed message.
      throw PlaybackRefused("playback grant scope mismatch");
    }
    if (!current()) co_return;
    auto opening = port_->openVerifiedPlayback(clip, grant);
    capability = co_await std::move(opening);
    // The capability came too late. It was never stored in capability_, so this is the last place
    // that can close it.
    if (!current()) {
      auto closing = closeBestEffort(capability);
      co_await std::move(closing);
      co_return;
    }
    const auto remaining = capability->remainingLifetime();
    // A capability may not outlast its grant: with validFor() at 60,000 ms, a remaining lifetime
    // of 60,000 ms passes and 60,001 ms is refused, as is zero or less.
    if (!isValidLoopbackPlaybackUri(capability->uri()) || remaining.count() <= 0 || remaining > grant->validFor()) {
      throw PlaybackRefused("invalid loopback playback capability");
    }
    // Stored before the state is published, so that a slot which releases the playback at once
    // finds the capability to close.
    capability_ = capability;
    RemoteEncryptedEventMediaState playing = state_;
    playing.phase = Phase::playing;
    playing.playback = std::make_shared<const RemoteEncryptedEventPlaybackView>(clip, QUrl(capability->uri()));
    playing.statusMessage.reset();
    setState(std::move(playing));
    // If a slot has already ended the playback, the guard in scheduleExpiryCheck() sees the
    // changed generation and arms nothing.
    scheduleExpiryCheck(playbackGeneration, capability);
    (void)SharedOperation<>::start(
        [this, playbackGeneration, capability] { return watchCapability(playbackGeneration, capability); });
    co_return;
  } catch (const RemoteEncryptedMediaAuthorizationException &) {
    accessLost = true;
  } catch (...) {
    failed = true;
  }
  // Still null unless the failure came after openVerifiedPlayback() had delivered.
  auto closing = closeBestEffort(capability);
  co_await std::move(closing);
  // Lost access concerns the whole Space, so it is published even when this playback has been
  // superseded, provided the scope still stands. Other failures matter just to the open they
  // belong to.
  if (!current() && !(accessLost && isScopeCurrent(scopeGeneration, spaceId))) co_return;
  if (accessLost) {
    setState(RemoteEncryptedEventMediaState{
        Phase::failure, {}, state_.foreground, nullptr, QString::fromLatin1(kRemoteMediaAccessLost)});
  } else if (failed) {
    // The list stays, so the user can request a clip again.
    RemoteEncryptedEventMediaState refused = state_;
    refused.phase = Phase::failure;
    refused.playback = nullptr;
    refused.statusMessage = QString::fromLatin1(kRemotePlaybackInvalid);
    setState(std::move(refused));
  }
}

// Waits for the capability to report its own end; an error while waiting counts as unavailable.
// The generation is passed along so that handleTerminal() can ignore a playback that has been
// replaced.
QCoro::Task<> RemoteEncryptedEventMediaController::watchCapability(
    quint64 playbackGeneration, std::shared_ptr<RemoteEncryptedPlaybackCapability> capability) {
  std::weak_ptr<bool> alive = alive_;
  Closure reason = Closure::unavailable;
  try {
    auto waiting = capability->closedReason();
    reason = co_await std::move(waiting);
  } catch (...) {
    reason = Closure::unavailable;
  }
  // The controller may have been destroyed during the wait, so this test comes before anything
  // that touches a member.
  if (alive.expired()) co_return;
  handleTerminal(playbackGeneration, reason);
}

void RemoteEncryptedEventMediaController::scheduleExpiryCheck(
    quint64 playbackGeneration, std::shared_ptr<RemoteEncryptedPlaybackCapability> capability) {
  expiryTimer_.stop();
  // Without this, each new round would add another slot to the timer. The arguments are copies and
  // stay valid even when the call came from the connection being dropped.
  QObject::disconnect(&expiryTimer_, &QTimer::timeout, this, nullptr);
  if (closed_ || playbackGeneration_ != playbackGeneration || capability_ != capability) return;
  const auto remaining = capability->remainingLifetime();
  if (remaining.count() > 0) {
    connect(&expiryTimer_, &QTimer::timeout, this,
            [this, playbackGeneration, capability] { scheduleExpiryCheck(playbackGeneration, capability); });
    // With 2,500 ms left the waits are 1,000, 1,000 and about 500 ms. The lifetime is read anew
    // each time, so one that shrinks is noticed within about a second.
    expiryTimer_.start(std::min(remaining, kExpiryCheckInterval));
    return;
  }
  handleTerminal(playbackGeneration, Closure::expired);
}

void RemoteEncryptedEventMediaController::handleTerminal(quint64 playbackGeneration, Closure reason) {
  if (closed_ || playbackGeneration != playbackGeneration_) return;
  std::shared_ptr<RemoteEncryptedPlaybackCapability> capability = std::move(capability_);
  capability_.reset();
  expiryTimer_.stop();
  // The timer and the watcher can both report the end of one playback. The first report moves the
  // generation on, and the second is then ignored.
  ++playbackGeneration_;
  (void)SharedOperation<>::start([capability] { return closeBestEffort(capability); });
  if (closed_) return;
  RemoteEncryptedEventMediaState next = state_;
  next.playback = nullptr;
  // A normal release returns to ready, and revocation also clears the clips. Other reasons, expiry
  // among them, keep the list and show the playback message.
  if (reason == Closure::released) {
    next.phase = Phase::ready;
    next.statusMessage.reset();
  } else if (reason == Closure::revoked) {
    next.phase = Phase::failure;
    next.clips.clear();
    next.statusMessage = QString::fromLatin1(kRemoteMediaAccessLost);
  } else {
    next.phase = Phase::failure;
    next.statusMessage = QString::fromLatin1(kRemotePlaybackInvalid);
  }
  setState(std::move(next));
}

// Ends the playback and returns once the capability, the cancellation and a running open have
// finished. Callers that set their own state afterwards pass publish as false, which avoids an
// extra stateChanged().
QCoro::Task<> RemoteEncryptedEventMediaController::closePlayback(bool publish, bool invalidate) {
  std::optional<SharedOperation<>> cancellation;
  std::optional<SharedOperation<>> noted;
  if (invalidate) {
    ++playbackGeneration_;
    // Copied now, because open_ is reset when the open completes, which can happen during the
    // waits below.
    if (open_) noted = open_->operation;
    RemoteEncryptedEventMediaPort *port = port_.get();
    // Started before the wait for the open, which may itself be waiting inside the port.
    cancellation = SharedOperation<>::start([port] { return port->cancelActivePlayback(); });
  }
  expiryTimer_.stop();
  std::shared_ptr<RemoteEncryptedPlaybackCapability> capability = std::move(capability_);
  capability_.reset();
  auto closing = closeBestEffort(capability);
  co_await std::move(closing);
  if (cancellation) {
    auto waiting = swallow(*cancellation);
    co_await std::move(waiting);
  }
  if (noted) {
    auto waiting = swallow(*noted);
    co_await std::move(waiting);
  }
  if (publish && !closed_) {
    RemoteEncryptedEventMediaState next = state_;
    next.phase = spaceId_ ? Phase::ready : Phase::disconnected;
    next.playback = nullptr;
    next.statusMessage.reset();
    setState(std::move(next));
  }
}

QCoro::Task<> RemoteEncryptedEventMediaController::releasePlayback(RemoteEncryptedEventPlaybackViewPtr view) {
  // Views are compared by identity, so a screen that lets go of an old view late cannot stop the
  // playback that replaced it.
  if (!view || view != state_.playback) co_return;
  auto closing = closePlayback(true);
  co_await std::move(closing);
}

QCoro::Task<> RemoteEncryptedEventMediaController::close() {
  // Later calls wait for the same shutdown and do not start another.
  if (closing_) return closing_->result();
  // Reached when close() is called again while the operations below are being started and closing_
  // is not yet set.
  if (closed_) return done();
  spaceId_.reset();
  // Written directly and announced before closed_ is set, as setState() does nothing afterwards.
  // This is the last stateChanged().
  state_ = RemoteEncryptedEventMediaState{};
  emit stateChanged();
  closed_ = true;
  ++scopeGeneration_;
  ++playbackGeneration_;
  SharedOperation<> playbackClose = SharedOperation<>::start([this] { return closePlayback(false); });
  RemoteEncryptedEventMediaPort *port = port_.get();
  SharedOperation<> portClose = SharedOperation<>::start([port] { return port->close(); });
  closing_ = SharedOperation<>::start([this, playbackClose, portClose] { return runClose(playbackClose, portClose); });
  return closing_->result();
}

QCoro::Task<> RemoteEncryptedEventMediaController::runClose(SharedOperation<> playbackClose,
                                                            SharedOperation<> portClose) {
  auto closing = swallow(playbackClose);
  co_await std::move(closing);
  // A copy is needed: each refresh removes itself from pendingRefreshes_ on completion, which
  // would invalidate the iteration during the waits.
  std::vector<SharedOperation<>> refreshes = pendingRefreshes_;
  for (const SharedOperation<> &refresh : refreshes) {
    auto waiting = swallow(refresh);
    co_await std::move(waiting);
  }
  if (open_) {
    auto waiting = swallow(open_->operation);
    co_await std::move(waiting);
  }
  auto portClosing = swallow(portClose);
  co_await std::move(portClosing);
}

}  // namespace qf
