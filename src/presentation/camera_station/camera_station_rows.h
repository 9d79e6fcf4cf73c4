#pragma once
// The rows the station controls are made of: titles and texts, notices, buttons, control rows with
// a value and a chevron, the camera device selector, switches with a status line, and choice chips.
// Each element gets its fixed object name; a disabled element is shown but withholds its action.
// Clicks call the station's action while the owner lives. UI thread only.
#include "media/capture/camera_capture_types.h"
#include "presentation/parts/screen_parts.h"

#include <QColor>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qf {

class StationRowBuilder {
 public:
  using Action = std::function<void()>;
  using ToggleAction = std::function<void(bool)>;

  StationRowBuilder(QVBoxLayout *column, QObject *owner) : column_(column), owner_(owner) {}

  QLabel *title(const QString &text, const QString &key = QString());
  // The title with an icon right beside it, keyed `iconKey`.
  QLabel *titleWithIcon(const QString &text, const QString &iconKey, IconName icon, const QColor &color);
  QLabel *text(const QString &text);
  QLabel *keyedText(const QString &key, const QString &text, std::optional<QColor> color = std::nullopt,
                    bool liveRegion = false);
  void notice(const QString &key, const QString &text, const QColor &tone, bool liveRegion);
  QPushButton *button(const QString &key, const QString &text, ButtonKind kind, bool enabled, Action onClick,
                      std::optional<QColor> tone = std::nullopt, bool busy = false,
                      std::optional<IconName> icon = std::nullopt);
  void row(const QString &key, IconName icon, const QString &label, const QString &value, bool enabled, Action onTap,
           bool iconMuted = false);
  void deviceSelector(const std::vector<CameraInputDevice> &devices, const std::optional<QString> &selected,
                      bool enabled, std::function<void(QString)> onSelect);
  void toggle(const QString &key, const QString &title, const QString &status, const QString &statusKey, bool checked,
              bool enabled, ToggleAction onChanged, const QString &announcement = QString(),
              std::optional<std::pair<IconName, QColor>> icon = std::nullopt);
  // One chip per label; the chip at `selected` is checked.
  void chips(const QString &groupKey, const std::vector<std::pair<QString, QString>> &keysAndLabels, int selected,
             bool enabled, std::function<void(int)> onChosen);

 private:
  QVBoxLayout *column_;
  QObject *owner_;
};

}  // namespace qf
