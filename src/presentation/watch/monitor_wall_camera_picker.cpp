/*
 * Lets the user tick which ready cameras go on the wall, and offers the card that leads to that
 * choice. The set of selected ids is the shared state: the constructor fills it, a row's toggle
 * changes it and then calls refresh, which derives the rows, the count and the confirm button from
 * it. The caller reads the chosen cameras once the dialog is accepted.
 */
#include "presentation/watch/monitor_wall_camera_picker.h"

#include "presentation/common/dialog_step.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrapping_check_box.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

namespace qf {

MonitorWallCameraPicker::MonitorWallCameraPicker(std::vector<WatchSpaceCamera> cameras, QWidget *parent)
    : QDialog(parent), cameras_(std::move(cameras)) {
  setObjectName(QStringLiteral("monitor-wall-camera-picker"));
  setWindowTitle(QStringLiteral("Choose Monitor wall cameras"));
  // Ticks the first cameras up to the limit. With a limit of four, six cameras open with the first
  // four ticked, and a single camera opens ticked but too few to start. The loop reads the member
  // because the parameter has been moved from.
  for (const WatchSpaceCamera &camera : cameras_) {
    if (selected_.size() < kMaxCameras) selected_.insert(camera.view.id);
  }
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(kMargin, 24, kMargin, 20);
  // As wide as its content at most: a dialog grown past it would leave its texts in one part of it.
  setMaximumWidth(kContentMaxWidth + 2 * kMargin);
  column->setSpacing(14);
  column->addWidget(plainTextLabel(QStringLiteral("Choose Monitor wall cameras"), QuillfenceTextStyle::titleLarge));
  auto *content = new QWidget;
  auto *rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(10);
  // The limits are written out in this text and in the launch card's, while the checks use the
  // constants, so a change of limits must touch all of them.
  rows->addWidget(plainTextLabel(
      QStringLiteral("Choose 2–4 currently ready cameras. Each tile creates its own one-use authorization. The wall "
                     "is video-only and closes when Quillfence leaves the foreground."),
      QuillfenceTextStyle::bodyMedium));
  for (const WatchSpaceCamera &camera : cameras_) {
    // Its two lines wrap within a narrow window rather than holding the dialog wider than it.
    auto *row = new WrappingCheckBox(camera.view.name + QLatin1Char('\n') + camera.view.viewerSlotAvailabilityLabel() +
                                     QStringLiteral(" • no Monitor wall audio"));
    row->setObjectName(QStringLiteral("monitor-wall-camera-choice-") + camera.view.id);
    setButtonIcon(row, "camera"_icon, QColor(theme_colors::kInformation), 20);
    // Set before the toggle is connected: the signal would call refresh, which needs the count
    // label and confirm button created further down.
    row->setChecked(selected_.contains(camera.view.id));
    // A copy for the lambda, which outlives this loop's reference.
    const QString id = camera.view.id;
    connect(row, &QCheckBox::toggled, this, [this, id](bool ticked) {
      if (ticked) {
        selected_.insert(id);
      } else {
        selected_.remove(id);
      }
      refresh();
    });
    rows->addWidget(row);
    rows_.push_back(row);
  }
  count_ = plainTextLabel(QString(), QuillfenceTextStyle::labelLarge, false);
  count_->setObjectName(QStringLiteral("monitor-wall-selection-count"));
  rows->addWidget(count_);
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  scroll->setMaximumSize(kContentMaxWidth, kContentMaxHeight);
  column->addWidget(scroll, 1);

  QPushButton *cancel = themedButton(QStringLiteral("Cancel"), ButtonKind::text);
  cancel->setObjectName(QStringLiteral("monitor-wall-picker-cancel"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then cancel.
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  confirm_ = themedButton(QStringLiteral("Start wall"), ButtonKind::filled);
  confirm_->setObjectName(QStringLiteral("monitor-wall-picker-confirm"));
  connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
  column->addWidget(dialogActionRow({cancel, confirm_}));
  // Nothing has been toggled yet, so this first call brings the count and the buttons in line with
  // the preselection.
  refresh();
}

// Walks the list rather than the set, so the result keeps the order of the cameras and not that of
// the ticks.
std::vector<WatchSpaceCamera> MonitorWallCameraPicker::chosen() const {
  std::vector<WatchSpaceCamera> chosen;
  for (const WatchSpaceCamera &camera : cameras_) {
    if (selected_.contains(camera.view.id)) chosen.push_back(camera);
  }
  return chosen;
}

void MonitorWallCameraPicker::refresh() {
  const int count = static_cast<int>(selected_.size());
  // At the limit the unticked rows are disabled but the ticked ones stay usable, so the user can
  // free a place. With four of six ticked, two rows are off until one tick is removed.
  for (QCheckBox *row : rows_) row->setEnabled(row->isChecked() || count < kMaxCameras);
  count_->setText(QString::number(count) + QStringLiteral(" of ") + QString::number(kMaxCameras) +
                  QStringLiteral(" selected"));
  // Changes one colour in a copy of the palette, so the label's other colours stay.
  QPalette palette = count_->palette();
  palette.setColor(QPalette::WindowText, QColor(count < kMinCameras ? theme_colors::kWarning : theme_colors::kAccent));
  count_->setPalette(palette);
  // Mirrors the colour choice as a property, readable without comparing colours.
  count_->setProperty("warning", count < kMinCameras);
  confirm_->setEnabled(count >= kMinCameras && count <= kMaxCameras);
}

QWidget *monitorWallLaunchCard(bool compact, std::function<void()> onChoose) {
  auto *content = new QWidget;
  auto *body = new QBoxLayout(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, content);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(compact ? 14 : 24);
  auto *texts = new QVBoxLayout;
  auto *titleRow = new QHBoxLayout;
  titleRow->addWidget(new IconView("grid"_icon, QColor(theme_colors::kInformation), 24));
  titleRow->addWidget(plainTextLabel(QStringLiteral("Monitor wall"), QuillfenceTextStyle::titleMedium), 1);
  texts->addLayout(titleRow);
  texts->addWidget(plainTextLabel(
      QStringLiteral("Review current readiness and choose 2–4 cameras for a foreground, video-only wall. Audio is "
                     "excluded from wall media negotiation; single-camera controls stay separate."),
      QuillfenceTextStyle::bodyMedium));
  body->addLayout(texts, 1);
  QPushButton *choose = themedButton(QStringLiteral("Choose cameras"), ButtonKind::filled, "grid"_icon);
  choose->setObjectName(QStringLiteral("open-monitor-wall-picker"));
  QObject::connect(choose, &QPushButton::clicked, choose, [onChoose] {
    if (onChoose) onChoose();
  });
  // Stacked, the button has no alignment and fills the width; beside the texts it is centred on
  // them.
  body->addWidget(choose, 0, compact ? Qt::Alignment() : Qt::AlignVCenter);
  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setObjectName(QStringLiteral("monitor-wall-launch-card"));
  card->setSemanticLabel(QStringLiteral("Monitor wall. Review current readiness and choose two to four cameras."));
  return card;
}

}  // namespace qf
