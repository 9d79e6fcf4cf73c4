#pragma once
// The viewer's live views as the application builds them over a runtime's composition root: the
// live peer and capture service of a paired camera, and the page that hosts the paired live view and
// owns them from the hand-over on. A page that goes hands its resources to a teardown that first lets
// the screen's hang-up go out, then disposes the capture service and the live peer; settled() awaits
// every such teardown, so the root is disposed only after them. A Space camera's page owns its
// durable viewer session and ends it the same way; the monitor wall's page owns its wall and every
// tile's session and ends them the same way (monitor_wall_page.h). UI thread only.
#include "presentation/shell/shell_ports.h"

#include "core/async/shared_operation.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace qf {

class DurableLiveViewScreen;
class DurableViewerSessionController;
class LivePeerController;
class OwnedViewerCaptureService;
class PairedLiveViewScreen;
class QuillfenceServices;

// A live peer controller as a hand-over resource: disposal ends it without a hang-up message and
// waits until its signalling port has closed.
class LivePeerSessionResource final : public LiveSessionResource {
 public:
  // `sessionId` is the live session's id: the pair id of a paired camera.
  LivePeerSessionResource(std::unique_ptr<LivePeerController> controller, QString sessionId);
  ~LivePeerSessionResource() override;
  LivePeerController *controller() const { return controller_.get(); }
  const QString &sessionId() const { return sessionId_; }
  QCoro::Task<> dispose() override;
  // Whether the pairing service no longer knows the session's link (true); absent means unknown.
  std::function<QCoro::Task<bool>()> linkEndedCheck;

 private:
  std::unique_ptr<LivePeerController> controller_;
  QString sessionId_;
};

// A viewer capture service as a hand-over resource.
class ViewerCaptureSessionResource final : public LiveSessionResource {
 public:
  explicit ViewerCaptureSessionResource(std::unique_ptr<OwnedViewerCaptureService> capture);
  ~ViewerCaptureSessionResource() override;
  OwnedViewerCaptureService *capture() const { return capture_.get(); }
  QCoro::Task<> dispose() override;

 private:
  std::unique_ptr<OwnedViewerCaptureService> capture_;
};

// Teardowns of live pages still running.
class LiveViewTeardowns {
 public:
  void track(SharedOperation<> teardown);
  // Completes once every teardown started so far has ended, whatever its outcome.
  QCoro::Task<> settled();
  int running() const;
  // Runs after each live view page's teardown has ended (it may have saved media).
  std::function<void()> afterPageTeardown;

 private:
  std::vector<SharedOperation<>> running_;
};

// The page pushed for a paired camera: the live view screen over the hand-over's live peer. It closes
// itself from the screen's back button.
class PairedLiveViewPage : public QWidget {
  Q_OBJECT

 public:
  // Throws std::invalid_argument without a live peer made by the ports.
  // `pairAgain` runs after the page has closed itself from a view whose link ended.
  PairedLiveViewPage(PairedLiveViewHandOver handOver, std::shared_ptr<LiveViewTeardowns> teardowns,
                     std::function<void()> pairAgain = {}, QWidget *parent = nullptr);
  ~PairedLiveViewPage() override;

  PairedLiveViewScreen *screen() const { return screen_; }
  LivePeerController *controller() const;

 private:
  PairedLiveViewHandOver handOver_;
  std::shared_ptr<LiveViewTeardowns> teardowns_;
  PairedLiveViewScreen *screen_ = nullptr;
};

// A Space camera's durable viewer session as a hand-over resource: disposal ends the session (a
// pending authorization is cancelled, a live one ended on the server) and then releases it.
class DurableViewerSessionResource final : public DurableViewerSession {
 public:
  DurableViewerSessionResource(std::unique_ptr<DurableViewerSessionController> controller, ViewerRecoveryIntent intent,
                               bool requiresRecovery);
  ~DurableViewerSessionResource() override;
  DurableViewerSessionController *controller() const { return controller_.get(); }
  ViewerRecoveryIntent intent() const override { return intent_; }
  bool requiresRecovery() const override { return requiresRecovery_; }
  QCoro::Task<> dispose() override;

 private:
  std::unique_ptr<DurableViewerSessionController> controller_;
  ViewerRecoveryIntent intent_;
  bool requiresRecovery_;
};

// The page pushed for a Space camera: the durable live view screen over the hand-over's session,
// which it owns. It closes itself when the screen has finished.
class DurableLiveViewPage : public QWidget {
  Q_OBJECT

 public:
  // Throws std::invalid_argument without a session made by the ports.
  DurableLiveViewPage(DurableLiveViewHandOver handOver, std::shared_ptr<LiveViewTeardowns> teardowns,
                      QWidget *parent = nullptr);
  ~DurableLiveViewPage() override;

  DurableLiveViewScreen *screen() const { return screen_; }
  DurableViewerSessionController *controller() const;

 private:
  DurableLiveViewHandOver handOver_;
  std::shared_ptr<LiveViewTeardowns> teardowns_;
  DurableLiveViewScreen *screen_ = nullptr;
};

class QuillfenceLiveViewPorts final : public LiveViewPorts {
 public:
  // `services` gives the root the live views are built over.
  explicit QuillfenceLiveViewPorts(std::function<QuillfenceServices *()> services);
  ~QuillfenceLiveViewPorts() override;

  QCoro::Task<std::unique_ptr<LiveSessionResource>> createViewerCaptureService(
      const PairCredential &credential) override;
  std::unique_ptr<LiveSessionResource> createLivePeerController(const PairCredential &credential) override;
  QWidget *createPairedLiveViewPage(PairedLiveViewHandOver handOver) override;

  // Space-camera live views and the monitor wall, over durable viewer sessions.
  QCoro::Task<std::unique_ptr<DurableViewerSession>> createDurableViewerSession(
      DurableViewerSessionRequest request) override;
  QWidget *createDurableLiveViewPage(DurableLiveViewHandOver handOver) override;
  QCoro::Task<bool> hasViewerLiveSessionRecovery(QString cameraId, QString spaceId,
                                                 ViewerRecoveryIntent intent) override;
  QWidget *createMonitorWallPage(MonitorWallHandOver handOver) override;
  QCoro::Task<std::optional<ViewerRecoveryIntent>> findViewerLiveSessionRecovery(QString spaceId,
                                                                                 QString cameraId) override;

  // Asked to pair again from a paired live view whose link the pairing service no longer knows; the
  // page has closed itself first. Absent: the view offers no pairing.
  std::function<void()> pairAgain;

  // Completes once every live page's teardown has ended.
  QCoro::Task<> settled();
  const std::shared_ptr<LiveViewTeardowns> &teardowns() const { return teardowns_; }

 private:
  QuillfenceServices &services() const;

  std::function<QuillfenceServices *()> services_;
  std::shared_ptr<LiveViewTeardowns> teardowns_;
};

}  // namespace qf
