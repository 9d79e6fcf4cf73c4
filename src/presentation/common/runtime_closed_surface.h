#pragma once
// What replaces any screen whose build failed: a full-area near-black box with "Quillfence is
// unavailable" in the centre, left to right, and no error details. UI thread only.
#include <QWidget>

namespace qf {

class QuillfenceRuntimeClosedSurface : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kText = "Quillfence is unavailable";
  static constexpr const char *kAccessibleLabel = "Quillfence is closed because the application failed.";

  explicit QuillfenceRuntimeClosedSurface(QWidget *parent = nullptr);

 protected:
  void paintEvent(QPaintEvent *event) override;
};

}  // namespace qf
