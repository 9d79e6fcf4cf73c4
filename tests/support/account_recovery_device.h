#pragma once
// One installation with the Recovery Kit service over the real client stack and a keychain file of
// its own, as the composition root wires it: a kit set up on one redeems the account on another.
// Test-only; UI thread.
#include "network/account_recovery/control_plane_account_recovery_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QString>

#include <memory>

namespace qf::testing {

struct RecoveryDevice {
  RecoveryDevice(const QString &keychainFile, ControlPlaneTestService &server)
      : RecoveryDevice(std::make_unique<FileBackedKeychain>(keychainFile), keychainFile, server) {}
  // Over another keychain (one that fails on purpose), which keeps its items in `keychainFile`.
  RecoveryDevice(std::unique_ptr<Keychain> keychain, const QString &keychainFile, ControlPlaneTestService &server)
      : stack(std::move(keychain), server.origin(), server.trustedAuthorities()),
        selections(stack.store),
        setups(stack.store),
        redemptions(stack.store),
        transferAttempts(stack.store),
        transferAuthorizations(stack.store, server.origin()),
        service(stack.identities, stack.ownerAttempts, stack.enrollments, stack.sessions, selections, setups,
                redemptions, transferAttempts, transferAuthorizations, stack.service,
                [this] { return stack.makeClient(); }),
        keychainFile(keychainFile) {}

  ControlPlaneClientStack stack;
  AccountSpaceSelectionVault selections;
  AccountRecoverySetupAttemptVault setups;
  AccountRecoveryRedemptionAttemptVault redemptions;
  AccountDeviceTransferSourceAttemptVault transferAttempts;
  AccountDeviceTransferAuthorizationVault transferAuthorizations;
  ControlPlaneAccountRecoveryService service;
  QString keychainFile;
};

}  // namespace qf::testing
