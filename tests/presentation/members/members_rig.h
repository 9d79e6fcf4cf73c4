#pragma once
// Two installations over the local service, each with a household sharing controller on the real
// port: the owner of a home Space with the cameras "Porch" and "Yard", and a person with a home Space
// of their own whom the owner invites. Each controller's view is read from its installation's
// household service (the selected Space, its role and authorised cameras), and re-read by the
// membership-change callback, as the shell's account refresh would. UI thread only.
#include "core/async/wait_for_task.h"
#include "network/household/household_sharing_fixture.h"
#include "presentation/members/household_sharing_controller.h"
#include "support/test_helpers.h"

#include <memory>
#include <optional>

namespace qf::testing {

// The account Space view of one installation's selected Space, as its household service reads it.
inline AccountSpaceView householdViewOf(ControlPlaneHouseholdSharingService &service, const QString &accountId,
                                        const QString &deviceKeyId, const QString &homeSpaceId) {
  const HouseholdSpaceDirectory directory = waitForTask(service.loadSpaceDirectory());
  const ControlPlaneAccessibleSpace &space = directory.selectedSpace();
  const auto snapshot = waitForTask(service.authorizedCameraSnapshot(space.id(), space.role()));
  AccountSpaceViewFields fields;
  fields.accountId = accountId;
  fields.deviceKeyId = deviceKeyId;
  fields.spaceId = space.id();
  fields.homeSpaceId = homeSpaceId;
  fields.spaceName = space.name();
  fields.timeZone = QStringLiteral("UTC");
  fields.membershipRole = wireWord(space.role());
  fields.membershipRevision = space.membershipRevision();
  fields.expiresAtUtcMs = QDateTime::currentMSecsSinceEpoch() + 3'600'000;
  fields.cameraSnapshotAtUtcMs = snapshot.snapshotAtEpochMs();
  for (const auto &camera : snapshot.cameras()) {
    AccountSpaceCameraView view;
    view.id = camera.id();
    view.name = camera.name();
    view.revision = camera.revision();
    view.cameraSnapshotAtUtcMs = snapshot.snapshotAtEpochMs();
    fields.cameras.push_back(view);
  }
  for (const auto &accessible : directory.spaces()) {
    fields.accessibleSpaces.push_back({accessible.id(), accessible.name(), wireWord(accessible.role()),
                                       accessible.id() == directory.homeSpaceId(),
                                       accessible.id() == directory.selectedSpaceId()});
  }
  return AccountSpaceView(std::move(fields));
}

inline AccountSpaceView householdViewOf(HouseholdInstallation &installation, const AccountEnrollment &enrollment) {
  return householdViewOf(installation.service, enrollment.accountId(), enrollment.deviceKeyId(), enrollment.spaceId());
}

class MembersFixture : public HouseholdSharingFixture {
 protected:
  void SetUp() override {
    HouseholdSharingFixture::SetUp();
    if (HasFatalFailure()) return;
    ownerSharing_ = makeController(*owner_);
    memberSharing_ = makeController(*member_);
    waitForTask(ownerSharing_->configure(householdViewOf(*owner_, *ownerEnrollment_)));
    waitForTask(memberSharing_->configure(householdViewOf(*member_, *memberEnrollment_)));
  }

  // Disposing stops results from landing; the work already under way still reads through the
  // installations, so it is awaited before they go.
  void TearDown() override {
    for (auto *sharing : {ownerSharing_.get(), memberSharing_.get()}) {
      if (!sharing) continue;
      sharing->dispose();
      waitForTask(sharing->settled());
    }
  }

  static QCoro::Task<> countRefresh(int *count) {
    ++*count;
    co_return;
  }

  std::unique_ptr<HouseholdSharingController> makeController(HouseholdInstallation &installation) {
    auto port = std::make_shared<QuillfenceHouseholdSharingPort>(installation.service);
    int *count = &membershipRefreshes_;
    return std::make_unique<HouseholdSharingController>(port, [count] { return countRefresh(count); });
  }

  // The membership callback above only counts: the tests re-read the view where the shell would.
  void reconfigureMember() { waitForTask(memberSharing_->configure(householdViewOf(*member_, *memberEnrollment_))); }
  void reconfigureOwner() { waitForTask(ownerSharing_->configure(householdViewOf(*owner_, *ownerEnrollment_))); }

  std::vector<InviteCreationCameraScope> yardScope() const {
    return {InviteCreationCameraScope(yard_, {ControlPlaneCameraPermission::liveView})};
  }

  std::unique_ptr<HouseholdSharingController> ownerSharing_;
  std::unique_ptr<HouseholdSharingController> memberSharing_;
  int membershipRefreshes_ = 0;
};

}  // namespace qf::testing
