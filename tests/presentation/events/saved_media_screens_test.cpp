// The saved media section and viewer as a person meets them: real widgets on the test platform over a
// real encrypted library, driven by object names; clips play on libmpv through the loopback server.
#include "presentation/events/saved_media_library_section.h"
#include "presentation/events/saved_media_viewer_screen.h"

#include "presentation/applock/protected_navigator.h"
#include "presentation/common/breakpoint_row.h"
#include "saved_media_rig.h"
#include "support/announcement_recorder.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDialog>
#include <QDirIterator>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qf {
namespace {

using testing::captureInto;
using testing::encodedPicture;
using testing::recordedClip;

template <typename T = QWidget>
T *find(const QWidget *root, const QString &name) {
  return root->findChild<T *>(name);
}

// Presses the button of that name in the open dialog, once one is shown.
bool answerDialog(const QString &button) {
  return testing::processUntil([&] {
    for (QWidget *top : QApplication::topLevelWidgets()) {
      auto *dialog = qobject_cast<QDialog *>(top);
      if (!dialog || !dialog->isVisible()) continue;
      if (auto *target = dialog->findChild<QPushButton *>(button)) {
        target->click();
        return true;
      }
    }
    return false;
  });
}

// A viewer's clips on libmpv without sound or a window of its own.
SavedMediaViewerOptions clipOptions() {
  SavedMediaViewerOptions options;
  options.createPlayer = [](const QUrl &uri) {
    return createSavedClipPlayer(uri, {QStringLiteral("null"), QStringLiteral("null")});
  };
  // The picture needs OpenGL surfaces: drawn under Xvfb, left out on the offscreen platform.
  options.videoSurface = QGuiApplication::platformName() != QStringLiteral("offscreen");
  return options;
}

class SavedMediaScreensTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.isValid()); }

  // The section in a window, loaded.
  SavedMediaLibrarySection *showSection(QMap<QString, QString> names = {}) {
    window_ = std::make_unique<QWidget>();
    window_->resize(1000, 900);
    auto *section = new SavedMediaLibrarySection(
        &controller_, std::move(names), [this](const QString &id) { opened_ << id; }, window_.get());
    section->resize(1000, 900);
    window_->show();
    EXPECT_TRUE(testing::processUntil([&] { return controller_.state().status == LocalMediaLibraryStatus::ready; }));
    QApplication::processEvents();
    return section;
  }

  // Files under the media root other than the encrypted containers and the library's own records.
  QStringList plaintextFiles() const {
    QStringList found;
    QDirIterator it(media_.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (!path.endsWith(QStringLiteral(".qfm")) && !path.endsWith(QStringLiteral("manifest.json"))) found << path;
    }
    return found;
  }

  QTemporaryDir directory_;
  testing::MediaLibraryFixture media_{directory_.filePath("media")};
  LocalMediaLibraryController controller_{media_.library()};
  std::unique_ptr<QWidget> window_;
  QStringList opened_;
};

TEST_F(SavedMediaScreensTest, SectionGroupsByLocalDayFiltersAndDeletesAfterConfirmation) {
  testing::ScopedTimeZone zone("Europe/Berlin");
  // 23:30 and 00:30 local on consecutive days: two headings though an hour apart.
  const QDateTime late(QDate(2026, 1, 4), QTime(23, 30), Qt::LocalTime);
  captureInto(media_, {encodedPicture("PNG"), MediaLibraryKind::snapshot, QStringLiteral("png"), late.toUTC(),
                       QStringLiteral("porch-cam")});
  captureInto(media_, {testing::smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), late.addSecs(3600).toUTC(),
                       QStringLiteral("yard-cam"), MediaLibraryTrigger::motion});
  SavedMediaLibrarySection *section = showSection({{QStringLiteral("porch-cam"), QStringLiteral("Porch")}});
  EXPECT_TRUE(find(section, QStringLiteral("saved-media-day-2026-01-05")));
  EXPECT_TRUE(find(section, QStringLiteral("saved-media-day-2026-01-04")));
  EXPECT_EQ(find<QLabel>(section, QStringLiteral("saved-media-camera-0"))->text(), QStringLiteral("Camera 2"));
  EXPECT_EQ(find<QLabel>(section, QStringLiteral("saved-media-camera-1"))->text(), QStringLiteral("Porch"));
  EXPECT_EQ(find<QLabel>(section, QStringLiteral("metadata-duration"))->text(), QStringLiteral("00:04"));
  EXPECT_TRUE(find(section, QStringLiteral("saved-media-grid-2-columns")));
  EXPECT_TRUE(find(section, QStringLiteral("saved-media-filter-grid-4-columns")));

  // Only snapshots: the result count, the badge and Clear follow.
  auto *type = find<QComboBox>(section, QStringLiteral("media-kind-filter"));
  ASSERT_EQ(type->count(), 3);
  emit type->activated(2);
  QApplication::processEvents();
  EXPECT_EQ(controller_.state().filter.kind, MediaLibraryKind::snapshot);
  EXPECT_EQ(find<QLabel>(section, QStringLiteral("saved-media-result-count"))->text(),
            QStringLiteral("Showing 1 of 2"));
  EXPECT_EQ(find<QLabel>(section, QStringLiteral("active-media-filter-count"))->text(), QStringLiteral("1 active"));

  // Cancelling leaves everything; confirming deletes the shown snapshot.
  find<QPushButton>(section, QStringLiteral("delete-saved-media-0"))->click();
  ASSERT_TRUE(answerDialog(QStringLiteral("cancel-saved-media-delete")));
  QApplication::processEvents();
  EXPECT_EQ(controller_.state().items->size(), 2);
  find<QPushButton>(section, QStringLiteral("delete-saved-media-0"))->click();
  ASSERT_TRUE(answerDialog(QStringLiteral("confirm-saved-media-delete")));
  ASSERT_TRUE(testing::processUntil([&] { return controller_.state().items->size() == 1; }));
  EXPECT_EQ(controller_.state().announcement, QStringLiteral("Saved snapshot deleted from this device."));
  // The kind filter stays set with no snapshot left: the Type field names it unavailable.
  type = find<QComboBox>(section, QStringLiteral("media-kind-filter"));
  EXPECT_EQ(type->currentText(), QStringLiteral("Unavailable type"));
  EXPECT_TRUE(find(section, QStringLiteral("saved-media-no-matches")));
  find<QPushButton>(section, QStringLiteral("clear-no-match-media-filters"))->click();
  QApplication::processEvents();
  EXPECT_EQ(controller_.state().filter, MediaLibraryFilter{});
  find<QPushButton>(section, QStringLiteral("saved-media-playback-0"))->click();
  EXPECT_EQ(opened_.size(), 1);
}

// The section's parts show their icons, lay out by their own widths and the text scale, and the
// announcement after a deletion is a live region with its check icon.
TEST_F(SavedMediaScreensTest, IconsBreakpointsAndTheAnnouncementFollowTheirRules) {
  // Within the 128 characters a camera name may have, and more than two lines on a narrow tile.
  const QString longName = QStringLiteral("The camera above the back door that watches the garden gate at night ")
                               .repeated(2)
                               .left(120)
                               .trimmed();
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  captureInto(media_, {encodedPicture("PNG"), MediaLibraryKind::snapshot, QStringLiteral("png"), at,
                       QStringLiteral("porch-cam")});
  captureInto(media_, {testing::smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), at.addSecs(60),
                       QStringLiteral("yard-cam"), MediaLibraryTrigger::motion});
  SavedMediaLibrarySection *section = showSection({{QStringLiteral("yard-cam"), longName}});
  const auto icon = [section](const QString &name) {
    QWidget *widget = find(section, name);
    return widget ? widget->property("iconName").toString() : QStringLiteral("<missing>");
  };
  EXPECT_EQ(icon(QStringLiteral("refresh-saved-media")), "refresh");
  EXPECT_EQ(icon(QStringLiteral("saved-media-kind-icon-0")), "movie");
  EXPECT_EQ(icon(QStringLiteral("saved-media-kind-icon-1")), "photo");
  EXPECT_EQ(icon(QStringLiteral("saved-media-playback-0")), "play_arrow");
  EXPECT_EQ(icon(QStringLiteral("saved-media-playback-1")), "open_in_full");
  EXPECT_EQ(icon(QStringLiteral("delete-saved-media-0")), "delete");
  EXPECT_EQ(icon(QStringLiteral("clear-media-filters")), "filter_alt_off");
  // The long camera label holds to two lines and ends with an ellipsis; a screen reader hears all of it.
  section->resize(640, 900);
  auto *camera = find<QLabel>(section, QStringLiteral("saved-media-camera-0"));
  EXPECT_TRUE(testing::processUntil([&] { return camera->text().endsWith(QStringLiteral("…")); }))
      << camera->text().toStdString();
  EXPECT_LE(camera->heightForWidth(camera->width()), 2 * camera->fontMetrics().lineSpacing() + 2);
  EXPECT_EQ(camera->accessibleName(), longName);

  // Whether the named part stands side by side once the section has settled on `expected`.
  const auto settles = [section](const QString &name, bool expected) {
    return testing::processUntil([&] {
      auto *box = find<BreakpointRow>(section, name);
      return box && box->isRow() == expected;
    });
  };
  const QString heading = QStringLiteral("saved-media-heading");
  const QString filters = QStringLiteral("saved-media-filter-header");
  const QString actions = QStringLiteral("saved-media-actions-0");
  section->resize(1000, 900);
  EXPECT_TRUE(settles(heading, true));
  EXPECT_TRUE(settles(filters, true));
  EXPECT_TRUE(settles(actions, true));
  // Each rule is read on the width it is stated for: the heading, the filter card, the tile.
  for (const auto &[width, headingRow, filtersRow] :
       {std::tuple{520, true, false}, std::tuple{519, false, false}, std::tuple{540, true, true}}) {
    section->resize(width, 900);
    EXPECT_TRUE(settles(heading, headingRow)) << width;
    EXPECT_TRUE(settles(filters, filtersRow)) << width;
  }
  const auto tileWidth = [section] { return find(section, QStringLiteral("saved-media-item-0"))->width(); };
  section->resize(336, 900);
  ASSERT_TRUE(testing::processUntil([&] { return tileWidth() <= 336; }));
  EXPECT_GE(tileWidth(), 320);
  EXPECT_TRUE(settles(actions, true)) << "the tile, not the row inside it, is measured";
  for (int width : {300, 310, 420}) {
    section->resize(width, 900);
    testing::processUntil([&] { return tileWidth() <= width; });
    EXPECT_TRUE(settles(actions, tileWidth() >= 320)) << width << ": tile " << tileWidth();
  }
  section->resize(1000, 900);
  {
    testing::ScaledText larger(1.4);
    EXPECT_TRUE(settles(heading, false));
    EXPECT_TRUE(settles(filters, false));
    EXPECT_TRUE(settles(actions, false));
  }
  EXPECT_TRUE(settles(heading, true));

  testing::AnnouncementRecorder heard;
  find<QPushButton>(section, QStringLiteral("delete-saved-media-1"))->click();
  ASSERT_TRUE(answerDialog(QStringLiteral("confirm-saved-media-delete")));
  ASSERT_TRUE(testing::processUntil([&] { return controller_.state().items->size() == 1; }));
  QApplication::processEvents();
  EXPECT_EQ(icon(QStringLiteral("saved-media-announcement-icon")), "check");
  if (heard.listening()) {
    EXPECT_TRUE(heard.alerts.contains(QStringLiteral("Saved snapshot deleted from this device.")))
        << heard.alerts.join(u'|').toStdString();
  }
}

// The status cards and the result count are live regions: each is heard when it appears or changes,
// and a rebuild that changes nothing repeats nothing.
TEST_F(SavedMediaScreensTest, StatusCardsAndTheResultCountAreHeardOnceWhenTheyAppear) {
  const QString empty = QStringLiteral(
      "Nothing saved yet. Manual captures, motion and sound evidence snapshots, post-trigger clips, and enabled "
      "rolling history segments will appear here.");
  const QString noMatches = QStringLiteral(
      "No matching saved media. The private library is available, but no verified items match every active "
      "filter.");
  const QString count = QStringLiteral("Showing 0 of 1 saved media items.");
  const struct {
    const char *name;
    bool withSnapshot;
    std::optional<MediaLibraryKind> kind;
    QStringList heard;
  } cases[] = {
      {"empty library", false, std::nullopt, {empty}},
      {"filter matching nothing", true, MediaLibraryKind::clip, {noMatches, count}},
  };
  for (const auto &c : cases) {
    if (c.withSnapshot) {
      captureInto(media_, {encodedPicture("PNG"), MediaLibraryKind::snapshot, QStringLiteral("png"),
                           QDateTime::currentDateTimeUtc(), QStringLiteral("porch-cam")});
      controller_.requestRefresh();
      ASSERT_TRUE(testing::processUntil([&] {
        return controller_.state().status == LocalMediaLibraryStatus::ready && controller_.state().items->size() == 1;
      })) << c.name;
    }
    testing::AnnouncementRecorder heard;
    if (!heard.listening()) GTEST_SKIP() << "the platform dispatches no accessibility events";
    SavedMediaLibrarySection *section = showSection();
    MediaLibraryFilter filter;
    filter.kind = c.kind;
    controller_.setFilter(filter);
    QApplication::processEvents();
    section->setCameraNames({{QStringLiteral("porch-cam"), QStringLiteral("Porch")}});  // a rebuild, same texts
    QApplication::processEvents();
    for (const QString &text : c.heard) {
      EXPECT_EQ(heard.alerts.count(text), 1) << c.name << ": " << heard.alerts.join(u'|').toStdString();
    }
    window_.reset();
  }
}

TEST_F(SavedMediaScreensTest, ShowMoreOffersTheRemainingItems) {
  testing::writeLegacySnapshots(media_, 51, QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC));
  SavedMediaLibrarySection *section = showSection();
  auto *more = find<QPushButton>(section, QStringLiteral("show-more-saved-media"));
  ASSERT_TRUE(more);
  EXPECT_EQ(more->text(), QStringLiteral("Show 1 more saved media item"));
  more->click();
  QApplication::processEvents();
  EXPECT_FALSE(find(section, QStringLiteral("show-more-saved-media")));
  EXPECT_TRUE(find(section, QStringLiteral("saved-media-item-50")));
}

TEST_F(SavedMediaScreensTest, ViewerShowsSnapshotsAndTheDamagedView) {
  struct Case {
    QByteArray bytes;
    QString extension;
    QString expected;  // the key of what the body shows
  };
  const Case cases[] = {
      {encodedPicture("PNG"), QStringLiteral("png"), QStringLiteral("saved-media-viewer-details")},
      {encodedPicture("JPEG"), QStringLiteral("jpg"), QStringLiteral("saved-media-viewer-details")},
      {QByteArray("\x89PNG") + QByteArray(100, 'p'), QStringLiteral("png"),
       QStringLiteral("saved-snapshot-corrupt-state")},
  };
  for (const Case &c : cases) {
    const MediaLibraryItem item = captureInto(media_, {c.bytes, MediaLibraryKind::snapshot, c.extension});
    waitForTask(controller_.refresh());
    SavedMediaViewerScreen viewer(item.id(), &controller_);
    viewer.resize(1000, 700);
    viewer.show();
    ASSERT_TRUE(testing::processUntil([&] { return !viewer.controller()->state().loading; }));
    QApplication::processEvents();
    EXPECT_TRUE(find(&viewer, c.expected)) << c.expected.toStdString();
    EXPECT_EQ(find<QLabel>(&viewer, QStringLiteral("saved-media-viewer-title"))->text(),
              QStringLiteral("Saved snapshot"));
  }
}

// Beside a snapshot at a laptop's size and at full HD, and under it in a narrow window, each row of
// "Capture details" is as tall as its text: the card's rows never stretch to the picture's height.
TEST_F(SavedMediaScreensTest, TheCaptureDetailsRowsAreAsTallAsTheirTexts) {
  // A camera's snapshot, 1280 x 720: the picture is far taller than the details' rows.
  const QByteArray picture = encodedPicture("PNG", QColor(40, 160, 90), QSize(1280, 720));
  const MediaLibraryItem item = captureInto(media_, {picture, MediaLibraryKind::snapshot, "png"});
  waitForTask(controller_.refresh());
  // The application in front before a viewer is made: a viewer outside protected content lets go of
  // its item whenever the application's state changes.
  QWidget front;
  front.show();
  front.activateWindow();
  testing::processUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; });
  for (const QSize size : {QSize(1100, 760), QSize(1920, 1080), QSize(600, 900)}) {
    SCOPED_TRACE(size.width());
    // The viewer before has let go of the snapshot.
    ASSERT_TRUE(testing::processUntil([&] { return media_.library().readLeaseCount(item.id()) == 0; }));
    SavedMediaViewerScreen viewer(item.id(), &controller_);
    viewer.resize(size);
    viewer.show();
    ASSERT_TRUE(testing::processUntil([&] {
      return !viewer.controller()->state().loading && find(&viewer, QStringLiteral("saved-media-viewer-details"));
    }));
    testing::processUntil([] { return false; }, 100ms);
    QWidget *details = find(&viewer, QStringLiteral("saved-media-viewer-details"));
    ASSERT_NE(details, nullptr);
    auto *grid = details->findChild<QGridLayout *>();
    ASSERT_NE(grid, nullptr);
    int rows = 0;
    for (int row = 0; row < grid->rowCount(); ++row) {
      // The row's height as drawn, against the taller of its texts at their widths (and a little for
      // the style's room around them).
      int drawn = 0;
      int lines = 0;
      for (int column = 0; column < grid->columnCount(); ++column) {
        QLayoutItem *item = grid->itemAtPosition(row, column);
        auto *label = item ? qobject_cast<QLabel *>(item->widget()) : nullptr;
        if (!label || !label->isVisible()) continue;
        drawn = std::max(drawn, label->height());
        lines =
            std::max(lines, label->wordWrap() ? label->heightForWidth(label->width()) : label->fontMetrics().height());
      }
      if (lines == 0) continue;
      ++rows;
      EXPECT_LE(drawn, lines + 8) << "row " << row << " is " << drawn << " tall";
    }
    EXPECT_GE(rows, 5) << "the heading and four rows of label and value";
  }
}

TEST_F(SavedMediaScreensTest, ClipPlaysToTheEndAndIsDeletedAfterConfirmation) {
  const MediaLibraryItem item =
      captureInto(media_, {recordedClip(1500), MediaLibraryKind::clip, QStringLiteral("mp4")});
  waitForTask(controller_.refresh());
  const SavedMediaViewerOptions options = clipOptions();
  auto *viewer = new SavedMediaViewerScreen(item.id(), &controller_, options);
  bool deleted = false;
  bool finished = false;
  QObject::connect(viewer, &SavedMediaViewerScreen::finished, [&](bool result) {
    finished = true;
    deleted = result;
  });
  viewer->resize(1000, 700);
  viewer->show();
  ASSERT_TRUE(testing::processUntil([&] { return !viewer->controller()->state().loading; }, 30s));
  ASSERT_FALSE(viewer->controller()->state().failure.has_value());
  EXPECT_EQ(find<QLabel>(viewer, QStringLiteral("saved-media-viewer-title"))->text(), QStringLiteral("Saved clip"));
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 1);

  auto *toggle = find<QPushButton>(viewer, QStringLiteral("toggle-saved-clip-playback"));
  toggle->click();
  ASSERT_TRUE(testing::processUntil([&] { return toggle->text() == QStringLiteral("Pause"); }));
  SavedClipPlayer *player = viewer->controller()->player();
  ASSERT_TRUE(testing::processUntil(
      [&] { return !player->isPlaying() && player->position() >= player->duration() - 100ms; }, 30s));
  QApplication::processEvents();
  const QString time = find<QLabel>(viewer, QStringLiteral("saved-clip-time"))->text();
  EXPECT_TRUE(time.startsWith(QStringLiteral("00:01 / 00:01"))) << time.toStdString();
  // Play at the end starts again from the beginning.
  toggle->click();
  ASSERT_TRUE(testing::processUntil([&] { return player->isPlaying() || player->position() < 500ms; }));

  find<QPushButton>(viewer, QStringLiteral("delete-from-saved-media-viewer"))->click();
  ASSERT_TRUE(answerDialog(QStringLiteral("confirm-viewer-delete")));
  ASSERT_TRUE(testing::processUntil([&] { return finished; }, 30s));
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(controller_.state().items->isEmpty());
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 0);
  EXPECT_EQ(plaintextFiles(), QStringList());
  delete viewer;
}

TEST_F(SavedMediaScreensTest, ClosingReleasesTheClipAndLeavesNothingDecrypted) {
  const MediaLibraryItem item = captureInto(media_, {recordedClip(800), MediaLibraryKind::clip, QStringLiteral("mp4")});
  waitForTask(controller_.refresh());
  const SavedMediaViewerOptions options = clipOptions();
  SavedMediaViewerScreen viewer(item.id(), &controller_, options);
  bool closed = false;
  QObject::connect(&viewer, &SavedMediaViewerScreen::finished, [&](bool deleted) { closed = !deleted; });
  viewer.show();
  ASSERT_TRUE(testing::processUntil([&] { return !viewer.controller()->state().loading; }, 30s));
  find<QPushButton>(&viewer, QStringLiteral("close-saved-media-viewer"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return closed; }));
  EXPECT_EQ(media_.library().readLeaseCount(item.id()), 0);
  EXPECT_EQ(plaintextFiles(), QStringList());
  EXPECT_EQ(controller_.state().items->size(), 1);
}

// The back gesture and a walk to Events (a notification tap, "View Events") over a viewer that shows
// its clip and does nothing else: it lets the page go at once, with the guard the application gives
// it, and its disposal still releases the clip.
TEST_F(SavedMediaScreensTest, AnIdleViewerLetsTheWayToEventsPassAtOnceAndStillReleasesItsClip) {
  const MediaLibraryItem item = captureInto(media_, {recordedClip(800), MediaLibraryKind::clip, QStringLiteral("mp4")});
  waitForTask(controller_.refresh());
  const SavedMediaViewerOptions options = clipOptions();
  for (const bool walkToEvents : {true, false}) {
    SCOPED_TRACE(walkToEvents ? "walk to Events" : "back gesture");
    ProtectedNavigator navigator(QStringLiteral("viewer-navigator"), [](ProtectedNavigator &) { return new QWidget; });
    navigator.resize(1000, 700);
    navigator.show();
    auto *viewer = new SavedMediaViewerScreen(item.id(), &controller_, options);
    QPointer<SavedMediaViewerScreen> page = viewer;
    navigator.push(viewer, [page] { return !page || page->mayGoBack(); });
    ASSERT_TRUE(testing::processUntil([&] { return !viewer->controller()->state().loading; }, 30s));
    ASSERT_FALSE(viewer->controller()->state().failure.has_value());
    ASSERT_EQ(media_.library().readLeaseCount(item.id()), 1);
    if (walkToEvents) {
      EXPECT_TRUE(navigator.closeAllOverRoot()) << "the first walk passes";
    } else {
      EXPECT_TRUE(navigator.goBack());
    }
    EXPECT_EQ(navigator.pushedCount(), 0);
    ASSERT_TRUE(testing::processUntil(
        [&] {
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          return !page && media_.library().readLeaseCount(item.id()) == 0;
        },
        10s));
    EXPECT_TRUE(testing::processUntil([&] { return plaintextFiles().isEmpty(); }, 10s));
  }
}

// A camera's snapshot is drawn whole wherever the viewer stands: a light at each of its corners shows
// where the picture, fitted into the media surface's room and centred, puts it, at a laptop's size, at
// full HD and in a narrow window. Nothing at the picture's edges is cut away.
TEST_F(SavedMediaScreensTest, ASnapshotIsDrawnWholeWithWhatLiesAtItsEdges) {
  constexpr int kLight = 24;
  const QSize size(640, 480);
  QImage picture(size, QImage::Format_RGB32);
  picture.fill(Qt::black);
  const QList<QPoint> corners{
      {0, 0}, {size.width() - kLight, 0}, {0, size.height() - kLight}, {size.width() - kLight, size.height() - kLight}};
  QPainter painter(&picture);
  for (const QPoint &corner : corners) painter.fillRect(QRect(corner, QSize(kLight, kLight)), Qt::white);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  const MediaLibraryItem item = captureInto(media_, {bytes, MediaLibraryKind::snapshot, "png"});
  waitForTask(controller_.refresh());
  QWidget front;
  front.show();
  front.activateWindow();
  testing::processUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; });
  for (const QSize window : {QSize(1100, 760), QSize(1920, 1080), QSize(600, 900)}) {
    SCOPED_TRACE(window.width());
    ASSERT_TRUE(testing::processUntil([&] { return media_.library().readLeaseCount(item.id()) == 0; }));
    SavedMediaViewerScreen viewer(item.id(), &controller_);
    viewer.resize(window);
    viewer.show();
    ASSERT_TRUE(testing::processUntil([&] {
      return !viewer.controller()->state().loading && find(&viewer, QStringLiteral("saved-media-content-surface"));
    }));
    testing::processUntil([] { return false; }, 100ms);
    // The snapshot's surface (the clip's, of the same key, stays hidden).
    QWidget *surface = nullptr;
    for (QWidget *each : viewer.findChildren<QWidget *>(QStringLiteral("saved-media-content-surface"))) {
      if (each->isVisible()) surface = each;
    }
    ASSERT_NE(surface, nullptr);
    const QImage shown = surface->grab().toImage();
    const QRect room = QRect(QPoint(0, 0), surface->size()).adjusted(12, 12, -12, -12);
    QRect fitted(QPoint(0, 0), size.scaled(room.size(), Qt::KeepAspectRatio));
    fitted.moveCenter(room.center());
    EXPECT_GE(fitted.width(), 300) << "the picture has room to be seen";
    const double scale = double(fitted.width()) / size.width();
    for (const QPoint &corner : corners) {
      const QPoint middle = fitted.topLeft() + ((QPointF(corner) + QPointF(kLight, kLight) / 2) * scale).toPoint();
      EXPECT_GT(qGray(shown.pixel(middle)), 200) << "the light at " << corner.x() << "," << corner.y();
    }
    EXPECT_LT(qGray(shown.pixel(fitted.center())), 40) << "the dark middle of the picture";
  }
}

}  // namespace
}  // namespace qf
