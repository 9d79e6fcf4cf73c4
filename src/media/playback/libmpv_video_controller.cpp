#include "media/playback/libmpv_video_controller.h"

#include <utility>

namespace qf {

void LibmpvVideoController::attachRender(mpv_render_context *render, std::function<void()> free) {
  render_ = render;
  freeRender_ = std::move(free);
}

void LibmpvVideoController::freeRender() {
  if (render_ == nullptr) return;
  // The callback frees the context it was given; forget both first so it runs once.
  auto free = std::move(freeRender_);
  freeRender_ = nullptr;
  render_ = nullptr;
  if (free) free();
}

void LibmpvVideoController::shutdown() {
  freeRender();
  handle_ = nullptr;
}

}  // namespace qf
