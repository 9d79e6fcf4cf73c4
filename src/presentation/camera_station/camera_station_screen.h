#pragma once
// The Camera Mode station: a header, the preview of this device's own camera and the station
// controls, side by side on wide windows and stacked otherwise. A thin screen over
// CameraStationController, which composes the capture, detection, recording and publisher
// controllers behind the station's intent machine. The host shows it as a full page, asks
// requestBack() before popping it (a refused back asks to stop Camera Mode) and awaits close()
// before deleting it. UI thread only.
#include "presentation/camera_station/camera_station_services.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

class QBoxLayout;
class QLabel;
class QScrollArea;

namespace qf {

class CameraStationController;
class CameraStationControls;
class CameraStationHeader;
class CameraStationPreview;

class CameraStationScreen : public QWidget {
  Q_OBJECT

 public:
  // Side by side from this width, or from kSplitNarrowMinWidth when shorter than kSplitMaxShortHeight.
  static constexpr int kSplitMinWidth = 850;
  static constexpr int kSplitNarrowMinWidth = 600;
  static constexpr int kSplitMaxShortHeight = 760;

  explicit CameraStationScreen(CameraStationScreenConfig config, QWidget *parent = nullptr);
  ~CameraStationScreen() override;

  CameraStationController *controller() const { return controller_; }
  bool isSplitLayout() const { return split_; }

  // True when the page may be popped; otherwise asks to stop Camera Mode and answers false.
  bool requestBack();
  // Awaited teardown of every controller; safe to call more than once.
  QCoro::Task<> close();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void render();
  void applyLayout();
  void confirmStop();
  void showTransientMessage(const QString &message);

  CameraStationController *controller_;
  std::function<void()> onClosed_;
  CameraStationHeader *header_;
  CameraStationPreview *preview_;
  CameraStationControls *controls_;
  QScrollArea *controlsScroll_;
  QBoxLayout *body_;
  QLabel *message_;
  bool split_ = false;
};

}  // namespace qf
