#pragma once
// Keeps what the person looks at on the Members page in place while the page is drawn again: the first
// named card in the view (or, without one, the scroll position) is found again among the
// rebuilt cards by its name and put back at the same height on screen, for a moment from the first of
// the rebuilds that come together (while the rebuilt rows are still taking their height), or until the
// person scrolls; or a widget the page names is brought whole into the view and kept there the same
// way. A focused control about to go
// would hand its focus to the next one and the page would scroll to that (the top, often): the focus
// waits on the scroll area instead. UI thread only.
#include <QObject>
#include <QString>

#include <optional>

class QScrollArea;
class QTimer;

namespace qf {

class MembersScrollPlace : public QObject {
 public:
  // `scroll` shows `column`, the widget whose direct children are the page's cards.
  MembersScrollPlace(QScrollArea *scroll, QWidget *column);

  // Right before the cards are taken down.
  void hold();
  // Right after the new cards are placed.
  void restore();
  // Brings the widget named `name`, anywhere on the page, whole into the view and keeps it there while
  // the rows take their height, until the person scrolls (as a held place is kept).
  void keepInSight(const QString &name);

 private:
  struct Place {
    QString cardName;  // empty: the scroll position alone
    int offset = 0;    // the card's top below the top of the view
    int position = 0;
    bool inSight = false;  // the named widget, anywhere on the page, is to stand whole in the view
  };
  void apply();

  QScrollArea *scroll_;
  QWidget *column_;
  QTimer *expiry_;
  std::optional<Place> place_;
};

}  // namespace qf
