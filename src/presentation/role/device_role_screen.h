#pragma once
// The first screen of the shell in every run: asks whether this device is a camera or a viewer and
// only reports the choice; nothing is stored. The two role cards sit side by side from a width of 720,
// otherwise they stack; a notice may stand above them. UI thread only.
#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QBoxLayout;

namespace qf {

// Whether the two role cards share one row.
bool deviceRoleCardsSideBySide(double availableWidth);

// One outlined card that acts as a button: a tinted icon tile, the title and the description.
class DeviceRoleCard : public QAbstractButton {
  Q_OBJECT

 public:
  DeviceRoleCard(const QString &key, const QString &title, const QString &description, QWidget *icon,
                 QWidget *parent = nullptr);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QWidget *content_;
};

class DeviceRoleScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kScrollKey = "device-role-scroll-view";
  static constexpr const char *kCameraKey = "choose-camera-role";
  static constexpr const char *kViewerKey = "choose-viewer-role";

  DeviceRoleScreen(std::function<void()> onCameraSelected, std::function<void()> onViewerSelected,
                   QWidget *parent = nullptr);

  bool cardsSideBySide() const { return sideBySide_; }
  // A notice under the question, such as what ended the device's previous use (its account was
  // deleted); shown until the screen goes, and announced to assistive technology.
  static constexpr const char *kNoticeKey = "device-role-notice";
  void showNotice(const QString &title, const QString &text);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void arrange(bool sideBySide);

  QWidget *cards_;
  QBoxLayout *column_;
  DeviceRoleCard *camera_;
  DeviceRoleCard *viewer_;
  bool sideBySide_ = false;
};

}  // namespace qf
