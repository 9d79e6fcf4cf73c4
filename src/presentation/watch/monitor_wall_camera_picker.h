#pragma once
// The Watch page's monitor wall parts: the launch card and the picker dialog in which the person
// chooses the two to four ready cameras of a wall (the first four start ticked; a fifth stays disabled
// while four are ticked; "Start wall" needs two to four). The picker answers the chosen cameras in page
// order. UI thread only.
#include "presentation/watch/watch_page_model.h"

#include <QDialog>
#include <QSet>

#include <functional>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;

namespace qf {

class MonitorWallCameraPicker : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxCameras = 4;
  static constexpr int kMinCameras = 2;
  // The scrolling content's largest size, and the dialog's side margins.
  static constexpr int kContentMaxWidth = 560;
  static constexpr int kContentMaxHeight = 520;
  static constexpr int kMargin = 24;

  explicit MonitorWallCameraPicker(std::vector<WatchSpaceCamera> cameras, QWidget *parent = nullptr);

  const QSet<QString> &selectedIds() const { return selected_; }
  // The ticked cameras in page order.
  std::vector<WatchSpaceCamera> chosen() const;

 private:
  void refresh();

  std::vector<WatchSpaceCamera> cameras_;
  QSet<QString> selected_;
  std::vector<QCheckBox *> rows_;
  QLabel *count_ = nullptr;
  QPushButton *confirm_ = nullptr;
};

// The launch card (key "monitor-wall-launch-card") whose "Choose cameras" button runs `onChoose`.
QWidget *monitorWallLaunchCard(bool compact, std::function<void()> onChoose);

}  // namespace qf
