/*
 * Shows one durable live session from its authorization to its video, on one of three stacked
 * pages: the authorization surface, the host of the embedded live view, or a black closing page.
 * Session changes first settle who owns the picture-in-picture window, then finish a pending
 * lifecycle exit, then call render(), which picks the page from the current state. A window that
 * still shows another session puts the screen in quarantine, and the closing page stays until the
 * window is released. The widgets are built once, before the first render; later renders mainly
 * change their texts and visibility.
 */
#include "presentation/live_view/durable_live_view_screen.h"

#include "core/async/next_signal.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/scroll_content_fit.h"
#include "presentation/common/scroll_reveal.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/live_view/live_video_presentation.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>

#include <QCoroTask>

namespace qf {

namespace {

using P = DurableViewerSessionPhase;

QString priorityName(LiveViewerPriority priority) {
  switch (priority) {
    case LiveViewerPriority::primary: return QStringLiteral("Primary");
    case LiveViewerPriority::standard: return QStringLiteral("Standard");
    case LiveViewerPriority::background: return QStringLiteral("Background");
  }
  return QStringLiteral("Primary");
}

// An authorization without a profile reads "Unavailable", so the details row has a word to show in
// that place.
QString profileName(std::optional<ViewerMaximumVideoProfile> profile) {
  if (!profile) return QStringLiteral("Unavailable");
  switch (*profile) {
    case ViewerMaximumVideoProfile::full: return QStringLiteral("Full");
    case ViewerMaximumVideoProfile::balanced: return QStringLiteral("Balanced");
    case ViewerMaximumVideoProfile::saver: return QStringLiteral("Saver");
  }
  return QStringLiteral("Unavailable");
}

// Translates the authorization's profile cap to the quality type of the embedded view; render()
// uses it for the starting quality.
LiveVideoProfile liveVideoQualityOf(ViewerMaximumVideoProfile profile) {
  switch (profile) {
    case ViewerMaximumVideoProfile::full: return LiveVideoProfile::full;
    case ViewerMaximumVideoProfile::balanced: return LiveVideoProfile::balanced;
    case ViewerMaximumVideoProfile::saver: return LiveVideoProfile::saver;
  }
  return LiveVideoProfile::balanced;
}

using namespace durable_live_colors;

// The pointer is taken by value, so the coroutine keeps its own weak copy while it waits. A
// controller that is already gone needs no closing.
QCoro::Task<> closeDurablePictureInPictureQuietly(QPointer<LiveViewPictureInPictureController> controller) {
  if (!controller) co_return;
  auto closing = controller->close();
  co_await std::move(closing);
}

// The window may still show the video: the controller goes once the window has been released.
QCoro::Task<> closeDurablePictureInPictureThenDispose(std::unique_ptr<LiveViewPictureInPictureController> controller) {
  // The coroutine owns the controller through its parameter, which keeps it alive across the wait.
  // Disposing of it before the close has finished would pull it away from a window still on
  // screen.
  auto closing = controller->close();
  co_await std::move(closing);
  controller->dispose();
}

QCoro::Task<bool> closeWindow(QPointer<LiveViewPictureInPictureController> controller) {
  // A controller that no longer exists counts as closed, so the caller gets true and not a
  // refusal.
  if (!controller) co_return true;
  auto closing = controller->close();
  co_return co_await std::move(closing);
}

// Changes the label in place and returns it, so calls can be nested while a layout is filled. A
// pixelSize of 0 leaves the font of the text style as it is.
QLabel *toned(QLabel *label, QRgb color, int pixelSize = 0) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
  label->setPalette(palette);
  if (pixelSize > 0) {
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
  }
  return label;
}

// A mark beside a wrapped text, `gap` apart.
QWidget *iconRow(IconView *icon, QLabel *text, int gap) {
  // Has no parent yet: the caller puts it into a layout, which gives it one. The icon and the text
  // become children of the row here, so deleting the row deletes both.
  auto *row = new QWidget;
  auto *layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(gap);
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(text, 1);
  return row;
}

// Runs `changed` on the next turn after the watched widget's layout or size changed.
class ResizeFollower final : public QObject {
 public:
  // Installs itself as an event filter and does not become a child of `watched`; the caller has to
  // give it a parent that sets its lifetime.
  ResizeFollower(QWidget *watched, std::function<void()> changed) : changed_(std::move(changed)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject *, QEvent *event) override {
    // A text change asks for a new layout, while a width change arrives as a resize; wrapped text
    // can need another height after either.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) {
      // Waits for the next turn because `changed_` may set sizes, which should not happen in the
      // middle of the event being filtered. With the follower as context, a queued call is dropped
      // if the follower is destroyed first.
      QTimer::singleShot(0, this, [this] { changed_(); });
    }
    // The event is only observed: returning false lets the widget handle it as usual.
    return false;
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

// The session is borrowed and has to be non-null; `permissions` is the snapshot shown until the
// authorization resolves. Construction also starts the session, or suspends it when the screen may
// not be seen, so the caller does not start it separately.
DurableLiveViewScreen::DurableLiveViewScreen(DurableViewerSessionController *session, QString cameraName,
                                             QStringList permissions, bool pictureInPictureEnabled,
                                             std::function<bool()> canAccessContent,
                                             std::shared_ptr<LiveViewPictureInPictureNativePort> pictureInPicturePort,
                                             QWidget *parent)
    : QWidget(parent),
      session_(session),
      cameraLabel_(durableCameraLabel(cameraName)),
      permissions_(std::move(permissions)),
      pictureInPictureEnabled_(pictureInPictureEnabled),
      canAccessContent_(std::move(canAccessContent)) {
  // Thrown before the widgets are built and the signals connected, so a failed construction has
  // nothing to undo there.
  if (!session) throw std::invalid_argument("A durable live view needs its session.");
  setObjectName(QStringLiteral("durable-live-view"));
  stack_ = new QStackedLayout(this);
  buildSurface();
  // An empty host with no margins: render() places the embedded view in it and replaces that view
  // when the session id changes.
  liveHost_ = new QWidget;
  liveHost_->setObjectName(QStringLiteral("durable-live-embedded"));
  auto *liveLayout = new QVBoxLayout(liveHost_);
  liveLayout->setContentsMargins(0, 0, 0, 0);
  // A stacked layout makes its first widget current, so the authorization surface is in front
  // until render() decides.
  stack_->addWidget(surface_);
  stack_->addWidget(liveHost_);
  stack_->addWidget(buildClosingSurface());

  // Setup: the lifecycle, the session, then picture-in-picture, then start or suspend.
  if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    // Connected only when a GUI application exists. Without one, lifecycleState_ stays empty and
    // the session is simply started below.
    connect(application, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applyLifecycleState(state); });
    // The signal reports later changes only, so the state at this moment has to be read once.
    lifecycleState_ = QGuiApplication::applicationState();
  }
  // The order matters: ownership is settled first so that render() sees the current quarantine,
  // and it comes last so that it draws what the two steps before it left behind.
  connect(session_, &DurableViewerSessionController::stateChanged, this, [this] {
    if (disposed_) return;
    synchronizePictureInPictureOwnership();
    finishLifecycleExitIfSettled();
    render();
  });
  if (pictureInPictureEnabled_) {
    // A port handed in by the caller is used with default limits; otherwise the controller is
    // built with its own defaults.
    ownedPictureInPicture_ = pictureInPicturePort
                                 ? std::make_unique<LiveViewPictureInPictureController>(
                                       std::move(pictureInPicturePort), LiveViewPictureInPictureController::Limits{})
                                 : std::make_unique<LiveViewPictureInPictureController>();
    // The rest of the class works through this pointer, while the owning one is kept apart so that
    // the destructor can give the ownership away.
    pictureInPicture_ = ownedPictureInPicture_.get();
    connect(pictureInPicture_, &LiveViewPictureInPictureController::stateChanged, this,
            &DurableLiveViewScreen::handlePictureInPictureChanged);
    // Started after the connection above, so that a change during initialization is heard. The
    // result is ignored; what follows from it is read from the controller's state.
    QCoro::connect(pictureInPicture_->initialize(), this, [](bool) {});
  }
  // Draws the initial state before the session is started. Both calls need the widgets built
  // above, and arrange() gives them a layout without waiting for the first resize.
  render();
  arrange(width());
  // A screen that begins hidden does not start its session: it records the suspension and holds
  // back reconnecting instead.
  if (lifecycleState_ && hiddenIn(*lifecycleState_)) {
    lifecycleSuspended_ = true;
    QCoro::connect(session_->suspendReconnectForLifecycle(), this, [] {});
  } else {
    QCoro::connect(session_->start(), this, [] {});
  }
}

DurableLiveViewScreen::~DurableLiveViewScreen() {
  // Set before anything is torn down, so that callbacks which test it return early if they are
  // reached during the rest of the destructor.
  disposed_ = true;
  // Cut first, because deleting the embedded view or closing the window could otherwise send
  // signals into a screen that is half destroyed.
  if (session_) disconnect(session_, nullptr, this, nullptr);
  if (pictureInPicture_) disconnect(pictureInPicture_, nullptr, this, nullptr);
  // The embedded view goes first: it only borrows the controller.
  delete liveView_;
  liveView_ = nullptr;
  if (ownedPictureInPicture_) {
    // A window still showing video has to outlive this screen. Ownership then moves into a shared
    // operation that closes the window and disposes of the controller afterwards; with no visible
    // window it is disposed of at once.
    if (ownedPictureInPicture_->ownsVisibleLifecycle()) {
      // The lambda is mutable because it moves the captured unique_ptr on into the coroutine. It
      // can therefore hand the controller over once.
      SharedOperation<>::start([controller = std::move(ownedPictureInPicture_)]() mutable {
        return closeDurablePictureInPictureThenDispose(std::move(controller));
      });
    } else {
      ownedPictureInPicture_->dispose();
    }
  } else if (pictureInPicture_ && pictureInPicture_->ownsVisibleLifecycle()) {
    // A controller that is not owned here is asked to close but is not disposed of; the weak
    // pointer covers its owner destroying it first.
    SharedOperation<>::start(
        [controller = pictureInPicture_] { return closeDurablePictureInPictureQuietly(controller); });
  }
}

// Builds the fixed parts of the authorization page. Fields set here, such as body_, scroll_ and
// pillHost_, are used by arrange() and renderSurface(), so this has to run before either.
void DurableLiveViewScreen::buildSurface() {
  surface_ = new QWidget;
  surface_->setObjectName(QStringLiteral("durable-live-authorization-screen"));
  surface_->setAutoFillBackground(true);
  QPalette palette = surface_->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(0xFF05070A));
  surface_->setPalette(palette);
  auto *column = new QVBoxLayout(surface_);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(0);
  auto *top = new QHBoxLayout;
  top->setContentsMargins(8, 0, 16, 8);
  top->setSpacing(8);
  closeButton_ = new QPushButton;
  closeButton_->setObjectName(QStringLiteral("durable-live-close"));
  setButtonIcon(closeButton_, "arrow-back"_icon, QColor::fromRgba(0xFFF5F7FA), 24);
  closeButton_->setIconSize(QSize(24, 24));
  closeButton_->setFlat(true);
  // A round 48 x 48 target: an icon-only button takes no text padding from the camera's name beside it.
  setButtonIconOnly(closeButton_, true);
  closeButton_->setFixedSize(48, 48);
  connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
  top->addWidget(closeButton_, 0, Qt::AlignVCenter);
  auto *titles = new QVBoxLayout;
  titles->setSpacing(0);
  QLabel *title = plainTextLabel(QString(), QuillfenceTextStyle::titleLarge);
  setLineLimitedText(title, cameraLabel_, 1);  // ends in "…" when narrower than the name
  title->setObjectName(QStringLiteral("durable-live-title"));
  titles->addWidget(title);
  // The status pill keeps its whole word beside it: in a narrow window this line wraps instead.
  titles->addWidget(toned(
      plainTextLabel(QStringLiteral("Authorized Space camera"), QuillfenceTextStyle::bodyMedium, true), kGrey, 12));
  top->addLayout(titles, 1);
  // A lasting place for the status pill, which renderSurface replaces on each call; the header's
  // layout does not have to change for it.
  pillHost_ = new QWidget;
  pillHost_->setLayout(new QHBoxLayout);
  pillHost_->layout()->setContentsMargins(0, 0, 0, 0);
  top->addWidget(pillHost_, 0, Qt::AlignVCenter);
  column->addLayout(top);

  statusHost_ = buildStatus();
  details_ = buildDetails();
  bodyHost_ = new QWidget;
  bodyHost_->setMaximumWidth(1120);
  body_ = new QBoxLayout(QBoxLayout::LeftToRight, bodyHost_);
  // The order of these two calls fixes the indexes 0 and 1 that arrange() uses for the stretch
  // factors: status first, details second.
  body_->addWidget(statusHost_, 3);
  body_->addWidget(details_, 2);
  scroll_ = new QScrollArea;
  // Lets the body follow the width of the view up to its maximum of 1120; beyond that, the
  // alignment below keeps it centred at the top.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll_->setWidget(bodyHost_);
  column->addWidget(scroll_, 1);

  transient_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  transient_->setObjectName(QStringLiteral("durable-live-message-banner"));
  transient_->hide();
  // Added below the scroll area and not inside it, so the banner stays in view wherever the page
  // is scrolled.
  column->addWidget(transient_);
  transientTimer_ = new QTimer(this);
  transientTimer_->setSingleShot(true);
  transientTimer_->setInterval(4000);
  connect(transientTimer_, &QTimer::timeout, transient_, &QWidget::hide);
}

// Lays out every element any phase may need, in reading order. renderSurface later shows the ones
// that fit the state, so a new element also needs its visibility set there.
QWidget *DurableLiveViewScreen::buildStatus() {
  auto *content = new QWidget;
  content->setMaximumWidth(520);
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The ring and the icon below share the top of the column; renderSurface shows exactly one of
  // them.
  progress_ = new ProgressRing(42, 3, QColor::fromRgba(kBlue));
  progress_->setObjectName(QStringLiteral("durable-live-progress"));
  column->addWidget(progress_, 0, Qt::AlignHCenter);
  statusIcon_ = new IconView(durableLiveIconName(DurableLiveIcon::hourglass), QColor::fromRgba(kBlue), 48);
  statusIcon_->setObjectName(QStringLiteral("durable-live-status-icon"));
  column->addWidget(statusIcon_, 0, Qt::AlignHCenter);
  column->addSpacing(20);
  headline_ = plainTextLabel(QString(), QuillfenceTextStyle::headlineMedium);
  headline_->setObjectName(QStringLiteral("durable-live-headline"));
  headline_->setAlignment(Qt::AlignCenter);
  column->addWidget(headline_);
  column->addSpacing(9);
  message_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  message_->setObjectName(QStringLiteral("durable-live-message"));
  message_->setAlignment(Qt::AlignCenter);
  column->addWidget(message_);
  waitingBound_ = toned(plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium), kGrey, 12);
  waitingBound_->setObjectName(QStringLiteral("durable-live-waiting-bound"));
  waitingBound_->setAlignment(Qt::AlignCenter);
  waitingBound_->setContentsMargins(0, 12, 0, 0);
  column->addWidget(waitingBound_);
  // The text is fixed and only its visibility changes, which is why renderSurface can announce the
  // label's own text.
  abandonFailed_ =
      toned(plainTextLabel(QStringLiteral("Saved recovery could not be removed. It remains available for safe retry."),
                           QuillfenceTextStyle::bodyMedium),
            kAmber);
  abandonFailed_->setObjectName(QStringLiteral("durable-live-recovery-abandon-failed"));
  abandonFailed_->setAlignment(Qt::AlignCenter);
  abandonFailed_->setContentsMargins(0, 12, 0, 0);
  column->addWidget(abandonFailed_);
  column->addSpacing(22);
  retryButton_ = themedButton(QStringLiteral("Retry connection"), ButtonKind::filled, "refresh"_icon);
  retryButton_->setObjectName(QStringLiteral("durable-live-retry"));
  connect(retryButton_, &QPushButton::clicked, this, [this] {
    // Checked at the click as well as through the enabled state, since the session may have gone
    // or a close may have begun in between.
    if (session_ && !busy_) session_->retryNow();
  });
  column->addWidget(retryButton_, 0, Qt::AlignHCenter);
  abandonButton_ = themedButton(QStringLiteral("Abandon saved recovery"), ButtonKind::outlined, "delete"_icon);
  abandonButton_->setObjectName(QStringLiteral("durable-live-abandon-saved-recovery"));
  connect(abandonButton_, &QPushButton::clicked, this, [this] { confirmAbandonRecovery(); });
  column->addWidget(abandonButton_, 0, Qt::AlignHCenter);
  column->addSpacing(10);
  backButton_ = themedButton(QStringLiteral("Back to Glimboard"), ButtonKind::filled, "arrow-back"_icon);
  backButton_->setObjectName(QStringLiteral("durable-live-back-after-failure"));
  connect(backButton_, &QPushButton::clicked, this, [this] { close(); });
  column->addWidget(backButton_, 0, Qt::AlignHCenter);
  column->addSpacing(10);
  note_ = toned(plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium), kGrey, 12);
  note_->setObjectName(QStringLiteral("durable-live-failure-note"));
  note_->setAlignment(Qt::AlignCenter);
  column->addWidget(note_);
  column->addStretch(1);
  // The column scrolls inside its card, centred: the compact layout gives the card a fixed height,
  // which a long message with its actions may outgrow.
  auto *scrolling = new QScrollArea;
  scrolling->setObjectName(QStringLiteral("durable-live-status-scroll"));
  scrolling->setWidgetResizable(true);
  scrolling->setFrameShape(QFrame::NoFrame);
  // With the content resized to the view, long texts wrap to the width, and no sideways scrolling
  // is offered.
  scrolling->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrolling->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scrolling->setWidget(content);
  // The card's colour shows through.
  scrolling->viewport()->setAutoFillBackground(false);
  // Has to come after setWidget, which switches the content's background filling on. Earlier, the
  // setting would be undone and the card's colour covered.
  content->setAutoFillBackground(false);
  keepScrollContentFitted(scrolling);
  statusScroll_ = scrolling;
  // What the column says may take more or fewer lines: the compact card follows it.
  auto *follower = new ResizeFollower(content, [this] { fitCompactStatus(); });
  // Gives the follower the content's lifetime, so it goes with the widget it watches.
  follower->setParent(content);
  auto *card = new SurfaceCard(scrolling, QMargins(16, 16, 16, 16));
  card->setColor(QColor::fromRgba(0xFF0A111A));
  return card;
}

// Builds the session details with their rows for policy, permissions and credentials. The texts
// that depend on the state start empty and are filled by renderDetails.
QWidget *DurableLiveViewScreen::buildDetails() {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(plainTextLabel(QStringLiteral("This session"), QuillfenceTextStyle::titleMedium));
  column->addSpacing(8);
  column->addWidget(toned(plainTextLabel(QStringLiteral("Each role-specific credential is used once. A retryable "
                                                        "network loss revokes that exact session before a fresh, "
                                                        "non-preemptive session is requested."),
                                         QuillfenceTextStyle::bodyMedium),
                          kGrey));
  // The media policy row: read by assistive technology through its one label only.
  mediaPolicyText_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  // The text label is kept in a field of its own, so renderDetails can change the words while it
  // hides or names the row as a whole.
  mediaPolicy_ = iconRow(new IconView("priority_high"_icon, QColor::fromRgba(kBlue), 20), mediaPolicyText_, 9);
  mediaPolicy_->setObjectName(QStringLiteral("durable-live-media-policy"));
  mediaPolicy_->setContentsMargins(0, 14, 0, 0);
  column->addWidget(mediaPolicy_);
  replacementConfirmed_ =
      toned(plainTextLabel(QStringLiteral("One lower-priority view was replaced with your confirmation. No viewer "
                                          "identity is exposed."),
                           QuillfenceTextStyle::bodyMedium),
            kAmber);
  replacementConfirmed_->setObjectName(QStringLiteral("durable-live-priority-replacement-confirmed"));
  replacementConfirmed_->setContentsMargins(0, 8, 0, 0);
  column->addWidget(replacementConfirmed_);
  profileNote_ = toned(plainTextLabel(QStringLiteral("The profile is a sender policy ceiling, not a claim about "
                                                     "achieved resolution or bitrate."),
                                      QuillfenceTextStyle::bodyMedium),
                       kGrey, 12);
  profileNote_->setContentsMargins(0, 4, 0, 0);
  column->addWidget(profileNote_);
  column->addSpacing(18);
  // A container for the permission rows alone: renderDetails empties and refills it without
  // touching its neighbours in the column.
  permissionRows_ = new QWidget;
  permissionRows_->setObjectName(QStringLiteral("durable-live-permissions"));
  permissionRowsLayout_ = new QVBoxLayout(permissionRows_);
  permissionRowsLayout_->setContentsMargins(0, 0, 0, 0);
  permissionRowsLayout_->setSpacing(10);
  column->addWidget(permissionRows_);
  column->addSpacing(4);
  permissionSource_ = toned(plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium), kGrey, 12);
  permissionSource_->setObjectName(QStringLiteral("durable-live-permission-source"));
  column->addWidget(permissionSource_);
  column->addSpacing(12);
  column->addWidget(dividerBlock());
  column->addSpacing(12);
  waitingNote_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  waitingNote_->setObjectName(QStringLiteral("durable-live-credential-note"));
  waitingIcon_ = new IconView("lock"_icon, QColor::fromRgba(kBlue), 20);
  // The text stays in view in every state; renderDetails hides just the icon when nothing is being
  // waited for.
  column->addWidget(iconRow(waitingIcon_, waitingNote_, 9));
  column->addStretch(1);
  auto *card = new SurfaceCard(content, QMargins(16, 16, 16, 16));
  card->setColor(QColor::fromRgba(0xFF0C1119));
  card->setObjectName(QStringLiteral("durable-live-permission-details"));
  return card;
}

// An opaque page for the time in which the picture-in-picture window is being closed. It offers no
// controls, and both the page and its ring carry a name that a screen reader can speak.
QWidget *DurableLiveViewScreen::buildClosingSurface() {
  closingSurface_ = new QWidget;
  closingSurface_->setObjectName(QStringLiteral("durable-live-picture-in-picture-closing"));
  closingSurface_->setAccessibleName(QStringLiteral("Closing picture-in-picture live view."));
  closingSurface_->setAutoFillBackground(true);
  QPalette palette = closingSurface_->palette();
  palette.setColor(QPalette::Window, Qt::black);
  closingSurface_->setPalette(palette);
  auto *layout = new QVBoxLayout(closingSurface_);
  auto *indicator = new ProgressRing(24, 2.5, QColor::fromRgb(theme_colors::kMutedText));
  indicator->setAccessibleName(QStringLiteral("Closing picture-in-picture live view."));
  layout->addWidget(indicator, 0, Qt::AlignCenter);
  return closingSurface_;
}

QString DurableLiveViewScreen::transientMessage() const {
  // Asks whether the banner would show if this screen did, so the answer does not depend on the
  // screen itself being open. It is empty after the timer has hidden the banner, and also while
  // another page is in front.
  return transient_->isVisibleTo(this) ? transient_->text() : QString();
}

bool DurableLiveViewScreen::hiddenIn(Qt::ApplicationState state) const {
  // Lost access to the content counts as hidden whatever the application state is, even while a
  // picture-in-picture window shows the video.
  if (canAccessContent_ && !canAccessContent_()) return true;
  return classifyLiveViewVisibility(pictureInPictureOwnsVideo(), state) == LiveViewVisibility::hidden;
}

void DurableLiveViewScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Uses the new width from the event, so the layout switches in the same resize that crosses the
  // limit.
  arrange(event->size().width());
}

// Switches one set of widgets between side by side and stacked. It can run any number of times,
// since it sets every value that differs between the two forms.
void DurableLiveViewScreen::arrange(int width) {
  const bool tablet = width >= kTabletMinWidth;
  body_->setDirection(tablet ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  bodyHost_->setObjectName(tablet ? QStringLiteral("durable-live-tablet-layout")
                                  : QStringLiteral("durable-live-compact-layout"));
  body_->setContentsMargins(tablet ? QMargins(28, 28, 28, 36) : QMargins(16, 20, 16, 28));
  body_->setSpacing(tablet ? 20 : 16);
  // Side by side, the width is shared 3 to 2. Stacked, both factors are 0, so neither card is
  // stretched for the sake of a ratio.
  body_->setStretch(0, tablet ? 3 : 0);
  body_->setStretch(1, tablet ? 2 : 0);
  // Set before fitCompactStatus is called below, because that method returns at once while this is
  // false.
  compact_ = !tablet;
  // The compact card is made as tall as its content and the page around it scrolls, so a second
  // scroll bar inside it is turned off.
  statusScroll_->setVerticalScrollBarPolicy(tablet ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  if (tablet) {
    // Lifts the fixed height that the compact form set; otherwise the card would keep it after the
    // window is widened.
    statusHost_->setMinimumHeight(0);
    statusHost_->setMaximumHeight(QWIDGETSIZE_MAX);
  } else {
    fitCompactStatus();
  }
}

// Sizes the compact card to its text. It is called by arrange() and by the follower on the
// content, and does nothing in the wide layout.
void DurableLiveViewScreen::fitCompactStatus() {
  if (!compact_ || !statusScroll_ || !statusScroll_->widget()) return;
  QWidget *content = statusScroll_->widget();
  // Measured at the width the text really gets: a view 600 wide still gives 520, the content's
  // maximum.
  const int width = std::min(statusScroll_->viewport()->width(), content->maximumWidth());
  const int needed = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  const QMargins insets = statusHost_->layout() ? statusHost_->layout()->contentsMargins() : QMargins();
  // The minimum height holds for short texts. With insets of 16 above and below, content needing
  // 700 asks for 732, which is used if it is above the minimum.
  const int height = std::max(kCompactStatusHeight, needed + insets.top() + insets.bottom());
  // Setting the height causes further layout events, which call this again through the follower.
  // Writing only a changed value lets that chain end.
  if (statusHost_->minimumHeight() != height || statusHost_->maximumHeight() != height) {
    statusHost_->setFixedHeight(height);
  }
}

// --- Picture-in-picture ownership ---

bool DurableLiveViewScreen::pictureInPictureOwnsVideo() const {
  return pictureInPicture_ && pictureInPicture_->ownsVisibleLifecycle();
}

// Gives an id only while the phase is live and a peer bundle exists. Otherwise it is empty, which
// the ownership checks treat as no match for the window's session.
std::optional<QString> DurableLiveViewScreen::currentRenderableSessionId() const {
  if (!session_ || session_->state().phase != P::live || !session_->peerBundle()) return std::nullopt;
  return session_->sessionId();
}

bool DurableLiveViewScreen::mustShowPictureInPictureQuarantine() const {
  if (!pictureInPictureOwnsVideo()) return false;
  // A quarantine or a pending exit stands as long as the window owns the video, even if the
  // session ids would match again.
  if (quarantine_ || routeExitPending_) return true;
  // Before the window's session has been noted, the last rendered one stands in for it, so a
  // window that has just opened from the current view is not taken for a foreign one.
  std::optional<QString> reference = pictureInPictureSession_;
  if (!reference && !lastRenderedSession_.isEmpty()) reference = lastRenderedSession_;
  // With "a" as reference and "b" now live, the window shows the wrong session and the result is
  // true. No reference at all counts as a mismatch too.
  return !reference || currentRenderableSessionId() != reference;
}

// Brings the noted session and the quarantine in line with the window. It runs on session changes
// and on controller changes, and draws again only if one of the two was altered.
void DurableLiveViewScreen::synchronizePictureInPictureOwnership() {
  if (disposed_) return;
  bool changed = false;
  if (pictureInPictureOwnsVideo()) {
    // The first time the window is seen to own the video, it is tied to the session rendered last;
    // that tie holds until the window is released.
    if (!pictureInPictureSession_ && !lastRenderedSession_.isEmpty()) {
      pictureInPictureSession_ = lastRenderedSession_;
      changed = true;
    }
    if (routeExitPending_ || !pictureInPictureSession_ || currentRenderableSessionId() != pictureInPictureSession_) {
      // Entering the quarantine counts as a change once. The close below is still requested on
      // later calls, so a refused one is tried again.
      changed = changed || !quarantine_;
      quarantine_ = true;
      requestPictureInPictureClose();
    }
  } else {
    changed = pictureInPictureSession_.has_value() || quarantine_;
    // The window is gone, so the tie and the quarantine end together and the next window starts
    // fresh.
    pictureInPictureSession_.reset();
    quarantine_ = false;
    if (routeExitPending_) {
      // The exit waits a turn so that it does not run inside the signal that reported the release.
      // The conditions are tested again there, because a window may have opened or the exit may
      // have been dropped meanwhile.
      QTimer::singleShot(0, this, [this] {
        if (disposed_ || pictureInPictureOwnsVideo() || !routeExitPending_) return;
        routeExitPending_ = false;
        performPop();
      });
    }
  }
  if (changed) render();
}

void DurableLiveViewScreen::handlePictureInPictureChanged() {
  if (disposed_) return;
  synchronizePictureInPictureOwnership();
  // Visibility depends on who owns the video, so an unchanged application state can mean something
  // else now and is applied again.
  if (lifecycleState_) applyLifecycleState(*lifecycleState_);
}

void DurableLiveViewScreen::beginPictureInPictureQuarantine() {
  if (disposed_) return;
  // Draws on the first entry only; the close request after it is made on each call.
  if (!quarantine_) {
    quarantine_ = true;
    render();
  }
  requestPictureInPictureClose();
}

void DurableLiveViewScreen::requestPictureInPictureClose() {
  // One close runs at a time. The field stays set until the result arrives, so repeated requests
  // from renders and signals do not start a second one.
  if (!pictureInPictureOwnsVideo() || pictureInPictureClose_) return;
  // The operation gets a weak copy and not the screen itself, so it does not depend on this screen
  // staying alive.
  QPointer<LiveViewPictureInPictureController> controller = pictureInPicture_;
  pictureInPictureClose_ = SharedOperation<bool>::start([controller] { return closeWindow(controller); });
  // A refused close keeps the quarantine; the controller's next change asks again.
  QCoro::connect(pictureInPictureClose_->result(), this, [this](bool) { pictureInPictureClose_.reset(); });
}

// --- Rendering ---

void DurableLiveViewScreen::render() {
  if (!session_ || disposed_) return;
  // Decided before the session state is read: while a window shows something else, even a live
  // session does not get its embedded view.
  if (mustShowPictureInPictureQuarantine()) {
    // Put off to the next turn because beginPictureInPictureQuarantine calls render() itself,
    // which would otherwise nest inside this call.
    if (!quarantine_) QTimer::singleShot(0, this, [this] { beginPictureInPictureQuarantine(); });
    if (liveView_) {
      // Deleted later and not at once, since render() can be running inside a callback that this
      // very view made.
      liveView_->deleteLater();
      liveView_ = nullptr;
    }
    stack_->setCurrentWidget(closingSurface_);
    return;
  }
  const DurableViewerSessionState &state = session_->state();
  DurableLivePeerBundle *bundle = session_->peerBundle();
  const std::optional<QString> sessionId = session_->sessionId();
  // All of these are needed: a live phase without a bundle or an id stays on the authorization
  // surface, and so does a session that is being closed.
  const bool showLive = !busy_ && state.phase == P::live && bundle && sessionId;
  if (showLive) {
    // Remembered so that a picture-in-picture window opened from this view can be tied to its
    // session.
    lastRenderedSession_ = *sessionId;
    // Repeated renders of the same session keep the existing view and its connection. It is built
    // again only when the id differs from the one stored on it.
    if (!liveView_ || liveView_->property("sessionId").toString() != *sessionId) {
      // A new live session gets a fresh embedded view; the old one leaves its own session.
      if (liveView_) liveView_->deleteLater();
      PairedLiveViewOptions options;
      options.cameraLabel = cameraLabel_;
      options.sessionId = *sessionId;
      options.autoStart = false;
      options.canAccessContent = canAccessContent_;
      options.captureService = session_->captureService() ? &session_->captureService()->service() : nullptr;
      options.pictureInPictureEnabled = pictureInPictureEnabled_;
      options.pictureInPictureController = pictureInPicture_;
      // The callbacks may be called when the screen is gone, so they hold a weak pointer and test
      // it before use.
      QPointer<DurableLiveViewScreen> self = this;
      options.onPictureInPictureChanged = [self](bool) {
        if (self) self->handlePictureInPictureChanged();
      };
      options.onFocusModeChanged = [self](bool open) {
        if (self && !self->disposed_) self->focusModeOpen_ = open;
      };
      // The server leaves talk out of a focused session only while another viewer of the camera holds it.
      const DurableViewerSessionOptions &asked = session_->options();
      // All four must hold: talk in the snapshot, talk allowed by the policy, a focused session,
      // and mayTalk false. If the snapshot never had talk, its absence is not blamed on another
      // viewer.
      options.talkHeldByAnotherViewer = permissions_.contains(QStringLiteral("talk")) &&
                                        asked.featurePolicy.allowsTalk &&
                                        asked.mode == ViewerLiveSessionMode::focused && !state.mayTalk;
      // The camera holds this viewer to the profile cap of its live authorization until it asks for less.
      if (state.maximumVideoProfile) options.startingVideoQuality = liveVideoQualityOf(*state.maximumVideoProfile);
      // Borrows the controller from the session's bundle and becomes a child of the host, which
      // has to be given the view in its layout as well.
      liveView_ = new PairedLiveViewScreen(&bundle->controller(), options, liveHost_);
      // Without this mark, the comparison above would fail on the next render and rebuild the view
      // each time.
      liveView_->setProperty("sessionId", *sessionId);
      liveHost_->layout()->addWidget(liveView_);
      connect(liveView_, &PairedLiveViewScreen::closeRequested, this, [this] { close(); });
    }
    stack_->setCurrentWidget(liveHost_);
    return;
  }
  if (liveView_) {
    liveView_->deleteLater();
    liveView_ = nullptr;
    // The view that could report leaving focus mode is going away, so the flag is cleared here.
    focusModeOpen_ = false;
  }
  stack_->setCurrentWidget(surface_);
  renderSurface();
}

void DurableLiveViewScreen::renderSurface() {
  const DurableViewerSessionState &state = session_->state();
  // Serves as `establishedEnded` for the texts, which separates a session that ended from one that
  // did not start.
  const bool ended = session_->everHandedOff();
  const bool canAbandon = session_->canAbandonFailedRecovery();
  const DurableAuthorizationPresentation shown = durableAuthorizationPresentation(state, ended);
  surface_->setProperty("phase", QString::fromLatin1(durableViewerSessionPhaseName(state.phase)));
  // The object name carries the phase, so it changes with the state. Code that looks the card up
  // by name has to expect the current phase in it.
  statusHost_->setObjectName(QStringLiteral("durable-live-phase-") +
                             QString::fromLatin1(durableViewerSessionPhaseName(state.phase)));
  closeButton_->setToolTip(state.isBusy() ? QStringLiteral("Cancel live session")
                                          : QStringLiteral("Back to Glimboard"));
  // The button shows an icon alone, so its tooltip doubles as the name a screen reader speaks.
  closeButton_->setAccessibleName(closeButton_->toolTip());
  closeButton_->setEnabled(!busy_);
  if (status_) {
    // Gone on the next turn; until then it is no longer the pill the screen shows.
    status_->setObjectName(QString());
    status_->hide();
    status_->deleteLater();
  }
  status_ = new StatusPill(shown.status, shown.color, durableLiveIconName(shown.icon), false, pillHost_);
  status_->setObjectName(QStringLiteral("durable-live-status"));
  status_->setProperty("icon", static_cast<int>(shown.icon));
  // Keeps the layout from squeezing the pill, so a narrow header takes the space from the titles
  // instead.
  status_->setMinimumWidth(status_->sizeHint().width());
  pillHost_->layout()->addWidget(status_);
  // While the screen itself is closing (busy_), the icon is shown and not the ring, even if the
  // session still reports work.
  const bool spinning = state.isBusy() && !busy_;
  progress_->setVisible(spinning);
  statusIcon_->setVisible(!spinning);
  statusIcon_->setIcon(durableLiveIconName(shown.icon), shown.color);
  // Closing replaces the title and message of the phase, so changes of state during the close do
  // not swap the headline.
  headline_->setText(busy_ ? QStringLiteral("Closing this live request") : shown.title);
  message_->setText(busy_ ? QStringLiteral("Quillfence is closing the one-use connection and confirming cancellation "
                                           "when required.")
                          : shown.message);
  abandonFailed_->setVisible(state.recoveryAbandonFailed);
  // A live region: heard when it appears, without moving to it.
  if (state.recoveryAbandonFailed && !abandonFailedAnnounced_)
    announceLiveRegion(abandonFailed_, abandonFailed_->text());
  // Announced once per appearance: further renders with the flag set stay silent, and a failure
  // after the flag has cleared is heard again.
  abandonFailedAnnounced_ = state.recoveryAbandonFailed;
  // The phases in which nothing goes on by itself; they decide whether the way back and the note
  // are shown.
  const bool finished = state.phase == P::failed || state.phase == P::cancelled || state.phase == P::recoveryAbandoned;
  renderRetry(state);
  // Waiting for the camera: how long that takes at most.
  const QString bound = busy_ ? QString() : durableWaitingNote(state);
  waitingBound_->setText(bound);
  waitingBound_->setVisible(!bound.isEmpty());
  // Needs a failed phase, a cancellation known to be unconfirmed, and a session that allows the
  // step. A cancellation whose outcome is not set does not offer it.
  abandonButton_->setVisible(state.phase == P::failed && state.cancellationConfirmed == false && canAbandon);
  abandonButton_->setEnabled(!busy_);
  backButton_->setVisible(finished);
  backButton_->setEnabled(!busy_);
  const QString note = finished ? durableFailureNote(state, canAbandon, ended) : QString();
  note_->setText(note);
  note_->setVisible(!note.isEmpty());
  renderDetails(state);
}

// The session reconnects by itself; Retry stays in view meanwhile: offline it tries now, while an
// attempt runs it says so.
void DurableLiveViewScreen::renderRetry(const DurableViewerSessionState &state) {
  const bool offline = state.phase == P::offline;
  const bool shown = offline || state.phase == P::reconnecting;
  // Worked out before retryShown_ is overwritten, since it compares this render with the one
  // before.
  const bool appears = shown && !retryShown_;
  retryShown_ = shown;
  retryButton_->setVisible(shown);
  if (!shown) return;
  retryButton_->setText(offline ? QStringLiteral("Retry connection") : QStringLiteral("Retrying…"));
  // Can be pressed only between attempts, and not while the server has asked for a wait; the
  // tooltip below then gives that reason.
  retryButton_->setEnabled(offline && !busy_ && !state.waitingForServer);
  retryButton_->setToolTip(offline && state.waitingForServer
                               ? QStringLiteral("The server asked Quillfence to wait before the next attempt.")
                               : QString());
  retryButton_->setAccessibleDescription(retryButton_->toolTip());
  setButtonIcon(retryButton_, "refresh"_icon, buttonForeground(ButtonKind::filled), 18);
  setButtonBusy(retryButton_, !offline, buttonForeground(ButtonKind::filled));
  // Scrolls just when the button comes into view. Doing it on every render would pull the page
  // back while the person reads elsewhere on it.
  if (appears) revealInScrollAreas(retryButton_);
}

void DurableLiveViewScreen::renderDetails(const DurableViewerSessionState &state) {
  const QStringList effective = durableEffectivePermissions(state, permissions_, session_->options().featurePolicy);
  // takeAt hands over the layout item but not its widget, so both are released: the row on the
  // next turn, the item at once. Ending at an empty layout keeps old rows from staying beside new
  // ones.
  while (QLayoutItem *item = permissionRowsLayout_->takeAt(0)) {
    if (QWidget *row = item->widget()) row->deleteLater();
    delete item;
  }
  // The rows follow this order, whatever order the permissions came in. The first text of each
  // pair has to match the names from durableEffectivePermissions.
  const std::pair<const char *, const char *> granted[] = {
      {"live_view", "Live view"}, {"talk", "Talk"}, {"camera_control", "Camera control"}};
  for (const auto &[permission, name] : granted) {
    if (!effective.contains(QString::fromLatin1(permission))) continue;
    auto *row = iconRow(new IconView(durableLiveIconName(DurableLiveIcon::check), QColor::fromRgba(kTeal), 20),
                        plainTextLabel(QString::fromLatin1(name), QuillfenceTextStyle::bodyLarge), 9);
    row->setObjectName(QStringLiteral("durable-live-permission-") + QString::fromLatin1(permission));
    permissionRowsLayout_->addWidget(row);
  }
  // Revoked, the live view itself is what is no longer granted; talk and camera control go with it.
  const bool revoked = durableAccessRevoked(state);
  const std::pair<const char *, const char *> deniable[] = {{"live_view", "Live view no longer granted"},
                                                            {"talk", "Talk not granted"},
                                                            {"camera_control", "Camera control not granted"}};
  for (const auto &[permission, text] : deniable) {
    const bool liveView = qstrcmp(permission, "live_view") == 0;
    // The second test picks the rows by case: not revoked, the live view row is skipped and
    // missing talk or camera control is listed; revoked, only the live view row is. With live_view
    // and talk in effect, the one row here is "Camera control not granted".
    if (effective.contains(QString::fromLatin1(permission)) || liveView != revoked) continue;
    auto *row = iconRow(new IconView(durableLiveIconName(DurableLiveIcon::block), QColor::fromRgba(kGrey), 20),
                        toned(plainTextLabel(QString::fromLatin1(text), QuillfenceTextStyle::bodyMedium), kGrey), 9);
    row->setObjectName(QStringLiteral("durable-live-denied-") + QString::fromLatin1(permission));
    permissionRowsLayout_->addWidget(row);
  }
  permissionSource_->setText(revoked ? QStringLiteral("This live authorization was revoked.")
                             : state.authorizationResolved
                                 ? QStringLiteral("Permissions confirmed by this live authorization.")
                                 : QStringLiteral("Permissions from the latest Space snapshot; the live authorization "
                                                  "will be checked again."));
  // The policy texts need both a resolved authorization and a priority. Until then their rows are
  // hidden, so text left from an earlier state is not seen.
  const bool policyKnown = state.authorizationResolved && state.effectivePriority.has_value();
  if (policyKnown) {
    const QString priority = priorityName(*state.effectivePriority);
    const QString profile = profileName(state.maximumVideoProfile);
    mediaPolicyText_->setText(priority + QStringLiteral(" priority · ") + profile + QStringLiteral(" profile cap"));
    // Says the same as the visible text in full sentences, and adds the replacement, which is
    // otherwise told in a separate label.
    mediaPolicy_->setAccessibleName(
        priority + QStringLiteral(" priority. ") + profile + QStringLiteral(" video profile ceiling. ") +
        (state.replacedLowerPriorityViewer ? QStringLiteral("One lower-priority view was replaced with confirmation.")
                                           : QStringLiteral("No lower-priority view was replaced.")));
  }
  mediaPolicy_->setVisible(policyKnown);
  replacementConfirmed_->setVisible(policyKnown && state.replacedLowerPriorityViewer);
  profileNote_->setVisible(policyKnown);
  const bool waiting = state.phase == P::waitingForCamera || state.phase == P::reconnecting;
  waitingIcon_->setVisible(waiting);
  waitingNote_->setText(waiting ? QStringLiteral("Your viewer is authenticated. Waiting for the separately "
                                                 "authenticated camera before media negotiation.")
                                : QStringLiteral("Account and camera credentials never reach this screen."));
}

void DurableLiveViewScreen::showTransient(const QString &message) {
  transient_->setText(message);
  transient_->show();
  // Starting a running timer begins its interval anew, so a second message shown three seconds
  // after the first still gets its full four seconds.
  transientTimer_->start();
}

}  // namespace qf
