#pragma once
// The application's widget style: Fusion, with check boxes and radio buttons drawn in the theme's
// indicator colours, so that an unticked box reads as an outlined square on every surface (3:1 against
// it) rather than a field-filled one the dark surfaces hide, a ticked one as a filled accent square with
// its mark, and a disabled one in the disabled indicator colour. UI thread only.
#include <QProxyStyle>

namespace qf {

class QuillfenceStyle : public QProxyStyle {
  Q_OBJECT

 public:
  // The side of a check box or radio button indicator, in pixels.
  static constexpr int kIndicatorSize = 18;

  QuillfenceStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr) const override;
};

}  // namespace qf
