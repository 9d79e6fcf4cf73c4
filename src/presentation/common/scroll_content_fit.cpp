#include "presentation/common/scroll_content_fit.h"

#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

namespace qf {
namespace {

// Watches the content: after its layout changed or it was resized, it is made as tall as its height
// for its width when it fell short (the scroll area then updates its scroll bars from the resize).
class ContentHeightKeeper final : public QObject {
 public:
  ContentHeightKeeper(QScrollArea *scroll, QWidget *content) : QObject(scroll), content_(content) {}

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == content_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) {
      // After the layouts and the scroll area have had their turn.
      QTimer::singleShot(0, this, [this] { fit(); });
    }
    return false;
  }

 private:
  void fit() {
    if (!content_ || !content_->hasHeightForWidth()) return;
    const int needed = content_->heightForWidth(content_->width());
    if (content_->height() < needed) content_->resize(content_->width(), needed);
  }

  QPointer<QWidget> content_;
};

}  // namespace

void keepScrollContentFitted(QScrollArea *scroll) {
  if (!scroll || !scroll->widget()) return;
  scroll->widget()->installEventFilter(new ContentHeightKeeper(scroll, scroll->widget()));
}

}  // namespace qf
