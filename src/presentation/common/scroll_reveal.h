#pragma once
// Brings a widget that has just appeared into sight inside every scroll area around it, the innermost
// first, once its layout has settled: a failure or an action the person must see stands where they
// look, not below the window. UI thread only.
class QWidget;

namespace qf {

void revealInScrollAreas(QWidget *widget);

}  // namespace qf
