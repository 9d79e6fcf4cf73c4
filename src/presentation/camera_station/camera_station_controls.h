#pragma once
// The station controls card: privacy shutter, camera, microphone, light and preview rows, rolling
// history, motion with its settings section, event clips and foreground Space alerts, sound snapshots, the protected
// viewers status and the pairing, enrollment and stop buttons. Built anew from the station's state on every render (the
// motion settings section alone is kept, so an open editor survives); every element carries a fixed object name and
// every action goes back to the station. UI thread only.
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace qf {

class CameraMotionSettingsSection;
struct CameraEncryptedMotionClipShareState;
struct DurableCameraLiveState;
struct LivePeerState;

// The status line under the "Share encrypted motion clips" switch.
QString encryptedMotionClipShareStatus(const CameraEncryptedMotionClipShareState &state);
// The "Protected viewers" line: the Space viewers while any is active or a recovery is saved, else the
// paired publisher's phase. `space` is absent without a Space runtime.
QString protectedViewersStatus(const std::optional<LivePeerState> &publisher, const DurableCameraLiveState *space);

class CameraStationController;
class StationRowBuilder;

class CameraStationControls : public QWidget {
  Q_OBJECT

 public:
  CameraStationControls(CameraStationController *station, std::function<void()> onStopCameraMode,
                        QWidget *parent = nullptr);
  void render();

 private:
  void buildTop(QVBoxLayout *column);
  void buildCapture(StationRowBuilder &rows);
  void buildBackground(StationRowBuilder &rows);
  void buildRollingHistory(StationRowBuilder &rows);
  void buildMotion(StationRowBuilder &rows);
  void buildMotionAlerts(StationRowBuilder &rows);
  // The encrypted motion clip sharing section, beside the alerts.
  void buildClipSharing(QVBoxLayout *column);
  void buildBottom(QVBoxLayout *column);
  void buildSound(QVBoxLayout *column);
  void buildViewers(QVBoxLayout *column);
  void buildSpaceViewers(QVBoxLayout *column);

  CameraStationController *station_;
  std::function<void()> onStopCameraMode_;
  QWidget *top_ = nullptr;
  CameraMotionSettingsSection *motionSettings_;
  QWidget *bottom_ = nullptr;
  QVBoxLayout *column_;
};

}  // namespace qf
