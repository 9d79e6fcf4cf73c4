#pragma once
// What a libmpv player shares with its video view: the player's handle while it lives and the view's
// render context. The render context must be freed before the handle is destroyed; the controller
// lets the player ask the view for that at disposal, and lets a view that goes first free its own. UI
// thread only.
#include <functional>

struct mpv_handle;
struct mpv_render_context;

namespace qf {

class LibmpvVideoController {
 public:
  explicit LibmpvVideoController(mpv_handle *handle) : handle_(handle) {}
  LibmpvVideoController(const LibmpvVideoController &) = delete;
  LibmpvVideoController &operator=(const LibmpvVideoController &) = delete;

  // Null once the player has been disposed.
  mpv_handle *handle() const { return handle_; }
  mpv_render_context *renderContext() const { return render_; }

  // The view's render context and how to free it.
  void attachRender(mpv_render_context *render, std::function<void()> free);
  // Frees the render context now, if there is one.
  void freeRender();
  // The player's disposal: the render context goes first, then the handle is forgotten.
  void shutdown();

 private:
  mpv_handle *handle_;
  mpv_render_context *render_ = nullptr;
  std::function<void()> freeRender_;
};

}  // namespace qf
