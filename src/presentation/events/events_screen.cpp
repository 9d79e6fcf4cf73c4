/*
 * Arranges the Events page once, in its constructor, from section widgets made elsewhere. Saved
 * media decides the last part of the page: the library if it is there, else a failure card or a
 * loading card. The subtitle is worked out from the same inputs, so heading and body agree. The
 * page has no setters, so changed inputs need a new page.
 */
#include "presentation/events/events_screen.h"

#include "presentation/common/scroll_content_fit.h"
#include "presentation/common/section_heading.h"
#include "presentation/common/progress_ring.h"
#include "presentation/parts/screen_parts.h"

#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {

// The button has no parent yet, so the section that places it takes it over. The size rules are
// appended to the style sheet already on the button, because setting a sheet replaces the former
// one. The radius of 24 is half of the 48 across, which makes the outline a circle.
QPushButton *eventsRefreshButton() {
  QPushButton *refresh = themedButton(QString(), ButtonKind::outlined);
  setButtonIcon(refresh, "refresh"_icon, buttonForeground(ButtonKind::outlined), 22);
  // Round and 48 across with its outline, whatever padding the application's button style gives
  // buttons with a text.
  refresh->setStyleSheet(refresh->styleSheet() +
                         QStringLiteral("QPushButton { padding: 0px; border-radius: 24px; min-width: 46px; "
                                        "max-width: 46px; min-height: 46px; max-height: 46px; }"));
  return refresh;
}

// A failure is tested first and outranks open alerts or cloud events in the text. It counts only
// while there is no library widget, so a leftover failure flag beside an open library has no
// effect.
QString eventsScreenSubtitle(const EventsScreenInputs &inputs) {
  const bool libraryFailed = !inputs.mediaLibrary && inputs.mediaStorageFailed;
  if (libraryFailed) {
    return QStringLiteral("Private saved-media initialization did not complete, so saved-media access remains closed.");
  }
  if (inputs.foregroundAlerts || inputs.remoteEventMedia || inputs.mediaLibrary) {
    return inputs.remoteEventMedia
               ? QStringLiteral(
                     "Authorized encrypted cloud events plus configured foreground alerts and private "
                     "saved media.")
               : QStringLiteral(
                     "Foreground Space alerts plus verified snapshots and clips saved privately on this "
                     "device.");
  }
  return QStringLiteral("Opening authorized alerts and private device storage.");
}

EventsScreen::EventsScreen(EventsScreenInputs inputs, QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("events-screen"));
  // Each optional section brings its own divider. Saved media always adds one last child, so no
  // divider ends the list.
  QList<QWidget *> children;
  if (inputs.foregroundAlerts) children << inputs.foregroundAlerts << dividerBlock();
  if (inputs.remoteEventMedia) children << inputs.remoteEventMedia << dividerBlock();
  if (inputs.mediaLibrary) {
    children << inputs.mediaLibrary;
  } else if (inputs.mediaStorageFailed) {
    QPushButton *retry = themedButton(QStringLiteral("Retry private storage"), ButtonKind::outlined, "refresh"_icon);
    retry->setObjectName(QStringLiteral("retry-events-media-storage"));
    // Copies the callback, because the inputs are a constructor parameter and are gone by the time
    // of a click.
    connect(retry, &QPushButton::clicked, this, [retryStorage = inputs.onRetryMediaStorage] {
      if (retryStorage) retryStorage();
    });
    children << messageCard(QStringLiteral("events-media-storage-failure"),
                            QStringLiteral("Private saved-media initialization did not complete. Saved-media access "
                                           "remains closed until a retry verifies the library."),
                            nullptr, retry);
  } else {
    // Neither a library nor a failure means that storage is still being opened.
    auto *progress = new ProgressRing(24, 3);
    children << messageCard(QStringLiteral("events-real-loading"), QStringLiteral("Opening private event storage…"),
                            progress);
  }
  auto *heading = new SectionHeading(QStringLiteral("Events"), eventsScreenSubtitle(inputs));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QWidget *scroll = sectionScroll(heading, children);
  // The sections rebuild their rows as their feeds change and as the width changes their columns:
  // the page grows to what their wrapped texts need.
  keepScrollContentFitted(qobject_cast<QScrollArea *>(scroll));
  layout->addWidget(scroll);
}

}  // namespace qf
