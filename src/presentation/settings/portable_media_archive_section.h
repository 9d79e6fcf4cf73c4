#pragma once
// The archive card of the Settings page: export of the saved media into a passphrase-encrypted
// archive and import of one, each behind the passphrase dialog; while one runs, its progress in items
// and bytes with a cancel; then the controller's announcement with a dismiss. The card renders the
// state of one PortableMediaArchiveController and rebuilds on every change; the operations run in
// the controller. UI thread only.
#include "presentation/common/screen_work.h"
#include "presentation/settings/portable_media_archive_controller.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace qf {

// "3 of 10 items · 12 MiB of 40 MiB"
QString portableArchiveProgressText(const PortableArchiveProgress &progress);

// Asks for a passphrase twice; accepted only with both fields valid, then passphrase() holds it. Both
// text buffers are overwritten before they are released.
class ArchivePassphraseDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 520;

  ArchivePassphraseDialog(PortableMediaArchiveOperation operation, QWidget *parent = nullptr);
  ~ArchivePassphraseDialog() override;

  QString passphrase() const;
  bool revealed() const { return revealed_; }

 private:
  void setRevealed(bool revealed);
  void confirm();
  void wipe();

  QLineEdit *passphrase_;
  QLineEdit *confirmation_;
  QLabel *passphraseError_;
  QLabel *confirmationError_;
  QToolButton *reveal_;
  bool revealed_ = false;
};

class PortableMediaArchiveSection : public QWidget {
  Q_OBJECT

 public:
  explicit PortableMediaArchiveSection(PortableMediaArchiveController *controller, QWidget *parent = nullptr);

  bool actionsStacked() const { return stacked_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void render();
  void start(PortableMediaArchiveOperation operation);
  QWidget *buildActions(const PortableMediaArchiveState &state);
  QWidget *buildProgress(const PortableMediaArchiveState &state);
  QWidget *buildAnnouncement(const PortableMediaArchiveState &state);

  QPointer<PortableMediaArchiveController> controller_;
  QVBoxLayout *cardLayout_;
  QPointer<QWidget> body_;
  bool stacked_ = false;
  ScreenWork work_{this};
};

}  // namespace qf
