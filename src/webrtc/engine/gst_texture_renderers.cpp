/*
 * Connects video track hubs to numbered renderers on the UI thread. show() does the switching for
 * setSource, dispose, detach and clear: it drops the old sink, makes a new Shared block and
 * registers a sink on the new hub. That sink wraps a sample as an image on the streaming thread
 * and posts it to the UI thread, where size and first-frame events go out ahead of the picture.
 * The Shared block doubles as a mark of the source, since a posted picture counts only while its
 * renderer still holds the same block.
 */
#include "webrtc/engine/gst_texture_renderers.h"

#include "webrtc/engine/gst_frame_image.h"
#include "webrtc/engine/gst_runtime.h"

#include <atomic>

namespace qf::gst {

struct GstTextureRenderers::Renderer {
  // What the streaming thread and the UI thread share for one source of one renderer.
  struct Shared {
    // Set by the streaming thread when it takes a picture, cleared when the UI thread receives it
    // or the conversion fails.
    std::atomic<bool> pending{false};
    int width = 0;  // UI thread
    int height = 0;
    bool firstFrame = true;
  };
  qint64 textureId = 0;
  std::shared_ptr<MediaTrackHub> hub;
  int token = 0;
  std::shared_ptr<Shared> shared;
};

GstTextureRenderers::GstTextureRenderers(QObject *context, EventSink emitEvent, FrameSink emitFrame)
    : context_(context), emitEvent_(std::move(emitEvent)), emitFrame_(std::move(emitFrame)) {}

GstTextureRenderers::~GstTextureRenderers() { clear(); }

qint64 GstTextureRenderers::create() {
  const qint64 textureId = nextTexture_++;
  auto renderer = std::make_unique<Renderer>();
  renderer->textureId = textureId;
  renderer->shared = std::make_shared<Renderer::Shared>();
  renderers_[textureId] = std::move(renderer);
  return textureId;
}

void GstTextureRenderers::setSource(qint64 textureId, std::shared_ptr<MediaTrackHub> hub) {
  if (auto it = renderers_.find(textureId); it != renderers_.end()) show(*it->second, std::move(hub));
}

void GstTextureRenderers::dispose(qint64 textureId) {
  auto it = renderers_.find(textureId);
  if (it == renderers_.end()) return;
  // Removes the hub's sink first; erasing the entry alone would leave it registered.
  show(*it->second, nullptr);
  renderers_.erase(it);
}

void GstTextureRenderers::detach(const std::shared_ptr<MediaTrackHub> &hub) {
  for (auto &[textureId, renderer] : renderers_) {
    if (renderer->hub == hub) show(*renderer, nullptr);
  }
}

void GstTextureRenderers::clear() {
  for (auto &[textureId, renderer] : renderers_) show(*renderer, nullptr);
  renderers_.clear();
}

void GstTextureRenderers::show(Renderer &renderer, std::shared_ptr<MediaTrackHub> hub) {
  // Token 0 means that no sink is registered.
  if (renderer.token != 0 && renderer.hub) renderer.hub->removeSink(renderer.token);
  renderer.token = 0;
  renderer.hub = std::move(hub);
  // A fresh shared block: pictures of the previous source still queued are dropped on arrival.
  renderer.shared = std::make_shared<Renderer::Shared>();
  if (!renderer.hub || !renderer.hub->isVideo()) return;
  auto shared = renderer.shared;
  const qint64 textureId = renderer.textureId;
  // The sink holds a weak reference instead of this, so a picture that arrives after the registry
  // is destroyed finds nothing to call.
  std::weak_ptr<GstTextureRenderers *> registry = self_;
  QObject *context = context_;
  renderer.token = renderer.hub->addSink([registry, context, shared, textureId](GstSample *sample) {
    // exchange tests and sets in one step, so two streaming threads cannot both pass.
    if (shared->pending.exchange(true)) return;  // the UI has not taken the previous picture yet
    QImage image = imageOverSample(sample);
    if (image.isNull()) {
      // Without this reset an unreadable sample would block the source for good.
      shared->pending = false;
      return;
    }
    postToUi(context, [registry, shared, textureId, image] {
      // Cleared ahead of the checks, so a dropped picture frees the slot too.
      shared->pending = false;
      auto alive = registry.lock();
      if (!alive) return;
      GstTextureRenderers &self = **alive;
      auto it = self.renderers_.find(textureId);
      if (it == self.renderers_.end() || it->second->shared != shared) return;
      // The size starts at 0x0, so the first picture reports its size; after that, a change from
      // 640x480 to 1280x720 reports again.
      if (image.width() != shared->width || image.height() != shared->height) {
        shared->width = image.width();
        shared->height = image.height();
        self.emitEvent_(textureId, Json{{"event", "didTextureChangeVideoSize"},
                                        {"id", textureId},
                                        {"width", static_cast<double>(image.width())},
                                        {"height", static_cast<double>(image.height())}});
      }
      if (shared->firstFrame) {
        shared->firstFrame = false;
        self.emitEvent_(textureId, Json{{"event", "didTextureChangeRotation"}, {"id", textureId}, {"rotation", 0}});
        self.emitEvent_(textureId, Json{{"event", "didFirstFrameRendered"}, {"id", textureId}});
      }
      self.emitFrame_(textureId, image);
    });
  });
}

}  // namespace qf::gst
