#pragma once
// The application's text drawn `scale` times the theme's body size while this lives, as a person's
// larger-text setting would; screens read it as their text scale factor. UI thread only. Tests that
// need the screens drawn as the application draws them add `AppliedTheme`, included here.
#include "presentation/common/quillfence_theme.h"
#include "support/applied_theme.h"

#include <QApplication>
#include <QFont>

namespace qf::testing {

class ScaledText {
 public:
  explicit ScaledText(double scale) : saved_(QApplication::font()) {
    QFont font = saved_;
    font.setPixelSize(qRound(QuillfenceTheme::kBodyPixelSize * scale));
    QApplication::setFont(font);
  }
  ~ScaledText() { QApplication::setFont(saved_); }
  ScaledText(const ScaledText &) = delete;
  ScaledText &operator=(const ScaledText &) = delete;

 private:
  QFont saved_;
};

}  // namespace qf::testing
