#pragma once
// The viewer role's flows in the shell over one runtime: pairing with a camera (the join side of a
// live pairing), the revocation of a direct pair from the Devices page, the Watch page with the
// runtime's viewer-role paired cameras and the Space cameras the account controller holds (given new
// inputs whenever either changes), and their live views over the application's live view ports.
// settled() awaits the teardown of every live view that has gone, so the root is disposed only after
// them. UI thread only; the runtime outlives the flows.
#include "app/application/quillfence_app_live.h"
#include "presentation/shell/shell_ports.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <memory>

namespace qf {

class AdaptiveShell;
struct AdaptiveShellServices;
class ProtectedNavigator;
class QuillfenceAppRuntime;

class QuillfenceViewerFlows : public QObject {
  Q_OBJECT

 public:
  explicit QuillfenceViewerFlows(QuillfenceAppRuntime &runtime, QObject *parent = nullptr);
  ~QuillfenceViewerFlows() override;

  // Registers the pair-viewer flow, the Watch page and the live view ports; returns where the shell
  // being built is to be put once it exists.
  std::shared_ptr<QPointer<AdaptiveShell>> addToShell(AdaptiveShellServices &shell,
                                                      QPointer<ProtectedNavigator> navigator);
  // Completes once every closed live view has released its live peer and captures.
  QCoro::Task<> settled();

 private:
  QCoro::Task<> openPairViewer(QPointer<ProtectedNavigator> navigator);
  // After a new live pairing: forgets the viewer's other live links that the pairing service ended.
  QCoro::Task<> forgetLinksReplacedBy(PairCredential fresh);
  QCoro::Task<PairRevocationOutcome> revokePairedDevice(PairCredential credential);
  QCoro::Task<LocalPairCleanupOutcome> retryLocalPairCleanup(QString pairId);

  QuillfenceAppRuntime &runtime_;
  QuillfenceLiveViewPorts liveViews_;
};

}  // namespace qf
