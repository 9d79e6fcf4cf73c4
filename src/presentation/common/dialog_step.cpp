#include "presentation/common/dialog_step.h"

#include "core/async/next_signal.h"
#include "presentation/common/wrap_row_layout.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace qf {

namespace {

// The dialog's own scroll areas: those that no other scroll area of the dialog holds.
std::vector<QScrollArea *> outerScrollAreas(QDialog *dialog) {
  std::vector<QScrollArea *> outer;
  for (QScrollArea *area : dialog->findChildren<QScrollArea *>()) {
    if (!area->widget() || area->isHidden()) continue;
    bool nested = false;
    for (QWidget *up = area->parentWidget(); up && up != dialog; up = up->parentWidget()) {
      nested = nested || qobject_cast<QScrollArea *>(up) != nullptr;
    }
    if (!nested) outer.push_back(area);
  }
  return outer;
}

constexpr char kActionRow[] = "quillfenceDialogActionRow";

// A widget just added to a shown dialog shows on a later turn of the loop, and until then its layout
// counts it as absent: a dialog fitted right after its content changed would measure the old room.
// What will show is shown now, in the order the toolkit would show it, outer first.
void showPendingChildren(QDialog *dialog) {
  if (!dialog->isVisible()) return;
  for (QWidget *child : dialog->findChildren<QWidget *>()) {
    if (child->isWindow() || !child->isHidden() || child->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
    if (child->parentWidget() && child->parentWidget()->isVisible()) child->show();
  }
}

// How much wider the dialog must be for each of its buttons to show its whole text: a styled button may
// be squeezed below its text by the layout, so the width its row of buttons lacks together counts. A
// row of actions that wraps asks for the width that holds its actions side by side.
int widthButtonsLack(QDialog *dialog) {
  std::map<std::pair<const QWidget *, int>, int> lackingByRow;
  for (QWidget *row : dialog->findChildren<QWidget *>()) {
    if (row->isHidden() || !row->property(kActionRow).toBool()) continue;
    const int lacking = row->sizeHint().width() - row->width();
    if (lacking > 0) lackingByRow[{row, 0}] = lacking;
  }
  for (QAbstractButton *button : dialog->findChildren<QAbstractButton *>()) {
    if (button->isHidden() || button->text().isEmpty()) continue;
    if (button->parentWidget() && button->parentWidget()->property(kActionRow).toBool()) continue;
    const int lacking = button->sizeHint().width() - button->width();
    if (lacking > 0) lackingByRow[{button->parentWidget(), button->y()}] += lacking;
  }
  int widest = 0;
  for (const auto &[row, lacking] : lackingByRow) widest = std::max(widest, lacking);
  return widest;
}

}  // namespace

QRect dialogRoom(const QDialog *dialog) {
  const QWidget *anchor = dialog && dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
  QScreen *screen = anchor && anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  // Over a window it stands within that window, a margin in from its sides, and within the screen;
  // without a shown window, within the screen's area, a wider margin in.
  constexpr int kScreenMargin = 24;
  constexpr int kWindowMargin = 12;
  QRect room = available.adjusted(kScreenMargin, kScreenMargin, -kScreenMargin, -kScreenMargin);
  if (anchor && anchor->isVisible()) {
    const QRect window = anchor->geometry()
                             .adjusted(kWindowMargin, kWindowMargin, -kWindowMargin, -kWindowMargin)
                             .intersected(available);
    if (!window.isEmpty()) room = window;
  }
  if (room.width() < 200 || room.height() < 160) {
    room = QRect(room.topLeft(), room.size().expandedTo(QSize(200, 160)));
  }
  return room;
}

void keepDialogInRoom(QDialog *dialog) {
  if (!dialog || !dialog->isVisible()) return;
  const QRect room = dialogRoom(dialog);
  const QRect frame = dialog->frameGeometry();
  const int left = std::max(room.left(), std::min(frame.left(), room.right() + 1 - frame.width()));
  const int top = std::max(room.top(), std::min(frame.top(), room.bottom() + 1 - frame.height()));
  if (left != frame.left() || top != frame.top()) dialog->move(left, top);
}

void fitDialogToContent(QDialog *dialog) {
  if (!dialog || !dialog->layout()) return;
  const QRect fitRoom = dialogRoom(dialog);
  const int maxWidth = fitRoom.width();
  const int maxHeight = fitRoom.height();
  showPendingChildren(dialog);
  dialog->ensurePolished();
  for (QWidget *child : dialog->findChildren<QWidget *>()) child->ensurePolished();
  QLayout *layout = dialog->layout();
  layout->activate();
  // A dialog keeps the size it was given where its room allows (a sheet over its window keeps its
  // size) and grows from there as its content asks, as far as the room allows.
  int width = std::min(maxWidth, std::max(dialog->width(), layout->minimumSize().width()));
  int height = std::min(maxHeight, std::max(dialog->height(), layout->minimumSize().height()));
  const int sizedHeight = height;
  dialog->resize(width, height);
  // Each pass grows the dialog by what is still missing: the layout's own height for the width, or
  // the part of a scroll area's content that would have to scroll (or that a line too wide for it
  // would push out at its side). A pass that made it wider may have made it taller than the lines
  // need at the new width: the next pass gives that height back, down to the size it was given.
  for (int pass = 0; pass < 4; ++pass) {
    // A dialog not yet shown gets no resize event: its layout is laid out anew over the size just
    // set, or every pass would measure the first pass's geometry again and grow by the same amount.
    layout->invalidate();
    layout->activate();
    int wider = 0;
    const std::vector<QScrollArea *> areas = outerScrollAreas(dialog);
    int taller = 0;
    if (layout->hasHeightForWidth()) {
      // What the rest of the dialog needs: its scroll areas are counted at their least, as what they
      // hold is asked below.
      int needed = layout->totalHeightForWidth(width);
      for (QScrollArea *area : areas) needed -= area->sizeHint().height() - area->minimumSizeHint().height();
      taller = needed - height;
    }
    wider = std::max(wider, widthButtonsLack(dialog));
    for (QScrollArea *area : areas) {
      QWidget *content = area->widget();
      if (QLayout *inner = content->layout()) inner->activate();
      const QRect room = area->contentsRect();
      wider = std::max(wider, content->minimumSizeHint().width() - room.width());
      const int contentWidth = std::max(room.width(), content->minimumSizeHint().width());
      const int wanted =
          content->hasHeightForWidth() ? content->heightForWidth(contentWidth) : content->sizeHint().height();
      taller = std::max(taller, wanted - room.height());
    }
    const int nextWidth = std::max(width, std::min(maxWidth, width + std::max(0, wider)));
    const int nextHeight = std::max(sizedHeight, std::min(maxHeight, height + taller));
    if (nextWidth == width && nextHeight == height) break;
    width = nextWidth;
    height = nextHeight;
    dialog->resize(width, height);
  }
  // One already shown grew from where it stood: it is brought back within its room.
  keepDialogInRoom(dialog);
}

QWidget *dialogActionRow(std::initializer_list<QWidget *> actions, int spacing) {
  auto *row = new QWidget;
  row->setProperty(kActionRow, true);
  auto *layout = new WrapRowLayout(row, spacing, spacing, Qt::AlignRight);
  for (QWidget *action : actions) layout->addWidget(action);
  return row;
}

QCoro::Task<bool> confirmInDialog(QDialog *opening, std::function<void()> opened) {
  QPointer<QDialog> dialog = opening;
  if (!dialog) co_return false;
  auto finished = nextSignal(dialog.data(), &QDialog::finished);
  fitDialogToContent(dialog);
  dialog->open();
  if (opened) opened();
  co_await std::move(finished);
  const bool accepted = dialog && dialog->result() == QDialog::Accepted;
  if (dialog) dialog->deleteLater();
  co_return accepted;
}

namespace {
constexpr char kKeepsOpen[] = "quillfenceDialogKeepsOpen";
}  // namespace

void setDialogKeepsOpen(QDialog *dialog, bool keepsOpen) {
  if (dialog) dialog->setProperty(kKeepsOpen, keepsOpen);
}

bool dialogKeepsOpen(const QDialog *dialog) { return dialog && dialog->property(kKeepsOpen).toBool(); }

bool dismissOpenDialogs(QWidget *root) {
  if (!root) return true;
  const auto depth = [](const QWidget *widget) {
    int levels = 0;
    for (const QWidget *up = widget; up; up = up->parentWidget()) ++levels;
    return levels;
  };
  std::vector<QPointer<QDialog>> open;
  for (QDialog *dialog : root->findChildren<QDialog *>()) {
    if (dialog->isVisible()) open.emplace_back(dialog);
  }
  // A dialog opened over another is its child: the deeper one goes first.
  std::stable_sort(open.begin(), open.end(),
                   [&depth](const QPointer<QDialog> &a, const QPointer<QDialog> &b) { return depth(a) > depth(b); });
  for (const QPointer<QDialog> &dialog : open) {
    if (!dialog || !dialog->isVisible()) continue;
    if (dialogKeepsOpen(dialog)) return false;
    dialog->done(QDialog::Rejected);
  }
  return true;
}

}  // namespace qf
