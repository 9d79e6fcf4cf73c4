#pragma once
// The motion settings screens as a person meets them: a shown window on Qt's offscreen platform over
// a controller on the real preference store, widgets found by their names, and a station callback
// that records (or refuses to apply) every confirmed profile.
#include "presentation/motion_settings/camera_motion_settings_editor.h"

#include "motion_settings_rig.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <stdexcept>

namespace qf::testing {

struct ConfirmedProfiles {
  std::vector<MotionDetectionProfile> applied;
  bool failToApply = false;
};

inline QCoro::Task<> applyConfirmedProfile(ConfirmedProfiles *record, MotionDetectionProfile profile) {
  if (record->failToApply) throw std::runtime_error("this session could not apply the profile");
  record->applied.push_back(std::move(profile));
  co_return;
}

inline MotionProfileConfirmedCallback recordingCallback(ConfirmedProfiles *record) {
  return [record](MotionDetectionProfile profile) { return applyConfirmedProfile(record, std::move(profile)); };
}

template <typename T = QWidget>
T *namedIn(QWidget *root, const QString &name) {
  return root ? root->findChild<T *>(name) : nullptr;
}

// Replaces a field's text by typing, as a person would after selecting what was there.
inline void typeInto(QLineEdit *edit, const QString &text, bool submit = false) {
  edit->selectAll();
  if (text.isEmpty()) {
    QTest::keyClick(edit, Qt::Key_Delete);
  } else {
    QTest::keyClicks(edit, text);
  }
  if (submit) QTest::keyClick(edit, Qt::Key_Return);
}

inline bool isShownIn(QWidget *root, const QString &name) {
  QWidget *widget = namedIn(root, name);
  return widget && widget->isVisibleTo(root);
}

}  // namespace qf::testing
