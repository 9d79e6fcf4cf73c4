#include "media/playback/saved_clip_video_view.h"

#include "media/playback/libmpv_library.h"

#include <QMetaObject>
#include <QPainter>
#include <QPointer>

namespace qf {

namespace {

// Called by libmpv on one of its threads when a new picture is due: repaint on the UI thread.
void onSavedClipRenderUpdate(void *view) {
  QPointer<QWidget> *target = static_cast<QPointer<QWidget> *>(view);
  QWidget *widget = target->data();
  if (widget != nullptr) QMetaObject::invokeMethod(widget, "update", Qt::QueuedConnection);
}

}  // namespace

SavedClipVideoView::SavedClipVideoView(std::shared_ptr<LibmpvVideoController> controller, QWidget *parent)
    : QWidget(parent), controller_(std::move(controller)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Before the player loads its clip: libmpv gives up the picture of a clip loaded without one.
  createRender();
}

SavedClipVideoView::~SavedClipVideoView() {
  // Only this view's own context may be freed here; the player may still be playing.
  controller_->freeRender();
}

void SavedClipVideoView::createRender() {
  mpv_handle *handle = controller_->handle();
  if (handle == nullptr || controller_->renderContext() != nullptr) return;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_SW)},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_context *render = nullptr;
  if (libmpv().renderContextCreate(&render, handle, params) < 0) return;
  // The update callback outlives nothing it points to: it is cleared before the context is freed.
  auto *target = new QPointer<QWidget>(this);
  libmpv().renderContextSetUpdateCallback(render, &onSavedClipRenderUpdate, target);
  controller_->attachRender(render, [render, target] {
    libmpv().renderContextSetUpdateCallback(render, nullptr, nullptr);
    libmpv().renderContextFree(render);
    delete target;
  });
}

void SavedClipVideoView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  mpv_render_context *render = controller_->renderContext();
  const qreal ratio = devicePixelRatioF();
  const QSize pixels(qMax(1, qRound(width() * ratio)), qMax(1, qRound(height() * ratio)));
  if (render == nullptr) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  // 0xffRRGGBB words: blue, green, red, then the unused byte in memory on this little-endian platform.
  if (frame_.size() != pixels) {
    frame_ = QImage(pixels, QImage::Format_RGB32);
    frame_.fill(Qt::black);
  }
  int size[2] = {pixels.width(), pixels.height()};
  size_t stride = static_cast<size_t>(frame_.bytesPerLine());
  char format[] = "bgr0";
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, size},      {MPV_RENDER_PARAM_SW_FORMAT, format},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride}, {MPV_RENDER_PARAM_SW_POINTER, frame_.bits()},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  libmpv().renderContextRender(render, params);
  frame_.setDevicePixelRatio(ratio);
  painter.drawImage(QPoint(0, 0), frame_);
}

}  // namespace qf
