/*
 * Builds the account and camera services over the vaults of the security records and hands out the
 * ports through which the presentation layer reaches them. The services share vaults and one
 * account service, so they see the same enrollment and session records. Control-plane clients come
 * from a factory callback, and checks that need this object's state are passed in as callbacks
 * too. Local cleanup is built first, then the account services, then the camera services, because
 * later ones take references to earlier ones. Closing and deletion quiesce concern the durable
 * camera service alone.
 */
#include "app/services/quillfence_services_accounts.h"

#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/account_deletion/control_plane_account_deletion_service.h"
#include "network/account_recovery/control_plane_account_recovery_service.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/durable_camera/camera_revocation_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/durable_camera/local_camera_decommission_service.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "presentation/members/household_sharing_port.h"
#include "network/transfer/account_transfer_service.h"
#include "presentation/account_space/quillfence_account_space_port.h"
#include "security/camera/camera_enrollment.h"
#include "security/cloud_media/cloud_event_binding_journal.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/store/platform_secret_store.h"

namespace qf {

// Keeps references to the records and, through callbacks, to the clients and media modules, so all
// three must outlive this object. The lifetime is taken as pointer to const: this module reads the
// flags and does not set them.
QuillfenceAccountServices::QuillfenceAccountServices(const QuillfenceConfiguration &configuration,
                                                     QuillfenceSecurityRecords &records,
                                                     const QuillfenceServiceClients &clients,
                                                     const QuillfenceMediaRuntime &media,
                                                     std::shared_ptr<const QuillfenceServicesLifetime> lifetime)
    : records_(records),
      lifetime_(std::move(lifetime)),
      accountsConfigured_(configuration.authenticationOrigin().has_value()) {
  // The callbacks capture plain pointers rather than this object. Both run when the cleanup calls
  // them, so nothing is erased here and the media directory is looked up at that moment.
  PlatformSecretStore *platformStore = &records_.secretStore();
  const QuillfenceMediaRuntime *mediaRuntime = &media;
  accountDeletionLocalCleanup_ =
      std::make_unique<AccountDeletionLocalCleanup>([platformStore] { return platformStore->deleteAllVerified(); },
                                                    [mediaRuntime] { return mediaRuntime->mediaBaseDirectory(); });
  // Needs accountDeletionLocalCleanup_ to exist already, since the deletion service is given a
  // reference to it.
  buildAccountServices(configuration, clients);
  buildCameraServices(clients);
}

// Defined here, where every member's type is complete.
QuillfenceAccountServices::~QuillfenceAccountServices() = default;

void QuillfenceAccountServices::buildAccountServices(const QuillfenceConfiguration &configuration,
                                                     const QuillfenceServiceClients &clients) {
  // Captures the clients module itself, not a client, so building the services does not create
  // one. Each service receives its own copy of this small callback.
  auto clientFactory = [&clients] { return clients.createControlPlaneClient(); };
  // Must precede the four services below, which all dereference this pointer. The callback binds
  // this object, so the account service must not use it after this object is gone.
  controlPlaneAccountService_ = std::make_unique<ControlPlaneAccountService>(
      records_.accountDeviceIdentityRepository(), records_.accountBootstrapAttemptVault(),
      records_.accountEnrollmentVault(), records_.accountSessionVault(), records_.accountReviewBootstrapAttemptVault(),
      clientFactory, [this] { return installationIsClear(); });
  controlPlaneAccountDeletionService_ = std::make_unique<ControlPlaneAccountDeletionService>(
      records_.accountDeletionAttemptVault(), records_.accountEnrollmentVault(), records_.accountSessionVault(),
      *controlPlaneAccountService_, clientFactory, *accountDeletionLocalCleanup_);
  // Uses the narrower check, which looks for a review bootstrap attempt alone, where the account
  // service above is given the full check of a clear installation.
  controlPlaneAccountRecoveryService_ = std::make_unique<ControlPlaneAccountRecoveryService>(
      records_.accountDeviceIdentityRepository(), records_.accountBootstrapAttemptVault(),
      records_.accountEnrollmentVault(), records_.accountSessionVault(), records_.accountSpaceSelectionVault(),
      records_.accountRecoverySetupAttemptVault(), records_.accountRecoveryRedemptionAttemptVault(),
      records_.accountDeviceTransferSourceAttemptVault(), records_.accountDeviceTransferAuthorizationVault(),
      *controlPlaneAccountService_, clientFactory, [this] { return reviewEnrollmentConflict(); });
  controlPlaneHouseholdSharingService_ = std::make_unique<ControlPlaneHouseholdSharingService>(
      records_.accountEnrollmentVault(), records_.accountSessionVault(), *controlPlaneAccountService_,
      records_.inviteCreationAttemptVault(), records_.accountSpaceSelectionVault(), clientFactory);
  // The parts are matched by position, so inserting or reordering a field of the struct shifts
  // every value after it. The space selection vault goes in as a pointer, unlike the other vaults.
  controlPlaneAccountTransferService_ = std::make_unique<ControlPlaneAccountTransferService>(
      ControlPlaneAccountTransferServiceParts{records_.accountEnrollmentVault(),
                                              records_.accountSessionVault(),
                                              records_.accountDeviceIdentityRepository(),
                                              records_.accountBootstrapAttemptVault(),
                                              *controlPlaneAccountService_,
                                              records_.accountDeviceTransferSourceAttemptVault(),
                                              records_.accountDeviceTransferAuthorizationVault(),
                                              clientFactory,
                                              configuration.authenticationOriginText(),
                                              {},
                                              &records_.accountSpaceSelectionVault(),
                                              [this] { return reviewEnrollmentConflict(); }});
}

void QuillfenceAccountServices::buildCameraServices(const QuillfenceServiceClients &clients) {
  auto clientFactory = [&clients] { return clients.createControlPlaneClient(); };
  // Built before the decommission service, which calls back into it to pause the camera runtime.
  controlPlaneDurableCameraService_ = std::make_unique<ControlPlaneDurableCameraService>(
      ControlPlaneDurableCameraService::Dependencies{records_.accountEnrollmentVault(),
                                                     records_.accountSessionVault(),
                                                     records_.viewerLiveSessionAttemptVault(),
                                                     records_.cameraEnrollmentVault(),
                                                     records_.cameraConnectionSessionVault(),
                                                     records_.cameraDeviceIdentityRepository(),
                                                     records_.accountDeviceIdentityRepository(),
                                                     records_.cameraEnrollmentAttemptVault(),
                                                     records_.localCameraDecommissionAttemptVault(),
                                                     clientFactory,
                                                     {}});
  // Shares the revocation and decommission attempt vaults with the decommission service below, so
  // each of the two works on the same stored attempts as the other.
  controlPlaneCameraRevocationService_ = std::make_unique<ControlPlaneCameraRevocationService>(
      records_.cameraRevocationAttemptVault(), records_.localCameraDecommissionAttemptVault(),
      records_.cameraEnrollmentVault(), clientFactory);
  ControlPlaneDurableCameraService *durable = controlPlaneDurableCameraService_.get();
  SecretStore *store = &records_.secretStore();
  CloudMediaIdentityVault *cloudIdentities = &records_.cloudMediaIdentityVault();
  // The decommissioned camera's pending cloud uploads leave with it; a purge that fails stops the
  // decommission, which a retry resumes. A journal that no longer reads or verifies holds nothing the
  // camera could still upload once it is removed, so the confirmed decommission repairs it (keeping
  // every record that verifies) and purges again instead of stopping on it for good.
  auto purgeCloudUploads = [store, cloudIdentities](CameraEnrollment enrollment) -> QCoro::Task<> {
    // The scope comes from the enrollment being removed, down to its revision. The journal lives
    // in the coroutine frame, so it stays valid across the awaits below.
    CloudEventBindingJournal journal(
        *store, *cloudIdentities,
        CloudEventJournalScope(enrollment.spaceId(), enrollment.cameraId(), enrollment.cameraRevision()));
    bool unreadable = false;
    try {
      auto purging = journal.purgeScope();
      co_await std::move(purging);
    } catch (const CloudEventJournalException &failure) {
      // Just these two failures mean that the journal's content is at fault. Any other failure, or
      // another exception type, leaves the coroutine and so reaches the decommission as a failed
      // purge.
      if (failure.failure() != CloudEventJournalFailure::recordCorrupt &&
          failure.failure() != CloudEventJournalFailure::cryptographicFailure) {
        throw;
      }
      // C++ forbids co_await inside a catch handler, so the handler records the outcome and the
      // repair runs after it.
      unreadable = true;
    }
    if (!unreadable) co_return;
    // Reached after a corrupt first purge: repair, then purge once more. Neither step is guarded,
    // so a second failure propagates instead of looping, and one call repairs at most once.
    auto repairing = journal.repairCorruptJournal();
    co_await std::move(repairing);
    auto purging = journal.purgeScope();
    co_await std::move(purging);
  };
  // Pausing goes through a callback to the durable service, and the upload purge is passed in
  // beside it. The purge captures raw pointers to the store and the identity vault, both owned by
  // the records, which therefore have to outlive this service.
  controlPlaneLocalCameraDecommissionService_ = std::make_unique<ControlPlaneLocalCameraDecommissionService>(
      ControlPlaneLocalCameraDecommissionService::Dependencies{
          records_.localCameraDecommissionAttemptVault(), records_.cameraRevocationAttemptVault(),
          records_.cameraEnrollmentVault(), records_.cameraDeviceIdentityRepository(),
          records_.cameraConnectionSessionVault(), records_.cameraEnrollmentAttemptVault(),
          [durable](CameraEnrollment enrollment) {
            return durable->pauseCameraRuntimeForDecommission(std::move(enrollment));
          },
          purgeCloudUploads, clientFactory});
}

// Answers true when the root is neither disposed nor quiescing, none of the checked keys is held
// and no deletion marker is pending. The tests run in that order and stop at the first obstacle.
QCoro::Task<bool> QuillfenceAccountServices::installationIsClear() {
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
  // Owns a copy of the lifetime pointer, so the flags remain readable after each suspension. Both
  // are read afresh on every call.
  const auto rootBusy = [lifetime] { return lifetime->disposed || lifetime->deletionQuiesceInFlight; };
  if (rootBusy()) co_return false;
  if (co_await records_.holdsAnyOf(installationClearCheckKeys())) co_return false;
  if (co_await accountDeletionLocalCleanup_->hasPendingMarker()) co_return false;
  // Disposal or a deletion quiesce can begin while the two reads above are suspended. If dispose()
  // ran during the marker read, the first check passed but this one answers false.
  co_return !rootBusy();
}

// True means a conflict, the opposite sense of installationIsClear(). It looks at one key and
// ignores the lifetime flags.
QCoro::Task<bool> QuillfenceAccountServices::reviewEnrollmentConflict() {
  co_return co_await records_.holdsAnyOf({reviewBootstrapAttemptKey()});
}

std::unique_ptr<AccountSpacePort> QuillfenceAccountServices::createAccountSpacePort() const {
  // The cloud media identity record's repair: reported only when the record exists and cannot be
  // decoded; a readable identity is released at once and never discarded.
  CloudMediaIdentityVault *cloudIdentities = &records_.cloudMediaIdentityVault();
  // The probe has four outcomes: no record gives false, a readable one gives false, recordCorrupt
  // gives true, and any other failure is thrown.
  CloudMediaIdentityRepair cloudMediaIdentity{[cloudIdentities]() -> QCoro::Task<bool> {
                                                bool corrupt = false;
                                                std::unique_ptr<CloudMediaIdentity> identity;
                                                try {
                                                  auto loading = cloudIdentities->loadExisting();
                                                  identity = co_await std::move(loading);
                                                } catch (const CloudMediaIdentityException &failure) {
                                                  // Passing other failures on keeps a record that
                                                  // merely could not be loaded from being reported as
                                                  // corrupt, which would offer it for discarding.
                                                  if (failure.failure() != CloudMediaIdentityFailure::recordCorrupt)
                                                    throw;
                                                  corrupt = true;
                                                }
                                                // The pointer is null when no identity was loaded,
                                                // including after the corrupt case.
                                                if (identity) identity->destroy();
                                                co_return corrupt;
                                              },
                                              [cloudIdentities]() -> QCoro::Task<> {
                                                // Kept apart from the probe, so that finding a
                                                // corrupt record does not by itself discard it.
                                                auto discarding = cloudIdentities->discardCorruptIdentity();
                                                co_await std::move(discarding);
                                              }};
  // The caller owns the port, but the repair callbacks hold a raw pointer into the records, so the
  // port must not be used after the root is destroyed. The port is also told whether an
  // authentication origin was configured, since the services exist either way.
  return std::make_unique<QuillfenceAccountSpacePort>(QuillfenceAccountSpacePort::Dependencies{
      accountsConfigured_, *controlPlaneAccountService_, *controlPlaneHouseholdSharingService_,
      *controlPlaneDurableCameraService_, *controlPlaneCameraRevocationService_,
      *controlPlaneLocalCameraDecommissionService_, records_.accountDeviceIdentityRepository(),
      records_.accountSessionVault(), records_.accountSpaceSelectionVault(), records_.cameraRevocationAttemptVault(),
      records_.localCameraDecommissionAttemptVault(), std::move(cloudMediaIdentity)});
}

// Shared ownership covers the port alone; the sharing service remains owned here and is not kept
// alive by it.
std::shared_ptr<HouseholdSharingPort> QuillfenceAccountServices::createHouseholdSharingPort() const {
  return std::make_shared<QuillfenceHouseholdSharingPort>(*controlPlaneHouseholdSharingService_);
}

// Needs no null check, because the constructor either builds the durable camera service or throws.
void QuillfenceAccountServices::close() { controlPlaneDurableCameraService_->close(); }

// Hands back the service's own task, so its failure reaches the caller unchanged.
QCoro::Task<> QuillfenceAccountServices::quiesceForAccountDeletion() {
  return controlPlaneDurableCameraService_->quiesceForAccountDeletion();
}

}  // namespace qf
