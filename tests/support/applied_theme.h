#pragma once
// The application's theme (style, palette, fonts with their fallbacks, and component styles, which size
// the buttons) while this lives; what the process had before afterwards. UI thread only.
#include "presentation/common/quillfence_theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>

namespace qf::testing {

class AppliedTheme {
 public:
  AppliedTheme()
      : style_(QApplication::style()->name()),
        sheet_(qApp->styleSheet()),
        palette_(QApplication::palette()),
        font_(QApplication::font()) {
    QuillfenceTheme::dark().applyTo(*qApp);
  }
  ~AppliedTheme() {
    qApp->setStyleSheet(sheet_);
    QApplication::setStyle(style_);
    QApplication::setPalette(palette_);
    QApplication::setFont(font_);
  }
  AppliedTheme(const AppliedTheme &) = delete;
  AppliedTheme &operator=(const AppliedTheme &) = delete;

 private:
  QString style_;
  QString sheet_;
  QPalette palette_;
  QFont font_;
};

}  // namespace qf::testing
