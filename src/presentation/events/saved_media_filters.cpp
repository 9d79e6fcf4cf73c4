/*
 * Builds the filter card: a header with the result count, the active count and a Clear button,
 * above four drop-downs in a grid that adapts to its width. The card keeps no filter state of its
 * own. Each drop-down starts from the filter in the given state, changes one field and hands the
 * result to setFilter, so the caller has to build a new card to show the new state. While the
 * state is busy, the drop-downs and Clear are disabled.
 */
#include "presentation/common/breakpoint_row.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/events/media_presentation_formatters.h"
#include "presentation/events/saved_media_views.h"
#include "presentation/parts/screen_parts.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {
namespace {

// One entry of a drop-down. An empty value stands for no restriction in the type, trigger and
// camera lists; the time list uses its own "all" value instead.
template <typename Value>
struct FilterChoice {
  std::optional<Value> value;
  QString label;
};

// A drop-down over typed choices; the current value not among them becomes "Unavailable <field>".
template <typename Value>
QComboBox *filterDropdown(const QString &key, const QString &fieldLabel, const std::optional<Value> &current,
                          QList<FilterChoice<Value>> choices, bool enabled,
                          std::function<void(const std::optional<Value> &)> select) {
  int selected = -1;
  for (int i = 0; i < choices.size(); ++i) {
    if (choices.at(i).value == current) {
      selected = i;
      break;
    }
  }
  // A filter can name a value that the options no longer offer, such as a camera id missing from
  // the list. Adding an entry for it lets the box show the filter in force; otherwise there would
  // be no valid index to select.
  if (selected < 0) {
    choices.append({current, QStringLiteral("Unavailable ") + fieldLabel.toLower()});
    selected = static_cast<int>(choices.size() - 1);
  }
  auto *box = new QComboBox;
  box->setObjectName(key);
  box->setAccessibleName(fieldLabel);
  box->setToolTip(fieldLabel);
  box->setMinimumHeight(48);
  // The width follows the minimum of eight characters and not the longest entry, so a long camera
  // name does not force its column wider.
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(8);
  for (const FilterChoice<Value> &choice : choices) box->addItem(choice.label);
  box->setCurrentIndex(selected);
  box->setEnabled(enabled);
  // activated fires on a user's choice and not on setCurrentIndex, so building the box never calls
  // select. It also fires when the current entry is picked again, which the index check drops. The
  // choices are captured by value because the list is gone once this function returns.
  QObject::connect(box, &QComboBox::activated, box, [choices, selected, select = std::move(select)](int index) {
    if (index < 0 || index >= choices.size() || index == selected) return;
    // Two entries may carry the same value; moving between them changes nothing in the filter.
    if (choices.at(index).value == choices.at(selected).value) return;
    select(choices.at(index).value);
  });
  return box;
}

// The field grid: rebuilds its columns from its own width.
class FilterGrid : public QWidget {
 public:
  explicit FilterGrid(QList<QWidget *> fields) : fields_(std::move(fields)) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(12);
    // One column is used until the first resize event gives a real width. Adding the fields to the
    // installed layout also makes this widget their parent, so they are deleted with it.
    arrange(1);
  }

 protected:
  void resizeEvent(QResizeEvent *event) override {
    QWidget::resizeEvent(event);
    const int columns = savedMediaFilterColumns(width(), textScaleFactor());
    // The fields are moved only when the column count changes, so most steps of a window drag
    // leave the grid alone.
    if (columns != columns_) arrange(columns);
  }

 private:
  void arrange(int columns) {
    columns_ = columns;
    setObjectName(QStringLiteral("saved-media-filter-grid-%1-columns").arg(columns));
    // Each field leaves its old cell before it is added again, so that it has only one place in
    // the layout.
    for (QWidget *field : fields_) grid_->removeWidget(field);
    // QGridLayout keeps a column's stretch after its widgets leave. Going from four columns to
    // two, columns 2 and 3 must return to 0 or they would still claim width. The bound 4 matches
    // the largest result of savedMediaFilterColumns.
    for (int i = 0; i < 4; ++i) grid_->setColumnStretch(i, i < columns ? 1 : 0);
    // Fields fill row by row: with two columns, index 3 goes to row 3 / 2 = 1, column 3 % 2 = 1.
    for (int i = 0; i < fields_.size(); ++i) grid_->addWidget(fields_.at(i), i / columns, i % columns);
  }

  QList<QWidget *> fields_;
  QGridLayout *grid_;
  int columns_ = 0;
};

}  // namespace

// Large text overrides width: 1000 wide gives four columns at scale 1.0 but one at 1.5. The widths
// are checked from the widest down, and a result above 4 would need the stretch loop in
// FilterGrid::arrange to grow with it.
int savedMediaFilterColumns(double width, double textScale) {
  if (textScale > 1.3) return 1;
  if (width >= 920) return 4;
  if (width >= 500) return 2;
  return 1;
}

// state.items must point to a list, since it is read without a check. The callbacks are copied
// into the controls, so they must stay callable for as long as the card exists.
QWidget *buildSavedMediaFilters(const LocalMediaLibraryViewState &state, const SafeCameraLabels &labels,
                                std::function<void(const MediaLibraryFilter &)> setFilter,
                                std::function<void()> clearFilter) {
  const MediaLibraryFilter filter = state.filter;
  const bool busy = state.isBusy();
  const int active = filter.activeFilterCount();
  // This counts the items now on screen, which can be fewer than the matches when further ones
  // wait behind the section's "show more" button.
  const auto visible = static_cast<int>(state.visibleItems.size());
  const auto total = static_cast<int>(state.items->size());

  auto *card = new QWidget;
  card->setObjectName(QStringLiteral("saved-media-filters"));
  card->setAccessibleName(
      QStringLiteral("Saved media filters. %1 active. Showing %2 of %3 items.").arg(active).arg(visible).arg(total));
  auto *layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  auto *titlesHost = new QWidget;
  auto *titles = new QVBoxLayout(titlesHost);
  titles->setContentsMargins(0, 0, 0, 0);
  titles->addWidget(plainTextLabel(QStringLiteral("Filter saved media"), QuillfenceTextStyle::titleMedium));
  QLabel *count =
      plainTextLabel(QStringLiteral("Showing %1 of %2").arg(visible).arg(total), QuillfenceTextStyle::bodyMedium);
  count->setObjectName(QStringLiteral("saved-media-result-count"));
  count->setAccessibleName(QStringLiteral("Showing %1 of %2 saved media items.").arg(visible).arg(total));
  titles->addWidget(count);
  auto *controls = new QWidget;
  auto *header = new QHBoxLayout(controls);
  header->setContentsMargins(0, 0, 0, 0);
  if (active > 0) {
    QLabel *badge = plainTextLabel(QStringLiteral("%1 active").arg(active), QuillfenceTextStyle::labelSmall, false);
    badge->setObjectName(QStringLiteral("active-media-filter-count"));
    badge->setAccessibleName(active == 1 ? QStringLiteral("1 active filter")
                                         : QStringLiteral("%1 active filters").arg(active));
    badge->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 10px; padding: 2px 8px;")
                             .arg(QColor(theme_colors::kAccent).name()));
    header->addWidget(badge, 0, Qt::AlignVCenter);
  }
  QPushButton *clear = themedButton(QStringLiteral("Clear"), ButtonKind::outlined, "filter-off"_icon);
  clear->setObjectName(QStringLiteral("clear-media-filters"));
  clear->setMinimumHeight(48);
  // Clear is enabled only when there is something to clear and no work is running.
  clear->setEnabled(active > 0 && !busy);
  QObject::connect(clear, &QPushButton::clicked, clear, [clearFilter] { clearFilter(); });
  header->addWidget(clear, 0, Qt::AlignVCenter);
  // Header and controls side by side on a card at least 540 wide at a text scale up to 1.3; else the
  // controls go under the header, to the left.
  BreakpointPlacement placement;
  placement.secondStacked = Qt::AlignLeft;
  auto *top = new BreakpointRow(titlesHost, controls, {540, 1.3}, placement);
  top->setObjectName(QStringLiteral("saved-media-filter-header"));
  layout->addWidget(top);

  QList<FilterChoice<MediaLibraryTimeFilter>> times;
  for (MediaLibraryTimeFilter time : {MediaLibraryTimeFilter::all, MediaLibraryTimeFilter::today,
                                      MediaLibraryTimeFilter::last7Days, MediaLibraryTimeFilter::last30Days}) {
    times.append({time, mediaLibraryTimeFilterLabel(time)});
  }
  QList<FilterChoice<MediaLibraryKind>> kinds{{std::nullopt, QStringLiteral("All types")}};
  // Only kinds listed in the filter options are offered; the triggers and cameras below follow the
  // same rule.
  for (MediaLibraryKind kind : state.filterOptions.kinds) kinds.append({kind, mediaLibraryKindLabel(kind)});
  QList<FilterChoice<MediaLibraryTrigger>> triggers{{std::nullopt, QStringLiteral("All triggers")}};
  for (MediaLibraryTrigger trigger : state.filterOptions.triggers) {
    triggers.append({trigger, mediaLibraryTriggerLabel(trigger)});
  }
  QList<FilterChoice<QString>> cameras;
  for (const QString &id : state.filterOptions.cameraIds) cameras.append({id, labels.labelFor(id)});
  // Labels are compared without case, then with case, then by id, so entries with equal labels
  // still have a fixed order. The comparison reads each value unchecked, which is why the
  // empty-valued "All cameras" entry is added only after sorting.
  std::sort(cameras.begin(), cameras.end(), [](const FilterChoice<QString> &a, const FilterChoice<QString> &b) {
    const int folded = a.label.compare(b.label, Qt::CaseInsensitive);
    if (folded != 0) return folded < 0;
    if (a.label != b.label) return a.label < b.label;
    return *a.value < *b.value;
  });
  cameras.prepend({std::nullopt, QStringLiteral("All cameras")});

  QList<QWidget *> fields;
  // The handlers hold copies of the filter and the callback because they run long after this
  // function has returned.
  fields << filterDropdown<MediaLibraryTimeFilter>(
      QStringLiteral("media-time-filter"), QStringLiteral("Time"), filter.time, times, !busy,
      [filter, setFilter](const std::optional<MediaLibraryTimeFilter> &time) {
        // The time field takes a plain value here, so an empty choice becomes "all".
        setFilter(filter.copyWith({.time = time.value_or(MediaLibraryTimeFilter::all)}));
      });
  fields << filterDropdown<MediaLibraryKind>(
      QStringLiteral("media-kind-filter"), QStringLiteral("Type"), filter.kind, kinds, !busy,
      [filter, setFilter](const std::optional<MediaLibraryKind> &kind) { setFilter(filter.copyWith({.kind = kind})); });
  fields << filterDropdown<MediaLibraryTrigger>(QStringLiteral("media-trigger-filter"), QStringLiteral("Trigger"),
                                                filter.trigger, triggers, !busy,
                                                [filter, setFilter](const std::optional<MediaLibraryTrigger> &trigger) {
                                                  setFilter(filter.copyWith({.trigger = trigger}));
                                                });
  fields << filterDropdown<QString>(
      QStringLiteral("media-camera-filter"), QStringLiteral("Camera"), filter.cameraId, cameras, !busy,
      [filter, setFilter](const std::optional<QString> &camera) { setFilter(filter.copyWith({.cameraId = camera})); });
  layout->addWidget(new FilterGrid(fields));
  return card;
}

}  // namespace qf
