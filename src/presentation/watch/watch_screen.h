#pragma once
// The viewer's Watch page, titled "Glimboard": an overview of the paired and Space cameras, a card of
// saved live-session recoveries awaiting review, and one card per camera in grids by width. The page
// holds no service: whoever builds it gives the current inputs again after every change, and every
// action leaves through one of the given callbacks. Cards keep their timers across rebuilds while the
// same camera stays. UI thread only.
#include "presentation/common/redraw_after_press.h"
#include "presentation/watch/watch_camera_cards.h"
#include "presentation/watch/watch_page_model.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace qf {

struct WatchScreenInputs {
  std::vector<PairCredential> pairedCredentials;  // viewer-role credentials, registry order
  std::vector<WatchSpaceCamera> spaceCameras;     // server order; empty without a Space view
  QSet<QString> pendingRecoveryCameraIds;
  // The Space shown is the home Space because the one chosen before is no longer reachable: the page
  // says so instead of showing the home Space's cameras as if nothing had happened.
  bool spaceSelectionFellBack = false;
  // The Space the account is connected to; none without a Space view.
  std::optional<WatchConnectedSpace> connectedSpace;
  std::function<void()> onAddCamera;
  std::function<void(const PairCredential &)> onOpenPairedCamera;
  // Absent while Space live views are not available here: Space cards then offer no open action.
  std::function<void(const WatchSpaceCamera &)> onOpenSpaceCamera;
  std::function<void(const WatchSpaceCamera &)> onOpenViewerRecovery;
  // A tap on a Space camera card that cannot be opened, with the reason its card gives.
  std::function<void(const WatchSpaceCamera &, const QString &reason)> onBlockedSpaceCamera;
  // Asks the server for the Space's cameras again (the "Refresh" of the Space cameras heading); absent,
  // the heading offers none.
  std::function<void()> onRefreshSpaceCameras;
  // Opens a monitor wall of the chosen cameras; absent, the page offers no wall.
  std::function<void(const std::vector<AccountSpaceCameraView> &)> onOpenMonitorWall;
  const MonotonicClock *monotonicClock = nullptr;  // the system clock unless given
  UtcClock now = systemUtcNow;
};

// Places equal cards in columns 16 apart, each as high as the grid's aspect ratio makes it.
class WatchCardGrid : public QWidget {
  Q_OBJECT

 public:
  // Builds a card the first time it is in view; the grid then parents it.
  using CardBuilder = std::function<QWidget *()>;
  struct CardSlot {
    QPointer<QWidget> card;  // built already (a card kept across rebuilds), or empty
    CardBuilder build;
  };

  explicit WatchCardGrid(QWidget *parent = nullptr);
  void setMetrics(int columns, double aspectRatio);
  void setCards(const QList<QWidget *> &cards);
  // Cards not yet built are built only once they are scrolled into view.
  void setCardSlots(std::vector<CardSlot> cardSlots);
  // Builds the cards now in view (after a scroll).
  void buildVisible();
  int builtCount() const;
  int columns() const { return columns_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void place();
  // As high as the aspect ratio makes a card of the grid's width, or as its tallest built card needs
  // at that width where that is more (a narrow card whose texts wrap onto more lines).
  int cardHeight(double cardWidth) const;
  QRect cardRect(int index) const;
  QRect visibleArea() const;
  void adopt(QWidget *card);

  std::vector<CardSlot> cards_;
  int columns_ = 1;
  double aspectRatio_ = 1.38;
};

class WatchScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kScrollKey = "watch-scroll";

  explicit WatchScreen(WatchScreenInputs inputs, QWidget *parent = nullptr);

  static constexpr int kTransientMs = 4000;

  // A rebuild with new inputs.
  void setInputs(WatchScreenInputs inputs);
  // The monitor wall's selection: the picker over the cameras still ready now, then the wall.
  void chooseMonitorCameras(const std::vector<WatchSpaceCamera> &cameras);
  // The transient message shown last, while it shows.
  QString transientMessage() const;
  const WatchScreenInputs &inputs() const { return inputs_; }
  WatchGridMetrics metrics() const { return metrics_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void rebuild();
  void buildSpaceCameras(QVBoxLayout *column, const QHash<QString, QPointer<AuthorizedSpaceCameraCard>> &keptSpace,
                         Micros now);
  void buildPairedCameras(QVBoxLayout *column, const QHash<QString, QPointer<PairedCameraCard>> &keptPaired);
  void buildVisibleCards();
  Micros monotonicNow() const;
  QWidget *overviewStrip(bool compact);
  QWidget *pendingRecoveryCard(const std::vector<WatchSpaceCamera> &pending);
  QWidget *selectionFallbackNotice();
  QWidget *emptyState();
  void showTransient(const QString &message);

  WatchScreenInputs inputs_;
  WatchGridMetrics metrics_;
  QScrollArea *scroll_;
  QWidget *content_ = nullptr;
  QHash<QString, QPointer<PairedCameraCard>> pairedCards_;
  QHash<QString, QPointer<AuthorizedSpaceCameraCard>> spaceCards_;
  int builtWidth_ = -1;
  QLabel *transient_ = nullptr;
  QTimer *transientTimer_ = nullptr;
  RedrawAfterPress *redrawAfterPress_ = nullptr;
  bool fallbackAnnounced_ = false;
};

}  // namespace qf
