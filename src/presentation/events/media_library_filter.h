#pragma once
// The saved-media filter: an immutable record of a time window measured in local calendar days, a
// kind, a trigger and a camera; the choices a set of items offers; and the filtering itself. Pure
// values, no input or output; the local calendar reads the operating system's time zone. UI thread.
#include "domain/media/media_library_item.h"
#include "domain/media/media_library_kinds.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstddef>
#include <optional>

namespace qf {

// "All time", "Today", "Last 7 days", "Last 30 days".
QString mediaLibraryTimeFilterLabel(MediaLibraryTimeFilter time);

// A half-open range of UTC instants; construction throws std::invalid_argument unless both are UTC
// and end is strictly after start.
class MediaLibraryUtcWindow {
 public:
  MediaLibraryUtcWindow(QDateTime start, QDateTime end);
  const QDateTime &start() const { return start_; }
  const QDateTime &end() const { return end_; }
  bool contains(const QDateTime &instant) const;

 private:
  QDateTime start_;
  QDateTime end_;
};

class MediaLibraryLocalCalendar {
 public:
  virtual ~MediaLibraryLocalCalendar() = default;
  // The `dayCount` local calendar days ending with today's; std::invalid_argument ("dayCount: must be
  // 1 through 366") outside 1..366.
  virtual MediaLibraryUtcWindow daysEndingToday(int dayCount, const QDateTime &now) const = 0;
};

// Over the operating system's local time zone; a day is as long as the local calendar makes it.
class SystemMediaLibraryLocalCalendar final : public MediaLibraryLocalCalendar {
 public:
  MediaLibraryUtcWindow daysEndingToday(int dayCount, const QDateTime &now) const override;
};

// The arguments of MediaLibraryFilter::copyWith: an absent field keeps the current value; a present
// but empty kind, trigger or camera clears it.
struct MediaLibraryFilterChanges {
  std::optional<MediaLibraryTimeFilter> time;
  std::optional<std::optional<MediaLibraryKind>> kind;
  std::optional<std::optional<MediaLibraryTrigger>> trigger;
  std::optional<std::optional<QString>> cameraId;
};

struct MediaLibraryFilter {
  MediaLibraryTimeFilter time = MediaLibraryTimeFilter::all;
  std::optional<MediaLibraryKind> kind;
  std::optional<MediaLibraryTrigger> trigger;
  std::optional<QString> cameraId;

  MediaLibraryFilter copyWith(const MediaLibraryFilterChanges &changes) const;
  // 0 to 4: the time window, kind, trigger and camera that are set.
  int activeFilterCount() const;
  bool isActive() const { return activeFilterCount() > 0; }
  bool operator==(const MediaLibraryFilter &) const = default;
  std::size_t hash() const;
};

struct MediaLibraryFilterOptions {
  QList<MediaLibraryKind> kinds;        // declaration order
  QList<MediaLibraryTrigger> triggers;  // declaration order
  QList<QString> cameraIds;             // ascending by UTF-16 code unit

  static MediaLibraryFilterOptions fromItems(const QList<MediaLibraryItem> &items);
  bool operator==(const MediaLibraryFilterOptions &) const = default;
  std::size_t hash() const;
};

// The items that pass `filter` at `now`, in input order; the window is computed once per call.
QList<MediaLibraryItem> filterMediaLibraryItems(
    const MediaLibraryFilter &filter, const QList<MediaLibraryItem> &items, const QDateTime &now,
    const MediaLibraryLocalCalendar &calendar = SystemMediaLibraryLocalCalendar());

// 1, 7 or 30 for the windows; none for `all`.
std::optional<int> mediaLibraryTimeFilterDays(MediaLibraryTimeFilter time);

}  // namespace qf
