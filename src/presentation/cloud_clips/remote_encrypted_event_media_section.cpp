/*
 * Shows the controller's state as a header, an optional message and a grid of clip cards. Nothing
 * is patched in place: a state change, new camera names or a different column count makes
 * rebuild() discard the blocks and create them again from controller_->state(), while other
 * resizes just adjust the card widths. Buttons lead back to the controller for a refresh, or to
 * open(), which looks the clip up again by asset id and puts up the playback screen.
 */
#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"

#include "presentation/common/progress_ring.h"
#include "presentation/common/live_region.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/common/accessible_leaf.h"
#include "presentation/common/steady_columns.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrapping_button.h"
#include "presentation/events/events_screen.h"
#include "presentation/events/safe_camera_labels.h"
#include "presentation/events/scroll_anchor.h"
#include "presentation/parts/screen_parts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {

namespace {

using namespace theme_colors;
using Phase = RemoteEncryptedEventMediaPhase;

// At exactly 760 the section has two columns of (760 - 12) / 2 = 374 each; at 759 it has one.
constexpr int kTwoColumnWidth = 760;
constexpr int kGap = 12;

// Pads with a leading zero to two digits, so 7 becomes 07.
QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QLabel *textLabel(const QString &text, QuillfenceTextStyle style = QuillfenceTextStyle::bodyMedium,
                  const QString &name = QString()) {
  QLabel *label = plainTextLabel(text, style);
  if (!name.isEmpty()) label->setObjectName(name);
  return label;
}

SurfaceCard *card(QWidget *content, const QString &key) {
  auto *surface = new SurfaceCard(content, QMargins(16, 16, 16, 16));
  surface->setObjectName(key);
  return surface;
}

int columnsFor(int width) { return width >= kTwoColumnWidth ? 2 : 1; }

}  // namespace

// Converts to the time zone of the machine showing the clip and leaves out the seconds: month 3,
// day 5, 9:07:42 local time ends in 03-05 09:07.
QString formatRemoteClipLocalTime(const QDateTime &occurredAtUtc) {
  const QDateTime local = occurredAtUtc.toLocalTime();
  // The year fills %1 on its own because it needs four digits; the four strings of the second call
  // then fill the remaining places in order.
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(local.date().year(), 4, 10, QLatin1Char('0'))
      .arg(two(local.date().month()), two(local.date().day()), two(local.time().hour()), two(local.time().minute()));
}

RemoteEncryptedEventMediaSection::RemoteEncryptedEventMediaSection(RemoteEncryptedEventMediaController *controller,
                                                                   QMap<QString, QString> cameraNames, QWidget *parent,
                                                                   SavedClipPlayerOptions playerOptions)
    : QWidget(parent),
      controller_(controller),
      cameraNames_(std::move(cameraNames)),
      playerOptions_(std::move(playerOptions)) {
  setObjectName(QStringLiteral("remote-encrypted-event-media-section"));
  setAccessibleName(QStringLiteral("Authorized encrypted event clips"));
  // Must exist before rebuild() runs at the end of the constructor, as both clearing and adding
  // blocks go through it.
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(kGap);
  // A null controller is accepted and leaves the section empty, since rebuild() then returns right
  // after clearing.
  if (controller_) {
    connect(controller_, &RemoteEncryptedEventMediaController::stateChanged, this,
            &RemoteEncryptedEventMediaSection::rebuild);
  }
  // The width is usually not the final one yet; resizeEvent() corrects the columns once the
  // section has been laid out.
  rebuild();
}

// The labels are fixed when the cards are built, so new names need a full rebuild.
void RemoteEncryptedEventMediaSection::setCameraNames(QMap<QString, QString> cameraNames) {
  cameraNames_ = std::move(cameraNames);
  rebuild();
}

// The widget already has its new size when this handler runs, so rebuild() and applyCardWidths()
// can read width() themselves.
void RemoteEncryptedEventMediaSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  const int width = event->size().width();
  if (steadyColumns(columns_, laidOutWidth_, columnsFor(width), width) != columns_) {
    rebuild();
  } else {
    applyCardWidths();
  }
}

// With 800 to share, two columns give cards of (800 - 12) / 2 = 394 and one column gives 800. The
// result is held at zero for a section narrower than the gap, and the divisor at one.
void RemoteEncryptedEventMediaSection::applyCardWidths() {
  // Every card as wide as one column of the section's width, 12 apart: at most that wide, so that the
  // columns share the width equally, and no wider than its content needs at least, so that the
  // section follows the window when it narrows.
  const int cardWidth = std::max(0, (width() - kGap * (columns_ - 1)) / std::max(columns_, 1));
  for (const QPointer<QWidget> &surface : std::as_const(cards_)) {
    if (surface) surface->setMaximumWidth(cardWidth);
  }
}

void RemoteEncryptedEventMediaSection::rebuild() {
  // Comes first, while the old cards are still in place.
  holdScrollAnchorDuring(this);
  clearBlocks();
  // Both values are remembered for resizeEvent(), which compares the next width against the one
  // this layout was made for.
  columns_ = columnsFor(width());
  laidOutWidth_ = width();
  if (!controller_) return;
  const RemoteEncryptedEventMediaState &state = controller_->state();
  // Disables the refresh and playback buttons. The progress ring further down replaces the content
  // just when there are no clips, so a refresh of a filled list keeps its cards visible.
  const bool busy = state.phase == Phase::loading || state.phase == Phase::openingPlayback;
  layout_->addWidget(headerBlock(busy));
  // Shown in addition to the clips and not instead of them: after a failed refresh the controller
  // keeps the earlier list beside its message.
  if (state.statusMessage) addStatusBlock(*state.statusMessage);
  if (busy && state.clips.empty()) {
    auto *progress = new ProgressRing(28, 3);
    layout_->addWidget(card(progress, QStringLiteral("remote-encrypted-media-loading")));
    return;
  }
  if (state.clips.empty()) {
    layout_->addWidget(card(textLabel(QStringLiteral("No currently authorized encrypted motion clips are available.")),
                            QStringLiteral("remote-encrypted-media-empty")));
    return;
  }
  // Starts from the named cameras and adds those of the clips, so a clip whose camera has no name
  // here is still known to the labels. Both collections have to be complete before labels is built
  // from them.
  QSet<QString> cameraIds(cameraNames_.keyBegin(), cameraNames_.keyEnd());
  QStringList protectedValues;
  for (const auto &clip : state.clips) {
    cameraIds.insert(clip->cameraId());
    protectedValues << clip->assetId() << clip->alertId();
  }
  const SafeCameraLabels labels(cameraIds, protectedValues, cameraNames_);
  layout_->addWidget(clipGrid(state, labels, busy));
  // The new cards have no width limit yet, and a rebuild without a resize brings no resizeEvent()
  // to set one.
  applyCardWidths();
}

void RemoteEncryptedEventMediaSection::clearBlocks() {
  while (QLayoutItem *item = layout_->takeAt(0)) {
    // Hidden at once: the old blocks stay children until the event loop deletes them.
    if (QWidget *widget = item->widget()) {
      widget->hide();
      // Not deleted directly, because the rebuild can be running inside a click on one of these
      // widgets: the refresh button makes the controller announce its loading phase, which leads
      // back here.
      widget->deleteLater();
    }
    // takeAt() hands over the layout item, which does not own its widget, so the two are disposed
    // of separately.
    delete item;
  }
  cards_.clear();
}

QWidget *RemoteEncryptedEventMediaSection::headerBlock(bool busy) {
  auto *header = new QWidget;
  auto *headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->addWidget(new IconView("cloud"_icon, QColor(kAccent), 24), 0, Qt::AlignTop);
  auto *titles = new QVBoxLayout;
  titles->addWidget(textLabel(QStringLiteral("Encrypted Space clips"), QuillfenceTextStyle::titleLarge,
                              QStringLiteral("remote-encrypted-media-title")));
  titles->addWidget(textLabel(QStringLiteral(
      "Only media returned by current Space authorization appears here. The server stores ciphertext. Playback uses "
      "a new device-bound grant and bounded in-memory decryption through a short-lived local capability\u2014never "
      "a plaintext media file. Downloaded plaintext cannot be recalled. No backfill, continuous recording, or "
      "cloud-retention guarantee.")));
  headerRow->addLayout(titles, 1);
  QPushButton *refresh = eventsRefreshButton();
  refresh->setObjectName(QStringLiteral("refresh-remote-encrypted-event-media"));
  refresh->setToolTip(QStringLiteral("Refresh authorized encrypted clips"));
  refresh->setAccessibleName(QStringLiteral("Refresh authorized encrypted clips"));
  // A refresh during a load would just join it, but one during an opening would start a listing
  // alongside.
  refresh->setEnabled(!busy);
  // The guarded pointer becomes null if the controller is destroyed before the section, and the
  // click then does nothing.
  QPointer<RemoteEncryptedEventMediaController> controller = controller_;
  connect(refresh, &QPushButton::clicked, this, [controller] {
    if (controller) (void)SharedOperation<>::start([controller] { return controller->refresh(); });
  });
  headerRow->addWidget(refresh, 0, Qt::AlignTop);
  return header;
}

void RemoteEncryptedEventMediaSection::addStatusBlock(const QString &message) {
  auto *text =
      textLabel(message, QuillfenceTextStyle::bodyMedium, QStringLiteral("remote-encrypted-media-message-text"));
  SurfaceCard *surface = card(text, QStringLiteral("remote-encrypted-media-message"));
  QColor amber(kWarning);
  // 38 of 255 is about 15 percent opacity, a tint of the warning colour and not a solid fill.
  amber.setAlpha(38);
  surface->setColor(amber);
  surface->setSemanticLabel(message);
  layout_->addWidget(surface);
  // Announced last, when the surface has its label and its place in the layout.
  announceLiveRegion(surface, message);
}

QWidget *RemoteEncryptedEventMediaSection::clipGrid(const RemoteEncryptedEventMediaState &state,
                                                    const SafeCameraLabels &labels, bool busy) {
  auto *grid = new QWidget;
  grid->setObjectName(QStringLiteral("remote-encrypted-media-%1-columns").arg(columns_));
  auto *gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->setHorizontalSpacing(kGap);
  gridLayout->setVerticalSpacing(kGap);
  // Equal stretch gives the columns equal shares of the width, matching the limit that
  // applyCardWidths() sets on the cards.
  for (int column = 0; column < columns_; ++column) gridLayout->setColumnStretch(column, 1);
  int index = 0;
  for (const auto &clip : state.clips) {
    QWidget *surface = clipCard(clip, index, labels.labelFor(clip->cameraId()), busy);
    // Cards fill row by row in the state's order, newest first: with two columns, index 3 lands in
    // row 1, column 1.
    gridLayout->addWidget(surface, index / columns_, index % columns_);
    cards_.append(surface);
    ++index;
  }
  // A row of fewer cards than columns keeps the gap: an empty column would take it.
  for (; index < columns_; ++index) {
    // Needed just when the clips do not fill the first row, which means one clip in two columns.
    // In a longer grid the cards above already hold the second column open.
    auto *empty = new QWidget;
    // The filler asks for no width of its own, so the column stretch alone decides its share.
    empty->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    gridLayout->addWidget(empty, 0, index);
  }
  return grid;
}

QWidget *RemoteEncryptedEventMediaSection::clipCard(const std::shared_ptr<const AuthorizedRemoteEncryptedClip> &clip,
                                                    int index, const QString &label, bool busy) {
  const QString time = formatRemoteClipLocalTime(clip->occurredAtUtc());
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  // The card's label speaks for its texts; its button stays a button assistive technology can press.
  auto *texts = new QWidget;
  texts->setObjectName(QStringLiteral("remote-encrypted-clip-texts"));
  auto *textColumn = new QVBoxLayout(texts);
  textColumn->setContentsMargins(0, 0, 0, 0);
  column->addWidget(texts);
  auto *heading = new QHBoxLayout;
  heading->addWidget(new IconView("lock"_icon, QColor(kAccent), 20));
  heading->addWidget(textLabel(QStringLiteral("Encrypted motion clip"), QuillfenceTextStyle::titleMedium), 1);
  textColumn->addLayout(heading);
  textColumn->addWidget(textLabel(label, QuillfenceTextStyle::bodyLarge));
  QLabel *when = textLabel(time, QuillfenceTextStyle::bodyMedium);
  QFont small = when->font();
  small.setPixelSize(12);
  when->setFont(small);
  textColumn->addWidget(when);
  // The same words are in the semantic label set on the surface below, so a screen reader would
  // otherwise meet them twice.
  hideFromAccessibility(texts);
  // One line where the card has room for its words, wrapped only where it has not.
  QPushButton *openButton = new WrappingButton(QStringLiteral("Request secure playback"));
  themeButton(openButton, ButtonKind::filled, "play_arrow"_icon);
  openButton->setObjectName(QStringLiteral("open-remote-encrypted-clip-%1").arg(index));
  openButton->setEnabled(!busy);
  // The click carries the asset id and neither the index nor the clip, because positions can shift
  // with a new listing.
  const QString assetId = clip->assetId();
  QPointer<RemoteEncryptedEventMediaSection> self = this;
  connect(openButton, &QPushButton::clicked, this, [self, assetId] {
    if (self) self->open(assetId);
  });
  // At the start of its row; its height follows the width it gets.
  auto *buttonRow = new QHBoxLayout;
  buttonRow->addWidget(openButton);
  buttonRow->addStretch(1);
  column->addLayout(buttonRow);
  SurfaceCard *surface = card(content, QStringLiteral("remote-encrypted-clip-%1").arg(index));
  // Keyed by asset id and not by index: a newer clip moves the others down a place, but their ids
  // survive the rebuild.
  setScrollAnchorKey(surface, assetId);
  surface->setSemanticLabel(QStringLiteral("Encrypted post-trigger motion clip. Camera ") + label +
                            QStringLiteral(". Occurred ") + time +
                            QStringLiteral(". Server ciphertext. Playback requires a fresh device-bound grant."));
  return surface;
}

// Puts up the playback screen without starting a playback itself.
void RemoteEncryptedEventMediaSection::open(const QString &assetId) {
  if (!controller_) return;
  const auto &clips = controller_->state().clips;
  const auto found =
      std::find_if(clips.begin(), clips.end(), [&assetId](const auto &clip) { return clip->assetId() == assetId; });
  // The clip may have left the list since the card was built, in which case nothing opens.
  if (found == clips.end()) return;
  auto *screen = new RemoteEncryptedClipPlaybackScreen(controller_, *found, kPlayerOperationTimeout, playerOptions_);
  // With a navigator the screen is handed over as it is, without a parent or a window flag set
  // here.
  if (ProtectedNavigator *navigator = ProtectedNavigator::of(this)) {
    navigator->push(screen);
    return;
  }
  // Without a navigator the screen becomes a window of its own that is deleted when closed.
  screen->setAttribute(Qt::WA_DeleteOnClose);
  // Qt::Window keeps it a separate window despite the parent, which still deletes it if the
  // section goes first. It is not in layout_, so a rebuild() leaves it alone.
  screen->setParent(this, Qt::Window);
  screen->show();
}

}  // namespace qf
