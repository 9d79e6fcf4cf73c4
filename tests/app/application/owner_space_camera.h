#pragma once
// A camera of the owner's Space for the application tests: a clip-sharing camera enrolled under its
// name into the Space the running owner created, with the owner's account panel refreshed until it
// lists the camera. Test-only; UI thread.
#include "account_app_rig.h"
#include "security/account/account_enrollment.h"
#include "support/cloud_uploading_camera.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace qf::testing {

class OwnerSpaceCamera {
 public:
  // Enrolls the camera (and reports it ready for viewers when `ready`); a step that fails is a fatal
  // failure of the test, so call it inside ASSERT_NO_FATAL_FAILURE.
  void enroll(RunningApp &owner, ControlPlaneTestService &service, const QString &name, bool ready) {
    enrollment_ = waitForTask(owner.app.services()->records().accountEnrollmentVault().load());
    ASSERT_TRUE(enrollment_.has_value());
    ASSERT_TRUE(root_.isValid());
    camera_ = std::make_unique<CloudUploadingCamera>(root_.path());
    camera_->enroll(service, enrollment_->spaceId(), enrollment_->accountId(), name);
    if (ready) camera_->reportReady(service);
    ASSERT_NE(owner.openPanel(), nullptr);
    owner.click(QStringLiteral("refresh-account-space"));
    ASSERT_TRUE(awaitStep([&] { return owner.app.shell()->controller()->services().account->cameras().size() == 1; }));
  }

  // The owner's enrollment: its account and Space.
  const std::optional<AccountEnrollment> &enrollment() const { return enrollment_; }
  CloudUploadingCamera &camera() { return *camera_; }

 private:
  std::optional<AccountEnrollment> enrollment_;
  QTemporaryDir root_;
  std::unique_ptr<CloudUploadingCamera> camera_;
};

}  // namespace qf::testing
