// Probe operations of the core helpers: the strict JSON layer and safe display text.
#include "core/safe_display_text.h"
#include "probe/probe_registry.h"

namespace qf::probe {
namespace {

// Exposes two pure helpers, with no state between calls. Text the strict parser refuses is
// answered with ok false, while unsafe display text is still ok true with safe false.
QF_PROBE_OPERATION("json.canonical", [](const Json &request) -> Json {
  const auto parsed = parseStrictJson(requireString(request, "text"));
  if (!parsed) return Json{{"ok", false}};
  return Json{{"ok", true}, {"text", writeCanonicalJson(*parsed)}};
});

QF_PROBE_OPERATION("display.safe", [](const Json &request) -> Json {
  const QString text = requireQString(request, "text");
  const qint64 maxBytes = requireInteger(request, "maxBytes");
  const qint64 maxRunes = requireInteger(request, "maxRunes");
  // Narrowing to int directly could wrap: 4294967297 would become 1. Clamped, it becomes
  // 1073741824, and -7 becomes -1, so negative limits stay negative.
  const auto clamp = [](qint64 value) { return static_cast<int>(std::clamp<qint64>(value, -1, 1 << 30)); };
  const bool safe = isSafeDisplayText(text, clamp(maxBytes), clamp(maxRunes));
  return Json{{"ok", true}, {"safe", safe}};
});

}  // namespace
}  // namespace qf::probe
