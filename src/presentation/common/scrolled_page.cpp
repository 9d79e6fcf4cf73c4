#include "presentation/common/scrolled_page.h"

#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace qf {
namespace {

// Brings the offset back as soon as the range allows it; gone once it did, once the person moved the
// bar, or when the next page replaces this one.
class OffsetKeeper final : public QObject {
 public:
  OffsetKeeper(QScrollArea *scroll, int offset) : QObject(scroll), bar_(scroll->verticalScrollBar()), offset_(offset) {
    setObjectName(QString::fromLatin1(kName));
    settle_.setSingleShot(true);
    settle_.setInterval(0);
    connect(&settle_, &QTimer::timeout, this, [this] { applySettled(); });
    connect(bar_, &QScrollBar::rangeChanged, this, [this] { apply(); });
    connect(bar_, &QAbstractSlider::actionTriggered, this, [this] { retire(); });
    apply();
  }
  int offset() const { return offset_; }
  static constexpr const char *kName = "scrolled-page-offset-keeper";

 private:
  void apply() {
    if (!bar_) return;
    if (bar_->maximum() < offset_) {
      // Perhaps the new page is shorter than the offset: once a turn of the loop passes without its
      // range changing again, it stands as far down as it goes, never back at its top.
      settle_.start();
      return;
    }
    bar_->setValue(offset_);
    retire();
  }
  void applySettled() {
    if (!bar_) return;
    bar_->setValue(std::min(offset_, bar_->maximum()));
    retire();
  }
  void retire() {
    settle_.stop();
    setObjectName(QString());
    if (bar_) disconnect(bar_, nullptr, this, nullptr);
    deleteLater();
  }

  QPointer<QScrollBar> bar_;
  int offset_;
  QTimer settle_;
};

OffsetKeeper *keeperOf(const QScrollArea *scroll) {
  for (QObject *child : scroll->children()) {
    auto *keeper = dynamic_cast<OffsetKeeper *>(child);
    if (keeper && child->objectName() == QLatin1String(OffsetKeeper::kName)) return keeper;
  }
  return nullptr;
}

}  // namespace

int scrolledPageOffset(const QScrollArea *scroll) {
  if (OffsetKeeper *pending = keeperOf(scroll)) return pending->offset();
  return scroll->verticalScrollBar()->value();
}

void replaceScrolledPage(QScrollArea *scroll, QWidget *page, int offset) {
  if (OffsetKeeper *pending = keeperOf(scroll)) {
    pending->setObjectName(QString());
    pending->deleteLater();
  }
  QWidget *old = scroll->takeWidget();
  scroll->setWidget(page);
  if (old) old->deleteLater();
  if (offset > 0) new OffsetKeeper(scroll, offset);
}

}  // namespace qf
