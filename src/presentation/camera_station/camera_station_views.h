#pragma once
// The station's header and preview panel, redrawn from the capture state on every render, and the
// labels they share: what each capture phase is called, in which tone, and the friendly text of a
// capture failure. The preview draws this device's own camera from the capture controller's
// renderer, covering the panel and mirrored for the front camera. UI thread only.
#include "media/capture/camera_capture_types.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QStackedLayout;
class QToolButton;

namespace qf {

class CameraCaptureController;
class RTCVideoRenderer;
class StatusPill;

struct CameraCapturePresentation {
  QString label;
  QString detail;
  QColor tone;
  static CameraCapturePresentation from(const CameraCaptureState &state);
};

// The camera's name on the preview: the trimmed label unless blank or "Demonstration camera",
// then "Front camera" or "Rear camera".
QString cameraStationCameraName(const CameraCaptureState &state);

class CameraStationHeader : public QWidget {
  Q_OBJECT

 public:
  CameraStationHeader(std::function<void()> onStopCameraMode, QWidget *parent = nullptr);
  void render(const CameraCaptureState &state);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QColor tone_;
  QLabel *label_;
  QLabel *detail_;
  QToolButton *close_;
};

// Fills its area with black and paints the latest camera frame in it whole, as large as it fits: the
// station shows everything its camera captures, whatever the panel's shape.
class CameraPreviewSurface : public QWidget {
  Q_OBJECT

 public:
  explicit CameraPreviewSurface(QWidget *parent = nullptr);
  void setFrame(const QImage &frame, bool mirrored);
  const QImage &frame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QImage frame_;
  bool mirrored_ = false;
};

class CameraStationPreview : public QWidget {
  Q_OBJECT

 public:
  CameraStationPreview(CameraCaptureController *capture, std::function<void()> onRetryCamera,
                       QWidget *parent = nullptr);
  void render(const CameraCaptureState &state, bool previewVisible);
  // Whether a viewer's voice plays on this camera now: said over the picture, where the person at
  // the camera looks, and read out by assistive technology when it starts.
  void setViewerTalking(bool talking);
  // A note for the person at the camera about its Space (a camera removed from it), said over the
  // picture where the talk line stands, and read out when it appears; none hides it.
  void setSpaceNote(const std::optional<QString> &note);
  CameraPreviewSurface *surface() const { return surface_; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  void bindRenderer();
  void showMessage(const QString &key, const QString &title, const QString &message, const QColor &tone, bool busy,
                   bool retry);
  void placePills();

  QPointer<CameraCaptureController> capture_;
  QPointer<RTCVideoRenderer> renderer_;
  std::function<void()> onRetryCamera_;
  CameraCaptureState state_;
  bool previewVisible_ = true;
  QStackedLayout *stack_;
  CameraPreviewSurface *surface_;
  QWidget *messagePage_;
  QWidget *messageBox_;
  StatusPill *livePill_ = nullptr;
  StatusPill *namePill_ = nullptr;
  QLabel *talking_ = nullptr;
  QLabel *spaceNote_ = nullptr;
};

}  // namespace qf
