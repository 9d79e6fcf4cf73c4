/*
 * Mirrors the registry's state into the form the shell reads. Registry changes flow through
 * update(), which replaces the copy and then signals the shell, while refresh and reset requests
 * go straight to the registry.
 */
#include "app/application/paired_devices_shell_port.h"

namespace qf {
namespace {

ProtectedLinksPhase linksPhaseOf(PairedDeviceRegistryPhase phase) {
  switch (phase) {
    case PairedDeviceRegistryPhase::idle: return ProtectedLinksPhase::idle;
    case PairedDeviceRegistryPhase::loading: return ProtectedLinksPhase::loading;
    case PairedDeviceRegistryPhase::ready: return ProtectedLinksPhase::ready;
    case PairedDeviceRegistryPhase::error: return ProtectedLinksPhase::error;
    case PairedDeviceRegistryPhase::disposed: return ProtectedLinksPhase::disposed;
  }
  // Reached only by a value outside the listed enumerators, which is shown as an error.
  return ProtectedLinksPhase::error;
}

}  // namespace

PairedDevicesShellPort::PairedDevicesShellPort(PairedDeviceRegistry &registry, QObject *parent)
    : ShellPairedDevices(parent), registry_(registry) {
  connect(&registry_, &PairedDeviceRegistry::stateChanged, this, &PairedDevicesShellPort::update);
  // Connecting does not replay earlier signals, so the current state is copied once here.
  update();
}

void PairedDevicesShellPort::update() {
  const PairedDeviceRegistryState &registry = registry_.state();
  // Replaced as a whole before the signal, so a directly connected listener calling state() sees
  // the new values.
  state_ = ProtectedLinksState{linksPhaseOf(registry.phase), registry.credentials(), registry.errorMessage,
                               registry.canResetCorruptCredentials};
  emit stateChanged();
}

// The returned task does not write state_; that changes only when the registry emits stateChanged.
QCoro::Task<> PairedDevicesShellPort::refresh() { return registry_.refresh(); }
QCoro::Task<> PairedDevicesShellPort::refreshAfterMutation() { return registry_.refreshAfterMutation(); }
QCoro::Task<> PairedDevicesShellPort::resetCorruptCredentials() { return registry_.resetCorruptCredentials(); }

}  // namespace qf
