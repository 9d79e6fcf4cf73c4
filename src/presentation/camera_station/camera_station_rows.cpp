/*
 * Builds the widgets of the station's controls and appends each to the column layout as soon as it
 * is made, so the order of the calls is the order on screen. The builder holds just the column and
 * the owner and remembers nothing it has built: text, colours, enabled state and handlers are
 * fixed at the time of the call, and a change needs either the returned pointer or a new build.
 * Click handlers are connected with the owner as context object, which ends them with it. The
 * file-local helpers supply a button that can grow with wrapped text, label styling and screen
 * reader announcements.
 */
#include "presentation/camera_station/camera_station_rows.h"

#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/wrapping_button.h"

#include <QAccessible>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace qf {

namespace {

// Text is dimmed by changing its colour; an icon keeps its tone and is faded to 45% instead.
constexpr double kDisabledIconOpacity = 0.45;

// A control row: a flat button laid out as icon, label and value, whose size comes from that layout
// (a plain button knows only its own text): the row is as tall as its wrapped label and value need
// at the width it has, and never narrower than its longest word.
class ControlRowButton final : public QPushButton {
 public:
  ControlRowButton() {
    // The Fixed vertical policy makes the hinted height binding, which is why sizeHint() has to
    // work out the height for the current width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // Its height is the one its width asks for, so that a layout keeping it at its hinted height keeps
  // every wrapped line.
  QSize sizeHint() const override {
    // Until a layout is installed there is nothing to measure, so the plain button's hint is used;
    // the other overrides also allow for a missing layout.
    if (!layout()) return QPushButton::sizeHint();
    const QSize hint = layout()->sizeHint();
    return width() > 0 ? QSize(hint.width(), heightForWidth(width())) : hint;
  }
  QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint(); }
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override {
    // totalHeightForWidth() also counts the widget's own contents margins, which the layout's
    // plain heightForWidth() leaves out.
    return layout() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
  }

 protected:
  void resizeEvent(QResizeEvent *event) override {
    QPushButton::resizeEvent(event);
    // A new width can change how the texts wrap, so the parent layout has to ask for the hint
    // again. A change of height alone is ignored: it is the outcome of that very request, and
    // answering it would only start another round.
    if (event->oldSize().width() != event->size().width()) updateGeometry();
  }
};

// A row's texts keep their own colour and regular weight: the theme's button colour and bold label
// would otherwise reach the labels inside the row's button.
void keepRowTextStyle(QLabel *label, QRgb color) {
  QFont font = label->font();
  font.setWeight(QFont::Normal);
  label->setFont(font);
  // name() yields #rrggbb, so an alpha value in the colour has no effect here.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgb(color).name()));
}

// Set the accessible name before calling this: the change event goes out at once, and a name set
// afterwards would not be part of the announcement.
void markLiveRegion(QWidget *widget) {
  // Announced when it changes: its name carries the text.
  widget->setAccessibleDescription(QStringLiteral("live"));
  QAccessibleEvent event(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

}  // namespace

// An empty key leaves the label without an object name, so it cannot be looked up by one.
QLabel *StationRowBuilder::title(const QString &text, const QString &key) {
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::titleMedium);
  if (!key.isEmpty()) label->setObjectName(key);
  column_->addWidget(label);
  return label;
}

// Returns the label, not the row around it, so a caller can change the text later while the icon
// stays as built.
QLabel *StationRowBuilder::titleWithIcon(const QString &text, const QString &iconKey, IconName icon,
                                         const QColor &color) {
  auto *row = new QWidget;
  auto *line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::titleMedium);
  line->addWidget(label, 0, Qt::AlignVCenter);
  auto *iconView = new IconView(icon, color, 20);
  iconView->setObjectName(iconKey);
  line->addWidget(iconView, 0, Qt::AlignVCenter);
  // The stretch takes up the spare width; without it the title and icon would be spread apart
  // across the row.
  line->addStretch(1);
  column_->addWidget(row);
  return label;
}

QLabel *StationRowBuilder::text(const QString &text) {
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::bodyMedium);
  column_->addWidget(label);
  return label;
}

QLabel *StationRowBuilder::keyedText(const QString &key, const QString &text, std::optional<QColor> color,
                                     bool liveRegion) {
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::bodyMedium);
  label->setObjectName(key);
  // The name is set ahead of markLiveRegion() below, which announces it.
  label->setAccessibleName(text);
  if (color) label->setStyleSheet(QStringLiteral("color: %1;").arg(color->name()));
  if (liveRegion) markLiveRegion(label);
  column_->addWidget(label);
  return label;
}

// The tone colours both icon and text. The accessible name sits on the box, so the notice is
// announced as one item.
void StationRowBuilder::notice(const QString &key, const QString &text, const QColor &tone, bool liveRegion) {
  auto *box = new QWidget;
  box->setObjectName(key);
  auto *row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  // liveRegion decides more than the announcement: it also picks the icon, screen-lock for a live
  // notice and sun for a fixed one.
  row->addWidget(new IconView(liveRegion ? "screen-lock"_icon : "sun"_icon, tone, 20), 0, Qt::AlignTop);
  QLabel *label = plainTextLabel(text, QuillfenceTextStyle::bodyMedium);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(tone.name()));
  row->addWidget(label, 1);
  box->setAccessibleName(text);
  if (liveRegion) markLiveRegion(box);
  column_->addWidget(box);
}

QPushButton *StationRowBuilder::button(const QString &key, const QString &text, ButtonKind kind, bool enabled,
                                       Action onClick, std::optional<QColor> tone, bool busy,
                                       std::optional<IconName> icon) {
  // A long label ("Camera enrollment unavailable") wraps in the narrow controls column.
  auto *button = new WrappingButton(text);
  themeButton(button, kind, icon);
  button->setObjectName(key);
  button->setEnabled(enabled);
  // A tone counts for filled buttons alone and is ignored for other kinds. The :enabled selector
  // keeps it off a disabled button, which therefore retains its disabled look.
  if (tone && kind == ButtonKind::filled) {
    button->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: #07172E; }").arg(tone->name()));
  }
  // The click is attached only if the button is enabled now. Calling setEnabled(true) on the
  // returned pointer later does not bring the action back; the button has to be built again.
  if (enabled && onClick) QObject::connect(button, &QPushButton::clicked, owner_, std::move(onClick));
  // A small spinner turns in the icon's place while the action runs.
  if (busy) setButtonBusy(button, true, buttonForeground(kind));
  column_->addWidget(button);
  return button;
}

void StationRowBuilder::row(const QString &key, IconName iconName, const QString &label, const QString &value,
                            bool enabled, Action onTap, bool iconMuted) {
  auto *button = new ControlRowButton;
  button->setObjectName(key);
  button->setFlat(true);
  button->setEnabled(enabled);
  // A screen reader gets label and value in one phrase: "Camera" with the value "Front" reads
  // "Camera, Front".
  button->setAccessibleName(label + QStringLiteral(", ") + value);
  button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  auto *line = new QHBoxLayout(button);
  line->setContentsMargins(4, 8, 4, 8);
  line->setSpacing(12);
  const QColor tone = iconMuted ? QColor(theme_colors::kMutedText) : QColor(theme_colors::kStrongText);
  auto *icon = new IconView(iconName, tone, 22);
  icon->setObjectName(key + QStringLiteral("-icon"));
  if (!enabled) {
    // The effect acts on the icon alone, and setGraphicsEffect() hands its ownership to the icon.
    auto *dim = new QGraphicsOpacityEffect(icon);
    dim->setOpacity(kDisabledIconOpacity);
    icon->setGraphicsEffect(dim);
  }
  line->addWidget(icon, 0, Qt::AlignVCenter);
  // A disabled row is dimmed: its label in the muted text colour, like its value.
  QLabel *labelText = plainTextLabel(label, QuillfenceTextStyle::bodyLarge);
  keepRowTextStyle(labelText, enabled ? theme_colors::kStrongText : theme_colors::kMutedText);
  // Lets a press on the text go to the button beneath, so that the label does not become a dead
  // area in the row.
  labelText->setAttribute(Qt::WA_TransparentForMouseEvents);
  line->addWidget(labelText, 1);
  // A long value ("Locked during live session") wraps, aligned to the end, rather than run out of a
  // narrow column.
  QLabel *valueText = plainTextLabel(value, QuillfenceTextStyle::bodyMedium, true);
  valueText->setObjectName(key + QStringLiteral("-value"));
  keepRowTextStyle(valueText, theme_colors::kMutedText);
  valueText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  valueText->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The value and its chevron sit close together, leaving the label the room it had beside a text mark.
  auto *trailing = new QHBoxLayout;
  trailing->setSpacing(2);
  trailing->addWidget(valueText);
  line->addLayout(trailing);
  // The chevron marks a row that can be opened, so a disabled row has none. It depends on enabled
  // alone: an enabled row with an empty onTap still shows it.
  if (enabled) {
    auto *chevron = new IconView("chevron"_icon, QColor(theme_colors::kMutedText), 16);
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    trailing->addWidget(chevron, 0, Qt::AlignVCenter);
    if (onTap) QObject::connect(button, &QPushButton::clicked, owner_, std::move(onTap));
  }
  column_->addWidget(button);
}

void StationRowBuilder::deviceSelector(const std::vector<CameraInputDevice> &devices,
                                       const std::optional<QString> &selected, bool enabled,
                                       std::function<void(QString)> onSelect) {
  auto *box = new QWidget;
  box->setObjectName(QStringLiteral("camera-device-selection-control"));
  // Disabling the box disables its children too, so the combo box needs no call of its own.
  box->setEnabled(enabled);
  auto *line = new QHBoxLayout(box);
  line->setContentsMargins(4, 4, 4, 4);
  auto *icon = new IconView("camera"_icon, QColor(theme_colors::kStrongText), 22);
  if (!enabled) {
    auto *dim = new QGraphicsOpacityEffect(icon);
    dim->setOpacity(kDisabledIconOpacity);
    icon->setGraphicsEffect(dim);
  }
  line->addWidget(icon);
  line->addWidget(plainTextLabel(QStringLiteral("Camera"), QuillfenceTextStyle::bodyLarge, false), 1);
  auto *choice = new QComboBox;
  choice->setObjectName(QStringLiteral("camera-device-selection"));
  choice->setAccessibleName(QStringLiteral("Camera"));
  // -1 means no current item. It stays that way if nothing is selected or the selected id is not
  // in the list, so the box shows no device rather than a wrong one.
  int current = -1;
  for (const auto &device : devices) {
    // count() is read before addItem(), so it is the index this device is about to get: with two
    // items already added it is 2, the third place. If an id occurs twice, the last one wins.
    if (selected && device.deviceId == *selected) current = choice->count();
    choice->addItem(device.label, device.deviceId);
  }
  choice->setCurrentIndex(current);
  line->addWidget(choice, 2);
  if (enabled && onSelect) {
    // activated reports a choice made by the user, not the setCurrentIndex() above. It also fires
    // when the current item is picked again, so onSelect must accept an id that is already
    // selected. The raw choice pointer is valid here because the combo box is the sender.
    QObject::connect(choice, &QComboBox::activated, owner_, [choice, onSelect = std::move(onSelect)](int index) {
      onSelect(choice->itemData(index).toString());
    });
  }
  column_->addWidget(box);
}

void StationRowBuilder::toggle(const QString &key, const QString &title, const QString &status,
                               const QString &statusKey, bool checked, bool enabled, ToggleAction onChanged,
                               const QString &announcement, std::optional<std::pair<IconName, QColor>> icon) {
  auto *box = new QWidget;
  auto *line = new QHBoxLayout(box);
  line->setContentsMargins(0, 4, 0, 4);
  line->setSpacing(12);
  if (icon) {
    auto *view = new IconView(icon->first, icon->second, 22);
    view->setObjectName(key + QStringLiteral("-icon"));
    line->addWidget(view, 0, Qt::AlignTop);
  }
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleMedium));
  // Without a status there is no second line, and an announcement passed along with an empty
  // status is not used.
  if (!status.isEmpty()) {
    QLabel *statusLabel = plainTextLabel(status, QuillfenceTextStyle::bodyMedium);
    if (!statusKey.isEmpty()) statusLabel->setObjectName(statusKey);
    // The announcement replaces the status for screen readers while the screen still shows the
    // status. Its presence is also what makes the line a live region.
    statusLabel->setAccessibleName(announcement.isEmpty() ? status : announcement);
    if (!announcement.isEmpty()) markLiveRegion(statusLabel);
    texts->addWidget(statusLabel);
  }
  line->addLayout(texts, 1);
  auto *toggle = new ToggleSwitch;
  toggle->setObjectName(key);
  toggle->setAccessibleName(title);
  // The starting state is set before the handler is connected below; in the other order, building
  // a switch that is on could be reported as a change by the user.
  toggle->setChecked(checked);
  toggle->setEnabled(enabled);
  if (enabled && onChanged) QObject::connect(toggle, &ToggleSwitch::toggled, owner_, std::move(onChanged));
  line->addWidget(toggle, 0, Qt::AlignVCenter);
  column_->addWidget(box);
}

void StationRowBuilder::chips(const QString &groupKey, const std::vector<std::pair<QString, QString>> &keysAndLabels,
                              int selected, bool enabled, std::function<void(int)> onChosen) {
  auto *group = new QWidget;
  group->setObjectName(groupKey);
  auto *line = new QHBoxLayout(group);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  // The index is an int so that it compares directly with selected. A selected value outside the
  // list, such as -1, leaves all chips unchecked.
  for (int index = 0; index < static_cast<int>(keysAndLabels.size()); ++index) {
    QPushButton *chip = themedButton(keysAndLabels[index].second, ButtonKind::outlined);
    chip->setObjectName(keysAndLabels[index].first);
    // The chips are not tied into an exclusive group: a click flips the clicked chip and leaves
    // the others as they are. The caller restores the single checked chip by building the group
    // again with the new index.
    chip->setCheckable(true);
    chip->setChecked(index == selected);
    chip->setEnabled(enabled);
    if (enabled && onChosen) {
      // onChosen is copied into each handler, not moved, because the next chip needs it as well.
      QObject::connect(chip, &QPushButton::clicked, owner_, [onChosen, index] { onChosen(index); });
    }
    line->addWidget(chip);
  }
  line->addStretch(1);
  column_->addWidget(group);
}

}  // namespace qf
