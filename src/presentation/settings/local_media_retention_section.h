#pragma once
// The retention card of the Settings page: automatic cleanup on or off, its three limits, and the
// review that shows exactly what a change would delete before the person confirms it. It renders the
// state of one LocalMediaRetentionController and rebuilds on every change of it; the review and the
// apply run in the controller, this screen only builds the confirmation dialog. Off, loading and
// failure have their own cards. UI thread only.
#include "presentation/common/screen_work.h"
#include "presentation/settings/local_media_retention_controller.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QVBoxLayout;

namespace qf {

// "1048575 bytes", "1.5 GiB", "5 GiB", "512 MiB".
QString retentionByteText(std::int64_t bytes);
// The choices of one limit: its presets, the draft's value and the saved value, ascending, once each.
QList<std::int64_t> retentionChoiceValues(QList<std::int64_t> presets, std::int64_t draft, std::int64_t saved);
// 3, 2 or 1 columns for the limit choices.
int retentionControlColumns(double availableWidth, double textScale);
// The confirmation dialog's title and sentences, in order (the last is the permanent-deletion warning).
QString retentionConfirmationTitle(const MediaRetentionPreview &preview);
QStringList retentionConfirmationSentences(const MediaRetentionPreview &preview);

// Modal, not dismissed by clicking outside; accepted means apply.
QDialog *buildRetentionConfirmationDialog(const MediaRetentionPreview &preview, QWidget *parent);

class LocalMediaRetentionSection : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kNoticeMilliseconds = 4000;

  // `onRetentionApplied` runs after an applied policy while the section is still shown.
  LocalMediaRetentionSection(LocalMediaRetentionController *controller, std::function<void()> onRetentionApplied,
                             QWidget *parent = nullptr);

  LocalMediaRetentionController *controller() const { return controller_; }
  void setController(LocalMediaRetentionController *controller);
  // Before a controller exists: the private media storage did not open; `retry` tries again.
  void showStorageFailure(std::function<void()> retry);

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  void render();
  QWidget *buildSettingsCard(const LocalMediaRetentionState &state);
  QWidget *buildFailureCard(const LocalMediaRetentionState &state);
  QWidget *buildControls(const LocalMediaRetentionState &state, bool busy);
  void reviewAndApply();
  void showTransientNotice(const QString &text);

  QPointer<LocalMediaRetentionController> controller_;
  std::function<void()> onRetentionApplied_;
  std::function<void()> retryStorage_;
  QVBoxLayout *bodyLayout_;
  QPointer<QWidget> body_;
  QPointer<QWidget> notice_;
  int columns_ = 0;
  bool shown_ = false;
  ScreenWork work_{this};
};

}  // namespace qf
