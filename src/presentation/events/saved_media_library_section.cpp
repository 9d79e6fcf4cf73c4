/*
 * Draws the controller's state as a lasting heading and a body that is rebuilt whole. A
 * stateChanged signal or new camera names lead to render, which updates the refresh button, has
 * buildBody choose the cards for the state, and announces the texts that are new. Clicks go back
 * to the controller or out through openViewer, and this view does not alter the library itself.
 * Camera labels are cached between rebuilds because making them walks through the items. The
 * heading and column must exist before the first render, which uses both.
 */
#include "presentation/events/saved_media_library_section.h"

#include "presentation/events/events_screen.h"

#include "presentation/common/breakpoint_row.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"
#include "presentation/events/media_presentation_formatters.h"
#include "presentation/events/saved_media_views.h"
#include "presentation/parts/screen_parts.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {
namespace {

// The property under which a part of the body carries the text it announces as a live region.
constexpr char kLiveRegionText[] = "liveRegionText";

// Builds the card shared by the loading, failure, empty and no-match views. The key names the
// card, and with "-layout" added its inner row, so keys should differ between cards. The title and
// text together serve as both the accessible label and the live region text that
// announceLiveRegions looks for.
QWidget *statusCard(const QString &key, QWidget *leading, const QString &title, const QString &text,
                    QWidget *action = nullptr, std::optional<QColor> tint = std::nullopt) {
  auto *textsHost = new QWidget;
  auto *texts = new QVBoxLayout(textsHost);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleMedium));
  texts->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
  if (action) texts->addWidget(action, 0, Qt::AlignLeft);
  // The icon or indicator beside the texts on a card at least 420 wide, above them otherwise.
  BreakpointPlacement placement;
  placement.firstStretch = 0;
  placement.secondStretch = 1;
  placement.firstInRow = Qt::AlignTop;
  placement.secondInRow = {};
  placement.firstStacked = Qt::AlignLeft;
  placement.rowSpacing = 14;
  auto *content = new BreakpointRow(leading, textsHost, {420}, placement);
  content->setObjectName(key + QStringLiteral("-layout"));
  auto *card = new SurfaceCard(content, QMargins(18, 18, 18, 18));
  content->measure(card);
  card->setObjectName(key);
  card->setSemanticLabel(title + QStringLiteral(". ") + text);
  card->setProperty(kLiveRegionText, title + QStringLiteral(". ") + text);
  if (tint) card->setColor(tint);
  return card;
}

QWidget *busyIndicator() { return new ProgressRing(28, 3); }

QWidget *statusIcon(IconName icon, QRgb color) {
  auto *view = new IconView(icon, QColor(color), 28);
  view->setObjectName(QStringLiteral("saved-media-status-icon"));
  return view;
}

// Only corruptIndex gets the damaged-index wording; any other failure, or none set, reads as
// unavailable storage. The controller comes as a QPointer because the button can still be on
// screen after the controller is gone.
QWidget *failureCard(const LocalMediaLibraryViewState &state, QPointer<LocalMediaLibraryController> controller) {
  const bool corrupt = state.failure == LocalMediaLibraryViewFailure::corruptIndex;
  const QString title =
      corrupt ? QStringLiteral("Saved media index is damaged") : QStringLiteral("Device storage is unavailable");
  const QString text = corrupt
                           ? QStringLiteral(
                                 "Quillfence did not show unverified entries. Restore app storage from a known-good "
                                 "backup or refresh after storage is repaired.")
                           : QStringLiteral(
                                 "Quillfence could not safely read or update saved media. Check available storage "
                                 "and app permissions, then refresh.");
  QPushButton *retry = themedButton(QStringLiteral("Try again"), ButtonKind::outlined, "refresh"_icon);
  retry->setObjectName(QStringLiteral("retry-saved-media"));
  QObject::connect(retry, &QPushButton::clicked, retry, [controller] {
    if (controller) controller->requestRefresh();
  });
  QWidget *card = statusCard(
      corrupt ? QStringLiteral("saved-media-corrupt-error") : QStringLiteral("saved-media-storage-error"),
      statusIcon("error"_icon, theme_colors::kError), title, text, retry, QColor(theme_colors::kError).darker(600));
  const QString heard = QStringLiteral("Error. ") + state.announcement.value_or(QString()) + QLatin1Char(' ') + text;
  // statusCard always returns a SurfaceCard, which this cast relies on. The label and the live
  // region text set there are both replaced, so that what is announced and what is read on focus
  // stay the same, now with "Error." and the controller's announcement in front.
  static_cast<SurfaceCard *>(card)->setSemanticLabel(heard);
  card->setProperty(kLiveRegionText, heard);
  return card;
}

}  // namespace

// Returns the dialog without showing it; the caller runs it and reads the result. Confirm accepts,
// while Cancel rejects, as closing the window or pressing Escape does in QDialog. The context is
// the parent, so the dialog is deleted with it at the latest.
QDialog *savedMediaConfirmationDialog(QWidget *context, const QString &title, const QString &text,
                                      const QString &cancelKey, const QString &confirmKey,
                                      const QString &confirmLabel) {
  auto *dialog = new QDialog(context);
  dialog->setWindowTitle(title);
  dialog->setObjectName(confirmKey + QStringLiteral("-dialog"));
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(14);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyLarge));
  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(cancelKey);
  QPushButton *confirm = themedButton(confirmLabel, ButtonKind::filled);
  confirm->setObjectName(confirmKey);
  confirm->setStyleSheet(QStringLiteral("QPushButton { background: #FF6675; color: #2D0008; }"));
  column->addWidget(dialogActionRow({cancel, confirm}));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->resize(460, dialog->sizeHint().height());
  return dialog;
}

SavedMediaLibrarySection::SavedMediaLibrarySection(LocalMediaLibraryController *controller,
                                                   QMap<QString, QString> cameraNames,
                                                   std::function<void(const QString &)> openViewer, QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      cameraNames_(std::move(cameraNames)),
      openViewer_(std::move(openViewer)) {
  setObjectName(QStringLiteral("saved-media-library-section"));
  setAccessibleName(QStringLiteral("Saved on this device"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
  auto *titlesHost = new QWidget;
  auto *titles = new QVBoxLayout(titlesHost);
  titles->setContentsMargins(0, 0, 0, 0);
  titles->addWidget(plainTextLabel(QStringLiteral("Saved on this device"), QuillfenceTextStyle::titleLarge));
  titles->addWidget(plainTextLabel(QStringLiteral("Private snapshots and clips stored by Quillfence on this device."),
                                   QuillfenceTextStyle::bodyMedium));
  QPushButton *refresh = eventsRefreshButton();
  refresh->setObjectName(QStringLiteral("refresh-saved-media"));
  connect(refresh, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->requestRefresh();
  });
  refreshAction_ = refresh;
  // Title and action side by side from 520 wide at a text scale up to 1.3; else the action goes under
  // the title, to the right.
  BreakpointPlacement headingPlacement;
  headingPlacement.secondInRow = Qt::AlignTop;
  headingPlacement.secondStacked = Qt::AlignRight;
  auto *heading = new BreakpointRow(titlesHost, refresh, {520, 1.3}, headingPlacement);
  heading->setObjectName(QStringLiteral("saved-media-heading"));
  column_->addWidget(heading);
  // With this section as the context object, the connection ends when the section is destroyed.
  if (controller_) connect(controller_, &LocalMediaLibraryController::stateChanged, this, [this] { render(); });
  // Draws the state as it stands now, since stateChanged reports only later changes.
  render();
  // The load is asked for on the next turn of the event loop, after the constructor has returned
  // and the creator can place the section. If the section is destroyed before that, the timer call
  // is dropped because it is the context object.
  QTimer::singleShot(0, this, [this] {
    if (controller_) controller_->requestEnsureLoaded();
  });
}

SavedMediaLibrarySection::~SavedMediaLibrarySection() = default;

void SavedMediaLibrarySection::setCameraNames(QMap<QString, QString> cameraNames) {
  // Equal names return early, because a render replaces the whole body, including any control the
  // user is on.
  if (cameraNames == cameraNames_) return;
  cameraNames_ = std::move(cameraNames);
  render();
}

// Needs a live controller, which render checks before it calls buildBody. The returned reference
// is to the cached member, so its content changes at the next rebuild.
const SafeCameraLabels &SavedMediaLibrarySection::labels() {
  const LocalMediaLibraryViewState &state = controller_->state();
  // The cache is keyed on the items and the names only. Camera ids from filterOptions are read
  // below but not compared, so a change in them alone would not rebuild the labels.
  if (labelsBuilt_ && labelsItems_ == state.items && labelsNames_ == cameraNames_) return labels_;
  labelsItems_ = state.items;
  labelsNames_ = cameraNames_;
  // Cameras that have a name but no saved media are included, and so they count when "Camera N"
  // numbers are given out.
  QSet<QString> ids(cameraNames_.keyBegin(), cameraNames_.keyEnd());
  for (const QString &id : state.filterOptions.cameraIds) ids.insert(id);
  QStringList protectedValues;
  for (const MediaLibraryItem &item : *state.items) {
    // A camera name that contains one of these strings is refused by SafeCameraLabels, which keeps
    // item ids and file names out of the visible labels.
    protectedValues << item.id() << item.fileName() << QStringLiteral("media/") + item.fileName();
  }
  labels_ = SafeCameraLabels(ids, protectedValues, cameraNames_);
  labelsBuilt_ = true;
  return labels_;
}

void SavedMediaLibrarySection::render() {
  // Without a controller the last drawn body stays as it is.
  if (!controller_) return;
  const LocalMediaLibraryViewState &state = controller_->state();
  const bool busy = state.isBusy();
  refreshAction_->setEnabled(!busy);
  setButtonBusy(refreshAction_, busy, buttonForeground(ButtonKind::outlined));
  // The same reason goes into the tooltip and the accessible name, so the disabled button explains
  // itself to both sighted and screen reader users.
  const QString unavailable = savedMediaBusyReason();
  refreshAction_->setToolTip(busy ? unavailable : QStringLiteral("Refresh saved media"));
  refreshAction_->setAccessibleName(busy ? QStringLiteral("Refresh saved media unavailable. ") + unavailable
                                         : QStringLiteral("Refresh saved media"));
  // body_ is null on the first render. Later, the old body leaves the column before the new one is
  // added, so the two never share the layout.
  if (body_) {
    column_->removeWidget(body_);
    retireView(body_);
  }
  body_ = buildBody(state);
  column_->addWidget(body_);
  // Runs last, once the new body is part of this section.
  announceLiveRegions(body_);
}

// Gathers the texts of the new body and announces those that the previous render did not have.
// Since each render creates new widgets, the text is compared and not the widget: a rebuild that
// still says "Showing 5 of 9 saved media items." stays silent, and a change to "Showing 4 of 9" is
// spoken.
void SavedMediaLibrarySection::announceLiveRegions(QWidget *body) {
  QList<std::pair<QWidget *, QString>> regions;
  // findChildren leaves out the widget it is called on, so the body itself is checked first.
  if (const QVariant text = body->property(kLiveRegionText); text.isValid()) regions.append({body, text.toString()});
  for (QWidget *child : body->findChildren<QWidget *>()) {
    const QVariant text = child->property(kLiveRegionText);
    if (text.isValid()) regions.append({child, text.toString()});
  }
  // The filter card's result count speaks for itself.
  if (auto *count = body->findChild<QWidget *>(QStringLiteral("saved-media-result-count")))
    regions.append({count, count->accessibleName()});
  QStringList shown;
  for (const auto &[region, text] : regions) {
    if (!announced_.contains(text)) announceLiveRegion(region, text);
    shown << text;
  }
  // The list is replaced, not extended: a text that disappears for one render is announced again
  // when it returns.
  announced_ = shown;
}

// Returns a new body on each call, and the column in render takes it over. The order of the checks
// matters: status first, then an empty library, then no matches, and only then the timeline.
QWidget *SavedMediaLibrarySection::buildBody(const LocalMediaLibraryViewState &state) {
  auto *body = new QWidget;
  auto *column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  // The button handlers capture this guarded copy, so a click after the controller is gone does
  // nothing.
  QPointer<LocalMediaLibraryController> controller = controller_;
  switch (state.status) {
    case LocalMediaLibraryStatus::idle:
    // idle looks like loading because the constructor asks for a load right after the first
    // render.
    case LocalMediaLibraryStatus::loading:
      column->addWidget(statusCard(QStringLiteral("saved-media-loading"), busyIndicator(),
                                   QStringLiteral("Loading saved media"),
                                   QStringLiteral("Reading Quillfence’s private media index on this device.")));
      return body;
    // A failure returns before any item is read, so no entries appear beside the error.
    case LocalMediaLibraryStatus::failure: column->addWidget(failureCard(state, controller)); return body;
    case LocalMediaLibraryStatus::ready:
    // While deleting, the list stays on screen instead of giving way to the loading card.
    case LocalMediaLibraryStatus::deleting: break;
  }
  if (state.announcement) {
    auto *banner = new QWidget;
    auto *bannerRow = new QHBoxLayout(banner);
    bannerRow->setContentsMargins(0, 0, 0, 0);
    bannerRow->setSpacing(10);
    auto *check = new IconView("check"_icon, QColor(theme_colors::kAccent), 20);
    check->setObjectName(QStringLiteral("saved-media-announcement-icon"));
    bannerRow->addWidget(check, 0, Qt::AlignTop);
    bannerRow->addWidget(plainTextLabel(*state.announcement, QuillfenceTextStyle::bodyLarge), 1);
    auto *card = new SurfaceCard(banner, QMargins(14, 10, 14, 10));
    card->setObjectName(QStringLiteral("saved-media-announcement"));
    card->setSemanticLabel(*state.announcement);
    card->setProperty(kLiveRegionText, *state.announcement);
    card->setColor(QColor(theme_colors::kAccent).darker(700));
    column->addWidget(card);
  }
  // From here on state.items is read without a check, so a ready or deleting state must carry a
  // list, even if it is empty.
  const SafeCameraLabels &cameraLabels = labels();
  // The filters are left out when nothing is saved but kept when nothing matches, so the user can
  // still loosen them.
  if (!state.items->isEmpty()) {
    column->addWidget(buildSavedMediaFilters(
        state, cameraLabels,
        [controller](const MediaLibraryFilter &filter) {
          if (controller) controller->setFilter(filter);
        },
        [controller] {
          if (controller) controller->clearFilter();
        }));
  }
  // Only a ready library is reported as empty; an empty list during a deletion goes on to the
  // checks below.
  if (state.status == LocalMediaLibraryStatus::ready && state.items->isEmpty()) {
    column->addWidget(statusCard(QStringLiteral("saved-media-empty"),
                                 statusIcon("inventory"_icon, theme_colors::kMutedText),
                                 QStringLiteral("Nothing saved yet"),
                                 QStringLiteral("Manual captures, motion and sound evidence snapshots, post-trigger "
                                                "clips, and enabled rolling history segments will appear here.")));
    return body;
  }
  // The library has items but the filter leaves none. The button calls clearFilter, just as Clear
  // on the filter card does.
  if (state.hasNoMatches()) {
    QPushButton *showAll = themedButton(QStringLiteral("Show all saved media"), ButtonKind::outlined, "restart"_icon);
    showAll->setObjectName(QStringLiteral("clear-no-match-media-filters"));
    showAll->setMinimumHeight(48);
    connect(showAll, &QPushButton::clicked, showAll, [controller] {
      if (controller) controller->clearFilter();
    });
    column->addWidget(statusCard(QStringLiteral("saved-media-no-matches"),
                                 statusIcon("filter-off"_icon, theme_colors::kMutedText),
                                 QStringLiteral("No matching saved media"),
                                 QStringLiteral("The private library is available, but no verified items match every "
                                                "active filter."),
                                 showAll));
    return body;
  }
  // The timeline handlers call back into this section, so they guard the section itself and not
  // only the controller.
  QPointer<SavedMediaLibrarySection> self(this);
  column->addWidget(buildSavedMediaTimeline(
      state.visibleItems, state.isBusy(), cameraLabels,
      [self](const MediaLibraryItem &item) {
        if (self) self->openMedia(item);
      },
      [self](const MediaLibraryItem &item) {
        if (self) self->confirmDelete(item);
      }));
  // Counts matches that are not on screen yet. With 45 matches and 44 shown, 1 remains, min gives
  // 1, and the button reads "Show 1 more saved media item"; larger remainders are capped at
  // kPageStep.
  const int remaining = state.matchingItemCount - static_cast<int>(state.visibleItems.size());
  if (remaining > 0) {
    const int next = std::min(remaining, LocalMediaLibraryController::kPageStep);
    QPushButton *more = themedButton(QStringLiteral("Show %1 more saved media %2")
                                         .arg(next)
                                         .arg(next == 1 ? QStringLiteral("item") : QStringLiteral("items")),
                                     ButtonKind::outlined, "expand"_icon);
    more->setObjectName(QStringLiteral("show-more-saved-media"));
    more->setEnabled(!state.isBusy());
    connect(more, &QPushButton::clicked, more, [controller] {
      if (controller) controller->showMoreItems();
    });
    column->addWidget(more, 0, Qt::AlignHCenter);
  }
  return body;
}

void SavedMediaLibrarySection::openMedia(const MediaLibraryItem &item) {
  // The state is checked again at the click, as it may have changed since the row was drawn. An
  // empty openViewer_ means items cannot be opened.
  if (!controller_ || controller_->state().isBusy() || !openViewer_) return;
  openViewer_(item.id());
}

// Hands the controller a function that asks the user, and leaves the deletion to the controller.
// The question runs later, so the lambda holds its own copies of the item and the kind word, and a
// guarded pointer to the section.
void SavedMediaLibrarySection::confirmDelete(const MediaLibraryItem &item) {
  if (!controller_ || controller_->state().isBusy()) return;
  const QString kind = mediaLibraryKindWord(item.kind());
  QPointer<SavedMediaLibrarySection> self(this);
  controller_->requestConfirmedDeletion(item, [self, kind, item]() -> QCoro::Task<bool> {
    // If the section is gone there is nowhere to ask, and the answer is no. The outer lambda is
    // not a coroutine itself: it only returns a task, so its captures are not needed after a
    // suspension. The inner coroutine captures nothing, so it does not depend on its temporary
    // lambda object.
    if (!self) return []() -> QCoro::Task<bool> { co_return false; }();
    // The section is the dialog's parent. The capture time is shown in local time with its offset,
    // so the user can recognise the item.
    return confirmInDialog(savedMediaConfirmationDialog(
        self, QStringLiteral("Delete saved %1?").arg(kind),
        QStringLiteral("This permanently removes the %1 captured %2 from this device. This cannot be undone.")
            .arg(kind, formatMediaLocalDateTime(item.capturedAtUtc())),
        QStringLiteral("cancel-saved-media-delete"), QStringLiteral("confirm-saved-media-delete")));
  });
}

}  // namespace qf
