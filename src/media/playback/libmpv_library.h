#pragma once
// libmpv's entry points, looked up once a clip is first played. Linking libmpv would map it and the
// two hundred or so libraries it brings before the first window is drawn; the application loads it
// when a person first opens a clip instead, and keeps it loaded for the life of the process.
#include <mpv/client.h>
#include <mpv/render.h>

namespace qf {

struct LibmpvLibrary {
  decltype(&::mpv_client_api_version) clientApiVersion = nullptr;
  decltype(&::mpv_create) create = nullptr;
  decltype(&::mpv_set_option_string) setOptionString = nullptr;
  decltype(&::mpv_initialize) initialize = nullptr;
  decltype(&::mpv_terminate_destroy) terminateDestroy = nullptr;
  decltype(&::mpv_observe_property) observeProperty = nullptr;
  decltype(&::mpv_unobserve_property) unobserveProperty = nullptr;
  decltype(&::mpv_set_wakeup_callback) setWakeupCallback = nullptr;
  decltype(&::mpv_wait_event) waitEvent = nullptr;
  decltype(&::mpv_command_async) commandAsync = nullptr;
  decltype(&::mpv_set_property_async) setPropertyAsync = nullptr;
  decltype(&::mpv_render_context_create) renderContextCreate = nullptr;
  decltype(&::mpv_render_context_set_update_callback) renderContextSetUpdateCallback = nullptr;
  decltype(&::mpv_render_context_render) renderContextRender = nullptr;
  decltype(&::mpv_render_context_free) renderContextFree = nullptr;
};

// Loads the library of the client API major version this build was made against, on first call and
// from any thread. nullptr when it cannot be loaded or lacks an entry point; the answer is kept.
const LibmpvLibrary *loadLibmpv();

// The loaded library: only called where a player, and so a loaded library, exists.
const LibmpvLibrary &libmpv();

}  // namespace qf
