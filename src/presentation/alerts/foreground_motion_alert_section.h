#pragma once
// The "Space alerts" block of the Events page: the state of the foreground alert controller as a
// heading with the unread count and a refresh control, a status card or warning, and a grid of alert
// cards that grows by 50 at a time. An alert is metadata only (which camera, when it happened, when
// the server recorded it, whether an encrypted clip exists); camera names pass through the Events
// page's safe camera labels, so no identifier and no unsafe or ambiguous name reaches the screen. A pure view: it
// rebuilds on every change of the controller and leaves the controller running when removed. Parts carry object names
// (the keys tests and assistive technology find them by). UI thread only.
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/common/icon_source.h"
#include "presentation/events/safe_camera_labels.h"

#include <QDateTime>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace qf {

// "YYYY-MM-DD HH:MM:SS UTC" of the instant in UTC.
QString formatAlertUtc(const QDateTime &instant);
// The same in the device's local time, followed by "UTC" and the signed offset ("UTC-03:30").
QString formatAlertLocal(const QDateTime &instant);
// "<n> unread Space alert(s)".
QString spaceAlertsUnreadLabel(int count);

class ForegroundMotionAlertSection : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kGridStep = 50;

  // cameraNames: the current Space's camera names by camera id.
  ForegroundMotionAlertSection(ForegroundMotionAlertController *controller, QMap<QString, QString> cameraNames,
                               QWidget *parent = nullptr);
  void setCameraNames(QMap<QString, QString> cameraNames);
  int shownCount() const { return shown_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  void rebuild();
  SafeCameraLabels cameraLabels(const std::vector<ControlPlaneMotionAlert> &alerts) const;
  QWidget *heading(bool busy, bool paused, int unread, bool refreshable, const QString &reason);
  QWidget *statusCard(bool busy, std::optional<IconName> icon, const QString &title, const QString &body,
                      const QString &key);
  QWidget *errorCard(const QString &message);
  QWidget *alertCard(int index, const ControlPlaneMotionAlert &alert, const QString &label);
  void announceOnce(QWidget *region, const QString &text);

  QPointer<ForegroundMotionAlertController> controller_;
  QMap<QString, QString> cameraNames_;
  QVBoxLayout *layout_ = nullptr;
  QWidget *content_ = nullptr;
  int shown_ = kGridStep;
  // The grid's column count as built, 0 without a grid; a resize or text scale that changes it rebuilds.
  int columns_ = 0;
  int laidOutWidth_ = 0;  // the width columns_ was taken at
  // The live region's text last announced; a rebuild showing the same text does not repeat it.
  QString announced_;
  bool liveShown_ = false;
};

}  // namespace qf
