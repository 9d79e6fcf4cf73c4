/*
 * Holds either the built screen or the closed surface in a stacked layout. Closing goes one way:
 * once closed_ is set, nothing here brings a screen back.
 */
#include "presentation/common/screen_host.h"

#include "presentation/common/runtime_closed_surface.h"

#include <QMetaObject>
#include <QStackedLayout>

namespace qf {

ScreenHost::ScreenHost(const ScreenBuilder &build, QWidget *parent)
    : QWidget(parent), stack_(new QStackedLayout(this)) {
  stack_->setContentsMargins(0, 0, 0, 0);
  QWidget *screen = nullptr;
  try {
    screen = build ? build() : nullptr;
  } catch (...) {
    // The details of a failed build are never shown or kept.
    screen = nullptr;
  }
  // A missing builder, a null result and an exception all end here.
  if (!screen) {
    closed_ = true;
    stack_->addWidget(new QuillfenceRuntimeClosedSurface);
    return;
  }
  screen_ = screen;
  stack_->addWidget(screen);
}

void ScreenHost::failClosed() {
  // Repeated failure reports must not stack up further surfaces.
  if (closed_) return;
  closed_ = true;
  auto *surface = new QuillfenceRuntimeClosedSurface;
  stack_->addWidget(surface);
  stack_->setCurrentWidget(surface);
  if (screen_) {
    screen_->hide();
    screen_->deleteLater();
  }
}

void ScreenHost::failClosedAround(QObject *object) {
  for (QObject *current = object; current; current = current->parent()) {
    if (auto *host = qobject_cast<ScreenHost *>(current)) {
      QPointer<ScreenHost> guarded(host);
      // Queued, so the swap runs after the failing handler has unwound; the walk stops at the
      // nearest host, leaving outer ones open.
      QMetaObject::invokeMethod(
          host,
          [guarded] {
            if (guarded) guarded->failClosed();
          },
          Qt::QueuedConnection);
      return;
    }
  }
}

}  // namespace qf
