/*
 * Decides which saved items a filter keeps and which choices a list of items offers. A time choice
 * becomes a number of local calendar days, the calendar turns that into a UTC window, and the
 * filtering compares each capture time with it. Filters and options can be compared and hashed,
 * which relies on their lists having a fixed order.
 */
#include "presentation/events/media_library_filter.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace qf {

QString mediaLibraryTimeFilterLabel(MediaLibraryTimeFilter time) {
  switch (time) {
    case MediaLibraryTimeFilter::all: return QStringLiteral("All time");
    case MediaLibraryTimeFilter::today: return QStringLiteral("Today");
    case MediaLibraryTimeFilter::last7Days: return QStringLiteral("Last 7 days");
    case MediaLibraryTimeFilter::last30Days: return QStringLiteral("Last 30 days");
  }
  return QStringLiteral("All time");
}

MediaLibraryUtcWindow::MediaLibraryUtcWindow(QDateTime start, QDateTime end)
    : start_(std::move(start)), end_(std::move(end)) {
  // A local-time value is rejected even when it names the same instant, so callers convert first.
  if (!start_.isValid() || !end_.isValid() || start_.timeSpec() != Qt::UTC || end_.timeSpec() != Qt::UTC ||
      end_ <= start_) {
    throw std::invalid_argument("A media time window must be a positive UTC range.");
  }
}

// The end is excluded: an item captured exactly at midnight belongs to the next day, so adjoining
// windows never share it.
bool MediaLibraryUtcWindow::contains(const QDateTime &instant) const {
  const QDateTime utc = instant.toUTC();
  return utc >= start_ && utc < end_;
}

// Counts back from today, which is itself one of the days. For 7 days on 10 March the start is 4
// March 00:00 (10 + 1 - 7) and the end is 11 March 00:00, both local and then converted to UTC.
MediaLibraryUtcWindow SystemMediaLibraryLocalCalendar::daysEndingToday(int dayCount, const QDateTime &now) const {
  if (dayCount < 1 || dayCount > 366) throw std::invalid_argument("dayCount: must be 1 through 366");
  const QDate today = now.toUTC().toLocalTime().date();
  // QDate::addDays carries across months and years by the ordinary calendar rules.
  const QDateTime start(today.addDays(1 - dayCount), QTime(0, 0), Qt::LocalTime);
  // Built from the date and not by adding 24 hours, so a day of 23 or 25 hours at a clock change
  // still ends at local midnight.
  const QDateTime end(today.addDays(1), QTime(0, 0), Qt::LocalTime);
  return MediaLibraryUtcWindow(start.toUTC(), end.toUTC());
}

MediaLibraryFilter MediaLibraryFilter::copyWith(const MediaLibraryFilterChanges &changes) const {
  MediaLibraryFilter next = *this;
  if (changes.time) next.time = *changes.time;
  if (changes.kind) next.kind = *changes.kind;
  if (changes.trigger) next.trigger = *changes.trigger;
  if (changes.cameraId) next.cameraId = *changes.cameraId;
  return next;
}

int MediaLibraryFilter::activeFilterCount() const {
  return (time != MediaLibraryTimeFilter::all ? 1 : 0) + (kind ? 1 : 0) + (trigger ? 1 : 0) + (cameraId ? 1 : 0);
}

// An absent kind or trigger hashes as -1, which keeps it apart from the enum value 0.
std::size_t MediaLibraryFilter::hash() const {
  return qHashMulti(0, static_cast<int>(time), kind ? static_cast<int>(*kind) : -1,
                    trigger ? static_cast<int>(*trigger) : -1, cameraId ? qHash(*cameraId) : 0);
}

// Marks what occurs in flag arrays indexed by enum value, then reads them in index order, which
// gives declaration order without duplicates. The sizes 2 and 6 must cover the enums; a new kind
// or trigger needs a larger array and loop bound.
MediaLibraryFilterOptions MediaLibraryFilterOptions::fromItems(const QList<MediaLibraryItem> &items) {
  static const MediaLibraryFilterOptions empty;
  if (items.isEmpty()) return empty;
  bool kinds[2] = {false, false};
  bool triggers[6] = {false, false, false, false, false, false};
  QSet<QString> cameras;
  for (const MediaLibraryItem &item : items) {
    kinds[static_cast<int>(item.kind())] = true;
    triggers[static_cast<int>(item.trigger())] = true;
    cameras.insert(item.cameraId());
  }
  MediaLibraryFilterOptions options;
  for (int i = 0; i < 2; ++i) {
    if (kinds[i]) options.kinds.append(static_cast<MediaLibraryKind>(i));
  }
  for (int i = 0; i < 6; ++i) {
    if (triggers[i]) options.triggers.append(static_cast<MediaLibraryTrigger>(i));
  }
  // QSet has no defined order, so the sort below is needed for equal sets of cameras to compare
  // and hash as equal.
  options.cameraIds = QList<QString>(cameras.begin(), cameras.end());
  // QString's operator< compares UTF-16 code units.
  std::sort(options.cameraIds.begin(), options.cameraIds.end());
  return options;
}

// Each step feeds the next seed, so the result depends on order; fromItems() supplies the lists in
// a fixed one.
std::size_t MediaLibraryFilterOptions::hash() const {
  std::size_t seed = 0;
  for (MediaLibraryKind kind : kinds) seed = qHashMulti(seed, static_cast<int>(kind));
  for (MediaLibraryTrigger trigger : triggers) seed = qHashMulti(seed, static_cast<int>(trigger));
  for (const QString &camera : cameraIds) seed = qHashMulti(seed, camera);
  return seed;
}

std::optional<int> mediaLibraryTimeFilterDays(MediaLibraryTimeFilter time) {
  switch (time) {
    case MediaLibraryTimeFilter::all: return std::nullopt;
    case MediaLibraryTimeFilter::today: return 1;
    case MediaLibraryTimeFilter::last7Days: return 7;
    case MediaLibraryTimeFilter::last30Days: return 30;
  }
  return std::nullopt;
}

// The conditions combine with "and", and an unset one lets everything through, so a default filter
// returns all items.
QList<MediaLibraryItem> filterMediaLibraryItems(const MediaLibraryFilter &filter, const QList<MediaLibraryItem> &items,
                                                const QDateTime &now, const MediaLibraryLocalCalendar &calendar) {
  std::optional<MediaLibraryUtcWindow> window;
  if (const std::optional<int> days = mediaLibraryTimeFilterDays(filter.time)) {
    window = calendar.daysEndingToday(*days, now);
  }
  QList<MediaLibraryItem> kept;
  for (const MediaLibraryItem &item : items) {
    if (window && !window->contains(item.capturedAtUtc())) continue;
    if (filter.kind && item.kind() != *filter.kind) continue;
    if (filter.trigger && item.trigger() != *filter.trigger) continue;
    if (filter.cameraId && item.cameraId() != *filter.cameraId) continue;
    kept.append(item);
  }
  return kept;
}

}  // namespace qf
