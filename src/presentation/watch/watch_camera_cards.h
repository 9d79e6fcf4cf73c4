#pragma once
// The Watch page's camera cards. A paired card turns its link expired once, on time, by its own
// one-shot timer; a Space camera card marks its ready lease as passed the same way. Each card keeps
// its flag and timer while the page rebuilds it with the same camera, and reschedules only when the
// inputs its timer depends on change. Removing a card cancels its timer. UI thread only.
#include "presentation/common/camera_readiness_presentation.h"
#include "presentation/common/surface_card.h"
#include "presentation/watch/watch_page_model.h"

#include <QTimer>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qf {

class PairedCameraCard : public SurfaceCard {
  Q_OBJECT

 public:
  // `onOpen` runs on a tap while the link has not expired.
  PairedCameraCard(PairCredential credential, UtcClock now, std::function<void()> onOpen, QWidget *parent = nullptr);

  // A rebuild by the page: reschedules the expiry timer only when the expiry instant changed.
  void update(PairCredential credential, std::function<void()> onOpen);
  bool expired() const;
  bool expiryTimerPending() const { return timer_.isActive(); }
  const PairCredential &credential() const { return credential_; }

 private:
  void scheduleExpiry();
  void render();

  PairCredential credential_;
  UtcClock now_;
  std::function<void()> onOpen_;
  bool expired_ = false;
  QTimer timer_;
  QWidget *picture_;
  QWidget *pill_ = nullptr;
  QLabel *title_;
  QLabel *status_;
  QWidget *trailing_ = nullptr;
  QWidget *textRow_;
};

class AuthorizedSpaceCameraCard : public SurfaceCard {
  Q_OBJECT

 public:
  // `onOpen` is absent when the page does not allow opening this camera.
  AuthorizedSpaceCameraCard(WatchSpaceCamera camera, const MonotonicClock *monotonic, UtcClock now,
                            std::function<void()> onOpen, QWidget *parent = nullptr);

  void update(WatchSpaceCamera camera, std::function<void()> onOpen);
  // Told, with the reason the card shows, when the card is tapped while it cannot be opened.
  void setOnBlockedTap(std::function<void(const QString &reason)> onBlocked);
  bool deadlinePassed() const { return deadlinePassed_; }
  bool deadlineTimerPending() const { return timer_.isActive(); }
  bool openable() const;
  CameraReadinessPresentation presentation() const;

 private:
  void scheduleReadinessDeadline();
  void render();

  WatchSpaceCamera camera_;
  const MonotonicClock *monotonic_;
  UtcClock now_;
  std::function<void()> onOpen_;
  std::function<void(const QString &)> onBlocked_;
  bool deadlinePassed_ = false;
  QTimer timer_;
  QWidget *content_;
};

}  // namespace qf
