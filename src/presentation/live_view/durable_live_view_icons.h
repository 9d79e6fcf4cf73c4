#pragma once
// The marks of the durable live view: one per meaning the authorization surface shows (waiting,
// authorizing, syncing, unlocked, offline, cancelled, removed, camera not ready, replaced, revoked,
// rejected, other failure) and the permission rows' check, block, priority and lock marks. Each is a
// line drawing in one colour at any size. UI thread only.
#include <QColor>
#include <QIcon>
#include <QWidget>

namespace qf {

enum class DurableLiveIcon {
  hourglass,
  verifiedShield,
  sync,
  lockOpen,
  cloudOff,
  cancel,
  deleteMark,
  videoCameraOff,
  priority,
  lock,
  badShield,
  error,
  check,
  block,
};

QIcon durableLiveIcon(DurableLiveIcon icon, const QColor &color, int size);

// A mark drawn at a fixed size, hidden from assistive technology.
class DurableLiveIconView : public QWidget {
  Q_OBJECT

 public:
  DurableLiveIconView(DurableLiveIcon icon, const QColor &color, int size, QWidget *parent = nullptr);
  DurableLiveIcon icon() const { return icon_; }
  void setIcon(DurableLiveIcon icon, const QColor &color);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  DurableLiveIcon icon_;
  QColor color_;
};

}  // namespace qf
