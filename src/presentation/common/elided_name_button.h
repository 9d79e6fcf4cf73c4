#pragma once
// A button that shows a name on one line, ellipsised at its end when the button is narrower than the
// name: it asks for the room of the whole name and makes do with the room of an icon and a few
// letters. Its room is measured as the button's style measures it for the text it would show, so a
// name that fits is never cut. The whole name stays its tooltip and accessible name.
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
  void changeEvent(QEvent *event) override;

 private:
  // The size the button's style gives it showing `text` (what QPushButton asks for that text).
  QSize hintFor(const QString &text) const;
  void fitName();

  QString name_;
};

}  // namespace qf
