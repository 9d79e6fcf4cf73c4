/*
 * Builds the editor's cards for motion zones and the schedule, and the row that switches between
 * side by side and stacked. Edits go from the controls to the controller, which accepts or refuses
 * them; an accepted edit clears the input marks. The draft comes back through the update()
 * methods, which write it into the controls. Handlers test the controller for null before using
 * it. The map holds the chosen zone, and the zone cards read it from there.
 */
#include "presentation/motion_settings/motion_settings_cards.h"

#include "presentation/common/quillfence_theme.h"
#include "presentation/motion_settings/camera_motion_zone_map.h"
#include "presentation/common/toggle_chip.h"
#include "presentation/parts/screen_parts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>

#include <array>

namespace qf {
namespace {

QLabel *motionColoredLabel(const QString &text, QRgb color, const QString &key = QString()) {
  // QLabel draws its text in the WindowText role, so changing that one role recolours the text.
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::bodyMedium);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgb(color));
  label->setPalette(palette);
  if (!key.isEmpty()) label->setObjectName(key);
  return label;
}

QPushButton *motionChip(const QString &text, const QString &key) { return toggleChip(text, key); }

// The box is returned without a parent; the caller must put it into a parent or layout, which then
// owns it together with the control.
QWidget *motionLabelled(const QString &label, QWidget *control) {
  auto *box = new QWidget;
  auto *column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(plainTextLabel(label, QuillfenceTextStyle::bodyMedium, false));
  column->addWidget(control);
  return box;
}

}  // namespace

MotionAdaptiveRow::MotionAdaptiveRow(QWidget *first, QWidget *second, std::function<bool(int)> stacked,
                                     Qt::Alignment stackedSecondAlignment, QWidget *parent)
    : QWidget(parent),
      first_(first),
      second_(second),
      rule_(std::move(stacked)),
      stackedAlignment_(stackedSecondAlignment) {
  // The row owns both widgets directly, so they survive when arrange() deletes the layout. It
  // starts unstacked, and the rule is first asked on a resize, when the width is real.
  first_->setParent(this);
  second_->setParent(this);
  arrange(false);
}

void MotionAdaptiveRow::arrange(bool stacked) {
  stacked_ = stacked;
  // A widget takes no second layout while it has one, so the old one must go before the new one is
  // created. Deleting a layout leaves its widgets alive, and on the first call there is none to
  // delete.
  delete layout();
  QBoxLayout *layout =
      stacked ? static_cast<QBoxLayout *>(new QVBoxLayout(this)) : static_cast<QBoxLayout *>(new QHBoxLayout(this));
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  // The order is reversed here, which puts the first widget at the far right edge. When stacked,
  // this setting has no effect and the first widget stays on top.
  if (!stacked && rowAtEnd_) {
    layout->addStretch(1);
    layout->addWidget(second_);
    layout->addWidget(first_);
    return;
  }
  const Qt::Alignment inRow = topAligned_ ? Qt::AlignTop : Qt::Alignment();
  // In a row the first widget takes the spare width. Top alignment keeps two widgets of different
  // heights level at their upper edges.
  layout->addWidget(first_, stacked ? 0 : 1, stacked ? Qt::Alignment() : inRow);
  layout->addWidget(second_, 0, stacked ? stackedAlignment_ : inRow);
}

void MotionAdaptiveRow::setTopAligned(bool top) {
  // Rebuilt at once, because the setting is read only while arranging.
  topAligned_ = top;
  arrange(stacked_);
}

void MotionAdaptiveRow::setRowAtEnd(bool atEnd) {
  rowAtEnd_ = atEnd;
  arrange(stacked_);
}

// Compares with the current state, so the layout is rebuilt only when the answer changes and not
// on each resize step. The rules in these cards also read the text scale, so a change of scale
// without a resize takes effect only when this runs.
void MotionAdaptiveRow::rearrange() {
  const bool stacked = rule_(width());
  if (stacked != stacked_) arrange(stacked);
}

void MotionAdaptiveRow::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  rearrange();
}

QFrame *motionEditorCard(const QString &key, IconName icon, const QString &title, const QString &subtitle,
                         QWidget *content) {
  auto *card = new QFrame;
  card->setObjectName(key);
  // Selecting by object name keeps the border off the card's children, so the name set above and
  // the one in the style must be the same.
  card->setStyleSheet(QStringLiteral("#%1 { border: 1px solid %2; border-radius: 18px; }")
                          .arg(key, QColor::fromRgb(theme_colors::kOutline).name()));
  auto *column = new QVBoxLayout(card);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(12);
  auto *header = new QHBoxLayout;
  header->setSpacing(12);
  auto *iconView = new IconView(icon, QColor::fromRgb(theme_colors::kAccent), 24);
  iconView->setObjectName(key + QStringLiteral("-icon"));
  header->addWidget(iconView, 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleMedium));
  texts->addWidget(plainTextLabel(subtitle, QuillfenceTextStyle::bodyMedium));
  header->addLayout(texts, 1);
  column->addLayout(header);
  column->addWidget(content);
  return card;
}

// A card is built for one zone id and one number of vertices; update() later changes values but
// adds no fields. MotionZonesEditor replaces the card when either differs.
MotionZoneCard::MotionZoneCard(CameraMotionSettingsController *controller, MotionSettingsForm *form,
                               const MotionDetectionProfileZone &zone, std::size_t position, MotionInputMarks marks,
                               QWidget *parent)
    : QFrame(parent),
      controller_(controller),
      zoneId_(zone.id()),
      zoneName_(zone.displayName()),
      marks_(std::move(marks)) {
  setObjectName(QStringLiteral("motion-zone-") + zoneId_);
  markMotionAnswerColumn(this);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(8);
  const QString zoneId = zoneId_;
  // Which shape of the map is this zone: its colour there, and whether it is the one being edited.
  auto *marker = new QHBoxLayout;
  marker->setSpacing(8);
  swatch_ = new IconView("circle"_icon, motionZoneColor(position), 14);
  swatch_->setObjectName(QStringLiteral("motion-zone-swatch-") + zoneId);
  marker->addWidget(swatch_, 0, Qt::AlignVCenter);
  where_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  where_->setObjectName(QStringLiteral("motion-zone-on-map-") + zoneId);
  marker->addWidget(where_, 1);
  column->addLayout(marker);
  // Needs the swatch and the label to exist. The label is still empty, so this first call gets
  // past the unchanged-text test and sets the colour and font as well.
  setPosition(position, false);
  name_ = new MotionZoneNameField(
      form, QStringLiteral("motion-zone-name-") + zoneId,
      [this](const QString &name) { return controller_ && controller_->setZoneName(zoneId_, name); }, marks_);
  delete_ = new QPushButton;
  delete_->setObjectName(QStringLiteral("motion-zone-delete-") + zoneId);
  setButtonIcon(delete_, "delete"_icon, QColor::fromRgb(theme_colors::kStrongText), 24);
  // An icon button's 44 x 44 target, without the text buttons' least size and padding, which would
  // make it taller than the name field's row it stands in.
  delete_->setFixedSize(44, 44);
  // The 42 pixel minimum plus a 1 pixel border on both sides makes the fixed 44, and a radius of
  // 22 makes it round.
  delete_->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 22px; min-width: 42px;"
                                        " min-height: 42px; padding: 0px; }")
                             .arg(QColor::fromRgb(theme_colors::kOutline).name()));
  delete_->setAccessibleName(QStringLiteral("Delete ") + zoneName_);
  // The removal can lead to MotionZonesEditor::update() and the retirement of this very card, and
  // marks_ is still used afterwards. The card must therefore outlive its own click handler.
  connect(delete_, &QPushButton::clicked, this, [this] {
    if (controller_ && controller_->removeZone(zoneId_)) marks_.clear();
  });
  // Stacks at a width of 359 but not at 360, or at any width once the text scale exceeds 1.3.
  column->addWidget(new MotionAdaptiveRow(
      name_, delete_, [](int width) { return width < 360 || textScaleFactor() > 1.3; }, Qt::AlignRight));

  coordinatesToggle_ = new QToolButton;
  coordinatesToggle_->setObjectName(QStringLiteral("motion-zone-coordinates-") + zoneId);
  coordinatesToggle_->setCheckable(true);
  coordinatesToggle_->setText(QStringLiteral("Exact vertex coordinates"));
  coordinatesToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  coordinatesToggle_->setArrowType(Qt::RightArrow);
  column->addWidget(coordinatesToggle_);
  // The count is written once, which holds because a changed number of vertices brings a new card.
  // One basis point is 0.01%.
  column->addWidget(plainTextLabel(QStringLiteral("%1 points \u00B7 0.01% precision").arg(zone.vertices().size()),
                                   QuillfenceTextStyle::bodyMedium));
  coordinates_ = new QWidget;
  markMotionAnswerColumn(coordinates_);
  auto *rows = new QVBoxLayout(coordinates_);
  rows->setContentsMargins(0, 0, 0, 0);
  for (std::size_t i = 0; i < zone.vertices().size(); ++i) {
    const int index = static_cast<int>(i);
    // Object names count from 0 and labels from 1: the field named with "v0-x" reads "Point 1 X
    // percent".
    const QString prefix = QStringLiteral("motion-zone-%1-v%2-").arg(zoneId).arg(index);
    // Shared by both fields of a vertex; each passes nullopt for the axis it does not edit. A
    // missing controller counts as a refusal.
    const auto commit = [this, index](std::optional<int> x, std::optional<int> y) {
      const bool accepted = controller_ && controller_->setZoneVertexCoordinate(zoneId_, index, x, y);
      if (accepted) marks_.clear();
      return accepted;
    };
    // Returns a function instead of a finished text, so the zone's name is read when the place is
    // asked for. After a rename it gives the new name, such as "Porch, Point 1 X percent".
    const auto where = [this](const QString &label) {
      return [this, label] { return zoneName_ + QStringLiteral(", ") + label; };
    };
    const QString xLabel = QStringLiteral("Point %1 X percent").arg(index + 1);
    const QString yLabel = QStringLiteral("Point %1 Y percent").arg(index + 1);
    auto *x = new MotionBasisPointField(
        form, prefix + QStringLiteral("x"), xLabel, [commit](int value) { return commit(value, std::nullopt); },
        where(xLabel), marks_);
    auto *y = new MotionBasisPointField(
        form, prefix + QStringLiteral("y"), yLabel, [commit](int value) { return commit(std::nullopt, value); },
        where(yLabel), marks_);
    auto *pair = new MotionAdaptiveRow(x, y, [](int width) { return width < 340 || textScaleFactor() > 1.3; });
    pair->setTopAligned(true);
    rows->addWidget(pair);
    // Kept in vertex order, because update() matches fields to vertices by index.
    vertexFields_.emplace_back(x, y);
  }
  // Collapsed at first; its fields stay alive, so they still take part in the form either way.
  coordinates_->setVisible(false);
  column->addWidget(coordinates_);
  connect(coordinatesToggle_, &QToolButton::toggled, this, [this](bool open) {
    coordinates_->setVisible(open);
    coordinatesToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  });
}

// Goes through the button so that its toggled signal shows the fields and turns the arrow. If they
// are already open, nothing happens.
void MotionZoneCard::showCoordinates() { coordinatesToggle_->setChecked(true); }

void MotionZoneCard::setPosition(std::size_t position, bool chosen) {
  const QColor color = motionZoneColor(position);
  swatch_->setIcon("circle"_icon, color);
  const QString text = chosen ? QStringLiteral("%1 on the map \u00B7 chosen").arg(motionZoneColorName(position))
                              : QStringLiteral("%1 on the map").arg(motionZoneColorName(position));
  // The text contains the colour's name and the chosen state, and these two decide the palette and
  // font, so an equal text means the style is right too. Position 1, chosen, reads "Blue on the
  // map · chosen".
  if (where_->text() == text) return;
  where_->setText(text);
  QPalette palette = where_->palette();
  palette.setColor(QPalette::WindowText, chosen ? color : QColor::fromRgb(theme_colors::kMutedText));
  where_->setPalette(palette);
  QFont font = where_->font();
  font.setBold(chosen);
  where_->setFont(font);
}

// The last remaining zone can be edited but not deleted, so the two flags come separately. The
// name is stored first, as the coordinate fields use it to say where they are.
void MotionZoneCard::update(const MotionDetectionProfileZone &zone, bool enabled, bool deletable) {
  zoneName_ = zone.displayName();
  name_->setName(zone.displayName(), enabled);
  delete_->setEnabled(deletable);
  delete_->setToolTip(deletable ? QStringLiteral("Delete ") + zone.displayName()
                                : QStringLiteral("At least one motion zone is required"));
  // An icon alone: it is spoken by what it deletes; why it cannot is its description.
  delete_->setAccessibleName(QStringLiteral("Delete ") + zone.displayName());
  delete_->setAccessibleDescription(deletable ? QString() : delete_->toolTip());
  // Bounded by both counts, so a zone with fewer or more vertices than the card has fields cannot
  // read past either list.
  for (std::size_t i = 0; i < vertexFields_.size() && i < zone.vertices().size(); ++i) {
    vertexFields_[i].first->setValue(zone.vertices()[i].x, enabled);
    vertexFields_[i].second->setValue(zone.vertices()[i].y, enabled);
  }
}

// Creates no zone cards and leaves the map read-only and the add button without text; the first
// update() supplies all three from the draft.
MotionZonesEditor::MotionZonesEditor(CameraMotionSettingsController *controller, MotionSettingsForm *form,
                                     const MotionDetectionProfile &draft, MotionInputMarks marks, QWidget *parent)
    : QWidget(parent), controller_(controller), form_(form), marks_(std::move(marks)) {
  markMotionAnswerColumn(this);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // Runs for each drag step. A refused step leaves the draft alone and marks the map with the
  // message; the next accepted one clears it.
  map_ = new MotionZoneMap(draft, false, [this](const QString &zoneId, int vertexIndex, MotionDetectionProfilePoint p) {
    if (controller_ && controller_->setZoneVertex(zoneId, vertexIndex, p.x, p.y)) {
      marks_.clear();
    } else {
      marks_.mark(QString::fromUtf8(kMotionGeometryRejectedMessage), map_);
    }
  });
  column->addWidget(map_);
  // The zone being edited is the one on the map whose vertex was taken, or the one whose card holds
  // the focus; the map and that card both say so.
  connect(map_, &MotionZoneMap::zoneChosen, this, &MotionZonesEditor::choose);
  // The signal covers the whole application, so the search climbs from the newly focused widget to
  // a card whose parent is this editor. Cards of another editor are passed over. Focus on
  // something else, or on nothing when the application loses it, keeps the last choice.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
    for (QWidget *above = now; above; above = above->parentWidget()) {
      if (auto *card = qobject_cast<MotionZoneCard *>(above); card && card->parentWidget() == this) {
        choose(card->zoneId());
        return;
      }
    }
  });
  QLabel *copy = plainTextLabel(QStringLiteral("This diagram contains no camera image. Drag a vertex, or use the "
                                               "exact 0.01% coordinate fields below."),
                                QuillfenceTextStyle::bodyMedium);
  copy->setObjectName(QStringLiteral("motion-zone-map-copy"));
  column->addWidget(copy);
  cardsColumn_ = new QVBoxLayout;
  cardsColumn_->setSpacing(6);
  column->addLayout(cardsColumn_);
  add_ = themedButton(QString(), ButtonKind::outlined, "plus"_icon);
  add_->setObjectName(QStringLiteral("motion-zone-add"));
  connect(add_, &QPushButton::clicked, this, [this] {
    if (controller_ && controller_->addZone()) marks_.clear();
  });
  column->addWidget(add_, 0, Qt::AlignLeft);
  // A taller card (beside Detection and Schedule) keeps its content at the top.
  column->addStretch(1);
}

// The map gets the draft first, since that can drop a deleted chosen zone before showChosen()
// reads it.
void MotionZonesEditor::update(const MotionDetectionProfile &draft, bool enabled) {
  map_->setProfile(draft);
  map_->setEditingEnabled(enabled);
  std::vector<std::pair<QString, std::size_t>> shape;
  for (const auto &zone : draft.zones()) shape.emplace_back(zone.id(), zone.vertices().size());
  // The shape is the ordered list of zone ids and vertex counts. Renaming a zone or moving a
  // vertex leaves it equal, so the cards and the focus in their fields survive; adding, deleting
  // or reordering zones rebuilds them all.
  if (shape != cardShape_) {
    // One of these may be the card whose delete button is being handled right now, so they are
    // handed over for retirement and not deleted on the spot.
    for (auto *card : cards_) retireMotionSettingsWidget(card);
    cards_.clear();
    for (std::size_t position = 0; position < draft.zones().size(); ++position) {
      const auto &zone = draft.zones()[position];
      auto *card = new MotionZoneCard(controller_, form_, zone, position, marks_);
      cardsColumn_->addWidget(card);
      // Shown at once, not on the layout's next turn: the new card is the one a person sees next.
      if (isVisible()) card->show();
      cards_.push_back(card);
    }
    cardShape_ = shape;
  }
  const bool deletable = enabled && draft.zones().size() > 1;
  // Equal shapes mean equal counts in the same order, so card i belongs to zone i.
  for (std::size_t i = 0; i < cards_.size(); ++i) cards_[i]->update(draft.zones()[i], enabled, deletable);
  showChosen();
  // At or above the limit counts as full, so a draft that already exceeds it cannot grow either.
  const bool full = draft.zones().size() >= static_cast<std::size_t>(CameraMotionSettingsController::kMaxEditableZones);
  add_->setText(full ? QStringLiteral("Four-zone limit reached") : QStringLiteral("Add motion zone"));
  add_->setEnabled(enabled && !full);
}

// Both a press on the map and focus in a card arrive here. Setting the zone on the map emits
// nothing, so it does not lead back to this method.
void MotionZonesEditor::choose(const QString &zoneId) {
  map_->setChosenZone(zoneId);
  showChosen();
}

void MotionZonesEditor::showChosen() {
  const std::optional<QString> &chosen = map_->chosenZone();
  // The index is also the zone's colour position, so cards and map shapes match. With nothing
  // chosen the comparison is skipped and each card is shown as not chosen.
  for (std::size_t i = 0; i < cards_.size(); ++i) cards_[i]->setPosition(i, chosen && cards_[i]->zoneId() == *chosen);
}

// Shows no schedule until update() supplies a draft. The chips are connected to clicked, which
// setChecked() does not emit, so render() can set them without causing new edits.
MotionScheduleEditor::MotionScheduleEditor(CameraMotionSettingsController *controller, MotionInputMarks marks,
                                           QWidget *parent)
    : QWidget(parent), controller_(controller), marks_(std::move(marks)) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  always_ = motionChip(QStringLiteral("Always"), QStringLiteral("motion-schedule-always"));
  custom_ = motionChip(QStringLiteral("Custom"), QStringLiteral("motion-schedule-custom"));
  auto *choices = new QHBoxLayout;
  choices->addWidget(always_);
  choices->addWidget(custom_);
  choices->addStretch(1);
  column->addLayout(choices);
  // Deselecting a chip changes nothing: render() puts the selection back.
  connect(always_, &QPushButton::clicked, this, [this](bool checked) {
    if (checked && controller_) accepted(controller_->setScheduleAlways());
    render();
  });
  connect(custom_, &QPushButton::clicked, this, [this](bool checked) {
    if (checked && controller_) accepted(controller_->setScheduleCustom());
    render();
  });
  differentTimes_ = motionColoredLabel(
      QStringLiteral("This saved schedule has different times by day. Choose Always, then Custom, to replace it with "
                     "one shared daily window."),
      theme_colors::kInformation, QStringLiteral("motion-schedule-different-times"));
  column->addWidget(differentTimes_);

  shared_ = new QWidget;
  auto *sharedColumn = new QVBoxLayout(shared_);
  sharedColumn->setContentsMargins(0, 0, 0, 0);
  sharedColumn->setSpacing(8);
  sharedColumn->addWidget(plainTextLabel(QStringLiteral("Active weekdays"), QuillfenceTextStyle::titleMedium));
  auto *days = new QHBoxLayout;
  days->setSpacing(6);
  static const std::array<const char *, 7> names = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // Monday is 1 and Sunday 7, while the lists count from 0: Wed is weekday 3 at index 2.
  for (int weekday = 1; weekday <= 7; ++weekday) {
    auto *chip =
        motionChip(QString::fromLatin1(names[weekday - 1]), QStringLiteral("motion-schedule-weekday-%1").arg(weekday));
    connect(chip, &QPushButton::clicked, this, [this, weekday](bool checked) {
      if (controller_) accepted(controller_->setScheduleWeekday(weekday, checked));
      // The chip has already flipped itself when the click arrives; rendering puts it back to what
      // the draft says if the edit was refused.
      render();
    });
    days->addWidget(chip);
    weekdays_.push_back(chip);
  }
  days->addStretch(1);
  sharedColumn->addLayout(days);
  start_ = new QComboBox;
  start_->setObjectName(QStringLiteral("motion-schedule-start"));
  start_->setAccessibleName(QStringLiteral("Starts"));
  end_ = new QComboBox;
  end_->setObjectName(QStringLiteral("motion-schedule-end"));
  end_->setAccessibleName(QStringLiteral("Ends"));
  // activated comes from a person's choice and not from refilling the box. The item's data carries
  // the minute of the day, such as 480 for eight in the morning, so the shown text is not parsed.
  connect(start_, &QComboBox::activated, this, [this](int index) {
    if (controller_) accepted(controller_->setScheduleStartMinute(start_->itemData(index).toInt()));
    render();
  });
  connect(end_, &QComboBox::activated, this, [this](int index) {
    if (controller_) accepted(controller_->setScheduleEndMinute(end_->itemData(index).toInt()));
    render();
  });
  times_ = new MotionAdaptiveRow(motionLabelled(QStringLiteral("Starts"), start_),
                                 motionLabelled(QStringLiteral("Ends"), end_),
                                 [](int width) { return width < 420 || textScaleFactor() > 1.3; });
  sharedColumn->addWidget(times_);
  overnight_ =
      motionColoredLabel(QStringLiteral("Overnight window \u00B7 each selected day continues into the following day."),
                         theme_colors::kAccent, QStringLiteral("motion-schedule-overnight-copy"));
  sharedColumn->addWidget(overnight_);
  column->addWidget(shared_);
  clockCopy_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  clockCopy_->setObjectName(QStringLiteral("motion-schedule-dst-copy"));
  column->addWidget(clockCopy_);
}

// A refused edit leaves the existing marks standing.
void MotionScheduleEditor::accepted(bool accepted) {
  if (accepted) marks_.clear();
}

void MotionScheduleEditor::update(const MotionDetectionProfile &draft, bool enabled) {
  // Kept because the click handlers render again later without being given a draft.
  draft_ = draft;
  enabled_ = enabled;
  render();
}

void MotionScheduleEditor::fillTimes(QComboBox *box, int value, int other, bool isEnd) {
  // Clearing and refilling changes the current index several times; blocking the signals keeps
  // that from looking like a new selection. If no option equals the value, the first one stays
  // current.
  const QSignalBlocker blocker(box);
  box->clear();
  for (const int minute : motionScheduleTimeOptions(value, other, isEnd)) {
    box->addItem(formatMotionMinuteOfDay(minute), minute);
    if (minute == value) box->setCurrentIndex(box->count() - 1);
  }
}

void MotionScheduleEditor::render() {
  if (!draft_) return;
  const auto &schedule = draft_->schedule();
  always_->setChecked(schedule.isAlways());
  custom_->setChecked(!schedule.isAlways());
  always_->setEnabled(enabled_);
  custom_->setEnabled(enabled_);
  const auto shape = CameraMotionSettingsController::sharedScheduleShapeOf(draft_);
  // A custom schedule without one shared window shows this notice, and the weekday and time
  // controls are hidden, as they could not represent it.
  differentTimes_->setVisible(!schedule.isAlways() && !shape);
  shared_->setVisible(shape.has_value());
  if (shape) {
    for (int weekday = 1; weekday <= 7; ++weekday) {
      weekdays_[weekday - 1]->setChecked(shape->weekdays.count(weekday) > 0);
      weekdays_[weekday - 1]->setEnabled(enabled_);
    }
    // Each box gets its own time first and the opposite one second, since the offered times depend
    // on both. A change to either therefore refills the two.
    fillTimes(start_, shape->startMinuteOfDay, shape->endMinuteOfDay, false);
    fillTimes(end_, shape->endMinuteOfDay, shape->startMinuteOfDay, true);
    start_->setEnabled(enabled_);
    end_->setEnabled(enabled_);
    // A window from 1320 to 360, ten in the evening to six in the morning, is overnight; 480 to
    // 1080 is not, and neither are equal times.
    overnight_->setVisible(shape->endMinuteOfDay < shape->startMinuteOfDay);
  }
  clockCopy_->setText(schedule.clock() == MotionScheduleClock::local
                          ? QStringLiteral("Custom times use this device\u2019s local wall clock. Daylight-saving "
                                           "changes follow the operating system; skipped or repeated local times can "
                                           "shorten, skip, or repeat part of a window.")
                          : QStringLiteral("This imported profile uses UTC. Its times do not shift for daylight-saving "
                                           "changes; weekday and time edits remain in UTC."));
}

}  // namespace qf
