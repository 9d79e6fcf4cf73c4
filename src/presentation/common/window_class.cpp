/*
 * Tests height before width, so a window 1200 wide and 400 high is compact, not expanded.
 */
#include "presentation/common/window_class.h"

namespace qf {

WindowClass windowClassFor(QSizeF usableSize) {
  if (usableSize.height() < 420) return WindowClass::compact;
  if (usableSize.width() < 600) return WindowClass::compact;
  if (usableSize.width() < 1024) return WindowClass::medium;
  return WindowClass::expanded;
}

}  // namespace qf
