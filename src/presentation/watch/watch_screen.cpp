/*
 * Turns one set of inputs into a scrollable page of camera cards, and creates a card only when its
 * cell in the grid comes into view. New inputs, or a resize that changes the page's metrics, lead
 * to a rebuild, which lifts the cards that stay out of the old content, builds new content around
 * them and swaps it into the scroll area. Each grid holds slots with either a finished card or a
 * builder; scrolling, resizing and showing make it run the builders now in view. The card maps
 * carry cards from one build to the next, so a builder must register what it creates. User actions
 * go out through the callbacks in the inputs.
 */
#include "presentation/watch/watch_screen.h"

#include "presentation/common/live_region.h"

#include "presentation/common/dialog_step.h"
#include "presentation/common/elided_name_button.h"
#include "presentation/common/section_heading.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/parts/screen_parts.h"
#include "presentation/watch/monitor_wall_camera_picker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QScroller>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoroTask>

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

QColor watchPageTone(QRgb rgb) { return QColor::fromRgb(rgb); }

// `tight`: the narrow compact item with larger text, which gives its label the room of a closer tile.
QWidget *watchOverviewItem(IconName icon, const QString &value, const QString &label, const QColor &tone, bool tight) {
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  // The tight form gains the label 8 pixels: 4 from this gap and 2 from the inset on either side.
  // In a 156-wide item that leaves 156 - 24 - 42 - 8 = 82 for the texts instead of 156 - 28 - 42 -
  // 12 = 74.
  row->setSpacing(tight ? 8 : 12);
  auto *tile = new IconTile(icon, tone, 42, false);
  tile->setFixedSize(42, 42);
  row->addWidget(tile, 0, Qt::AlignVCenter);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addWidget(plainTextLabel(value, QuillfenceTextStyle::titleLarge, false));
  // Wraps onto a second line in the narrow compact item rather than lose its end.
  QLabel *name = plainTextLabel(label, QuillfenceTextStyle::bodyMedium);
  // With the Ignored policy the layout disregards the label's own width hint, so a long label
  // takes the width left beside the tile and cannot widen the item.
  name->setMinimumWidth(0);
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(name);
  row->addLayout(texts, 1);
  const int inset = tight ? 12 : 14;
  return new SurfaceCard(content, QMargins(inset, inset, inset, inset));
}

}  // namespace

// The rows' height depends on the width the grid is given, so the policy tells the parent layout
// to ask heightForWidth instead of relying on the size hint alone.
WatchCardGrid::WatchCardGrid(QWidget *parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The column count is a divisor in the height and position sums, so it is held to at least 1. The
// new numbers change both the height the parent must reserve and the place of each card, hence the
// geometry update together with the placing.
void WatchCardGrid::setMetrics(int columns, double aspectRatio) {
  columns_ = std::max(1, columns);
  aspectRatio_ = aspectRatio;
  updateGeometry();
  place();
}

// Wraps finished cards as slots without a builder, so they are shown at once whether or not they
// are in view.
void WatchCardGrid::setCards(const QList<QWidget *> &cards) {
  std::vector<CardSlot> cardSlots;
  for (QWidget *card : cards) cardSlots.push_back({card, {}});
  setCardSlots(std::move(cardSlots));
}

// Finished cards are adopted before anything is measured, because cardHeight reads their layouts
// and setGeometry works in the parent's coordinates. Slots that have only a builder still count as
// cells, so the page has its full scroll length before those cards exist.
void WatchCardGrid::setCardSlots(std::vector<CardSlot> cardSlots) {
  cards_ = std::move(cardSlots);
  for (CardSlot &slot : cards_) {
    if (slot.card) adopt(slot.card);
  }
  updateGeometry();
  place();
}

// Setting a new parent hides a widget in Qt, so show must come after it. The event filter is how
// the grid learns that a card's contents need another height.
void WatchCardGrid::adopt(QWidget *card) {
  card->setParent(this);
  card->installEventFilter(this);
  card->show();
}

bool WatchCardGrid::eventFilter(QObject *watched, QEvent *event) {
  // A card whose texts now need other room: the grid's rows follow.
  if (event->type() == QEvent::LayoutRequest && qobject_cast<QWidget *>(watched)) {
    updateGeometry();
    place();
  }
  // The event is only observed: the base filter lets it through, so the card still handles its own
  // layout request.
  return QWidget::eventFilter(watched, event);
}

// One height serves all rows. A 300-wide card at ratio 1.38 gets ceil(217.39) = 218, but if one
// built card needs 240 at that width, each row becomes 240. The width is cut to a whole number
// just as cardRect does, so texts are measured at the width they really get. Slots not yet built
// have no say, so the height can grow as cards are built.
int WatchCardGrid::cardHeight(double cardWidth) const {
  int height = static_cast<int>(std::ceil(cardWidth / aspectRatio_));
  for (const CardSlot &slot : cards_) {
    if (slot.card && slot.card->layout()) {
      height = std::max(height, slot.card->layout()->totalMinimumHeightForWidth(static_cast<int>(cardWidth)));
    }
  }
  return height;
}

// Counts live cards: a slot whose card has been destroyed holds a null QPointer and drops out of
// the count.
int WatchCardGrid::builtCount() const {
  return static_cast<int>(std::count_if(cards_.begin(), cards_.end(), [](const CardSlot &slot) { return slot.card; }));
}

// The row count is rounded up: 5 cards in 2 columns give (5 + 1) / 2 = 3 rows, with a gap between
// rows but none after the last. An empty grid returns 0 early, as the sum would otherwise come to
// minus one gap.
int WatchCardGrid::heightForWidth(int width) const {
  if (cards_.empty()) return 0;
  const double cardWidth = (width - kWatchGridSpacing * (columns_ - 1)) / double(columns_);
  const int rows = (static_cast<int>(cards_.size()) + columns_ - 1) / columns_;
  return rows * cardHeight(cardWidth) + (rows - 1) * kWatchGridSpacing;
}

// 600 is a nominal width, used to give the hint a matching height; the real height follows from
// heightForWidth once the width is known.
QSize WatchCardGrid::sizeHint() const { return {600, heightForWidth(600)}; }

void WatchCardGrid::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  place();
}

// Placing a hidden grid builds nothing, because its visible area is empty. The first cards in view
// are therefore built here.
void WatchCardGrid::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  buildVisible();
}

// Cells fill row by row: in 3 columns, index 4 is column 1 of row 1. Each x is rounded from the
// exact fraction rather than summed from whole widths, so errors do not add up. With width 1000
// and gaps of 16 a card is 322.67 wide, the columns start at 0, 339 and 677, and the last card
// ends at 999, inside the grid.
QRect WatchCardGrid::cardRect(int index) const {
  const double cardWidth = (width() - kWatchGridSpacing * (columns_ - 1)) / double(columns_);
  const int height = cardHeight(cardWidth);
  const int column = index % columns_;
  const int row = index / columns_;
  const int x = static_cast<int>(std::round(column * (cardWidth + kWatchGridSpacing)));
  return {x, row * (height + kWatchGridSpacing), static_cast<int>(cardWidth), height};
}

// The part of the grid inside every ancestor (the scroll area's viewport among them), in grid
// coordinates; empty while the grid is not shown.
QRect WatchCardGrid::visibleArea() const {
  if (!isVisible()) return {};
  QRect area = rect();
  QPoint offset(0, 0);
  // At each turn the offset is the grid's position in the parent's coordinates, so moving the
  // parent's rectangle back by it gives grid coordinates. For a grid at y 500 in content scrolled
  // to -300, the offset is 200 at the viewport; one 400 high then covers -200 to 200, which leaves
  // the grid's top 200 pixels.
  for (const QWidget *widget = this; widget->parentWidget(); widget = widget->parentWidget()) {
    offset += widget->pos();
    area = area.intersected(widget->parentWidget()->rect().translated(-offset));
    if (widget->isWindow()) break;
  }
  return area;
}

// Runs the builder of each empty slot whose cell meets the visible area. It is called after
// scrolls, resizes, placing and showing, so it must cost little when nothing is new: finished
// slots are skipped and it returns early if no card was built.
void WatchCardGrid::buildVisible() {
  const QRect visible = visibleArea();
  if (visible.isEmpty()) return;
  bool built = false;
  for (int index = 0; index < static_cast<int>(cards_.size()); ++index) {
    CardSlot &slot = cards_[index];
    if (slot.card || !slot.build) continue;
    // The cell is worked out anew for each slot, because a card built a moment ago may have made
    // the rows taller and pushed later cells out of view.
    const QRect at = cardRect(index);
    if (!at.intersects(visible)) continue;
    slot.card = slot.build();
    // Dropping the builder frees the copies it captured and makes it run at most once, even if the
    // card is destroyed later.
    slot.build = {};
    adopt(slot.card);
    slot.card->setGeometry(at);
    built = true;
  }
  if (!built) return;
  // A card built now may need more height than the others had: every card takes the rows' height.
  updateGeometry();
  for (int index = 0; index < static_cast<int>(cards_.size()); ++index) {
    if (cards_[index].card) cards_[index].card->setGeometry(cardRect(index));
  }
}

// Cards are positioned before the visible slots are filled, as new rows or columns can bring other
// cells into view.
void WatchCardGrid::place() {
  for (int index = 0; index < static_cast<int>(cards_.size()); ++index) {
    if (cards_[index].card) cards_[index].card->setGeometry(cardRect(index));
  }
  buildVisible();
}

WatchScreen::WatchScreen(WatchScreenInputs inputs, QWidget *parent) : QWidget(parent), inputs_(std::move(inputs)) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QString::fromLatin1(kScrollKey));
  // The content follows the viewport's width, which in turn sets the width of the grids inside it.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->viewport()->setAutoFillBackground(false);
  // The page can always be dragged, even when its content fits.
  QScroller::grabGesture(scroll_->viewport(), QScroller::LeftMouseButtonGesture);
  layout->addWidget(scroll_);
  transient_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  transient_->setObjectName(QStringLiteral("watch-message"));
  transient_->setContentsMargins(20, 8, 20, 12);
  transient_->hide();
  layout->addWidget(transient_);
  transientTimer_ = new QTimer(this);
  transientTimer_->setSingleShot(true);
  transientTimer_->setInterval(kTransientMs);
  connect(transientTimer_, &QTimer::timeout, transient_, &QWidget::hide);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &WatchScreen::buildVisibleCards);
  // A taller view (a larger window, the message below it gone) shows slots without moving or resizing
  // their grid: they are built once the scroll area has placed its content for the new size.
  scroll_->viewport()->installEventFilter(this);
  redrawAfterPress_ = new RedrawAfterPress(this, [this] { rebuild(); });
  // The width here is whatever the widget has before its layout gives it one; resizeEvent rebuilds
  // if the real width calls for other metrics.
  rebuild();
}

// isVisibleTo asks whether the label would show if the screen did, so a pending message is
// reported even while the screen itself is hidden.
QString WatchScreen::transientMessage() const { return transient_->isVisibleTo(this) ? transient_->text() : QString(); }

// Starting the timer again restarts its full interval: a second message 3 seconds after the first
// stays until second 7 instead of vanishing at second 4.
void WatchScreen::showTransient(const QString &message) {
  transient_->setText(message);
  transient_->show();
  transientTimer_->start();
}

// Readiness is checked twice, before the picker opens and after it closes, since time passes while
// the user chooses. The answer arrives asynchronously with this screen as context, so it is not
// delivered once the screen is gone.
void WatchScreen::chooseMonitorCameras(const std::vector<WatchSpaceCamera> &cameras) {
  const std::vector<WatchSpaceCamera> candidates =
      monitorReadyCameras(cameras, inputs_.pendingRecoveryCameraIds, monotonicNow());
  if (candidates.size() < 2) {
    showTransient(QStringLiteral("At least two cameras must still be ready before Monitor wall can start."));
    return;
  }
  auto *picker = new MonitorWallCameraPicker(candidates, this);
  DialogQuestion<std::vector<WatchSpaceCamera>> question;
  question.dialog = picker;
  question.answer = [picker]() -> std::optional<std::vector<WatchSpaceCamera>> { return picker->chosen(); };
  QCoro::connect(askInDialog(std::move(question)), this, [this](std::optional<std::vector<WatchSpaceCamera>> chosen) {
    // A dismissed picker or an empty choice ends quietly, without a message.
    if (!chosen || chosen->empty()) return;
    // A lease may have run out while the picker was open: confirm the exact cameras again.
    const std::vector<WatchSpaceCamera> still =
        monitorReadyCameras(*chosen, inputs_.pendingRecoveryCameraIds, monotonicNow());
    // If one chosen camera has lapsed the whole choice is refused rather than cut down: 3 chosen
    // with 2 still ready gives 2 != 3, so no wall opens although two would be enough.
    if (still.size() != chosen->size() || still.size() < 2) {
      showTransient(QStringLiteral("A camera readiness lease expired. Refresh and confirm the exact cameras again."));
      return;
    }
    std::vector<AccountSpaceCameraView> views;
    for (const WatchSpaceCamera &camera : still) views.push_back(camera.view);
    // The inputs may have been replaced while the picker was open, so the callback is tested here
    // and not just when the button was made.
    if (inputs_.onOpenMonitorWall) inputs_.onOpenMonitorWall(views);
  });
}

// The inputs are stored even when rebuild puts itself off during a press; the later rebuild then
// uses the newest ones.
void WatchScreen::setInputs(WatchScreenInputs inputs) {
  inputs_ = std::move(inputs);
  rebuild();
}

// The search goes through all descendants, so it reaches both camera grids, and it does nothing
// before the first content exists.
void WatchScreen::buildVisibleCards() {
  if (!content_) return;
  for (WatchCardGrid *grid : content_->findChildren<WatchCardGrid *>()) grid->buildVisible();
}

// Readiness checks on this page take their time from here. A given clock is held as a plain
// pointer and not owned, so it must outlive the screen's use of it.
Micros WatchScreen::monotonicNow() const {
  return inputs_.monotonicClock ? inputs_.monotonicClock->now() : quillfenceMonotonicNow();
}

// Rebuilds only when a metric that shapes the page has changed. For other widths the grids place
// their cards again themselves, which spares a full rebuild at each step of a window drag.
void WatchScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  const WatchGridMetrics next = watchGridMetrics(event->size().width(), textScaleFactor());
  if (next.columns != metrics_.columns || next.horizontalMargin != metrics_.horizontalMargin ||
      next.headingHasAddButton != metrics_.headingHasAddButton || next.compactOverview != metrics_.compactOverview ||
      builtWidth_ < 0) {
    rebuild();
  }
}

bool WatchScreen::eventFilter(QObject *watched, QEvent *event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
    QMetaObject::invokeMethod(this, &WatchScreen::buildVisibleCards, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

// The order matters: save the scroll position, take out the cards that stay, build the new
// content, then swap it in. The maps are emptied in between and refilled by the section builders
// and, for cards built later, by the slots' builders.
void WatchScreen::rebuild() {
  // A refresh (the account's snapshot, a card's timer) builds the page anew: a press on one of its
  // buttons ends first.
  if (content_ && redrawAfterPress_->defers(content_)) return;
  const int scrollPosition = scroll_->verticalScrollBar()->value();
  builtWidth_ = width();
  metrics_ = watchGridMetrics(width(), textScaleFactor());
  // One reading serves the whole build, so the wall's launch card and the cameras' open actions
  // judge readiness at the same moment.
  const Micros now = monotonicNow();

  // Cards that stay are lifted out of the old content before it goes, with their timers.
  QHash<QString, QPointer<PairedCameraCard>> keptPaired;
  QHash<QString, QPointer<AuthorizedSpaceCameraCard>> keptSpace;
  for (const PairCredential &credential : inputs_.pairedCredentials) {
    // Only a card that was really built is found here; a camera whose slot was never in view gets
    // a new builder. A card whose pair id has left the inputs is not lifted and is destroyed with
    // the old content.
    if (PairedCameraCard *card = pairedCards_.value(credential.pairId())) {
      card->setParent(nullptr);
      keptPaired.insert(credential.pairId(), card);
    }
  }
  for (const WatchSpaceCamera &camera : inputs_.spaceCameras) {
    if (AuthorizedSpaceCameraCard *card = spaceCards_.value(camera.view.id)) {
      card->setParent(nullptr);
      keptSpace.insert(camera.view.id, card);
    }
  }
  if (content_) content_->deleteLater();
  pairedCards_.clear();
  spaceCards_.clear();

  content_ = new QWidget;
  auto *column = new QVBoxLayout(content_);
  column->setContentsMargins(metrics_.horizontalMargin, 24, metrics_.horizontalMargin, 0);
  column->setSpacing(20);

  const int s = static_cast<int>(inputs_.spaceCameras.size());
  const int p = static_cast<int>(inputs_.pairedCredentials.size());
  QPushButton *add = nullptr;
  if (metrics_.headingHasAddButton) {
    add = themedButton(QStringLiteral("Add camera"), ButtonKind::filled, "add"_icon);
    add->setObjectName(QStringLiteral("add-camera-button"));
    connect(add, &QPushButton::clicked, this, [this] {
      if (inputs_.onAddCamera) inputs_.onAddCamera();
    });
  }
  auto *heading = new SectionHeading(QStringLiteral("Glimboard"), glimboardSubtitle(s, p, inputs_.connectedSpace), add);
  heading->setObjectName(QStringLiteral("watch-heading"));
  column->addWidget(heading);
  if (inputs_.spaceSelectionFellBack) column->addWidget(selectionFallbackNotice());
  // Set after the notice is built, because the notice reads the earlier value to decide whether to
  // announce. It returns to false when the fallback ends, so a later fallback is heard again.
  fallbackAnnounced_ = inputs_.spaceSelectionFellBack;
  column->addWidget(overviewStrip(metrics_.compactOverview));

  const std::vector<WatchSpaceCamera> pending =
      pendingRecoveryCameras(inputs_.spaceCameras, inputs_.pendingRecoveryCameraIds);
  if (!pending.empty()) column->addWidget(pendingRecoveryCard(pending));
  if (inputs_.onOpenMonitorWall &&
      monitorReadyCameras(inputs_.spaceCameras, inputs_.pendingRecoveryCameraIds, now).size() >= 2) {
    // The candidates are looked up again when the button is pressed.
    column->addWidget(monitorWallLaunchCard(metrics_.compactOverview, [this] {
      const std::vector<WatchSpaceCamera> candidates =
          monitorReadyCameras(inputs_.spaceCameras, inputs_.pendingRecoveryCameraIds, monotonicNow());
      chooseMonitorCameras(candidates);
    }));
  }

  if (s > 0) buildSpaceCameras(column, keptSpace, now);
  if (p > 0) {
    // The layout already puts 20 between sections, so 32 - 20 = 12 more makes the gap between the
    // two camera sections 32.
    if (s > 0) column->addSpacing(32 - column->spacing());
    buildPairedCameras(column, keptPaired);
  }

  if (s == 0 && p == 0) {
    column->addWidget(emptyState());
  } else {
    column->addSpacing(40);
  }
  // Takes up the spare height when the page is shorter than the viewport, so the sections stay at
  // the top at their own height.
  column->addStretch(1);

  // Cards that left the lists go now, and with them their timers.
  for (const QPointer<PairedCameraCard> &card : keptPaired) {
    if (card && !card->parent()) card->deleteLater();
  }
  for (const QPointer<AuthorizedSpaceCameraCard> &card : keptSpace) {
    if (card && !card->parent()) card->deleteLater();
  }
  // QScrollArea destroys the widget it held before when it gets a new one, so the kept cards must
  // have their new parent by now.
  scroll_->setWidget(content_);
  scroll_->verticalScrollBar()->setValue(scrollPosition);
  // Called directly because restoring the position emits no signal when the bar's value does not
  // change, and the new grids would then stay unfilled.
  buildVisibleCards();
}

// Adds the heading and a grid with one slot per camera, in input order. Kept cards are updated in
// place and fill their slot at once; other cameras get a builder. The grid is not yet visible
// here, so no builder runs during this call.
void WatchScreen::buildSpaceCameras(QVBoxLayout *column,
                                    const QHash<QString, QPointer<AuthorizedSpaceCameraCard>> &keptSpace, Micros now) {
  QPushButton *refresh = nullptr;
  if (inputs_.onRefreshSpaceCameras) {
    // The refresh that a full camera's card names: its slots and readiness as the server has them now.
    refresh = themedButton(QStringLiteral("Refresh"), ButtonKind::outlined);
    refresh->setObjectName(QStringLiteral("refresh-space-cameras"));
    refresh->setAccessibleName(QStringLiteral("Refresh Space cameras"));
    connect(refresh, &QPushButton::clicked, this, [this] {
      if (inputs_.onRefreshSpaceCameras) inputs_.onRefreshSpaceCameras();
    });
  }
  auto *spaceHeading = new SectionHeading(
      QStringLiteral("Space cameras"),
      QStringLiteral("Authorized account cameras report server-backed readiness. A fresh one-use live session "
                     "is created only when you open a ready camera."),
      refresh);
  spaceHeading->setObjectName(QStringLiteral("watch-space-heading"));
  column->addWidget(spaceHeading);
  auto *grid = new WatchCardGrid;
  grid->setObjectName(QStringLiteral("watch-space-grid"));
  grid->setMetrics(metrics_.columns, metrics_.aspectRatio);
  std::vector<WatchCardGrid::CardSlot> cards;
  for (const WatchSpaceCamera &camera : inputs_.spaceCameras) {
    // Stays empty when opening is not offered for this camera at the build's time; the card is
    // handed the empty function in that case.
    std::function<void()> open;
    if (inputs_.onOpenSpaceCamera && spaceCameraOpenOffered(camera, inputs_.pendingRecoveryCameraIds, now)) {
      open = [this, camera] { inputs_.onOpenSpaceCamera(camera); };
    }
    std::function<void(const QString &)> blocked;
    if (inputs_.onBlockedSpaceCamera) {
      blocked = [this, camera](const QString &reason) {
        if (inputs_.onBlockedSpaceCamera) inputs_.onBlockedSpaceCamera(camera, reason);
      };
    }
    if (AuthorizedSpaceCameraCard *card = keptSpace.value(camera.view.id)) {
      // The kept card takes the new camera data and new actions, since its old ones hold a copy of
      // the earlier camera.
      card->update(camera, std::move(open));
      card->setOnBlockedTap(std::move(blocked));
      spaceCards_.insert(camera.view.id, card);
      cards.push_back({card, {}});
      continue;
    }
    // Built, with its lease timer, once scrolled into view.
    cards.push_back({nullptr, [this, camera, open, blocked]() -> QWidget * {
                       auto *card = new AuthorizedSpaceCameraCard(camera, inputs_.monotonicClock, inputs_.now, open);
                       card->setOnBlockedTap(blocked);
                       spaceCards_.insert(camera.view.id, card);
                       return card;
                     }});
  }
  grid->setCardSlots(std::move(cards));
  column->addWidget(grid);
}

// Works as the Space section does, keyed by pair id, except that each card gets an open action
// without a readiness check here; the callback is tested when the action runs.
void WatchScreen::buildPairedCameras(QVBoxLayout *column,
                                     const QHash<QString, QPointer<PairedCameraCard>> &keptPaired) {
  auto *pairedHeading =
      new SectionHeading(QStringLiteral("Nearby paired cameras"),
                         QStringLiteral("Ephemeral pair credentials are separate from account Space authorization."));
  pairedHeading->setObjectName(QStringLiteral("watch-paired-heading"));
  column->addWidget(pairedHeading);
  auto *grid = new WatchCardGrid;
  grid->setObjectName(QStringLiteral("watch-paired-grid"));
  grid->setMetrics(metrics_.columns, metrics_.aspectRatio);
  std::vector<WatchCardGrid::CardSlot> cards;
  for (const PairCredential &credential : inputs_.pairedCredentials) {
    std::function<void()> open = [this, credential] {
      if (inputs_.onOpenPairedCamera) inputs_.onOpenPairedCamera(credential);
    };
    if (PairedCameraCard *card = keptPaired.value(credential.pairId())) {
      card->update(credential, std::move(open));
      pairedCards_.insert(credential.pairId(), card);
      cards.push_back({card, {}});
      continue;
    }
    // Built, with its expiry timer, once scrolled into view.
    cards.push_back({nullptr, [this, credential, open]() -> QWidget * {
                       auto *card = new PairedCameraCard(credential, inputs_.now, open);
                       pairedCards_.insert(credential.pairId(), card);
                       return card;
                     }});
  }
  grid->setCardSlots(std::move(cards));
  column->addWidget(grid);
}

QWidget *WatchScreen::overviewStrip(bool compact) {
  const int s = static_cast<int>(inputs_.spaceCameras.size());
  const int p = static_cast<int>(inputs_.pairedCredentials.size());
  // The closer spacing is used only when the items are compact and the text is larger than normal.
  const bool tight = compact && textScaleFactor() > 1.0;
  QWidget *space = watchOverviewItem("house"_icon, QString::number(s),
                                     s == 1 ? QStringLiteral("Space camera") : QStringLiteral("Space cameras"),
                                     watchPageTone(theme_colors::kAccent), tight);
  space->setObjectName(QStringLiteral("watch-overview-space"));
  QWidget *paired = watchOverviewItem("link"_icon, QString::number(p),
                                      p == 1 ? QStringLiteral("Paired camera") : QStringLiteral("Paired cameras"),
                                      watchPageTone(theme_colors::kInformation), tight);
  paired->setObjectName(QStringLiteral("watch-overview-paired"));
  auto *strip = new QWidget;
  strip->setObjectName(QStringLiteral("watch-overview-strip"));
  if (compact) {
    // The height grows with the text only up to twice the normal size: scale 1 gives 104, 1.5
    // gives 112, and 2 or more gives 120.
    const double scale = std::clamp(textScaleFactor(), 1.0, 2.0);
    const int band = static_cast<int>(std::round(104 + 16 * (scale - 1)));
    // A row of 156-wide items where the page has the room; in a window narrower than the two (a
    // phone-sized one with its scroll bar) the second goes below the first, so the page never scrolls
    // sideways.
    auto *row = new WrapRowLayout(strip, 12, 12);
    for (QWidget *item : {space, paired}) {
      item->setFixedSize(156, band);
      row->addWidget(item);
    }
  } else {
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // Equal stretch shares the row's width evenly between the two items.
    row->addWidget(space, 1);
    row->addWidget(paired, 1);
  }
  return strip;
}

// The list is chosen by pending id without a time, unlike the monitor wall's candidates, so a
// camera keeps its button here after its readiness has run out. The caller leaves the card out
// when the list is empty.
QWidget *WatchScreen::pendingRecoveryCard(const std::vector<WatchSpaceCamera> &pending) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto *titleRow = new QHBoxLayout;
  titleRow->addWidget(new IconView("warning"_icon, watchPageTone(theme_colors::kWarning), 24));
  titleRow->addWidget(plainTextLabel(QStringLiteral("Saved live-session recovery"), QuillfenceTextStyle::titleMedium),
                      1);
  column->addLayout(titleRow);
  column->addWidget(plainTextLabel(
      QStringLiteral("A prior create response was not fully settled. Review it even if the camera is no longer "
                     "ready; Quillfence will recover the exact one-use attempt or let you explicitly abandon its "
                     "local retry key."),
      QuillfenceTextStyle::bodyMedium));
  // One button per camera, wrapped onto as many rows as the card's width needs; a long name is
  // ellipsised within the button's 360 (or the card's width when narrower).
  auto *buttons = new QWidget;
  auto *rows = new WrapRowLayout(buttons, 10, 10);
  for (const WatchSpaceCamera &camera : pending) {
    auto *button = new ElidedNameButton(camera.view.name);
    themeButton(button, ButtonKind::outlined, "restore"_icon);
    button->setObjectName(QStringLiteral("open-viewer-recovery-") + camera.view.id);
    button->setMaximumWidth(360);
    // The button holds its own copy of the camera, so a press does not depend on the list that
    // this card was built from.
    connect(button, &QPushButton::clicked, this, [this, camera] {
      if (inputs_.onOpenViewerRecovery) inputs_.onOpenViewerRecovery(camera);
    });
    rows->addWidget(button);
  }
  column->addWidget(buttons);
  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setObjectName(QStringLiteral("pending-viewer-recovery-card"));
  card->setSemanticLabel(
      QStringLiteral("Saved live-session recovery. Review each pending camera without requiring camera readiness."));
  return card;
}

// Must be built before rebuild updates the announced flag, which it reads to tell a first
// appearance from a repeat.
QWidget *WatchScreen::selectionFallbackNotice() {
  const QString text = QStringLiteral(
      "The previously selected shared Space is no longer available. Your home Space was selected instead.");
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new IconView("warning"_icon, watchPageTone(theme_colors::kWarning), 24), 0, Qt::AlignTop);
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::bodyMedium);
  row->addWidget(label, 1);
  auto *card = new SurfaceCard(content, QMargins(20, 16, 20, 16));
  card->setObjectName(QStringLiteral("watch-space-selection-fallback"));
  card->setSemanticLabel(text);
  // Heard once when it first appears, not at every rebuild.
  if (!fallbackAnnounced_) announceLiveRegion(label, text);
  return card;
}

// Used only when both camera lists are empty. Its button runs the same add action as the
// heading's, and is there even when the metrics leave the heading without one.
QWidget *WatchScreen::emptyState() {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setSpacing(14);
  auto *tile = new IconTile("add-photo"_icon, watchPageTone(theme_colors::kAccent), 64, false);
  tile->setFixedSize(64, 64);
  column->addWidget(tile, 0, Qt::AlignHCenter);
  QLabel *title =
      plainTextLabel(QStringLiteral("Your Glimboard is private and empty"), QuillfenceTextStyle::titleLarge);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  QLabel *text = plainTextLabel(QStringLiteral("Pair a camera with its one-use code. Nothing appears here until both "
                                               "devices confirm the same six digits."),
                                QuillfenceTextStyle::bodyMedium);
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  QPushButton *pair = themedButton(QStringLiteral("Pair first camera"), ButtonKind::filled, "qr-scanner"_icon);
  pair->setObjectName(QStringLiteral("empty-add-camera"));
  connect(pair, &QPushButton::clicked, this, [this] {
    if (inputs_.onAddCamera) inputs_.onAddCamera();
  });
  column->addWidget(pair, 0, Qt::AlignHCenter);
  auto *card = new SurfaceCard(centeredColumn(content, 480, QMargins(0, 0, 0, 0)), QMargins(24, 24, 24, 24));
  card->setObjectName(QStringLiteral("watch-real-empty-state"));
  card->setMinimumHeight(220);
  return card;
}

}  // namespace qf
