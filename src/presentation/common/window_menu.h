#pragma once
// A menu that opens inside its window, as a panel over the window's content: under the button that
// opens it, aligned to that button's end and moved in so that it stands wholly within the window, in
// full-size rows (icon and text) a person can reach with the pointer, the keyboard and assistive
// technology alike. Its entries are the window's own controls, so a screen reader finds them where
// it finds the rest of the window. It closes when an entry is chosen, on Escape, on a press outside
// it, when the focus leaves it and when the window is resized. UI thread only.
#include <QFrame>
#include <QIcon>
#include <QPointer>

#include <functional>
#include <vector>

class QAbstractButton;
class QToolButton;
class QVBoxLayout;

namespace qf {

class WindowMenu : public QFrame {
  Q_OBJECT

 public:
  // Opens from `anchor` (its click opens and closes the menu) and stands within `area`, over it: the
  // widget that fills the window (or the window itself). Both outlive the menu or take it with them.
  WindowMenu(QAbstractButton *anchor, QWidget *area);
  ~WindowMenu() override;

  // An entry that runs `chosen` once the menu has closed.
  QAbstractButton *addEntry(const QIcon &icon, const QString &text, std::function<void()> chosen);
  void addSeparator();
  // Removes every entry; the removed ones are deleted once the signal that led here has returned.
  void clear();
  std::vector<QAbstractButton *> entries() const;

  void open();
  bool isOpen() const { return isVisible(); }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void place();
  void closeMenu(bool returnFocus);
  void moveFocus(int step);

  QPointer<QAbstractButton> anchor_;
  QPointer<QWidget> area_;
  QVBoxLayout *rows_ = nullptr;
};

}  // namespace qf
