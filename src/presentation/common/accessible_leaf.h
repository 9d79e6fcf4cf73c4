#pragma once
// A widget that assistive technology reads as one element: its accessible name stands for everything
// inside it, it reports no children, and every widget inside it reads as invisible. Mark the widget
// before anything asks for its accessible interface (Qt keeps an interface for the life of its
// widget). UI thread only.
#include <QWidget>

namespace qf {

void makeAccessibleLeaf(QWidget *widget);

}  // namespace qf
