/*
 * Ties each icon meaning of the live view to a glyph name, so that callers pass the enum and these
 * names are spelled in one place.
 */
#include "presentation/live_view/durable_live_view_icons.h"

namespace qf {

// No default case: a compiler that warns about switches can then point at an enumerator without a
// glyph.
IconName durableLiveIconName(DurableLiveIcon icon) {
  switch (icon) {
    case DurableLiveIcon::hourglass: return "hourglass"_icon;
    case DurableLiveIcon::verifiedShield: return "verified-shield"_icon;
    case DurableLiveIcon::sync: return "sync"_icon;
    case DurableLiveIcon::lockOpen: return "lock-open"_icon;
    case DurableLiveIcon::cloudOff: return "cloud-off"_icon;
    case DurableLiveIcon::cancel: return "cancel"_icon;
    case DurableLiveIcon::deleteMark: return "delete"_icon;
    case DurableLiveIcon::deleteSweep: return "delete-sweep"_icon;
    case DurableLiveIcon::videoCameraOff: return "camera-off"_icon;
    case DurableLiveIcon::priority: return "low-priority"_icon;
    case DurableLiveIcon::lock: return "lock"_icon;
    case DurableLiveIcon::badShield: return "bad-shield"_icon;
    case DurableLiveIcon::error: return "error"_icon;
    case DurableLiveIcon::check: return "check"_icon;
    case DurableLiveIcon::block: return "block"_icon;
  }
  // Reached by a value outside the enumerators.
  return "error"_icon;
}

}  // namespace qf
