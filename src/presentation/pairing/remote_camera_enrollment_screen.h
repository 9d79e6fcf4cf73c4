#pragma once
// The four-message enrollment of a camera into the owner's private Space, as a full page on both
// devices: the camera (opened by Camera Mode) and the owner's device (opened by the shell) after a
// pairing of purpose camera enrollment. It starts its controller, shows each phase, offers the two
// approvals with the details the users compare, reports the outcome, allows leaving only when the
// phase lets it, and offers the owner "Revoke pending camera and retry" after a failure. The page
// owns its controller from the moment it is built and disposes it when it goes; the awaited disposal
// goes to the host's tracker. A thin screen: it renders the controller's state and forwards the user's
// intents to it; every step runs in the controller. UI thread only.
#include "core/async/shared_operation.h"
#include "pairing/enrollment/remote_camera_enrollment_controller.h"
#include "presentation/common/window_class.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QScrollArea;

namespace qf {

struct RemoteCameraEnrollmentScreenConfig {
  std::unique_ptr<RemoteCameraEnrollmentController> controller;
  std::function<void()> onDone;       // closes the route
  std::function<void()> onCancelled;  // after the user cancelled; closes the route
  // Receives the controller's disposal when the page goes; without one it runs on its own.
  std::function<void(SharedOperation<>)> trackTeardown;
};

// The status pill's label of a phase.
QString enrollmentPhasePill(RemoteCameraEnrollmentPhase phase);

class RemoteCameraEnrollmentScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kKey = "remote-camera-enrollment-screen";

  explicit RemoteCameraEnrollmentScreen(RemoteCameraEnrollmentScreenConfig config, QWidget *parent = nullptr);
  ~RemoteCameraEnrollmentScreen() override;

  RemoteCameraEnrollmentController *controller() const { return config_.controller.get(); }
  bool abandoning() const { return config_.controller->state().abandoning; }
  // The back gesture: true only in a terminal phase; where cancelling is allowed it cancels instead.
  bool requestBack();

 private:
  void rebuild();
  QWidget *appBar();
  QWidget *phaseCard();
  QWidget *approvalCard(bool owner);
  QWidget *outcomeCard();
  QWidget *errorCard();
  QWidget *progressCard();
  void cancel();
  void done();
  void abandonOwnerRecovery();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  RemoteCameraEnrollmentScreenConfig config_;
  QWidget *barHost_;
  QScrollArea *scroll_;
  // The window class the page's margins were laid out for (by width alone).
  WindowClass marginClass_ = WindowClass::compact;
};

}  // namespace qf
