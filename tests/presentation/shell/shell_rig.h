/*
 * Stands in for what the shell talks to, so a test can script the answers and read back what the
 * shell did. Public fields set the answers and public counters and lists record the calls; an
 * optional shared operation, when set, keeps an asynchronous call suspended until the test
 * completes it. Live-view resources and sessions share one ledger with the ports that create them,
 * so disposals can still be checked after a page is gone. The free functions at the end press
 * shortcuts, bring a window to the front and flush pending deletions.
 */
#pragma once
// Test doubles for the shell's ports: a paired device registry whose refreshes the test can hold, an
// account snapshot that counts refreshes, and live-view ports whose pages own and dispose the
// resources handed to them, each counting its disposals.
#include "../applock/app_lock_rig.h"
#include "presentation/shell/adaptive_shell.h"

#include <QApplication>
#include <QLabel>
#include <QShortcut>

#include <memory>

namespace qf::testing {

class FakePairedDevices final : public ShellPairedDevices {
 public:
  const ProtectedLinksState &state() const override { return state_; }
  QCoro::Task<> refresh() override {
    // Counted before the wait, so a test can see that a refresh has begun while it is still held.
    ++refreshes;
    if (hold) {
      // The awaited task is a local, so the coroutine does not go back to the optional after it
      // resumes.
      auto waiting = hold->result();
      co_await std::move(waiting);
    }
    // The phase is set before the signal, so a slot that reads state() sees ready.
    state_.phase = ProtectedLinksPhase::ready;
    emit stateChanged();
  }
  // Finishes at once without counting or signalling, so it does not show up in refreshes.
  QCoro::Task<> refreshAfterMutation() override { co_return; }
  QCoro::Task<> resetCorruptCredentials() override { co_return; }

  ProtectedLinksState state_;
  std::optional<SharedOperation<>> hold;
  int refreshes = 0;
};

class FakeAccountSnapshot final : public ShellAccountSnapshot {
 public:
  bool hasView() const override { return view; }
  QString spaceName() const override { return name; }
  QString membershipRole() const override { return QStringLiteral("owner"); }
  bool hasCameras() const override { return withCameras; }
  QString spaceId() const override { return space; }
  QString accountId() const override { return account; }
  QString authorizationVersion() const override { return version; }
  // Returns a copy of the first camera with this id, or nullopt for an id not in the list.
  std::optional<AccountSpaceCameraView> camera(const QString &cameraId) const override {
    for (const auto &known : spaceCameras) {
      if (known.id == cameraId) return known;
    }
    return std::nullopt;
  }
  // The id is ignored: every camera gets the same permissions.
  QStringList cameraPermissions(const QString &) const override { return permissions; }
  std::vector<AccountSpaceCameraView> cameras() const override { return spaceCameras; }
  QCoro::Task<> load() override { return counted(); }
  QCoro::Task<> refresh() override { return counted(); }

  // Shared by load() and refresh(), so calls is their sum. It emits no stateChanged; a test that
  // changes the cameras emits the signal itself.
  QCoro::Task<> counted() {
    ++calls;
    if (hold) {
      auto waiting = hold->result();
      co_await std::move(waiting);
    }
    // Set only after any hold has ended, and never cleared here. A refresh brings the view just as
    // a load does.
    if (viewOnLoad) view = true;
  }

  bool view = false;
  QString name = QStringLiteral("Lake house");
  // The account's view arrives with the first load, as at start.
  bool viewOnLoad = false;
  bool withCameras = false;
  QString space = QStringLiteral("space-1");
  QString account;  // none unless a test sets one
  QString version;
  std::vector<AccountSpaceCameraView> spaceCameras;
  QStringList permissions{QStringLiteral("live_view")};
  int calls = 0;
  std::optional<SharedOperation<>> hold;
};

// Reading disposals with [] adds a missing name with a count of 0, so a test can poll for a
// resource not yet disposed.
struct DisposalLedger {
  std::map<QString, int> disposals;  // resource name -> dispose calls
  int created = 0;
};

class CountedResource final : public LiveSessionResource {
 public:
  CountedResource(QString name, std::shared_ptr<DisposalLedger> ledger) : name_(std::move(name)), ledger_(ledger) {
    ++ledger_->created;
  }
  // There is no guard against repeats: disposing the same resource twice leaves a count of 2,
  // which a test expecting 1 will catch.
  QCoro::Task<> dispose() override {
    ++ledger_->disposals[name_];
    co_return;
  }

 private:
  QString name_;
  std::shared_ptr<DisposalLedger> ledger_;
};

class CountedSession final : public DurableViewerSession {
 public:
  CountedSession(DurableViewerSessionRequest request, std::shared_ptr<DisposalLedger> ledger)
      : request_(std::move(request)), ledger_(ledger) {
    ++ledger_->created;
  }
  QCoro::Task<> dispose() override {
    // Sessions share this one key, so two sessions disposed once each also read as 2.
    ++ledger_->disposals[QStringLiteral("session")];
    co_return;
  }
  ViewerRecoveryIntent intent() const override { return request_.intent; }
  bool requiresRecovery() const override { return request_.requireRecovery; }
  const DurableViewerSessionRequest &request() const { return request_; }

 private:
  DurableViewerSessionRequest request_;
  std::shared_ptr<DisposalLedger> ledger_;
};

// A Space camera's live view page: owns its session and disposes it when it goes.
class OwningDurableLiveViewPage final : public QLabel {
 public:
  explicit OwningDurableLiveViewPage(DurableLiveViewHandOver handOver)
      : QLabel(handOver.cameraName), handOver_(std::move(handOver)) {}
  // A destructor cannot await, so the session moves into a started operation that keeps it alive
  // after the page has gone. An empty session is skipped.
  ~OwningDurableLiveViewPage() override {
    if (handOver_.session) {
      SharedOperation<>::start([owned = std::shared_ptr<LiveSessionResource>(std::move(handOver_.session))] {
        return disposeShared(owned);
      });
    }
  }
  // Static and by value: the coroutine frame holds its own reference to the resource and touches
  // nothing of the page being destroyed.
  static QCoro::Task<> disposeShared(std::shared_ptr<LiveSessionResource> resource) {
    auto disposing = resource->dispose();
    co_await std::move(disposing);
  }
  DurableLiveViewHandOver handOver_;
};

// A live view page that, like the real one, owns what it was handed and disposes it when it goes.
class OwningLiveViewPage final : public QLabel {
 public:
  explicit OwningLiveViewPage(PairedLiveViewHandOver handOver)
      : QLabel(handOver.title), handOver_(std::move(handOver)) {}
  ~OwningLiveViewPage() override {
    // The peer is started first, then the capture service, each as its own operation; the second
    // does not wait for the first to finish.
    for (auto *resource : {&handOver_.livePeer, &handOver_.captureService}) {
      if (*resource)
        SharedOperation<>::start(
            [owned = std::shared_ptr<LiveSessionResource>(std::move(*resource))] { return disposeAndKeep(owned); });
    }
  }
  const PairedLiveViewHandOver &handOver() const { return handOver_; }

 private:
  static QCoro::Task<> disposeAndKeep(std::shared_ptr<LiveSessionResource> resource) {
    auto disposing = resource->dispose();
    co_await std::move(disposing);
  }
  PairedLiveViewHandOver handOver_;
};

class FakeLiveViewPorts final : public LiveViewPorts {
 public:
  QCoro::Task<std::unique_ptr<LiveSessionResource>> createViewerCaptureService(const PairCredential &) override {
    auto ledger = this->ledger;
    if (captureHold) {
      auto waiting = captureHold->result();
      co_await std::move(waiting);
    }
    // Read after the hold, so a test can still choose failure while the capture request is
    // pending.
    if (failCapture) throw std::runtime_error("camera busy");
    co_return std::make_unique<CountedResource>(QStringLiteral("capture"), ledger);
  }
  std::unique_ptr<LiveSessionResource> createLivePeerController(const PairCredential &) override {
    ++peers;
    return std::make_unique<CountedResource>(QStringLiteral("peer"), ledger);
  }
  QWidget *createPairedLiveViewPage(PairedLiveViewHandOver handOver) override {
    auto *page = new OwningLiveViewPage(std::move(handOver));
    lastPage = page;
    return page;
  }

  QCoro::Task<std::unique_ptr<DurableViewerSession>> createDurableViewerSession(
      DurableViewerSessionRequest request) override {
    // Copied before the move below, which leaves the parameter emptied.
    requests.push_back(request);
    auto ledger = this->ledger;
    co_return std::make_unique<CountedSession>(std::move(request), ledger);
  }
  QWidget *createDurableLiveViewPage(DurableLiveViewHandOver handOver) override {
    auto *page = new OwningDurableLiveViewPage(std::move(handOver));
    lastDurablePage = page;
    return page;
  }

  // Only the camera id decides the answer; the intent is just recorded, at the same index as its
  // id in probes. With savedRecoveries {"b"}, probing "a" gives false and "b" gives true.
  QCoro::Task<bool> hasViewerLiveSessionRecovery(QString cameraId, QString, ViewerRecoveryIntent intent) override {
    probes.push_back(cameraId);
    probedIntents.push_back(intent);
    co_return savedRecoveries.contains(cameraId);
  }
  QWidget *createMonitorWallPage(MonitorWallHandOver handOver) override {
    auto *page = new QLabel(QStringLiteral("Monitor wall"));
    // Kept apart from the label, so a test can still call into the hand-over while the page is
    // shown or after it closes.
    monitorWall = std::make_shared<MonitorWallHandOver>(std::move(handOver));
    lastMonitorPage = page;
    return page;
  }

  // Both arguments are ignored. An empty savedIntent means nothing is saved, while
  // failRecoveryLookup makes the lookup throw.
  QCoro::Task<std::optional<ViewerRecoveryIntent>> findViewerLiveSessionRecovery(QString, QString) override {
    if (failRecoveryLookup) throw std::runtime_error("lookup failed");
    const std::optional<ViewerRecoveryIntent> found = savedIntent;
    co_return found;
  }

  std::shared_ptr<DisposalLedger> ledger = std::make_shared<DisposalLedger>();
  std::optional<ViewerRecoveryIntent> savedIntent;
  bool failRecoveryLookup = false;
  QStringList savedRecoveries;
  QStringList probes;
  std::vector<ViewerRecoveryIntent> probedIntents;
  std::shared_ptr<MonitorWallHandOver> monitorWall;
  QPointer<QWidget> lastMonitorPage;
  std::vector<DurableViewerSessionRequest> requests;
  QPointer<OwningDurableLiveViewPage> lastDurablePage;
  std::optional<SharedOperation<>> captureHold;
  bool failCapture = false;
  int peers = 0;
  QPointer<OwningLiveViewPage> lastPage;
};

// The expiry is counted from the system clock at the call, so a lifetime of -1 second gives a link
// that ended a second ago.
inline PairCredential viewerLink(const QString &pairId, std::chrono::seconds lifetime = std::chrono::hours(1)) {
  return PairCredential(SecretBytes(32, 0x42), pairId, QStringLiteral("qf_device"), PairingRole::viewer,
                        PairingPurpose::legacyLive, systemUtcNow() + lifetime);
}

// Activates the shell's keyboard shortcut for `keys`.
inline bool pressShortcut(QWidget *shell, const QKeySequence &keys) {
  for (QShortcut *shortcut : shell->findChildren<QShortcut *>()) {
    if (shortcut->key() == keys) {
      // Emits the signal directly, bypassing focus and the enabled state. Returning at once
      // matters, because a slot may delete shortcuts still in the list.
      emit shortcut->activated();
      return true;
    }
  }
  return false;
}

// Shows a window and makes it the active one: flows run only while the shell is in front. On a real
// X server the activation arrives from the server.
inline void showInFront(QWidget *window) {
  window->show();
  window->activateWindow();
  // A timeout records a failure but does not stop the test.
  EXPECT_TRUE(processUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; },
                           std::chrono::seconds(5)));
}

inline void settleWidgets() {
  // processEvents() alone does not carry out deferred deletions, so they are sent explicitly.
  // Repeating catches deletions requested while earlier events ran; one requested in the third
  // processEvents() stays pending.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

}  // namespace qf::testing
