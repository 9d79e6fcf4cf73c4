#pragma once
// The views inside "Saved on this device": the filter card and the day-grouped timeline of tiles.
// Stateless builders over the controller state; every change goes back through the controller.
// UI thread only.
#include "presentation/common/icon_source.h"
#include "presentation/events/local_media_library_controller.h"
#include "presentation/events/safe_camera_labels.h"

#include <QDate>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;

namespace qf {

// 1 above text scale 1.3; else 4 from 920 wide, 2 from 500, otherwise 1.
int savedMediaFilterColumns(double width, double textScale);

// Takes a replaced view off the screen at once (automation no longer finds it) and deletes it once
// the event that replaced it has returned.
void retireView(QWidget *view);

// "Wait for the current storage operation to finish."
QString savedMediaBusyReason();

// An outlined button with its icon and label, whose tooltip and accessible name say why it is disabled.
QPushButton *libraryTextAction(const QString &key, IconName icon, const QString &label, const QString &disabledReason,
                               std::function<void()> action, bool destructive = false);

QWidget *buildSavedMediaFilters(const LocalMediaLibraryViewState &state, const SafeCameraLabels &labels,
                                std::function<void(const MediaLibraryFilter &)> setFilter,
                                std::function<void()> clearFilter);

// The local calendar day of an item's capture time.
QDate savedMediaLocalDay(const MediaLibraryItem &item);

QWidget *buildSavedMediaTimeline(const QList<MediaLibraryItem> &items, bool busy, const SafeCameraLabels &labels,
                                 std::function<void(const MediaLibraryItem &)> open,
                                 std::function<void(const MediaLibraryItem &)> remove);

}  // namespace qf
