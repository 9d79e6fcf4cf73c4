#pragma once
// The Members destination over one runtime: one household sharing controller for the runtime's life,
// configured with the account Space view whenever the account controller publishes one, whose
// membership changes refresh the account Space view, and the Members page each shell shows; each shell
// also gets its own future playback policy controller (only with an authentication origin), which it
// releases back here to be disposed. dispose() ends the household controller; settled() completes
// once none of its operations, nor those of a released policy controller, still uses the root. UI
// thread only; the runtime and its account flows outlive the members flows.
#include "core/async/shared_operation.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <memory>
#include <vector>

class QWidget;

namespace qf {

struct AdaptiveShellServices;
class CameraPlaybackPolicyController;
class HouseholdSharingController;
class QuillfenceAppRuntime;

class QuillfenceMembersFlows : public QObject {
  Q_OBJECT

 public:
  explicit QuillfenceMembersFlows(QuillfenceAppRuntime &runtime, QObject *parent = nullptr);
  ~QuillfenceMembersFlows() override;

  // Registers the Members page.
  void addToShell(AdaptiveShellServices &shell);
  HouseholdSharingController &sharing() const { return *controller_; }
  void dispose();
  QCoro::Task<> settled();

 private:
  void configureFromAccount();
  QWidget *buildPage(CameraPlaybackPolicyController *playbackPolicy);
  // A new policy controller for a shell; its release disposes it and deletes it once its work
  // ended. Null without an authentication origin and once disposed.
  std::shared_ptr<CameraPlaybackPolicyController> createPlaybackPolicy();

  QuillfenceAppRuntime &runtime_;
  std::unique_ptr<HouseholdSharingController> controller_;
  bool disposed_ = false;
  std::shared_ptr<std::vector<SharedOperation<>>> policyReleases_;
};

}  // namespace qf
