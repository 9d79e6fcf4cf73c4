/*
 * Gives sharing tests a ready state: SetUp starts the server, enrolls both people in a Space of
 * their own, then enrolls two cameras in the owner's Space. Tests drive each side through its
 * HouseholdInstallation and look at the server directly for what was requested or kept. The ids
 * filled in by SetUp feed the scope and path helpers, so those helpers are of use only after it
 * has run.
 */
#pragma once
// Two installations against one local service: an owner and the person the owner invites, each with
// its own keychain file, client stack, attempt and selection vaults and household sharing service.
// restartOwner() and restartMember() rebuild an installation's client objects over the same keychain
// file, as a new process.
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "network/wire/canonical_base64url.h"
#include "security/account/account_space_selection.h"
#include "security/identity/account_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace qf::testing {

struct HouseholdInstallation {
  // The client factory captures this, so an installation must stay at the address where it was
  // built; the fixture holds its own through unique_ptr.
  HouseholdInstallation(const QString &keychainPath, ControlPlaneTestService &server)
      : stack(std::make_unique<FileBackedKeychain>(keychainPath), server.origin(), server.trustedAuthorities()),
        invites(stack.store),
        selections(stack.store),
        service(stack.enrollments, stack.sessions, stack.service, invites, selections,
                [this] { return stack.makeClient(); }) {}

  AccountEnrollment bootstrap(const QString &name) {
    auto request = waitForTask(stack.ownerRequest(name, QStringLiteral("Home"), QStringLiteral("UTC")));
    return waitForTask(stack.service.bootstrapOwnerOrResume(request));
  }

  // Declared first because members are built in declaration order and the vaults and the service
  // take parts of the stack.
  ControlPlaneClientStack stack;
  InviteCreationAttemptVault invites;
  AccountSpaceSelectionVault selections;
  ControlPlaneHouseholdSharingService service;
};

class HouseholdSharingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    owner_ = std::make_unique<HouseholdInstallation>(dir_.filePath("owner.json"), server_);
    member_ = std::make_unique<HouseholdInstallation>(dir_.filePath("member.json"), server_);
    ownerEnrollment_ = owner_->bootstrap(QStringLiteral("Ada"));
    memberEnrollment_ = member_->bootstrap(QStringLiteral("Grace"));
    // Must be set before the cameras are enrolled, since enrollCamera passes home_ as the Space to
    // enroll into.
    home_ = ownerEnrollment_->spaceId();
    server_.sharing().setDisplayName(ownerEnrollment_->accountId(), QStringLiteral("Ada"));
    server_.sharing().setDisplayName(memberEnrollment_->accountId(), QStringLiteral("Grace"));
    porch_ = enrollCamera('p', QStringLiteral("Porch"));
    yard_ = enrollCamera('y', QStringLiteral("Yard"));
  }

  void restartOwner() {
    // The old installation is destroyed before its successor opens the same file, so the two never
    // exist together. Pointers and references into the old one dangle afterwards.
    owner_.reset();
    owner_ = std::make_unique<HouseholdInstallation>(dir_.filePath("owner.json"), server_);
  }
  void restartMember() {
    member_.reset();
    member_ = std::make_unique<HouseholdInstallation>(dir_.filePath("member.json"), server_);
  }

  // The key and the idempotency key both derive from `fill`, so each camera needs its own
  // character, and a test can rebuild a camera's key from it, as with 'p' for the porch.
  QString enrollCamera(char fill, const QString &name) {
    QByteArray scalar(32, fill);
    scalar[0] = 0x17;
    const auto key = AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
    const auto request = ControlPlaneCameraEnrollmentRequest::fromPublicIdentity(
        key.fingerprintSha256(), QStringLiteral("Key"), name, key.publicKeySpki());
    const auto session = waitForTask(owner_->stack.service.authenticateEnrollment());
    // Qualified because this method's own name hides the free function.
    return waitForTask(qf::enrollCamera(*owner_->stack.makeClient(), session.accessToken(),
                                        request.withIdempotencyKey(canonicalBase64Url(QByteArray(32, fill))), home_))
        .cameraId();
  }

  std::vector<InviteCreationCameraScope> porchScope() const {
    return {InviteCreationCameraScope(porch_,
                                      {ControlPlaneCameraPermission::liveView, ControlPlaneCameraPermission::talk})};
  }

  QDateTime inDays(int days) const {
    // Counts from the system clock, not one a test gave the server. The LL factor makes the
    // product 64-bit: 25 days is 2,160,000,000 ms, too much for a 32-bit int.
    return QDateTime::fromMSecsSinceEpoch(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() + days * 86'400'000LL,
                                          Qt::UTC);
  }

  QString invitationsPath() const { return QStringLiteral("/v1/control-plane/spaces/%1/invitations").arg(home_); }
  QString sharingPath() const { return QStringLiteral("/v1/control-plane/spaces/%1/sharing").arg(home_); }

  // The bodies of the create requests the server received, in order.
  std::vector<Json> createBodies() const {
    std::vector<Json> bodies;
    for (const auto &request : server_.requests()) {
      // Matches on the path alone, so a repeated create counts again, even if the first answer was
      // lost.
      if (request.path == invitationsPath()) bodies.push_back(request.body);
    }
    return bodies;
  }

  // Declared before the installations, so the server and the directory are destroyed after them.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<HouseholdInstallation> owner_;
  std::unique_ptr<HouseholdInstallation> member_;
  std::optional<AccountEnrollment> ownerEnrollment_;
  std::optional<AccountEnrollment> memberEnrollment_;
  QString home_;
  QString porch_;
  QString yard_;
};

}  // namespace qf::testing
