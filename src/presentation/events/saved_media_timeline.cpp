/*
 * Builds the day-grouped list of saved media as a tree of widgets, along with a few helpers for
 * buttons, days and worn-out views. The timeline builder sorts item indices into local capture
 * days, then stacks a heading and a grid of tiles for each day in one column. A tile formats its
 * item's values once and uses them twice, in the visible metadata grid and in a spoken label for
 * the whole card. A button takes its state from its action: an empty std::function gives a
 * disabled button that states a reason. Nothing here holds state between calls, so a change needs
 * a newly built tree.
 */
#include "media/playback/saved_clip_player.h"
#include "presentation/common/breakpoint_row.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/responsive_grid_layout.h"
#include "presentation/common/surface_card.h"
#include "presentation/events/media_presentation_formatters.h"
#include "presentation/events/saved_media_views.h"
#include "presentation/parts/screen_parts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qf {
namespace {

// The object name uses zero-padded numbers and so does not depend on the language of the day text:
// September 4, 2025 gives "saved-media-day-2025-09-04". With one item the accessible name ends in
// "1 saved item.", with two in "2 saved items.".
QWidget *dayHeading(const QDate &day, int count) {
  auto *heading = new QWidget;
  heading->setObjectName(QStringLiteral("saved-media-day-%1-%2-%3")
                             .arg(day.year(), 4, 10, QLatin1Char('0'))
                             .arg(day.month(), 2, 10, QLatin1Char('0'))
                             .arg(day.day(), 2, 10, QLatin1Char('0')));
  const QString noun = count == 1 ? QStringLiteral("item") : QStringLiteral("items");
  const QString dayText = formatMediaLocalDay(day);
  heading->setAccessibleName(QStringLiteral("%1. %2 saved %3.").arg(dayText).arg(count).arg(noun));
  auto *row = new QHBoxLayout(heading);
  row->setContentsMargins(0, 0, 0, 0);
  // The day wraps: "Wednesday, September 24, 2025" beside its count is wider than a narrow window.
  row->addWidget(plainTextLabel(dayText, QuillfenceTextStyle::labelLarge), 1);
  row->addWidget(plainTextLabel(QStringLiteral("%1 %2").arg(count).arg(noun), QuillfenceTextStyle::bodyMedium, false));
  return heading;
}

// Each value's object name comes from its row label in lower case, so "Local" gives
// "metadata-local". Renaming a label renames that key, and the keys repeat from tile to tile, so a
// lookup has to start at one tile.
QWidget *metadataList(const QList<std::pair<QString, QString>> &rows) {
  auto *list = new QWidget;
  auto *grid = new QGridLayout(list);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setColumnMinimumWidth(0, 72);
  grid->setColumnStretch(1, 1);
  for (int i = 0; i < rows.size(); ++i) {
    grid->addWidget(plainTextLabel(rows.at(i).first, QuillfenceTextStyle::bodyMedium, false), i, 0);
    QLabel *value = plainTextLabel(rows.at(i).second, QuillfenceTextStyle::bodyLarge);
    value->setObjectName(QStringLiteral("metadata-") + rows.at(i).first.toLower());
    grid->addWidget(value, i, 1);
  }
  return list;
}

// `index` is the item's place in the whole list, not within its day. It ends the object names of
// the card, its labels and its buttons, which keeps them distinct across day groups.
QWidget *savedMediaTile(int index, const MediaLibraryItem &item, const QString &camera, bool busy,
                        const std::function<void(const MediaLibraryItem &)> &open,
                        const std::function<void(const MediaLibraryItem &)> &remove) {
  const bool clip = item.kind() == MediaLibraryKind::clip;
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto *top = new QHBoxLayout;
  auto *kindIcon = new IconTile(clip ? "film"_icon : "photo"_icon, QColor(theme_colors::kAccent), 48, false);
  kindIcon->setObjectName(QStringLiteral("saved-media-kind-icon-%1").arg(index));
  top->addWidget(kindIcon, 0, Qt::AlignTop);
  auto *titles = new QVBoxLayout;
  titles->addWidget(plainTextLabel(mediaLibraryKindLabel(item.kind()), QuillfenceTextStyle::titleMedium));
  QLabel *cameraLabel = plainTextLabel(camera, QuillfenceTextStyle::bodyMedium);
  cameraLabel->setObjectName(QStringLiteral("saved-media-camera-%1").arg(index));
  // At most two lines, ended with an ellipsis; a screen reader still hears the whole label.
  setLineLimitedText(cameraLabel, camera, 2);
  titles->addWidget(cameraLabel);
  top->addLayout(titles, 1);
  column->addLayout(top);
  const QString local = formatMediaLocalDateTime(item.capturedAtUtc());
  const QString utc = formatMediaUtcDateTime(item.capturedAtUtc());
  const QString size = formatMediaByteLength(item.byteLength());
  const QString duration = mediaItemDurationLabel(item);
  const QString trigger = mediaLibraryTriggerLabel(item.trigger());
  const QString storage = mediaStorageProtectionLabel(item.storageProtection());
  column->addWidget(metadataList({{QStringLiteral("Local"), local},
                                  {QStringLiteral("Camera"), camera},
                                  {QStringLiteral("Trigger"), trigger},
                                  {QStringLiteral("UTC"), utc},
                                  {QStringLiteral("Size"), size},
                                  {QStringLiteral("Duration"), duration},
                                  {QStringLiteral("Storage"), storage}}));
  // A clip needs platform support for playback; other kinds can be opened without it. While busy,
  // the busy reason wins over the platform reason. An unplayable clip can still be deleted when no
  // operation runs.
  const bool playable = !clip || supportsSavedClipPlayback();
  const QString openReason =
      busy ? savedMediaBusyReason() : QStringLiteral("Saved clip playback is unavailable on this platform.");
  std::function<void()> openAction;
  // The lambdas copy the callback and the item, because both arrive as references that may be gone
  // by the time the button is clicked. An action left empty is what disables its button.
  if (!busy && playable) openAction = [open, item] { open(item); };
  std::function<void()> removeAction;
  if (!busy) removeAction = [remove, item] { remove(item); };
  // Side by side with equal widths on a tile at least 320 wide at a text scale up to 1.3, else stacked.
  auto *actions = new BreakpointRow(
      libraryTextAction(QStringLiteral("saved-media-playback-%1").arg(index),
                        clip ? "play_arrow"_icon : "open-full"_icon,
                        clip ? QStringLiteral("Play") : QStringLiteral("Open"), openReason, std::move(openAction)),
      libraryTextAction(QStringLiteral("delete-saved-media-%1").arg(index), "delete"_icon, QStringLiteral("Delete"),
                        savedMediaBusyReason(), std::move(removeAction), true),
      {320, 1.3}, {.firstStretch = 1, .secondStretch = 1, .secondInRow = {}, .stackSpacing = 8});
  actions->setObjectName(QStringLiteral("saved-media-actions-%1").arg(index));
  column->addWidget(actions);
  auto *card = new SurfaceCard(content, QMargins(16, 16, 16, 16));
  card->setObjectName(QStringLiteral("saved-media-item-%1").arg(index));
  actions->measure(card);
  // One arg() call with all eight values replaces the markers in a single pass. With chained
  // calls, a camera name that contains "%3" would itself be taken for a marker.
  card->setSemanticLabel(
      QStringLiteral("Saved %1. Camera %2. Captured %3. Local time %4. Size %5. Duration %6. "
                     "Trigger %7. Storage %8.")
          .arg(mediaLibraryKindLabel(item.kind()), camera, utc, local, size, duration, trigger, storage));
  return card;
}

}  // namespace

// Hiding and detaching take the view out of its parent at once, while deletion waits for the event
// loop. A button inside the view can therefore cause its own retirement while its click handler is
// still running. Null is accepted and does nothing.
void retireView(QWidget *view) {
  if (!view) return;
  view->hide();
  view->setParent(nullptr);
  view->deleteLater();
}

QString savedMediaBusyReason() { return QStringLiteral("Wait for the current storage operation to finish."); }

// An empty `action` yields a disabled button whose tooltip is the reason and whose accessible name
// joins both, as in "Delete unavailable. Wait for the current storage operation to finish.". The
// button is also the context of the connection, so the stored action goes when the button does.
QPushButton *libraryTextAction(const QString &key, IconName icon, const QString &label, const QString &disabledReason,
                               std::function<void()> action, bool destructive) {
  QPushButton *button = themedButton(label, destructive ? ButtonKind::destructiveOutlined : ButtonKind::outlined, icon);
  button->setObjectName(key);
  button->setMinimumHeight(48);
  const bool enabled = static_cast<bool>(action);
  button->setEnabled(enabled);
  button->setToolTip(enabled ? label : disabledReason);
  button->setAccessibleName(enabled ? label : label + QStringLiteral(" unavailable. ") + disabledReason);
  if (enabled) QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
  return button;
}

// The day follows the system's time zone: a capture at 23:30 UTC on September 24 belongs to
// September 25 at UTC+2.
QDate savedMediaLocalDay(const MediaLibraryItem &item) { return item.capturedAtUtc().toLocalTime().date(); }

// Returns a widget without a parent, which the caller must place or delete. Camera labels are read
// during the build, so changed names need a new timeline. An empty list gives an empty timeline.
QWidget *buildSavedMediaTimeline(const QList<MediaLibraryItem> &items, bool busy, const SafeCameraLabels &labels,
                                 std::function<void(const MediaLibraryItem &)> open,
                                 std::function<void(const MediaLibraryItem &)> remove) {
  // Days in the order of their first item; items keep the list order inside a day.
  QList<QDate> days;
  // Runs parallel to `days`: members[g] holds the item indices of days[g]. Items on days A, A, B,
  // A give days {A, B} and members {{0, 1, 3}, {2}}, so a day gets one heading even if its items
  // are not adjacent.
  QList<QList<int>> members;
  for (int i = 0; i < items.size(); ++i) {
    const QDate day = savedMediaLocalDay(items.at(i));
    const auto found = days.indexOf(day);
    if (found < 0) {
      days.append(day);
      members.append({i});
    } else {
      members[found].append(i);
    }
  }
  auto *timeline = new QWidget;
  timeline->setObjectName(QStringLiteral("saved-media-grid-1-columns"));
  auto *column = new QVBoxLayout(timeline);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (int group = 0; group < days.size(); ++group) {
    if (group > 0) column->addSpacing(22);
    column->addWidget(dayHeading(days.at(group), static_cast<int>(members.at(group).size())));
    column->addSpacing(10);
    auto *tiles = new QWidget;
    auto *grid = new ResponsiveTileLayout(tiles, 2);
    for (int index : members.at(group)) {
      const MediaLibraryItem &item = items.at(index);
      grid->addWidget(savedMediaTile(index, item, labels.labelFor(item.cameraId()), busy, open, remove));
    }
    // The timeline's name carries a column count, 1 until a grid reports another. Every day's grid
    // writes to the same name, so the latest report stands.
    QObject::connect(grid, &ResponsiveTileLayout::columnsChanged, timeline, [timeline](int columns) {
      timeline->setObjectName(QStringLiteral("saved-media-grid-%1-columns").arg(columns));
    });
    column->addWidget(tiles);
  }
  return timeline;
}

}  // namespace qf
