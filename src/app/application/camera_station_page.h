#pragma once
// Camera Mode as a page of the application: the station screen, hosted so that whatever removes the
// page (the station's own close, a lock that retires the navigator, the runtime's disposal) lets the
// station finish its teardown before the screen is deleted. Each teardown is added to `closes`, which
// the camera flows await before the root the station uses goes. UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/camera_station/camera_station_screen.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

namespace qf {

class CameraStationPage final : public QWidget {
  Q_OBJECT

 public:
  CameraStationPage(CameraStationScreenConfig config, std::shared_ptr<std::vector<SharedOperation<>>> closes,
                    QWidget *parent = nullptr);
  ~CameraStationPage() override;

  // Escape and back ask the station first: while it serves, a back asks to stop Camera Mode instead.
  bool requestBack();

 private:
  std::shared_ptr<std::vector<SharedOperation<>>> closes_;
  QPointer<CameraStationScreen> screen_;
};

}  // namespace qf
