/*
 * Queues notification taps and turns a batch of them into one feed refresh followed by one opening
 * of Events. Taps enter through accept(), from the port's signal or the cold start, and drain()
 * works them off in passes of runDrain() while the gate set by updateGate() permits it. A failed
 * pass keeps its taps and arms a timer, which later calls drain() again. Every await can outlive
 * the coordinator or a change of gate, so the steps hold a QPointer and check the state again
 * after resuming. PushShellBridge forwards the two shell calls to the attached shell.
 */
#include "push/activation/push_activation_coordinator.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace qf {
namespace {

constexpr char kClosedMessage[] = "The push activation coordinator is closed.";
constexpr char kShellUnavailable[] = "The unlocked push shell is unavailable.";

// The signal handler and cancel() complete the same operation, so a waiter on fired() resumes in
// both cases and must find out for itself whether the wait was cancelled.
class PlatformPushActivationRetryTimer final : public PushActivationRetryTimer {
 public:
  explicit PlatformPushActivationRetryTimer(std::chrono::milliseconds delay) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [done = done_]() mutable { done.succeed(); });
    timer_.start(delay);
  }
  QCoro::Task<> fired() override { return done_.result(); }
  void cancel() override {
    timer_.stop();
    done_.succeed();
  }

 private:
  QTimer timer_;
  SharedOperation<> done_;
};

}  // namespace

// Decides both whether updateGate() forgets the queued taps and whether a pass already running may
// go on under the current session.
bool haveSameAuthorizationScope(const AccountSession &a, const AccountSession &b) {
  return a.accountId() == b.accountId() && a.deviceKeyId() == b.deviceKeyId() && a.spaceId() == b.spaceId() &&
         a.accountAuthRevision() == b.accountAuthRevision();
}

std::vector<std::chrono::milliseconds> PushActivationCoordinator::defaultRetryDelays() {
  using namespace std::chrono_literals;
  return {1s, 5s, 30s};
}

PushActivationCoordinator::PushActivationCoordinator(PlatformPushPort &port, OpenEvents openEvents,
                                                     RefreshFeeds refreshFeeds, SynchronizeGate synchronizeGate,
                                                     std::vector<std::chrono::milliseconds> retryDelays,
                                                     PushActivationRetryTimerFactory timerFactory, QObject *parent)
    : QObject(parent),
      port_(port),
      openEvents_(std::move(openEvents)),
      refreshFeeds_(std::move(refreshFeeds)),
      synchronizeGate_(std::move(synchronizeGate)),
      retryDelays_(std::move(retryDelays)),
      timerFactory_(std::move(timerFactory)) {
  // retainForRetry() indexes with size() - 1, which would wrap round for an empty list, so
  // emptiness is ruled out here.
  const bool valid = !retryDelays_.empty() && retryDelays_.size() <= 8 &&
                     std::all_of(retryDelays_.begin(), retryDelays_.end(), [](std::chrono::milliseconds delay) {
                       return delay.count() > 0 && delay <= std::chrono::minutes(5);
                     });
  if (!valid) {
    throw std::invalid_argument(
        "Push activation retry delays must contain one to eight positive durations no longer than five minutes.");
  }
  if (!timerFactory_) {
    timerFactory_ = [](std::chrono::milliseconds delay) {
      return std::make_unique<PlatformPushActivationRetryTimer>(delay);
    };
  }
}

PushActivationCoordinator::~PushActivationCoordinator() { QObject::disconnect(activationConnection_); }

std::string PushActivationCoordinator::printed() const {
  const auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return "PushActivationCoordinator(started: " + flag(started_) + ", closed: " + flag(closed_) +
         ", unlocked: " + flag(unlocked_) + ", hasSession: " + flag(session_.has_value()) +
         ", pendingCount: " + std::to_string(pending_.size()) + ")";
}

void PushActivationCoordinator::throwIfClosed() const {
  if (closed_) throw std::logic_error(kClosedMessage);
}

// The operation's handle is dropped, so no caller learns how the work ended; work started here has
// to deal with its own failures.
void PushActivationCoordinator::inBackground(std::function<QCoro::Task<>()> work) {
  (void)SharedOperation<>::start(std::move(work));
}

QCoro::Task<> PushActivationCoordinator::start() {
  throwIfClosed();
  if (started_) co_return;
  started_ = true;
  // Connected before the cold-start read is awaited, so a tap arriving during that read is not
  // missed. If both routes deliver the same id, accept() drops the second.
  activationConnection_ =
      connect(&port_, &PlatformPushPort::activated, this, [this](const PlatformPushActivation &activation) {
        inBackground([this, activation] { return accept(activation); });
      });
  QPointer<PushActivationCoordinator> self(this);
  const std::optional<PlatformPushActivation> coldStart = co_await port_.coldStartActivation();
  if (coldStart && self && !closed_) co_await accept(*coldStart);
}

QCoro::Task<> PushActivationCoordinator::accept(PlatformPushActivation activation) {
  // Before the first updateGate() a tap is kept, because the session is still unknown; once the
  // gate is known to have no session, it is dropped.
  if (closed_ || (gateKnown_ && !session_)) co_return;
  const QString id = activation.notificationId().text();
  if (std::find(history_.begin(), history_.end(), id) != history_.end()) co_return;
  // The id is remembered before any processing, so a repeat is dropped even while the first tap
  // waits for a retry. History is trimmed after its push and the queue before its own: with 16
  // taps queued, the oldest goes and the new one makes 16 again.
  history_.push_back(id);
  while (history_.size() > kMaxHistory) history_.pop_front();
  while (pending_.size() >= kMaxPending) pending_.pop_front();
  pending_.push_back(std::move(activation));
  QPointer<PushActivationCoordinator> self(this);
  co_await refreshExpiredGateIfNeeded();
  if (!self || closed_) co_return;
  co_await drain();
}

// Asks for a new gate when an unlocked session has expired. A failure is swallowed: a new session
// arrives only through updateGate(), and without one canProcess() stays false and the tap remains
// queued.
QCoro::Task<> PushActivationCoordinator::refreshExpiredGateIfNeeded() {
  if (!gateKnown_ || !unlocked_ || !session_ || !session_->isExpired()) co_return;
  // Taps that arrive while a synchronization runs join it instead of starting another.
  if (!gateSynchronization_ || gateSynchronization_->isSettled()) {
    gateSynchronization_ = SharedOperation<>::start([this] { return synchronizeGate_(); });
  }
  const SharedOperation<> running = *gateSynchronization_;
  try {
    co_await running.result();
  } catch (...) {
  }
}

bool PushActivationCoordinator::canProcess() const {
  return !closed_ && gateKnown_ && unlocked_ && session_ && !session_->isExpired();
}

QCoro::Task<> PushActivationCoordinator::drain() {
  // Whoever closes this coordinator does not wait for a drain (a feed read may hang for its whole
  // time-out): each step looks whether the coordinator is still there before it goes on.
  QPointer<PushActivationCoordinator> self(this);
  // Repeats because taps may have arrived during a pass. A failed pass ends the loop through
  // waitingForRetry_; a pass abandoned for a changed scope is followed by one under the new
  // session if taps remain.
  while (self && canProcess() && !waitingForRetry_ && !pending_.empty()) {
    // accept(), updateGate(), retryPending() and a fired retry can all be draining at once;
    // sharing one pass keeps them from refreshing feeds and opening Events in parallel.
    if (!drainPass_ || drainPass_->isSettled()) drainPass_ = SharedOperation<>::start([this] { return runDrain(); });
    const SharedOperation<> pass = *drainPass_;
    try {
      co_await pass.result();
    } catch (...) {
    }
  }
}

QCoro::Task<> PushActivationCoordinator::runDrain() {
  if (!canProcess() || waitingForRetry_ || pending_.empty()) co_return;
  const AccountSession noted = *session_;
  // Only the taps present now belong to this pass. With A and B queued and C arriving during the
  // refresh, Events opens for B, A and B are removed, and C is left for the next pass.
  std::unordered_set<QString> notedIds;
  for (const auto &activation : pending_) notedIds.insert(activation.notificationId().text());
  const PlatformPushActivation newest = pending_.back();
  const auto sameScope = [this, &noted] { return session_ && haveSameAuthorizationScope(*session_, noted); };

  QPointer<PushActivationCoordinator> self(this);
  bool refreshed = true;
  try {
    co_await refreshFeeds_(noted);
  } catch (...) {
    refreshed = false;
  }
  if (!self) co_return;
  if (!refreshed) {
    // No retry is armed if the scope changed meanwhile, since the failure belonged to the earlier
    // session.
    if (!closed_ && !pending_.empty() && sameScope()) retainForRetry();
    co_return;
  }
  // The app may have been locked or the session replaced during the refresh, so the gate is
  // checked again before anything is shown.
  if (!canProcess() || !sameScope()) co_return;
  bool opened = true;
  try {
    co_await openEvents_(PushEventsNavigation{newest.notificationId(), false});
  } catch (...) {
    opened = false;
  }
  if (!self) co_return;
  if (!opened) {
    if (!closed_ && !pending_.empty() && sameScope()) retainForRetry();
    co_return;
  }
  std::erase_if(pending_, [&notedIds](const PlatformPushActivation &activation) {
    return notedIds.count(activation.notificationId().text()) > 0;
  });
  retryIndex_ = 0;
}

void PushActivationCoordinator::retainForRetry() {
  waitingForRetry_ = true;
  // With delays 1 s, 5 s, 30 s the index runs 0, 1, 2, 3 and stops there; min(3, 2) then picks 30
  // s for each further failure.
  const std::chrono::milliseconds delay = retryDelays_[std::min(retryIndex_, retryDelays_.size() - 1)];
  if (retryIndex_ < retryDelays_.size()) ++retryIndex_;
  // Raised before the old timer is cancelled, because cancelling resumes its waiter, which must
  // already see a generation that is no longer its own.
  const quint64 generation = ++retryGeneration_;
  std::shared_ptr<PushActivationRetryTimer> timer = timerFactory_(delay);
  if (retryTimer_) retryTimer_->cancel();
  retryTimer_ = timer;
  inBackground([this, generation, timer] { return retryAfter(generation, timer); });
}

QCoro::Task<> PushActivationCoordinator::retryAfter(quint64 generation,
                                                    std::shared_ptr<PushActivationRetryTimer> timer) {
  QPointer<PushActivationCoordinator> self(this);
  co_await timer->fired();
  if (!self) co_return;
  // A newer timer may have taken the slot by now and must not be cleared.
  if (retryTimer_ == timer) retryTimer_.reset();
  if (closed_ || generation != retryGeneration_ || !waitingForRetry_) co_return;
  waitingForRetry_ = false;
  co_await drain();
}

void PushActivationCoordinator::cancelScheduledRetry() {
  ++retryGeneration_;
  if (retryTimer_) retryTimer_->cancel();
}

void PushActivationCoordinator::resetRetries() {
  cancelScheduledRetry();
  retryIndex_ = 0;
  waitingForRetry_ = false;
}

void PushActivationCoordinator::updateGate(std::optional<AccountSession> session, bool unlocked) {
  throwIfClosed();
  const std::optional<AccountSession> previous = session_;
  gateKnown_ = true;
  unlocked_ = unlocked;
  session_ = std::move(session);
  // A new gate state ends any wait and starts the delays again from the first, so the drain below
  // can run at once.
  resetRetries();
  if (!session_) {
    pending_.clear();
    history_.clear();
    return;
  }
  if (previous && !haveSameAuthorizationScope(*previous, *session_)) {
    pending_.clear();
    history_.clear();
  }
  inBackground([this] { return drain(); });
}

void PushActivationCoordinator::retryPending() {
  throwIfClosed();
  resetRetries();
  inBackground([this] { return drain(); });
}

QCoro::Task<> PushActivationCoordinator::close() {
  if (closed_) co_return;
  closed_ = true;
  gateKnown_ = true;
  unlocked_ = false;
  session_.reset();
  waitingForRetry_ = false;
  cancelScheduledRetry();
  pending_.clear();
  history_.clear();
  // Only the subscription to taps is waited for; a feed refresh or an opening of Events still
  // running ends on its own and changes nothing here (each step checks `closed_`).
  QObject::disconnect(activationConnection_);
  co_return;
}

void PushShellBridge::attach(const void *shell, OpenEvents openEvents, RefreshFeeds refreshFeeds) {
  if (shell_) throw std::logic_error("A push shell is already attached.");
  shell_ = shell;
  openEvents_ = std::move(openEvents);
  refreshFeeds_ = std::move(refreshFeeds);
  if (afterAttach_) afterAttach_();
}

void PushShellBridge::detach(const void *shell) {
  // A late detach from a shell that has already been replaced leaves its successor attached.
  if (shell_ == nullptr || shell_ != shell) return;
  shell_ = nullptr;
  openEvents_ = {};
  refreshFeeds_ = {};
}

QCoro::Task<> PushShellBridge::openEvents() {
  if (!shell_) throw std::logic_error(kShellUnavailable);
  // The copy keeps the callable alive while its task runs, even if detach() empties the member
  // meanwhile.
  const OpenEvents open = openEvents_;
  co_await open();
}

QCoro::Task<> PushShellBridge::refreshAuthorizedFeeds(AccountSession session) {
  if (!shell_) throw std::logic_error(kShellUnavailable);
  const RefreshFeeds refresh = refreshFeeds_;
  co_await refresh(std::move(session));
}

}  // namespace qf
