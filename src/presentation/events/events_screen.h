#pragma once
// The Events destination: a heading whose subtitle says what is open, then the sections that exist
// on this installation in a fixed order (foreground alerts, cloud event media, saved media), and,
// while saved media is not open, either its failure card with a retry or its loading card. The
// sections themselves belong to their own features; this page only arranges them. UI thread only.
#include <QString>
#include <QWidget>

#include <functional>

namespace qf {

struct EventsScreenInputs {
  QWidget *foregroundAlerts = nullptr;  // section widgets; nullptr where the feature is absent
  QWidget *remoteEventMedia = nullptr;
  QWidget *mediaLibrary = nullptr;
  bool mediaStorageFailed = false;
  std::function<void()> onRetryMediaStorage;
};

QString eventsScreenSubtitle(const EventsScreenInputs &inputs);

class EventsScreen : public QWidget {
  Q_OBJECT

 public:
  explicit EventsScreen(EventsScreenInputs inputs, QWidget *parent = nullptr);
};

}  // namespace qf
