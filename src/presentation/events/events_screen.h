#pragma once
// The Events destination: a heading whose subtitle says what is open, then the sections that exist
// on this installation in a fixed order (foreground alerts, cloud event media, saved media), and,
// while saved media is not open, either its failure card with a retry or its loading card. The
// sections themselves belong to their own features; this page only arranges them. UI thread only.
#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;

namespace qf {

// The refresh control of each section of the Events page, the same in all of them: an outlined round
// button, 48 × 48, showing the refresh icon (a small turning ring in its place while its section is
// busy, through setButtonBusy). The section names it and gives it its tooltip and accessible name.
QPushButton *eventsRefreshButton();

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
