/*
 * Fills one process-wide table of function pointers from the mpv shared library, at most once.
 * loadLibmpv runs loadInto under a once flag and hands out the table only if every lookup
 * succeeded; libmpv returns the same table unchecked, for callers that come after such a success.
 */
#include "media/playback/libmpv_library.h"

#include <QLibrary>

#include <mutex>

namespace qf {
namespace {

std::once_flag loadOnce;
LibmpvLibrary loaded;
bool usable = false;

template <typename Function>
bool resolve(QLibrary &library, const char *name, Function &into) {
  into = reinterpret_cast<Function>(library.resolve(name));
  return into != nullptr;
}

// The version macro keeps the major number above its low 16 bits: 0x20003 >> 16 asks for major 2.
// The chain stops at the first missing name and leaves the later pointers null; usable then stays
// false.
bool loadInto(LibmpvLibrary &functions) {
  // Never unloaded: players and their render contexts may outlive any one caller.
  static QLibrary library(QStringLiteral("mpv"), MPV_CLIENT_API_VERSION >> 16);
  if (!library.load()) return false;
  return resolve(library, "mpv_client_api_version", functions.clientApiVersion) &&
         resolve(library, "mpv_create", functions.create) &&
         resolve(library, "mpv_set_option_string", functions.setOptionString) &&
         resolve(library, "mpv_initialize", functions.initialize) &&
         resolve(library, "mpv_terminate_destroy", functions.terminateDestroy) &&
         resolve(library, "mpv_observe_property", functions.observeProperty) &&
         resolve(library, "mpv_unobserve_property", functions.unobserveProperty) &&
         resolve(library, "mpv_set_wakeup_callback", functions.setWakeupCallback) &&
         resolve(library, "mpv_wait_event", functions.waitEvent) &&
         resolve(library, "mpv_command_async", functions.commandAsync) &&
         resolve(library, "mpv_set_property_async", functions.setPropertyAsync) &&
         resolve(library, "mpv_render_context_create", functions.renderContextCreate) &&
         resolve(library, "mpv_render_context_set_update_callback", functions.renderContextSetUpdateCallback) &&
         resolve(library, "mpv_render_context_render", functions.renderContextRender) &&
         resolve(library, "mpv_render_context_free", functions.renderContextFree);
}

}  // namespace

const LibmpvLibrary *loadLibmpv() {
  // Threads arriving during the first load wait here, so usable and the table are complete when
  // read. A failed load is not retried.
  std::call_once(loadOnce, [] { usable = loadInto(loaded); });
  return usable ? &loaded : nullptr;
}

const LibmpvLibrary &libmpv() { return loaded; }

}  // namespace qf
