#pragma once
// The Space cameras part of the Devices page: each camera's readiness and viewer slots and, for Space
// owners only, its last power and broad network report with how old it is. A report counts as
// current while its age is at most 90 s; the age adds the server-side gap (snapshot time minus
// observation time) to the time since the view arrived on the monotonic clock, so the device's wall
// clock is never compared with the server's. Each card turns its readiness and its report stale on
// time without a refresh. UI thread only.
#include "core/monotonic_clock.h"
#include "domain/account/account_space_camera_view.h"
#include "domain/camera/camera_health.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace qf {

struct CameraHealthEntry {
  AccountSpaceCameraView camera;
  std::optional<CameraHealthObservation> health;
};

struct CameraHealthInventoryView {
  bool isOwner = false;  // the Space membership role is "owner"
  std::vector<CameraHealthEntry> cameras;
};

inline constexpr Micros kCameraHealthCurrentFor = std::chrono::seconds(90);

Micros cameraHealthAge(const CameraHealthEntry &entry, Micros monotonicNow);
QString cameraHealthAgeLabel(Micros age);
QString cameraPowerLabel(const CameraHealthSnapshot &health);
QString cameraNetworkLabel(CameraNetworkTransport transport);
// "Owner-only health", "Health not reported", or "Current · confirmed …" / "Last report · confirmed …".
QString cameraHealthText(bool isOwner, const CameraHealthEntry &entry, bool current, Micros age);

class CameraHealthCard : public QWidget {
  Q_OBJECT

 public:
  CameraHealthCard(CameraHealthEntry entry, bool isOwner, const MonotonicClock &clock, QWidget *parent = nullptr);

  bool readyLeaseExpired() const { return readyLeaseExpired_; }
  bool healthExpired() const { return healthExpired_; }
  QString semanticLabel() const { return accessibleName(); }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void scheduleDeadlines();
  void rebuild();

  CameraHealthEntry entry_;
  bool isOwner_;
  const MonotonicClock &clock_;
  QTimer readyLeaseTimer_;
  QTimer healthTimer_;
  bool readyLeaseExpired_ = false;
  bool healthExpired_ = false;
  QWidget *body_ = nullptr;
  bool pillInRow_ = false;
};

class CameraHealthInventory : public QWidget {
  Q_OBJECT

 public:
  CameraHealthInventory(CameraHealthInventoryView view, std::function<void()> onRefresh, const MonotonicClock &clock,
                        QWidget *parent = nullptr);
};

}  // namespace qf
