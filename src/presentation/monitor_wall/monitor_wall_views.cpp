/*
 * Builds the wall's widgets and keeps them up to date: the header with its controls, the
 * placeholder, the camera tiles and the grid that places them. Each is built once and then updated
 * in place, the header through setInputs and a tile through refresh, which asks the presentation
 * functions what to show and switches between video and placeholder. Pills and icons sit in small
 * host widgets and are swapped through replaceIn only when their look changes. That choice
 * compares against remembered values, so those must be updated together with the widget. Clicks
 * leave through the callbacks given to the constructors.
 */
#include "presentation/monitor_wall/monitor_wall_views.h"

#include "media/live/live_peer_controller.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/monitor_wall/multi_camera_monitor_controller.h"
#include "presentation/monitor_wall/viewer_low_light_filter.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QLinearGradient>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QTimer>

namespace qf::detail {

namespace {

constexpr int kIconOnlyBelowWindowWidth = 1180;
constexpr double kIconOnlyAboveTextScale = 1.25;
// A tile counts as narrow below this width or from the text scale below upwards: 359 is narrow and
// 360 is not, while a scale of exactly 1.5 makes a tile narrow at any width.
constexpr int kNarrowTileBelowWidth = 360;
constexpr double kNarrowTileTextScale = 1.5;
constexpr int kRingSize = 30;

IconName tileIcon(MonitorTileIcon icon) {
  switch (icon) {
    case MonitorTileIcon::warning: return "warning"_icon;
    case MonitorTileIcon::stop: return "stop"_icon;
    case MonitorTileIcon::camera: return "camera"_icon;
    case MonitorTileIcon::error: return "error"_icon;
    case MonitorTileIcon::sync: return "sync"_icon;
    case MonitorTileIcon::verifiedUser: return "verified-user"_icon;
    case MonitorTileIcon::cameraOff: return "camera-off"_icon;
    case MonitorTileIcon::cloudOff: return "cloud-off"_icon;
    case MonitorTileIcon::cancel: return "cancel"_icon;
    case MonitorTileIcon::remove: return "delete"_icon;
    case MonitorTileIcon::removeSweep: return "delete-sweep"_icon;
    case MonitorTileIcon::lowPriority: return "low-priority"_icon;
    case MonitorTileIcon::lock: return "lock"_icon;
    case MonitorTileIcon::brokenShield: return "broken-shield"_icon;
  }
  // Reached only by a value outside the enum, as the switch names each icon.
  return "error"_icon;
}

// Makes an empty holder for replaceIn, which adds through the host's layout, so the layout has to
// exist before the first swap.
QWidget *hostRow(QWidget *parent) {
  auto *host = new QWidget(parent);
  auto *row = new QHBoxLayout(host);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  return host;
}

// Empties the host and then adds the replacement; null leaves it empty. The replacement must not
// already be a child of the host, or it would be removed along with the old ones. Only direct
// children are taken, since deeper ones go with their parent.
void replaceIn(QWidget *host, QWidget *replacement) {
  for (QWidget *old : host->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
    // Gone at once for every reader (its name too); deleted on a later turn.
    old->hide();
    old->setObjectName(QString());
    // Without a parent the old widget leaves the host's layout and is no longer found by the next
    // call, so old and new never share the space.
    old->setParent(nullptr);
    old->deleteLater();
  }
  if (replacement) host->layout()->addWidget(replacement);
}

// The ignored horizontal size keeps a long camera name from widening the tile; the label takes the
// width it is given. Plain text format shows any markup in a name as typed.
QLabel *overlayLabel(const QString &text, QuillfenceTextStyle style) {
  QLabel *label = plainTextLabel(text, style, false);
  label->setTextFormat(Qt::PlainText);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

// The dark top-to-bottom gradient that keeps a tile's texts readable over its video.
class MonitorWallShade : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The shade is strongest at the top and bottom, where the overlay has its pills and its two text
  // lines, and almost clear at 45 percent of the height so that the picture shows through.
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0, 0, 0, 0x8C));
    gradient.setColorAt(0.45, QColor(0, 0, 0, 0x10));
    gradient.setColorAt(1, QColor(0, 0, 0, 0xB0));
    painter.fillRect(rect(), gradient);
  }
};

}  // namespace

// --- Header ---

MonitorWallHeader::MonitorWallHeader(std::function<void()> onLowLight, std::function<void()> onEnd, QWidget *parent)
    : QWidget(parent) {
  // Its controls change with the width (labelled on a wide window, icons on a narrow one): the least
  // width of the wide form must not hold a window that is made narrow at once at that width, where the
  // narrow form would fit.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 4);
  column->setSpacing(8);
  auto *row = new QHBoxLayout;
  row->setSpacing(10);
  back_ = themedButton(QString(), ButtonKind::text, "arrow-back"_icon);
  back_->setObjectName(QStringLiteral("monitor-wall-back"));
  back_->setToolTip(QStringLiteral("End Monitor wall and return to Glimboard"));
  back_->setAccessibleName(back_->toolTip());
  setButtonIconOnly(back_, true);
  // The back button and the end button run the same callback, which must not be empty.
  connect(back_, &QPushButton::clicked, this, [onEnd] { onEnd(); });
  row->addWidget(back_);
  // The title and its pills wrap onto a second line where a narrow window leaves them no room beside
  // the controls, which stay on the window.
  auto *titles = new QWidget;
  titleRow_ = new WrapRowLayout(titles, 8, 6);
  QLabel *title = plainTextLabel(QStringLiteral("Monitor wall"), QuillfenceTextStyle::titleLarge, false);
  title->setObjectName(QStringLiteral("monitor-wall-title"));
  titleRow_->addWidget(title);
  // The two pill hosts start empty and are filled by setInputs.
  pillHost_ = hostRow(this);
  titleRow_->addWidget(pillHost_);
  lowLightIndicatorHost_ = hostRow(this);
  titleRow_->addWidget(lowLightIndicatorHost_);
  row->addWidget(titles, 1, Qt::AlignVCenter);
  // Its checked look follows the level chosen; a click, a key or a screen reader's toggle opens the chooser.
  lowLight_ = new ToggleActionButton;
  themeButton(lowLight_, ButtonKind::outlined);
  lowLight_->setObjectName(QStringLiteral("monitor-wall-low-light"));
  lowLight_->setAccessibleName(QStringLiteral("Low-light display"));
  lowLight_->setAccessibleDescription(QStringLiteral("Choose viewer-only brightness lift"));
  lowLight_->setIconSize(QSize(18, 18));
  connect(lowLight_, &QPushButton::clicked, this, [onLowLight] { onLowLight(); });
  row->addWidget(lowLight_);
  end_ = themedButton(QString(), ButtonKind::filled);
  end_->setObjectName(QStringLiteral("monitor-wall-end"));
  connect(end_, &QPushButton::clicked, this, [onEnd] { onEnd(); });
  row->addWidget(end_);
  column->addLayout(row);
  safety_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  safety_->setObjectName(QStringLiteral("monitor-wall-safety-copy"));
  column->addWidget(safety_);
  // Runs one update with the default inputs, so the buttons and the pill have their look before
  // the owner passes real values.
  setInputs(inputs_);
}

// Takes the whole set of inputs each time. The cheap properties are simply set again, while the
// pills are rebuilt only on a change.
void MonitorWallHeader::setInputs(const MonitorWallHeaderInputs &inputs) {
  const bool first = !built_;
  built_ = true;
  // Copied before the overwrite for the comparison below. In the constructor's call `inputs` is
  // inputs_ itself, so nothing would differ there; `first` is what makes that pass build the
  // parts.
  const MonitorWallHeaderInputs previous = inputs_;
  inputs_ = inputs;
  // The object name follows the form, so a lookup or style rule by name has to allow for both.
  setObjectName(inputs.compact ? QStringLiteral("monitor-wall-compact-header")
                               : QStringLiteral("monitor-wall-wide-header"));
  // Closing disables all three controls, so a second click cannot run the end callback again while
  // the wall is ending.
  back_->setEnabled(!inputs.closing);

  const MonitorWallPill pill = monitorWallStatusPill(inputs.counts, inputs.ended, inputs.closing, inputs.compact);
  const QColor tone = monitorTileToneColor(pill.tone);
  // The icon needs no test of its own: it changes only with `ended`, and that also changes the
  // text to or from "Ended".
  if (first || !pill_ || pill_->label() != pill.text || pill_->color() != tone) {
    pill_ = new StatusPill(pill.text, tone, pill.ended ? "stop"_icon : "grid"_icon, false);
    pill_->setObjectName(QStringLiteral("monitor-wall-status"));
    replaceIn(pillHost_, pill_);
  }

  const QString levelName = viewerLowLightLabel(inputs.lowLight);
  const bool lifted = inputs.lowLight != ViewerLowLightLevel::off;
  if (first || previous.lowLight != inputs.lowLight || previous.compact != inputs.compact) {
    // The old indicator is about to be deleted by replaceIn, so the pointer is cleared first. With
    // the lift off it stays null, and the host is left empty.
    lowLightIndicator_ = nullptr;
    if (lifted) {
      const QColor green = monitorTileToneColor(MonitorTileTone::green);
      lowLightIndicator_ = new StatusPill(inputs.compact ? levelName : QStringLiteral("Lift ") + levelName, green,
                                          "moon"_icon, inputs.compact);
      lowLightIndicator_->setObjectName(QStringLiteral("monitor-wall-low-light-indicator"));
    }
    replaceIn(lowLightIndicatorHost_, lowLightIndicator_);
  }

  // The compact header allows more lines because the same text wraps sooner there.
  setLineLimitedText(safety_, monitorWallSafetyText(inputs.endedByLifecycle, inputs.counts.unresolved, inputs.lowLight),
                     inputs.compact ? 6 : 4);

  // The chooser also needs a wall that has not ended, while the back and end buttons stay usable
  // after the end so that the page can be left.
  lowLight_->setEnabled(!inputs.closing && !inputs.ended);
  lowLight_->setSelected(lifted);
  // Holds the level's name on the button as a property, because the icon-only form has no text to
  // carry it.
  lowLight_->setProperty("value", levelName);
  setButtonIcon(lowLight_, lifted ? "moon"_icon : "moon-outlined"_icon,
                lifted ? monitorTileToneColor(MonitorTileTone::green) : QColor(theme_colors::kMutedText), 18);
  setButtonIconOnly(lowLight_, inputs.iconOnly);
  setButtonIconOnly(end_, inputs.iconOnly);
  if (inputs.iconOnly) {
    lowLight_->setText(QString());
    lowLight_->setMinimumWidth(40);
    lowLight_->setToolTip(QStringLiteral("Choose viewer-only brightness lift; currently ") + levelName);
  } else {
    lowLight_->setText(QStringLiteral("Lift ") + levelName);
    lowLight_->setToolTip(QString());
  }
  lowLight_->setAccessibleName(QStringLiteral("Low-light display"));

  // The compact form has no end button; the back button remains and runs the same callback.
  end_->setVisible(!inputs.compact);
  end_->setEnabled(!inputs.closing);
  if (inputs.iconOnly) {
    end_->setText(QString());
    setButtonIcon(end_, "stop"_icon, buttonForeground(ButtonKind::filled), 18);
    end_->setToolTip(QStringLiteral("End Monitor wall"));
    end_->setAccessibleName(QStringLiteral("End Monitor wall"));
  } else {
    end_->setText(QStringLiteral("End wall"));
    // The labelled form has no icon. Both the icon and its recorded name are cleared, or those of
    // an earlier icon-only pass would remain.
    end_->setIcon(QIcon());
    markIconName(end_, std::nullopt);
    end_->setToolTip(QString());
    end_->setAccessibleName(QStringLiteral("End wall"));
  }
}

// --- Placeholder ---

MonitorWallPlaceholder::MonitorWallPlaceholder(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("monitor-wall-placeholder"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->addStretch(1);
  iconHost_ = new QWidget(this);
  // The ring and the icon have the same size, so switching between busy and still does not move
  // the title.
  iconHost_->setFixedSize(kRingSize, kRingSize);
  iconHost_->setLayout(new QHBoxLayout);
  iconHost_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(iconHost_, 0, Qt::AlignHCenter);
  title_ = plainTextLabel(QString(), QuillfenceTextStyle::titleMedium);
  title_->setAlignment(Qt::AlignCenter);
  title_->setObjectName(QStringLiteral("monitor-wall-placeholder-title"));
  column->addWidget(title_);
  column->addStretch(1);
}

void MonitorWallPlaceholder::setPresentation(const MonitorTilePresentation &presentation) {
  // Worked out before the title is set below. The empty title marks the first call, where a
  // presentation equal to the default would otherwise count as unchanged and leave the icon host
  // empty.
  const bool changed = !(presentation == presentation_) || title_->text().isEmpty();
  presentation_ = presentation;
  setLineLimitedText(title_, presentation.title, 2);
  // Keeps the ring or icon already there, so repeated refreshes with the same presentation do not
  // build a new one each time.
  if (!changed) return;
  if (presentation.busy) {
    auto *ring = new ProgressRing(kRingSize, 3, monitorTileToneColor(presentation.tone));
    ring->setObjectName(QStringLiteral("monitor-wall-placeholder-progress"));
    replaceIn(iconHost_, ring);
  } else {
    replaceIn(iconHost_, new IconView(tileIcon(presentation.icon), monitorTileToneColor(presentation.tone), kRingSize));
  }
  update();
}

void MonitorWallPlaceholder::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  // The radius is 0.7 of the longer side. At 320 by 200 that is 224, and the corners lie about 189
  // from the centre, so the glow fades across the whole tile without a visible edge.
  QRadialGradient gradient(rect().center(), std::max(width(), height()) * 0.7);
  gradient.setColorAt(0, QColor(0x1A, 0x22, 0x30));
  gradient.setColorAt(1, QColor(0x05, 0x07, 0x0A));
  painter.fillRect(rect(), gradient);
}

// --- Tile ---

MonitorWallTile::MonitorWallTile(const MultiCameraMonitorEntry *entry, MonitorWallVideoBuilder videoBuilder,
                                 std::function<void(const MultiCameraMonitorEntry *)> onAbandon, QWidget *parent)
    : QWidget(parent), entry_(entry), videoBuilder_(std::move(videoBuilder)), onAbandon_(std::move(onAbandon)) {
  // The entry is kept as a plain pointer and read again on each refresh and tap, so it must
  // outlive the tile.
  const QString id = entry_->camera().id;
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget;
  auto *stack = new QGridLayout(body_);
  stack->setContentsMargins(0, 0, 0, 0);
  card_ = new SurfaceCard(body_, QMargins(1, 1, 1, 1), this);
  card_->setObjectName(QStringLiteral("monitor-wall-tile-") + id);
  outer->addWidget(card_);

  videoHost_ = new QWidget(body_);
  videoHost_->setLayout(new QVBoxLayout);
  videoHost_->layout()->setContentsMargins(0, 0, 0, 0);
  // The video host, the placeholder and the overlay share one grid cell and so lie on top of each
  // other; refresh shows one of the first two at a time.
  stack->addWidget(videoHost_, 0, 0);
  placeholder_ = new MonitorWallPlaceholder(body_);
  stack->addWidget(placeholder_, 0, 0);

  overlay_ = new MonitorWallShade(body_);
  overlay_->setObjectName(QStringLiteral("monitor-wall-tile-overlay"));
  auto *overlayColumn = new QVBoxLayout(overlay_);
  overlayColumn->setContentsMargins(12, 10, 12, 10);
  auto *top = new QHBoxLayout;
  top->setSpacing(6);
  statusPillHost_ = hostRow(overlay_);
  top->addWidget(statusPillHost_);
  auto *muted = new IconView("muted-speaker"_icon, QColor(theme_colors::kMutedText), 18);
  muted->setObjectName(QStringLiteral("monitor-wall-audio-excluded-") + id);
  muted->setToolTip(QStringLiteral("Audio is not negotiated for Monitor wall"));
  top->addWidget(muted);
  lowLightHost_ = hostRow(overlay_);
  top->addWidget(lowLightHost_);
  top->addStretch(1);
  abandon_ = themedButton(QString(), ButtonKind::text, "delete"_icon);
  abandon_->setObjectName(QStringLiteral("monitor-wall-abandon-recovery-") + id);
  abandon_->setToolTip(QStringLiteral("Review and abandon this saved recovery"));
  abandon_->setAccessibleName(abandon_->toolTip());
  connect(abandon_, &QPushButton::clicked, this, [this] { onAbandon_(entry_); });
  top->addWidget(abandon_);
  overlayColumn->addLayout(top);
  overlayColumn->addStretch(1);
  // Both lines stay one line each, ellipsised on a narrow tile; their whole texts stay their accessible
  // names.
  name_ = overlayLabel(QString(), QuillfenceTextStyle::titleMedium);
  // The name line is filled only here, while refresh updates the detail line.
  setLineLimitedText(name_, entry_->camera().name, 1);
  name_->setObjectName(QStringLiteral("monitor-wall-tile-name-") + id);
  overlayColumn->addWidget(name_);
  detail_ = overlayLabel(QString(), QuillfenceTextStyle::bodyMedium);
  detail_->setObjectName(QStringLiteral("monitor-wall-tile-detail-") + id);
  overlayColumn->addWidget(detail_);
  stack->addWidget(overlay_, 0, 0);
  // Keeps the texts and the abandon button above the picture. Video views made later go inside
  // videoHost_, so they stay below as well.
  overlay_->raise();
  // Gives the tile its first content with the lift off. It has no laid-out width yet, so
  // resizeEvent corrects the narrow form afterwards.
  refresh(ViewerLowLightLevel::off, false);
}

void MonitorWallTile::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  const bool narrow = event->size().width() < kNarrowTileBelowWidth || textScaleFactor() >= kNarrowTileTextScale;
  // Refreshes only when the narrow form changes, with the level and flag of the last call: going
  // from 370 to 350 wide at normal text size does it, going from 350 to 340 does not.
  if (indicatorForm_ && narrow != indicatorForm_->narrow) refresh(level_, ended_);
}

// Reads the entry anew and brings every part of the tile into line with it. It can be called after
// any change, because the costly parts are compared with what was last built.
void MonitorWallTile::refresh(ViewerLowLightLevel level, bool ended) {
  level_ = level;
  ended_ = ended;
  const MonitorTilePresentation presentation = monitorTilePresentation(monitorTileInputs(*entry_), ended);
  LivePeerController *live = entry_->liveController();
  RTCVideoRenderer *renderer = live ? live->remoteRenderer() : nullptr;
  // All of these must hold. A closed wall drops to the placeholder even while the entry still has
  // video.
  const bool videoShown = entry_->hasVideo() && renderer && !ended;
  const bool unresolved = entry_->session()->canAbandonFailedRecovery();
  const QString id = entry_->camera().id;

  if (videoShown) {
    // A view is tied to the renderer it was built with, so a different renderer, as after a new
    // session, needs a new view. With the same one the view is kept and the picture is not
    // interrupted.
    if (!video_ || videoRenderer_ != renderer) {
      if (video_) video_->deleteLater();
      video_ = videoBuilder_(videoHost_, renderer, id);
      videoRenderer_ = renderer;
      // The builder may return null. video_ then stays null, and the next refresh tries again.
      if (video_) {
        // Lets clicks on the picture reach the card below, whatever view the builder made.
        video_->setAttribute(Qt::WA_TransparentForMouseEvents);
        videoHost_->layout()->addWidget(video_);
      }
    }
    if (video_) {
      if (level == ViewerLowLightLevel::off) {
        // The widget owns its effect, so setting null also deletes the filter, and no lift is
        // applied to the painting.
        video_->setGraphicsEffect(nullptr);
      } else if (auto *filter = qobject_cast<ViewerLowLightFilter *>(video_->graphicsEffect())) {
        // The installed filter is adjusted rather than replaced when only the level changes.
        filter->setLevel(level);
      } else {
        video_->setGraphicsEffect(new ViewerLowLightFilter(level));
      }
    }
    videoHost_->show();
    placeholder_->hide();
  } else {
    if (video_) video_->deleteLater();
    video_ = nullptr;
    // Cleared along with the view, so that returning video gets a fresh view even from the same
    // renderer.
    videoRenderer_ = nullptr;
    videoHost_->hide();
    placeholder_->setPresentation(presentation);
    placeholder_->show();
  }

  const QColor tone = monitorTileToneColor(presentation.tone);
  // The whole presentation is compared, detail included, so a new attempt number rebuilds the pill
  // although its label is the same.
  if (!statusPill_ || !(shown_ == presentation)) {
    statusPill_ = new StatusPill(presentation.shortLabel, tone, tileIcon(presentation.icon), true);
    statusPill_->setObjectName(QStringLiteral("monitor-wall-tile-status-") + id);
    replaceIn(statusPillHost_, statusPill_);
    shown_ = presentation;
  }

  const bool narrow = width() < kNarrowTileBelowWidth || textScaleFactor() >= kNarrowTileTextScale;
  const bool lifted = videoShown && level != ViewerLowLightLevel::off;
  // The level is stored as off when nothing is lifted, so changing the level on a tile without
  // video does not count as a new form.
  const IndicatorForm form{lifted, lifted ? level : ViewerLowLightLevel::off, narrow};
  if (!indicatorForm_ || !(*indicatorForm_ == form)) {
    QWidget *indicator = nullptr;
    if (lifted) {
      const QColor green = monitorTileToneColor(MonitorTileTone::green);
      const QString name = viewerLowLightLabel(level);
      if (narrow) {
        // A narrow tile has room only for the moon, so the level's name moves into the tooltip.
        auto *moon = new IconView("moon"_icon, green, 16);
        moon->setToolTip(name + QStringLiteral(" viewer-only brightness lift"));
        indicator = moon;
      } else {
        indicator = new StatusPill(name, green, std::nullopt, true);
      }
      indicator->setObjectName(QStringLiteral("monitor-wall-low-light-indicator-") + id);
    }
    replaceIn(lowLightHost_, indicator);
    indicatorForm_ = form;
  }

  abandon_->setVisible(unresolved);
  setLineLimitedText(detail_, presentation.detail, 1);
  const QString label = monitorWallTileLabel(entry_->camera().name, presentation.title, videoShown, level, unresolved);
  card_->setSemanticLabel(label);
  // Video takes precedence over an unresolved recovery for the role; a tile with neither has an
  // empty one.
  card_->setProperty("role", videoShown ? QStringLiteral("image") : unresolved ? QStringLiteral("button") : QString());
  // The handler is set on each pass, and an empty one takes the tap away once the recovery is
  // resolved.
  if (unresolved) {
    card_->setOnTap([this] { onAbandon_(entry_); });
  } else {
    card_->setOnTap({});
  }
}

// --- Grid ---

MonitorWallGrid::MonitorWallGrid(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("monitor-wall-grid"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Layouts ask for heightForWidth only when the size policy carries this flag.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Makes the given tiles children of the grid; none may be null. Tiles missing from the new list
// are neither hidden nor deleted here, so whoever replaces the list has to deal with them.
void MonitorWallGrid::setTiles(std::vector<MonitorWallTile *> tiles) {
  tiles_ = std::move(tiles);
  for (MonitorWallTile *tile : tiles_) tile->setParent(this);
  place();
  updateGeometry();
}

void MonitorWallGrid::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  place();
  updateGeometry();
}

// Uses the same arithmetic as place(), and the two must change together, or the last row would be
// cut off or leave a gap. Rows are rounded up: 3 tiles in 2 columns give (3 + 2 - 1) / 2 = 2 rows.
int MonitorWallGrid::heightForWidth(int width) const {
  const int count = static_cast<int>(tiles_.size());
  const int rows = (count + columns() - 1) / columns();
  // Without tiles only the margins remain, and the (rows - 1) gap below would be negative.
  if (rows == 0) return 2 * margin();
  const double tileWidth = (width - 2.0 * margin() - (columns() - 1) * kColumnGap) / columns();
  const double tileHeight = tileWidth / monitorWallTileAspectRatio(compact_, textScaleFactor());
  return static_cast<int>(2 * margin() + rows * tileHeight + (rows - 1) * rowGap());
}

// 640 is only a starting width; the real height follows from the width the layout gives.
QSize MonitorWallGrid::sizeHint() const { return {640, heightForWidth(640)}; }

void MonitorWallGrid::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  place();
}

// Fills row by row: with 2 columns, index 3 lands in column 1 of row 1, counting from 0. Positions
// stay fractional until the final cast, so rounding errors do not add up across the columns.
void MonitorWallGrid::place() {
  const double tileWidth = (width() - 2.0 * margin() - (columns() - 1) * kColumnGap) / columns();
  const double tileHeight = tileWidth / monitorWallTileAspectRatio(compact_, textScaleFactor());
  for (std::size_t index = 0; index < tiles_.size(); ++index) {
    const int column = static_cast<int>(index) % columns();
    const int row = static_cast<int>(index) / columns();
    const QRect area(static_cast<int>(margin() + column * (tileWidth + kColumnGap)),
                     static_cast<int>(margin() + row * (tileHeight + rowGap())), static_cast<int>(tileWidth),
                     static_cast<int>(tileHeight));
    tiles_[index]->setGeometry(area);
    // Needed because setParent in setTiles hides a widget, and it stays hidden until shown again.
    tiles_[index]->show();
  }
}

}  // namespace qf::detail
