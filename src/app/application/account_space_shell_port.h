#pragma once
// The shell's view of the account Space controller: the current view's Space, role and cameras as
// the bars, the Watch and Devices pages and the live-view flows read them, and the controller's load
// and refresh for the shell's snapshot refresh. UI thread only; the controller outlives the port.
#include "presentation/account_space/account_space_controller.h"
#include "presentation/shell/shell_ports.h"

namespace qf {

class AccountSpaceShellPort final : public ShellAccountSnapshot {
  Q_OBJECT

 public:
  explicit AccountSpaceShellPort(AccountSpaceController &controller, QObject *parent = nullptr);

  AccountSpaceController &controller() const { return controller_; }
  bool hasView() const override;
  QString spaceName() const override;
  QString membershipRole() const override;
  bool hasCameras() const override;
  QString spaceId() const override;
  QString accountId() const override;
  QString authorizationVersion() const override;
  bool selectionFellBack() const override;
  bool serverOutOfReach() const override;
  std::optional<AccountSpaceCameraView> camera(const QString &cameraId) const override;
  QStringList cameraPermissions(const QString &cameraId) const override;
  std::vector<AccountSpaceCameraView> cameras() const override;
  QCoro::Task<> load() override;
  QCoro::Task<> refresh() override;
  QCoro::Task<> refreshInBackground() override;

 private:
  void noteSelectionFallback();

  AccountSpaceController &controller_;
  bool selectionFellBack_ = false;
};

}  // namespace qf
