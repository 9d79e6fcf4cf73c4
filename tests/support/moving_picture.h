#pragma once
// Whether a widget draws a moving picture: two of its grabs that differ, neither of them dark all over
// (the test pattern's ball on its black ground counts as a picture). UI thread; runs the event loop
// for up to `within` while it looks for the second picture.
#include "support/test_helpers.h"

#include <QImage>
#include <QWidget>

#include <chrono>

namespace qf::testing {

inline bool drawsMovingPicture(QWidget *widget, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  if (!widget || !widget->isVisible()) return false;
  const auto lit = [](const QImage &image) {
    int count = 0;
    for (int y = 0; y < image.height(); y += 4) {
      for (int x = 0; x < image.width(); x += 4) count += qGray(image.pixel(x, y)) > 64 ? 1 : 0;
    }
    return count;
  };
  const QImage first = widget->grab().toImage();
  if (lit(first) == 0) return false;
  return processUntil(
      [&] {
        const QImage next = widget->grab().toImage();
        return lit(next) > 0 && next != first;
      },
      within);
}

}  // namespace qf::testing
