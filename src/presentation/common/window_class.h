#pragma once
// The window classes the shell chooses its layouts by: a usable height under 420 is compact whatever
// the width; otherwise a width under 600 is compact, under 1024 medium, else expanded.
#include <QSizeF>

namespace qf {

enum class WindowClass { compact, medium, expanded };

WindowClass windowClassFor(QSizeF usableSize);

}  // namespace qf
