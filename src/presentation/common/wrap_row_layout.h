#pragma once
// A row that wraps: items at their preferred sizes, left to right (or packed to the end), moving to a
// new line when the next one would not fit the width; an item wider than the width gets a line of its
// own at the full width. Its height follows its width. UI thread only.
#include <QLayout>
#include <QList>

namespace qf {

class WrapRowLayout : public QLayout {
  Q_OBJECT

 public:
  explicit WrapRowLayout(QWidget *parent = nullptr, int spacing = 8, int lineSpacing = 8,
                         Qt::Alignment alignment = Qt::AlignLeft);
  ~WrapRowLayout() override;

  void addItem(QLayoutItem *item) override;
  int count() const override;
  QLayoutItem *itemAt(int index) const override;
  QLayoutItem *takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect &rect) override;
  Qt::Orientations expandingDirections() const override { return {}; }

 private:
  int place(const QRect &rect, bool apply) const;

  QList<QLayoutItem *> items_;
  int spacing_;
  int lineSpacing_;
  Qt::Alignment alignment_;
};

}  // namespace qf
