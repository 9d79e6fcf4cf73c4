/*
 * Keeps the alert list, unread count and phase of one account and Space, and publishes them as a
 * single state that is replaced through setState(). configure() loads the read position and has to
 * come before polling; polls then fetch pages, merge them by alert id and show the result, while
 * markSeen() writes the read position back through the port. Polls and saves run as shared
 * operations, so a second caller waits for the running one. Two counters, one for the scope and
 * one for the foreground and authorisation, are raised on each such change, and a coroutine
 * compares them after its wait before it applies anything.
 */
#include "presentation/alerts/foreground_motion_alert_controller.h"

#include <QPointer>

#include <algorithm>
#include <map>

namespace qf {
namespace {

// Scans the whole list instead of taking the first entry: the list is ordered by where each alert
// was first listed, so an alert delivered again can carry the highest cursor from further down. An
// empty list gives no cursor.
std::optional<ControlPlaneMotionAlertCursor> newestCursor(const std::vector<ControlPlaneMotionAlert> &alerts) {
  std::optional<ControlPlaneMotionAlertCursor> newest;
  for (const auto &alert : alerts) {
    if (!newest || alert.cursor() > *newest) newest = alert.cursor();
  }
  return newest;
}

}  // namespace

const char *foregroundMotionAlertPhaseName(ForegroundMotionAlertPhase phase) {
  switch (phase) {
    case ForegroundMotionAlertPhase::disconnected: return "disconnected";
    case ForegroundMotionAlertPhase::configuring: return "configuring";
    case ForegroundMotionAlertPhase::ready: return "ready";
    case ForegroundMotionAlertPhase::refreshing: return "refreshing";
    case ForegroundMotionAlertPhase::failure: return "failure";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a new phase.
  return "disconnected";
}

// Gives the number of alerts and not their contents, so that ids stay out of the text.
std::string ForegroundMotionAlertState::toString() const {
  return std::string("ForegroundMotionAlertState(phase: ForegroundMotionAlertPhase.") +
         foregroundMotionAlertPhaseName(phase) + ", alertCount: " + std::to_string(alerts.size()) +
         ", unreadCount: " + std::to_string(unreadCount) +
         ", foregroundPolling: " + (foregroundPolling ? "true" : "false") +
         ", identifiers: [REDACTED], errorMessage: " + (errorMessage ? errorMessage->toStdString() : "null") + ")";
}

int countUnreadMotionAlerts(const std::vector<ControlPlaneMotionAlert> &alerts,
                            const std::map<QString, ControlPlaneMotionAlertCursor> &listedAt,
                            const std::optional<ControlPlaneMotionAlertCursor> &seen) {
  if (!seen) return static_cast<int>(alerts.size());
  // With the seen cursor at 50, an alert first listed at 40 and delivered again at 60 counts as
  // 40, which is not beyond 50, so it stays read. One listed at 55 counts as unread.
  return static_cast<int>(std::count_if(alerts.begin(), alerts.end(), [&](const ControlPlaneMotionAlert &alert) {
    const auto listed = listedAt.find(alert.alertId());
    return (listed == listedAt.end() ? alert.cursor() : listed->second) > *seen;
  }));
}

ForegroundMotionAlertController::ForegroundMotionAlertController(QuillfenceForegroundMotionAlertPort &port,
                                                                 QObject *parent)
    : QObject(parent), port_(port) {
  timer_.setInterval(kPollInterval);
  // The task pollNow() returns is dropped; the coroutine has already started and goes on without
  // it. A tick during a running poll merely joins that poll.
  connect(&timer_, &QTimer::timeout, this, [this] { pollNow(); });
}

// Nothing is waited for here, unlike in close(). Coroutines still suspended hold a QPointer that
// is null once this object is gone, and they test it before touching a member again.
ForegroundMotionAlertController::~ForegroundMotionAlertController() {
  closed_ = true;
  ++scopeGeneration_;
  ++foregroundGeneration_;
  cancelTimer();
}

// Compares before the move, so an equal state emits nothing. The new state is stored before the
// signal, so a slot that reads state() sees it. With notify false the change is stored silently,
// and after closing nothing is stored at all.
void ForegroundMotionAlertController::setState(ForegroundMotionAlertState state, bool notify) {
  if (closed_) return;
  const bool changed = !(state == state_);
  state_ = std::move(state);
  if (changed && notify) emit stateChanged();
}

// The error message itself serves as the block: these two stop polling, while a failed refresh or
// a failed save does not. An empty message compares unequal to both. A forced configure() lifts
// either block, revalidateAuthorization() only that of lost access.
bool ForegroundMotionAlertController::isBlocked() const {
  return state_.errorMessage == QString::fromLatin1(kForegroundAlertCursorUnavailable) ||
         state_.errorMessage == QString::fromLatin1(kForegroundAlertAccessLost);
}

bool ForegroundMotionAlertController::isPollCurrent(quint64 scopeGeneration, quint64 foregroundGeneration,
                                                    const QString &spaceId) const {
  return !closed_ && scopeGeneration == scopeGeneration_ && foregroundGeneration == foregroundGeneration_ &&
         spaceId_ == spaceId;
}

// Leaves out the foreground counter on purpose of its callers: loading or saving the read position
// stays valid when the application goes to the background, whereas a poll does not.
bool ForegroundMotionAlertController::isScopeCurrent(quint64 scopeGeneration, const QString &accountId,
                                                     const QString &spaceId) const {
  return !closed_ && scopeGeneration == scopeGeneration_ && accountId_ == accountId && spaceId_ == spaceId;
}

// The strings are taken by value because the coroutine suspends and needs them afterwards. The
// same scope again is ignored, even in the failure phase, unless force is set; retry() relies on
// that flag.
QCoro::Task<> ForegroundMotionAlertController::configure(QString accountId, QString spaceId, bool force) {
  if (closed_) co_return;
  if (!force && accountId_ == accountId && spaceId_ == spaceId &&
      state_.phase != ForegroundMotionAlertPhase::disconnected) {
    co_return;
  }
  // Both counters go up before anything is reset, so a poll, load or save still waiting for the
  // former scope finds itself outdated and drops its result.
  const quint64 generation = ++scopeGeneration_;
  ++foregroundGeneration_;
  cancelTimer();
  accountId_ = accountId;
  spaceId_ = spaceId;
  pollCursor_.reset();
  seenCursor_.reset();
  listedAt_.clear();
  setState(ForegroundMotionAlertState{ForegroundMotionAlertPhase::configuring, {}, 0, foreground_, std::nullopt});
  QPointer<ForegroundMotionAlertController> self(this);
  std::optional<ControlPlaneMotionAlertCursor> loaded;
  bool failed = false;
  try {
    auto loading = port_.loadSeenCursor(accountId, spaceId);
    loaded = co_await std::move(loading);
  } catch (...) {
    failed = true;
  }
  // Another configure(), clear() or close() may have run during the load; its state must not be
  // overwritten by this older answer.
  if (!self || !isScopeCurrent(generation, accountId, spaceId)) co_return;
  ForegroundMotionAlertState next = state_;
  // Without the read position the unread count would be wrong, so polling does not start. The
  // message set here makes isBlocked() true until the position is loaded by a new configure().
  if (failed) {
    next.phase = ForegroundMotionAlertPhase::failure;
    next.foregroundPolling = false;
    next.errorMessage = QString::fromLatin1(kForegroundAlertCursorUnavailable);
    setState(next);
    co_return;
  }
  // An empty result is no failure: nothing has been marked seen in this scope, and each alert will
  // count as unread.
  seenCursor_ = loaded;
  next.phase = ForegroundMotionAlertPhase::ready;
  next.foregroundPolling = foreground_;
  next.errorMessage.reset();
  setState(next);
  // Picks up a startForeground() that came while the position was loading, as that call only sets
  // the flag during configuring.
  if (foreground_) schedulePolling();
}

// Stops the timer before the checks, so a call that returns early also leaves no ticks behind. The
// first poll does not wait for the interval to pass.
void ForegroundMotionAlertController::schedulePolling() {
  cancelTimer();
  if (!foreground_ || state_.phase == ForegroundMotionAlertPhase::disconnected || closed_) return;
  pollNow();
  timer_.start();
}

void ForegroundMotionAlertController::startForeground() {
  if (closed_ || foreground_) return;
  foreground_ = true;
  ++foregroundGeneration_;
  // While configuring, only foreground_ is remembered here and configure() starts the polling when
  // it is done. Polling earlier would count alerts without the read position.
  const bool allowed = state_.phase != ForegroundMotionAlertPhase::disconnected &&
                       state_.phase != ForegroundMotionAlertPhase::configuring && !isBlocked();
  ForegroundMotionAlertState next = state_;
  next.foregroundPolling = allowed;
  setState(next);
  if (allowed) schedulePolling();
}

void ForegroundMotionAlertController::stopForeground(bool notify) {
  if (closed_ || !foreground_) return;
  foreground_ = false;
  // The request in flight is not aborted; raising the counter makes its result be ignored. The
  // poll cursor has not moved for it, so the next poll reads the same pages again.
  ++foregroundGeneration_;
  cancelTimer();
  ForegroundMotionAlertState next = state_;
  next.foregroundPolling = false;
  setState(next, notify);
}

QCoro::Task<> ForegroundMotionAlertController::pollNow() {
  if (closed_ || state_.phase == ForegroundMotionAlertPhase::disconnected || !spaceId_ || isBlocked()) co_return;
  const quint64 scopeGeneration = scopeGeneration_;
  const quint64 foregroundGeneration = foregroundGeneration_;
  const QString spaceId = *spaceId_;
  const auto cursor = pollCursor_;
  // Only a poll for the same scope, foreground period and Space is joined. The operation is copied
  // first, because poll_ may be reset while this caller waits.
  if (poll_ && !poll_->operation.isSettled() && poll_->scopeGeneration == scopeGeneration &&
      poll_->foregroundGeneration == foregroundGeneration && poll_->spaceId == spaceId) {
    const SharedOperation<> joined = poll_->operation;
    co_await joined.result();
    co_return;
  }
  // An outdated poll that still runs is handed to the new one, which waits for it, so two polls
  // never fetch side by side.
  std::optional<SharedOperation<>> previous;
  if (poll_ && !poll_->operation.isSettled()) previous = poll_->operation;
  QPointer<ForegroundMotionAlertController> self(this);
  // The captures are needed only until runPollAfter() is called, which takes them by value into
  // its own coroutine; nothing reads them after the suspension.
  const SharedOperation<> operation = SharedOperation<>::start(
      [self, previous, scopeGeneration, foregroundGeneration, spaceId, cursor]() -> QCoro::Task<> {
        if (!self) co_return;
        co_await self->runPollAfter(previous, scopeGeneration, foregroundGeneration, spaceId, cursor);
      });
  poll_ = PollRecord{scopeGeneration, foregroundGeneration, spaceId, operation};
  try {
    co_await operation.result();
  } catch (...) {
  }
  // A newer poll may have replaced the record during the wait, so only the record of this very
  // operation is removed.
  if (self && poll_ && poll_->operation.sameAs(operation)) poll_.reset();
}

QCoro::Task<> ForegroundMotionAlertController::runPollAfter(std::optional<SharedOperation<>> previous,
                                                            quint64 scopeGeneration, quint64 foregroundGeneration,
                                                            QString spaceId,
                                                            std::optional<ControlPlaneMotionAlertCursor> cursor) {
  QPointer<ForegroundMotionAlertController> self(this);
  // The predecessor's outcome does not matter, only that it has ended. The check below then drops
  // this poll too if it became outdated while it waited.
  if (previous) {
    try {
      co_await previous->result();
    } catch (...) {
    }
  }
  if (!self || !isPollCurrent(scopeGeneration, foregroundGeneration, spaceId)) co_return;
  // The cursor of a poll that waited is the one its predecessor left.
  if (previous) cursor = pollCursor_;
  co_await performPoll(foregroundGeneration, cursor, scopeGeneration, spaceId);
}

QCoro::Task<> ForegroundMotionAlertController::performPoll(quint64 foregroundGeneration,
                                                           std::optional<ControlPlaneMotionAlertCursor> cursor,
                                                           quint64 scopeGeneration, QString spaceId) {
  // The refreshing phase is shown only for an empty list that is not ready, for instance after a
  // failure. Periodic polls of a shown list leave the phase alone, so the screen does not flicker
  // every 12 s.
  if (state_.alerts.empty() && state_.phase != ForegroundMotionAlertPhase::ready) {
    ForegroundMotionAlertState busy = state_;
    busy.phase = ForegroundMotionAlertPhase::refreshing;
    busy.errorMessage.reset();
    setState(busy);
  }
  QPointer<ForegroundMotionAlertController> self(this);
  // A full page may have more behind it: the poll reads on until the feed is caught up and only then
  // shows the list, so that neither it nor the unread count it gives are those of a backlog's oldest
  // page (a restart reads the feed from its start, and what nobody has seen yet comes last).
  std::vector<ControlPlaneMotionAlert> alerts = state_.alerts;
  // The merge works on copies. If the poll becomes outdated halfway, they are discarded and the
  // shown list and its positions remain consistent.
  std::map<QString, ControlPlaneMotionAlertCursor> listedAt = listedAt_;
  std::optional<ControlPlaneMotionAlertCursor> reached;
  bool merged = false;
  for (;;) {
    std::optional<ControlPlaneMotionAlertFeed> page;
    bool unauthorised = false;
    try {
      auto fetching = port_.fetchFeed(spaceId, cursor, kPageLimit);
      page = co_await std::move(fetching);
      // A page for another Space is dropped and then handled like a failed fetch.
      if (page->spaceId() != spaceId) page.reset();
    } catch (const ForegroundMotionAlertAuthorizationException &) {
      // Only noted here and acted on after the check below, so that a refusal for a former scope
      // cannot empty the list of the present one.
      unauthorised = true;
    } catch (...) {
    }
    if (!self || !isPollCurrent(scopeGeneration, foregroundGeneration, spaceId)) co_return;
    // Lost access removes the alerts already shown and not only the polling. The blocking message
    // keeps pollNow() from fetching, and the cleared cursor makes a later poll read from the
    // start.
    if (unauthorised) {
      cancelTimer();
      pollCursor_.reset();
      listedAt_.clear();
      setState(ForegroundMotionAlertState{
          ForegroundMotionAlertPhase::failure, {}, 0, false, QString::fromLatin1(kForegroundAlertAccessLost)});
      co_return;
    }
    if (!page) {
      // The pages read before the failure are kept; the next poll goes on after them.
      if (merged) showMerged(std::move(alerts), std::move(listedAt), reached);
      // Copied after showMerged(), so the pages just merged stay in the state beside the error.
      // The timer is left running, and the next tick tries again.
      ForegroundMotionAlertState next = state_;
      next.phase = ForegroundMotionAlertPhase::failure;
      next.errorMessage = QString::fromLatin1(kForegroundAlertRefreshFailed);
      setState(next);
      co_return;
    }
    mergeMotionAlertPage(alerts, listedAt, *page);
    merged = true;
    if (page->nextCursor()) reached = page->nextCursor();
    // With 230 new alerts the pages hold 100, 100 and 30, and the third ends the loop. With
    // exactly 200 a third, empty page ends it. A full page without a next cursor ends it too,
    // since the same page would otherwise be fetched forever.
    if (static_cast<int>(page->alerts().size()) < kPageLimit || !page->nextCursor()) break;
    cursor = page->nextCursor();
  }
  showMerged(std::move(alerts), std::move(listedAt), reached);
  // Everything listed is seen, yet an alert came again beyond the read position: the position follows
  // it, so that the feed read afresh (after a restart) does not count that alert as new.
  const auto newest = newestCursor(state_.alerts);
  // With the position at 50 and an alert listed at 40 but delivered again at 60, the unread count
  // is 0 and the newest cursor 60, so 60 is saved. With anything unread the position stays put, as
  // moving it would mark that alert as seen.
  if (state_.unreadCount == 0 && seenCursor_ && newest && *newest > *seenCursor_) co_await markSeen();
}

void ForegroundMotionAlertController::showMerged(std::vector<ControlPlaneMotionAlert> alerts,
                                                 std::map<QString, ControlPlaneMotionAlertCursor> listedAt,
                                                 const std::optional<ControlPlaneMotionAlertCursor> &reached) {
  // Stored before the count below, which reads it. A feed that gave no cursor leaves the old poll
  // cursor in place, so the next poll does not start over.
  listedAt_ = std::move(listedAt);
  if (reached) pollCursor_ = reached;
  ForegroundMotionAlertState next = state_;
  next.phase = ForegroundMotionAlertPhase::ready;
  next.unreadCount = countUnreadMotionAlerts(alerts, listedAt_, seenCursor_);
  next.alerts = std::move(alerts);
  next.errorMessage.reset();
  setState(next);
}

void mergeMotionAlertPage(std::vector<ControlPlaneMotionAlert> &alerts,
                          std::map<QString, ControlPlaneMotionAlertCursor> &listedAt,
                          const ControlPlaneMotionAlertFeed &page) {
  // An alert the list already holds, delivered again (its clip has been committed since), replaces the
  // one held but keeps the place it was listed at: it neither moves to the top nor counts as unread
  // once more.
  std::map<QString, ControlPlaneMotionAlert> merged;
  for (const auto &alert : alerts) merged.insert_or_assign(alert.alertId(), alert);
  for (const auto &alert : page.alerts()) {
    merged.insert_or_assign(alert.alertId(), alert);
    // Does nothing for an id already present, which is what holds a repeated alert at its first
    // position.
    listedAt.try_emplace(alert.alertId(), alert.cursor());
  }
  alerts.clear();
  alerts.reserve(merged.size());
  for (auto &[id, alert] : merged) alerts.push_back(std::move(alert));
  // The map above left the alerts in id order, so the order is made anew here. at() throws for an
  // unknown id: each alert passed in must have its position in listedAt, which the rebuilt map at
  // the end ensures for the next call.
  std::stable_sort(alerts.begin(), alerts.end(), [&listedAt](const auto &a, const auto &b) {
    const int order = listedAt.at(a.alertId()).compareTo(listedAt.at(b.alertId()));
    return order != 0 ? order > 0 : a.recordedAtEpochMs() > b.recordedAtEpochMs();
  });
  // With 480 alerts held and 100 new ones, 580 are sorted and the last 80, those listed earliest,
  // are dropped.
  if (alerts.size() > ForegroundMotionAlertController::kRetainedAlerts) {
    alerts.erase(alerts.begin() + ForegroundMotionAlertController::kRetainedAlerts, alerts.end());
  }
  // Positions of dropped alerts go as well, so the map cannot outgrow the list. Such an alert
  // delivered again is listed as a new one.
  std::map<QString, ControlPlaneMotionAlertCursor> kept;
  for (const auto &alert : alerts) kept.insert_or_assign(alert.alertId(), listedAt.at(alert.alertId()));
  listedAt = std::move(kept);
}

QCoro::Task<> ForegroundMotionAlertController::markSeen() {
  if (closed_ || !accountId_ || !spaceId_) co_return;
  const auto newest = newestCursor(state_.alerts);
  if (newest && (!seenCursor_ || *newest > *seenCursor_)) {
    // The running save is joined and no second one follows. Alerts that arrived after it began are
    // left for the next call.
    if (markSeen_ && !markSeen_->isSettled()) {
      const SharedOperation<> joined = *markSeen_;
      co_await joined.result();
      co_return;
    }
    QPointer<ForegroundMotionAlertController> self(this);
    // Scope and cursor are fixed at the start, so the save writes what was listed when it was
    // asked for, even if a poll adds alerts meanwhile.
    const SharedOperation<> operation =
        SharedOperation<>::start([self, generation = scopeGeneration_, accountId = *accountId_, spaceId = *spaceId_,
                                  newest = *newest]() -> QCoro::Task<> {
          if (!self) co_return;
          co_await self->saveSeen(generation, accountId, spaceId, newest);
        });
    markSeen_ = operation;
    co_await operation.result();
    co_return;
  }
  // Nothing lies beyond the saved position, so the count is cleared without another write.
  if (state_.unreadCount != 0) {
    ForegroundMotionAlertState next = state_;
    next.unreadCount = 0;
    setState(next);
  }
}

QCoro::Task<> ForegroundMotionAlertController::saveSeen(quint64 scopeGeneration, QString accountId, QString spaceId,
                                                        ControlPlaneMotionAlertCursor newest) {
  QPointer<ForegroundMotionAlertController> self(this);
  bool failed = false;
  try {
    auto saving = port_.saveSeenCursor(accountId, newest, spaceId);
    co_await std::move(saving);
  } catch (...) {
    failed = true;
  }
  if (!self || !isScopeCurrent(scopeGeneration, accountId, spaceId)) co_return;
  ForegroundMotionAlertState next = state_;
  // On failure the old position and count stay, so nothing looks read that was not saved. On
  // success the count is made anew: after saving 60, an alert listed at 70 during the save still
  // counts as 1.
  if (failed) {
    next.phase = ForegroundMotionAlertPhase::ready;
    next.errorMessage = QString::fromLatin1(kForegroundAlertCursorSaveFailed);
  } else {
    seenCursor_ = newest;
    next.unreadCount = countUnreadMotionAlerts(state_.alerts, listedAt_, seenCursor_);
  }
  setState(next);
}

void ForegroundMotionAlertController::revalidateAuthorization() {
  if (closed_ || state_.phase == ForegroundMotionAlertPhase::disconnected) return;
  // Only the foreground counter goes up: a poll begun under the former authorisation is dropped,
  // while a running save for the same scope may still finish.
  ++foregroundGeneration_;
  pollCursor_.reset();
  listedAt_.clear();
  ForegroundMotionAlertState next = state_;
  next.alerts.clear();
  next.unreadCount = 0;
  // A fresh authorisation does not bring back the missing read position, so the message and its
  // block stay and only the alerts are removed.
  if (state_.errorMessage == QString::fromLatin1(kForegroundAlertCursorUnavailable)) {
    setState(next);
    return;
  }
  setState(ForegroundMotionAlertState{ForegroundMotionAlertPhase::ready, {}, 0, foreground_, std::nullopt});
  if (foreground_) schedulePolling();
}

// Forgets the scope in memory without asking the port to delete the saved position. foreground_ is
// kept, so the next configure() starts polling by itself if the application is still in front.
void ForegroundMotionAlertController::clear() {
  if (closed_) return;
  ++scopeGeneration_;
  ++foregroundGeneration_;
  cancelTimer();
  accountId_.reset();
  spaceId_.reset();
  pollCursor_.reset();
  seenCursor_.reset();
  listedAt_.clear();
  setState(ForegroundMotionAlertState{});
}

QCoro::Task<> ForegroundMotionAlertController::retry() {
  if (state_.errorMessage == QString::fromLatin1(kForegroundAlertCursorUnavailable) && accountId_ && spaceId_) {
    // Force is needed: the scope is unchanged and the phase is failure, so configure() would
    // otherwise return at once.
    co_await configure(*accountId_, *spaceId_, true);
    co_return;
  }
  co_await pollNow();
}

namespace {

// Each failure is swallowed separately, so that a failed poll does not keep the save from being
// waited for.
QCoro::Task<> awaitPollAndMark(std::optional<SharedOperation<>> poll, std::optional<SharedOperation<>> mark) {
  if (poll) {
    try {
      co_await poll->result();
    } catch (...) {
    }
  }
  if (mark) {
    try {
      co_await mark->result();
    } catch (...) {
    }
  }
}

}  // namespace

// The first call closes and later ones wait for the same operation. closed_ is set before the
// wait, so whatever finishes meanwhile no longer changes the state.
QCoro::Task<> ForegroundMotionAlertController::close() {
  if (!closed_) {
    closed_ = true;
    ++scopeGeneration_;
    ++foregroundGeneration_;
    cancelTimer();
    // The handles are copied because pollNow() resets poll_ when its operation ends, possibly
    // during this wait.
    std::optional<SharedOperation<>> poll;
    if (poll_) poll = poll_->operation;
    const std::optional<SharedOperation<>> mark = markSeen_;
    // The waits live in a function of their own: a capturing coroutine lambda's captures die with
    // the lambda, before the coroutine has ended.
    closing_ = SharedOperation<>::start([poll, mark] { return awaitPollAndMark(poll, mark); });
  }
  const SharedOperation<> closing = *closing_;
  co_await closing.result();
}

}  // namespace qf
