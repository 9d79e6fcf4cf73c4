#pragma once
// The stack of protected pages under the App Lock gate: the root page (the shell) built once, and
// full pages pushed over it. A page pushed here is owned by the navigator (as its Qt parent) and is
// deleted when it is popped or when the whole navigator is retired on lock; dialogs parented to a
// page go with it. Escape, the desktop's back gesture, pops the topmost pushed page unless that
// page's back guard keeps it (a page that first asks the person, e.g. to stop Camera Mode). UI thread only.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QStackedLayout;

namespace qf {

class ProtectedNavigator : public QWidget {
  Q_OBJECT

 public:
  using RootBuilder = std::function<QWidget *(ProtectedNavigator &navigator)>;
  // Asked before a back gesture pops its page: true lets the page go, false keeps it (the guard may
  // start its own confirmation and pop the page later).
  using BackGuard = std::function<bool()>;

  ProtectedNavigator(const QString &key, const RootBuilder &buildRoot, QWidget *parent = nullptr);
  ~ProtectedNavigator() override;

  const QString &key() const { return key_; }
  QWidget *root() const { return root_; }
  QWidget *top() const;
  // Pages over the root.
  int pushedCount() const;

  // Takes ownership of `page` and shows it over everything else; `mayGoBack`, when given, is asked
  // before a back gesture pops it.
  void push(QWidget *page, BackGuard mayGoBack = {});
  // The back gesture: pops the topmost pushed page when its guard (if any) allows. False when only
  // the root is shown.
  bool goBack();
  // Removes the topmost pushed page (never the root); false when there is none.
  bool pop();
  // Removes `page` and every page above it; false when it is not on this navigator.
  bool popPage(QWidget *page);
  // What a notification tap does before it shows Events: closes every open dialog over the window
  // (each answers no), then every pushed page, top first. False when a dialog or a page keeps itself
  // open; nothing beneath it is touched.
  bool closeAllOverRoot();
  // Gives keyboard focus to the first focusable widget of the top page.
  void focusTop();

  // The nearest navigator above `widget`, or nullptr.
  static ProtectedNavigator *of(const QWidget *widget);

 signals:
  void pagesChanged();

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  // Tab and Shift+Tab stay on the top page: at its last (first) focusable widget they wrap around
  // rather than carry focus to whatever lies outside the protected content.
  bool focusNextPrevChild(bool next) override;

 private:
  void prune();

  QString key_;
  QStackedLayout *stack_;
  QPointer<QWidget> root_;
  std::vector<QPointer<QWidget>> pages_;
  std::vector<std::pair<QPointer<QWidget>, BackGuard>> backGuards_;
};

}  // namespace qf
