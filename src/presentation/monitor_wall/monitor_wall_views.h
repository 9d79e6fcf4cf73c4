/*
 * Declares widgets that keep no copy of the wall's truth: the screen pushes values down on each
 * render, as one struct for the header, a level and an ended flag for each tile, and a compact
 * flag for the grid. Tiles read their camera and session through an entry pointer, while the grid
 * only arranges the tiles handed to setTiles. Clicks travel the other way, through std::function
 * callbacks fixed at construction, so no widget here needs the controller.
 */
#pragma once
// The monitor wall's drawn parts over the values its screen hands them: the header (back, title and
// status, low-light indicator, safety text, low-light and end controls), the grid of tiles, each tile
// (its video or placeholder under a status row and the camera's name) and the placeholder. They hold
// no logic of the wall; every action goes back through the callbacks given. UI thread only.
#include "presentation/common/toggle_action_button.h"
#include "presentation/monitor_wall/monitor_wall_presentation.h"
#include "presentation/monitor_wall/monitor_wall_video_view.h"

#include <QIcon>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPainter;
class QPushButton;
class QHBoxLayout;
class QTimer;

namespace qf {

class MultiCameraMonitorEntry;
class StatusPill;
class SurfaceCard;
class WrapRowLayout;

namespace detail {

struct MonitorWallHeaderInputs {
  bool compact = false;
  // Wider in effect than compact: the screen also sets it for a window under 1180 pixels or a text
  // scale above 1.25, so a header that is not compact can still be icon-only.
  bool iconOnly = false;
  MonitorWallCounts counts;
  bool closing = false;
  bool ended = false;
  // The screen sets this before the close has finished, so it can be true while ended is still
  // false.
  bool endedByLifecycle = false;
  ViewerLowLightLevel lowLight = ViewerLowLightLevel::off;
};

class MonitorWallHeader : public QWidget {
  Q_OBJECT

 public:
  MonitorWallHeader(std::function<void()> onLowLight, std::function<void()> onEnd, QWidget *parent = nullptr);
  void setInputs(const MonitorWallHeaderInputs &inputs);
  const MonitorWallHeaderInputs &inputs() const { return inputs_; }

 private:
  MonitorWallHeaderInputs inputs_;
  bool built_ = false;
  QPushButton *back_;
  WrapRowLayout *titleRow_;
  QWidget *pillHost_;
  StatusPill *pill_ = nullptr;
  QWidget *lowLightIndicatorHost_;
  StatusPill *lowLightIndicator_ = nullptr;
  QLabel *safety_;
  ToggleActionButton *lowLight_;
  QPushButton *end_;
};

class MonitorWallPlaceholder : public QWidget {
  Q_OBJECT

 public:
  explicit MonitorWallPlaceholder(QWidget *parent = nullptr);
  void setPresentation(const MonitorTilePresentation &presentation);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  MonitorTilePresentation presentation_;
  QWidget *iconHost_;
  QLabel *title_;
};

class MonitorWallTile : public QWidget {
  Q_OBJECT

 public:
  MonitorWallTile(const MultiCameraMonitorEntry *entry, MonitorWallVideoBuilder videoBuilder,
                  std::function<void(const MultiCameraMonitorEntry *)> onAbandon, QWidget *parent = nullptr);
  // Runs for each tile on every screen render, including each resize, so it is often called with
  // unchanged values.
  void refresh(ViewerLowLightLevel level, bool ended);
  const MultiCameraMonitorEntry *entry() const { return entry_; }
  QWidget *video() const { return video_; }
  SurfaceCard *card() const { return card_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  // Not owned. The controller holds the entry in a unique_ptr, so the controller must outlive the
  // tile's use of it.
  const MultiCameraMonitorEntry *entry_;
  MonitorWallVideoBuilder videoBuilder_;
  std::function<void(const MultiCameraMonitorEntry *)> onAbandon_;
  SurfaceCard *card_;
  QWidget *body_;
  QWidget *videoHost_;
  // A QPointer turns null when the widget is deleted elsewhere, so video() then gives null and not
  // a dangling pointer.
  QPointer<QWidget> video_;
  QPointer<RTCVideoRenderer> videoRenderer_;
  MonitorWallPlaceholder *placeholder_;
  QWidget *overlay_;
  QWidget *statusPillHost_;
  StatusPill *statusPill_ = nullptr;
  MonitorTilePresentation shown_;
  QWidget *lowLightHost_;
  QPushButton *abandon_;
  QLabel *name_;
  QLabel *detail_;
  struct IndicatorForm {
    bool lifted = false;
    ViewerLowLightLevel level = ViewerLowLightLevel::off;
    bool narrow = false;
    bool operator==(const IndicatorForm &) const = default;
  };
  // An empty optional is unequal to every IndicatorForm, so "no form yet" stays distinct from a
  // default form with the level off.
  std::optional<IndicatorForm> indicatorForm_;
  ViewerLowLightLevel level_ = ViewerLowLightLevel::off;
  bool ended_ = false;
};

class MonitorWallGrid : public QWidget {
  Q_OBJECT

 public:
  explicit MonitorWallGrid(QWidget *parent = nullptr);
  void setTiles(std::vector<MonitorWallTile *> tiles);
  void setCompact(bool compact);
  bool isCompact() const { return compact_; }
  const std::vector<MonitorWallTile *> &tiles() const { return tiles_; }
  int columns() const { return compact_ ? 1 : 2; }
  // Overridden together with heightForWidth, because QWidget's own version answers from the layout
  // or size policy.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void place();
  int margin() const { return compact_ ? 14 : 20; }
  int rowGap() const { return compact_ ? 12 : 16; }
  // Needs no compact variant, since the compact grid has a single column.
  static constexpr int kColumnGap = 16;

  std::vector<MonitorWallTile *> tiles_;
  bool compact_ = false;
};

}  // namespace detail
}  // namespace qf
