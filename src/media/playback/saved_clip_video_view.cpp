#include "media/playback/saved_clip_video_view.h"

#include "media/playback/libmpv_library.h"

#include <mpv/render_gl.h>

#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>

namespace qf {

namespace {

void *savedClipGlProcAddress(void *, const char *name) {
  QOpenGLContext *context = QOpenGLContext::currentContext();
  if (context == nullptr) return nullptr;
  return reinterpret_cast<void *>(context->getProcAddress(QByteArray(name)));
}

// Called by libmpv on its render thread when a new picture is due: repaint on the UI thread.
void onSavedClipRenderUpdate(void *view) {
  QPointer<QWidget> *target = static_cast<QPointer<QWidget> *>(view);
  QWidget *widget = target->data();
  if (widget != nullptr) QMetaObject::invokeMethod(widget, "update", Qt::QueuedConnection);
}

}  // namespace

SavedClipVideoView::SavedClipVideoView(std::shared_ptr<LibmpvVideoController> controller, QWidget *parent)
    : QOpenGLWidget(parent), controller_(std::move(controller)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

SavedClipVideoView::~SavedClipVideoView() {
  // Only this view's own context may be freed here; the player may still be playing.
  if (controller_->renderContext() != nullptr) {
    makeCurrent();
    controller_->freeRender();
    doneCurrent();
  }
}

void SavedClipVideoView::initializeGL() {
  mpv_handle *handle = controller_->handle();
  if (handle == nullptr || controller_->renderContext() != nullptr) return;
  mpv_opengl_init_params glInit{&savedClipGlProcAddress, nullptr};
  int advanced = 1;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glInit},
      {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_context *render = nullptr;
  if (libmpv().renderContextCreate(&render, handle, params) < 0) return;
  // The update callback outlives nothing it points to: it is cleared before the context is freed.
  auto *target = new QPointer<QWidget>(this);
  libmpv().renderContextSetUpdateCallback(render, &onSavedClipRenderUpdate, target);
  QPointer<SavedClipVideoView> self(this);
  controller_->attachRender(render, [self, render, target] {
    if (self) self->makeCurrent();
    libmpv().renderContextSetUpdateCallback(render, nullptr, nullptr);
    libmpv().renderContextFree(render);
    delete target;
    if (self) self->doneCurrent();
  });
}

void SavedClipVideoView::paintGL() {
  mpv_render_context *render = controller_->renderContext();
  if (render == nullptr) {
    QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
    gl->glClearColor(0, 0, 0, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  const qreal ratio = devicePixelRatioF();
  mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()), static_cast<int>(width() * ratio),
                     static_cast<int>(height() * ratio), 0};
  int flipY = 1;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
      {MPV_RENDER_PARAM_FLIP_Y, &flipY},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  libmpv().renderContextRender(render, params);
}

}  // namespace qf
