#pragma once
// Turns notification taps into one opening of Events, once start-up, App Lock and an unexpired
// account session allow it: taps are queued (16 at most, duplicates of the last 64 ids dropped),
// the shell first refreshes the authorised feeds of the session's account and Space, then opens
// Events; a failure keeps the taps and retries after 1 s, 5 s, 30 s, 30 s, ... A change of account
// scope forgets every tap. PushShellBridge hands both calls to whichever shell is attached. UI thread
// only; close() must have completed before the coordinator is destroyed.
#include "core/async/shared_operation.h"
#include "push/port/platform_push_port.h"
#include "security/account/account_session.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf {

// What the shell is asked to show for a tap: Events, never a clip by itself.
struct PushEventsNavigation {
  PushNotificationId notificationId;
  bool autoOpenMedia = false;
  std::string printed() const {
    return "PushEventsNavigation(destination: events, notificationId: [REDACTED], autoOpenMedia: false)";
  }
};

// A one-shot wait; cancel() ends it at once.
class PushActivationRetryTimer {
 public:
  virtual ~PushActivationRetryTimer() = default;
  virtual QCoro::Task<> fired() = 0;
  virtual void cancel() = 0;
};
using PushActivationRetryTimerFactory =
    std::function<std::unique_ptr<PushActivationRetryTimer>(std::chrono::milliseconds)>;

// Same account, device key, Space and authentication revision; the token and expiry do not count.
bool haveSameAuthorizationScope(const AccountSession &a, const AccountSession &b);

class PushActivationCoordinator : public QObject {
  Q_OBJECT

 public:
  using OpenEvents = std::function<QCoro::Task<>(PushEventsNavigation)>;
  using RefreshFeeds = std::function<QCoro::Task<>(AccountSession)>;
  using SynchronizeGate = std::function<QCoro::Task<>()>;

  static constexpr std::size_t kMaxPending = 16;
  static constexpr std::size_t kMaxHistory = 64;
  static std::vector<std::chrono::milliseconds> defaultRetryDelays();

  // std::invalid_argument unless one to eight delays, each above zero and at most five minutes.
  PushActivationCoordinator(PlatformPushPort &port, OpenEvents openEvents, RefreshFeeds refreshFeeds,
                            SynchronizeGate synchronizeGate,
                            std::vector<std::chrono::milliseconds> retryDelays = defaultRetryDelays(),
                            PushActivationRetryTimerFactory timerFactory = {}, QObject *parent = nullptr);
  ~PushActivationCoordinator() override;

  // Once: listens to taps and accepts the cold-start tap. Passes on a failure to read that tap.
  QCoro::Task<> start();
  void updateGate(std::optional<AccountSession> session, bool unlocked);
  void retryPending();
  // Once; completes when nothing of the coordinator runs any more.
  QCoro::Task<> close();

  std::size_t pendingCount() const { return pending_.size(); }
  std::string printed() const;

 private:
  QCoro::Task<> accept(PlatformPushActivation activation);
  QCoro::Task<> refreshExpiredGateIfNeeded();
  bool canProcess() const;
  QCoro::Task<> drain();
  QCoro::Task<> runDrain();
  void retainForRetry();
  QCoro::Task<> retryAfter(quint64 generation, std::shared_ptr<PushActivationRetryTimer> timer);
  void cancelScheduledRetry();
  void resetRetries();
  void inBackground(std::function<QCoro::Task<>()> work);
  void throwIfClosed() const;

  PlatformPushPort &port_;
  OpenEvents openEvents_;
  RefreshFeeds refreshFeeds_;
  SynchronizeGate synchronizeGate_;
  std::vector<std::chrono::milliseconds> retryDelays_;
  PushActivationRetryTimerFactory timerFactory_;

  std::deque<PlatformPushActivation> pending_;
  std::deque<QString> history_;
  bool gateKnown_ = false;
  bool unlocked_ = false;
  std::optional<AccountSession> session_;
  bool started_ = false;
  bool closed_ = false;
  bool waitingForRetry_ = false;
  std::size_t retryIndex_ = 0;
  quint64 retryGeneration_ = 0;
  std::shared_ptr<PushActivationRetryTimer> retryTimer_;
  std::optional<SharedOperation<>> drainPass_;
  std::optional<SharedOperation<>> gateSynchronization_;
  QMetaObject::Connection activationConnection_;
};

// The one shell that may answer a tap. attach() runs the after-attach callback (the application's
// retry of pending taps).
class PushShellBridge {
 public:
  using OpenEvents = std::function<QCoro::Task<>()>;
  using RefreshFeeds = std::function<QCoro::Task<>(AccountSession)>;

  explicit PushShellBridge(std::function<void()> afterAttach = {}) : afterAttach_(std::move(afterAttach)) {}

  // std::logic_error "A push shell is already attached." while one is.
  void attach(const void *shell, OpenEvents openEvents, RefreshFeeds refreshFeeds);
  void detach(const void *shell);
  bool isAttached() const { return shell_ != nullptr; }
  // std::logic_error "The unlocked push shell is unavailable." without a shell.
  QCoro::Task<> openEvents();
  QCoro::Task<> refreshAuthorizedFeeds(AccountSession session);
  std::string printed() const { return std::string("PushShellBridge(attached: ") + (shell_ ? "true" : "false") + ")"; }

 private:
  std::function<void()> afterAttach_;
  const void *shell_ = nullptr;
  OpenEvents openEvents_;
  RefreshFeeds refreshFeeds_;
};

}  // namespace qf
