#pragma once
// The Members destination over one runtime: one household sharing controller for the runtime's life,
// configured with the account Space view whenever the account controller publishes one, whose
// membership changes refresh the account Space view, and the Members page each shell shows. dispose()
// ends the controller; settled() completes once none of its operations still uses the root. UI thread
// only; the runtime and its account flows outlive the members flows.
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <memory>

class QWidget;

namespace qf {

struct AdaptiveShellServices;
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
  QWidget *buildPage();

  QuillfenceAppRuntime &runtime_;
  std::unique_ptr<HouseholdSharingController> controller_;
  bool disposed_ = false;
};

}  // namespace qf
