#pragma once
// A button that shows a name on one line, ellipsised at its end when the button is narrower than the
// name: it asks for the room of the whole name and makes do with the room of an icon and a few
// letters. The whole name stays its tooltip and accessible name.
#include <QPushButton>
#include <QString>

namespace qf {

class ElidedNameButton : public QPushButton {
 public:
  explicit ElidedNameButton(const QString &name, QWidget *parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  int advance(const QString &text) const;

  QString name_;
};

}  // namespace qf
