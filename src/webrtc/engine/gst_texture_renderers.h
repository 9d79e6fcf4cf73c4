#pragma once
// The engine's texture renderers, by texture id: each shows one video track hub and hands its
// pictures to the UI thread as QImage, each reading its sample's memory in place (no copy; the
// buffer goes back to its pool once the last holder lets go), with at most one picture in flight per
// renderer (later ones are dropped until the UI has taken it), and reports size, rotation and
// first-frame events.
// Pictures of a previous source still queued when the source changes are dropped on arrival. UI
// thread; the hub sinks run on streaming threads and only post.
#include "core/strict_json.h"
#include "webrtc/engine/media_track_hub.h"

#include <QImage>
#include <QObject>

#include <functional>
#include <map>
#include <memory>

namespace qf::gst {

class GstTextureRenderers {
 public:
  using EventSink = std::function<void(qint64 textureId, const Json &event)>;
  using FrameSink = std::function<void(qint64 textureId, const QImage &frame)>;

  GstTextureRenderers(QObject *context, EventSink emitEvent, FrameSink emitFrame);
  ~GstTextureRenderers();
  GstTextureRenderers(const GstTextureRenderers &) = delete;
  GstTextureRenderers &operator=(const GstTextureRenderers &) = delete;

  qint64 create();
  bool contains(qint64 textureId) const { return renderers_.contains(textureId); }
  int count() const { return static_cast<int>(renderers_.size()); }

  // Shows `hub` (null, or an audio hub: nothing) on an existing renderer.
  void setSource(qint64 textureId, std::shared_ptr<MediaTrackHub> hub);
  void dispose(qint64 textureId);
  // Every renderer that shows `hub` shows nothing from now on.
  void detach(const std::shared_ptr<MediaTrackHub> &hub);
  void clear();

 private:
  struct Renderer;
  void show(Renderer &renderer, std::shared_ptr<MediaTrackHub> hub);

  QObject *context_;
  EventSink emitEvent_;
  FrameSink emitFrame_;
  std::map<qint64, std::unique_ptr<Renderer>> renderers_;
  qint64 nextTexture_ = 1;
  // Pictures posted to the UI thread find the registry through this, and only while it lives.
  std::shared_ptr<GstTextureRenderers *> self_ = std::make_shared<GstTextureRenderers *>(this);
};

}  // namespace qf::gst
