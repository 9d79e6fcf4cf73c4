#pragma once
// The shell's view of the paired device registry: the registry's usable links as the Devices page
// shows them, refreshed through the registry. UI thread only; the registry outlives the port.
#include "app/registry/paired_device_registry.h"
#include "presentation/shell/shell_ports.h"

#include <QPointer>

namespace qf {

class PairedDevicesShellPort final : public ShellPairedDevices {
  Q_OBJECT

 public:
  explicit PairedDevicesShellPort(PairedDeviceRegistry &registry, QObject *parent = nullptr);

  const ProtectedLinksState &state() const override { return state_; }
  QCoro::Task<> refresh() override;
  QCoro::Task<> refreshAfterMutation() override;
  QCoro::Task<> resetCorruptCredentials() override;

 private:
  void update();

  PairedDeviceRegistry &registry_;
  ProtectedLinksState state_;
};

}  // namespace qf
