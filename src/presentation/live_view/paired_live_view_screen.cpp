/*
 * Builds the viewer's live screen for one paired camera and keeps it in step with the session, the
 * display settings, the capture actions and picture-in-picture. Their change signals lead to
 * render() or to its narrower parts, which read the current state again and push it into the
 * widgets, while frames go from the bound renderer straight to the surfaces. Application state
 * passes through applyVisibility() to recording, session and picture-in-picture in turn. Size
 * changes pass through the arrange and fit methods, which choose between one scrolled column and
 * an inspector beside the video. Leaving waits for a picture-in-picture window that owns the video
 * to close first.
 */
#include "presentation/live_view/paired_live_view_screen.h"

#include "media/capture_viewer/viewer_capture_service.h"
#include "presentation/common/break_anywhere_label.h"
#include "presentation/common/icon_source.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/wrap_row_layout.h"
#include "presentation/live_view/focused_live_tray.h"
#include "presentation/live_view/live_status_badge.h"
#include "presentation/live_view/viewer_controls_card.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QFrame>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace qf {

// Trimming and the fallback happen here, so that the header, the capture actions, focus mode and
// the spoken names agree: "  Porch " becomes "Porch", and a label of blanks alone becomes "Paired
// camera".
QString pairedLiveCameraLabel(const QString &label) {
  const QString trimmed = label.trimmed();
  return trimmed.isEmpty() ? QStringLiteral("Paired camera") : trimmed;
}

// The initializers read options_, then presentation_, then session_, so the members must stay
// declared in that order. The surface gets its parent later, when buildBody() puts it into a
// layout.
PairedLiveViewScreen::PairedLiveViewScreen(LivePeerController *controller, PairedLiveViewOptions options,
                                           QWidget *parent)
    : QWidget(parent),
      options_(std::move(options)),
      presentation_(new LiveVideoPresentationController(this)),
      session_(new PairedLiveViewSession(controller, options_.sessionId, presentation_, this)),
      surface_(new LiveVideoSurface(presentation_)),
      actions_(
          new LiveViewActions(session_, options_.captureService, pairedLiveCameraLabel(options_.cameraLabel), this)) {
  setObjectName(QStringLiteral("paired-live-view"));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(0x05, 0x07, 0x0A));
  setPalette(palette);
  // Lets the screen take the keyboard focus by tab or click, without which the F key would not
  // reach keyPressEvent().
  setFocusPolicy(Qt::StrongFocus);

  // Seeded here because applicationStateChanged reports later changes and not the state the screen
  // opens in.
  lifecycle_ = qGuiApp->applicationState();
  pages_ = new QStackedLayout(this);
  mainPage_ = new QWidget;
  // The first page added to a stacked layout becomes the current one, so the screen starts on the
  // main page.
  pages_->addWidget(mainPage_);
  auto *column = new QVBoxLayout(mainPage_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  auto *divider = new QFrame;
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: #2A3547;"));
  column->addWidget(divider);
  column->addWidget(buildBody(), 1);
  overlays_ = new LiveSurfaceOverlays(surface_);
  pages_->addWidget(buildPictureInPictureSurfaces());
  // closingPage_ is created inside buildPictureInPictureSurfaces(), so this line has to stay after
  // that call.
  pages_->addWidget(closingPage_);

  PairedLivePictureInPictureOptions pictureInPicture;
  pictureInPicture.enabled = options_.pictureInPictureEnabled;
  pictureInPicture.controller = options_.pictureInPictureController;
  pictureInPicture.onChanged = options_.onPictureInPictureChanged;
  PairedLivePictureInPicture::Host host;
  host.focusModeOpen = [this] { return !focusMode_.isNull(); };
  host.closeFocusMode = [this] {
    if (focusMode_) focusMode_->requestExit();
  };
  host.clearMessages = [this] {
    // The timer is stopped along with the label, so that a timeout left over from this message
    // cannot hide a later one.
    messageTimer_->stop();
    message_->hide();
  };
  host.lifecycleState = [this] { return lifecycle_; };
  // The false keeps a request that came from picture-in-picture from making it reconcile itself
  // again.
  host.applyLifecycleVisibility = [this] { applyVisibility(lifecycle_, false); };
  host.drawFrame = [this] {
    // repaint() draws before it returns, whereas update() would leave the frame for a later turn
    // of the event loop. A hidden page is left alone.
    if (videoOnlyPage_->isVisible()) videoOnlyPage_->repaint();
  };
  host.quarterTurns = [this] { return presentation_->value().quarterTurns; };
  // Must exist before the render() at the end of the constructor and before application state is
  // followed, since both read it without a null check.
  pictureInPicture_ =
      new PairedLivePictureInPicture(session_, actions_, std::move(pictureInPicture), std::move(host), this);
  connect(pictureInPicture_, &PairedLivePictureInPicture::changed, this, &PairedLiveViewScreen::render);
  connect(pictureInPicture_, &PairedLivePictureInPicture::messageShown, this, &PairedLiveViewScreen::showRouteMessage);
  // The second half of a close that mayLeave() put off: the window has closed by now, so the
  // session is left and the opener is told, in the same order as the close button does it.
  connect(pictureInPicture_, &PairedLivePictureInPicture::routeExitCompleted, this, [this] {
    session_->leave();
    emit closeRequested();
  });
  connect(controller, &LivePeerController::stateChanged, pictureInPicture_,
          &PairedLivePictureInPicture::handleLiveStateChanged);
  // A change of zoom, rotation or low-light level touches the overlays and the controls alone, so
  // the full render(), which rebuilds the status widgets, is not needed.
  connect(presentation_, &LiveVideoPresentationController::stateChanged, this, [this] {
    renderOverlays();
    renderControls();
  });

  // The recording is dealt with before the render, so that the controls drawn next read the
  // capture state this check leaves behind.
  connect(session_, &PairedLiveViewSession::changed, this, [this] {
    actions_->stopRecordingSilentlyIfLeaving();
    render();
  });
  connect(actions_, &LiveViewActions::changed, this, [this] {
    renderControls();
    renderPictureInPicture();
  });
  connect(actions_, &LiveViewActions::changed, pictureInPicture_,
          &PairedLivePictureInPicture::handleCaptureStateChanged);
  connect(actions_, &LiveViewActions::messageShown, this, &PairedLiveViewScreen::showRouteMessage);
  // showRouteMessage() and host.clearMessages use the label and its timer without a null check, so
  // both must be built before the session starts and can cause a message.
  buildMessage();
  connect(session_, &PairedLiveViewSession::closeFocusModeRequested, this, [this] {
    if (focusMode_) focusMode_->requestExit();
  });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &PairedLiveViewScreen::handleApplicationState);
  // Given to the session before startViewer(), so that the check is in place from the first
  // attempt.
  session_->setLinkEndedCheck(options_.linkEndedCheck);
  render();
  // Starting comes last: the connections are made and the first render is done, so no change that
  // the start causes goes unseen.
  if (options_.autoStart) session_->startViewer();
}

// The header is a column that holds a row. headerActions_ starts in the row, and arrangeHeader()
// moves it to a line of its own and back as the width changes.
QWidget *PairedLiveViewScreen::buildHeader() {
  auto *header = new QWidget;
  header->setObjectName(QStringLiteral("paired-live-header"));
  headerColumn_ = new QVBoxLayout(header);
  headerColumn_->setContentsMargins(12, 8, 16, 8);
  headerColumn_->setSpacing(8);
  headerRow_ = new QHBoxLayout;
  headerRow_->setSpacing(12);
  headerColumn_->addLayout(headerRow_);
  auto *close = new QPushButton;
  setButtonIcon(close, "arrow-back"_icon, QColor(0xF5, 0xF7, 0xFA), 22);
  close->setObjectName(QStringLiteral("paired-live-close"));
  close->setToolTip(QStringLiteral("Close live view"));
  close->setAccessibleName(QStringLiteral("Close live view"));
  connect(close, &QPushButton::clicked, this, [this] {
    // When this is false the close is not lost: picture-in-picture has been asked to close its
    // window, and the routeExitCompleted handler then leaves.
    if (!mayLeave()) return;
    session_->leave();
    emit closeRequested();
  });
  headerRow_->addWidget(close, 0, Qt::AlignTop);
  auto *titles = new QVBoxLayout;
  titles->setSpacing(0);
  // The camera's label may be one long token (the pair id): it breaks anywhere rather than lose its end.
  auto *title = new BreakAnywhereLabel(pairedLiveCameraLabel(options_.cameraLabel));
  title->setObjectName(QStringLiteral("paired-live-title"));
  title->setStyleSheet(QStringLiteral("color: #F5F7FA; font-weight: 600;"));
  titles->addWidget(title);
  auto *caption = new QLabel(QStringLiteral("Protected live view"));
  caption->setStyleSheet(QStringLiteral("color: #AFBAC9; font-size: 12px;"));
  caption->setWordWrap(true);
  titles->addWidget(caption);
  headerRow_->addLayout(titles, 1);
  // Full screen and the status pill sit beside the titles, or on a line of their own in a narrow window.
  headerActions_ = new QWidget;
  auto *actions = new WrapRowLayout(headerActions_, 12, 8, Qt::AlignRight);
  pictureInPictureButton_ = new QPushButton(QStringLiteral("Picture-in-picture"));
  pictureInPictureButton_->setObjectName(QStringLiteral("paired-live-picture-in-picture-button"));
  setButtonIcon(pictureInPictureButton_, "picture-in-picture"_icon, QColor(0xF5, 0xF7, 0xFA));
  pictureInPictureButton_->hide();
  // The button is built before pictureInPicture_ exists. The lambda reads the member at the click,
  // so this order does no harm; passing the pointer itself to connect() here would.
  connect(pictureInPictureButton_, &QPushButton::clicked, this, [this] { pictureInPicture_->pressButton(); });
  actions->addWidget(pictureInPictureButton_);
  focusButton_ = new QPushButton(QStringLiteral("Full screen"));
  focusButton_->setObjectName(QStringLiteral("paired-live-focus-enter"));
  setButtonIcon(focusButton_, "full-screen"_icon, QColor(0xF5, 0xF7, 0xFA));
  connect(focusButton_, &QPushButton::clicked, this, &PairedLiveViewScreen::openFocusMode);
  actions->addWidget(focusButton_);
  // Keeps the pill's place among the actions while render() swaps the widget inside it.
  statusHolder_ = new QWidget;
  statusHolder_->setLayout(new QHBoxLayout);
  statusHolder_->layout()->setContentsMargins(0, 0, 0, 0);
  actions->addWidget(statusHolder_);
  headerRow_->addWidget(headerActions_);
  return header;
}

// Moves the buttons and the status between the title row and the line below it. indexOf() is -1
// when they are not in the row, so the comparison returns early when they already sit where this
// width wants them. removeWidget() takes them out of the layout without deleting them.
void PairedLiveViewScreen::arrangeHeader(int width) {
  const bool beside = width >= kTabletMinWidth;
  if (beside == (headerRow_->indexOf(headerActions_) >= 0)) return;
  if (beside) {
    headerColumn_->removeWidget(headerActions_);
    headerRow_->addWidget(headerActions_);
  } else {
    headerRow_->removeWidget(headerActions_);
    headerColumn_->addWidget(headerActions_);
  }
}

// Lays out the labels empty. render() fills the title, the message, the status and the values, so
// nothing here depends on the session.
QWidget *PairedLiveViewScreen::buildInspectorDetails() {
  auto *details = new QWidget;
  details->setObjectName(QStringLiteral("paired-live-inspector"));
  auto *panel = new QVBoxLayout(details);
  panel->setContentsMargins(20, 16, 20, 16);
  panel->setSpacing(8);
  phaseTitle_ = new QLabel;
  phaseTitle_->setObjectName(QStringLiteral("paired-live-phase-title"));
  phaseTitle_->setStyleSheet(QStringLiteral("color: #F5F7FA; font-weight: 600; font-size: 16px;"));
  phaseTitle_->setWordWrap(true);
  phaseMessage_ = new QLabel;
  phaseMessage_->setObjectName(QStringLiteral("paired-live-phase-message"));
  phaseMessage_->setStyleSheet(QStringLiteral("color: #AFBAC9;"));
  phaseMessage_->setWordWrap(true);
  panel->addWidget(phaseTitle_);
  panel->addWidget(phaseMessage_);
  panel->addSpacing(8);
  // The heading carries the phase's label in its colour, without an icon.
  auto *heading = new QHBoxLayout;
  heading->setSpacing(8);
  auto *connection = new QLabel(QStringLiteral("Connection"));
  connection->setStyleSheet(QStringLiteral("color: #F5F7FA; font-weight: 600;"));
  heading->addWidget(connection, 1);
  inspectorStatusHolder_ = new QHBoxLayout;
  inspectorStatusHolder_->setContentsMargins(0, 0, 0, 0);
  heading->addLayout(inspectorStatusHolder_);
  panel->addLayout(heading);
  // Icon, label, then the value at the end; a value too long for the row wraps under itself.
  const struct {
    const char *label;
    IconName icon;
  } kRows[] = {{"Session", "swap-calls"_icon}, {"Video", "videocam"_icon},      {"Audio", "equalizer"_icon},
               {"ICE route", "route"_icon},    {"Trickle ICE", "ac-unit"_icon}, {"Retry", "refresh"_icon}};
  auto *rows = new QGridLayout;
  rows->setVerticalSpacing(13);
  rows->setHorizontalSpacing(8);
  rows->setColumnStretch(1, 1);
  const QColor secondary(0xAF, 0xBA, 0xC9);
  for (const auto &[name, iconName] : kRows) {
    // Makes the object name's suffix from the visible label: "ICE route" gives "ice-route".
    // Changing a label therefore changes the names of its icon and its value too.
    const QString key = QString::fromLatin1(name).toLower().replace(' ', '-');
    auto *icon = new IconView(iconName, secondary, 19);
    icon->setObjectName(QStringLiteral("paired-live-detail-icon-") + key);
    auto *label = new QLabel(QString::fromLatin1(name));
    label->setStyleSheet(QStringLiteral("color: #AFBAC9;"));
    auto *value = new QLabel;
    value->setObjectName(QStringLiteral("paired-live-detail-") + key);
    value->setStyleSheet(QStringLiteral("color: #F5F7FA;"));
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    value->setWordWrap(true);
    // Read once before the row's widgets are added, because the first addWidget() raises
    // rowCount() and the other two cells would then land a row lower.
    const int row = rows->rowCount();
    rows->addWidget(icon, row, 0, Qt::AlignTop);
    rows->addWidget(label, row, 1, Qt::AlignTop);
    rows->addWidget(value, row, 2);
    // render() fills these rows by index from a list of its own, so the order of kRows must match
    // that list. Retry must stay last, since render() hides the last row outside reconnecting.
    detailRows_.push_back({icon, label, value});
  }
  panel->addLayout(rows);
  auto *divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  panel->addWidget(divider);
  auto *restrictedRow = new QHBoxLayout;
  restrictedRow->setSpacing(8);
  auto *lock = new IconView("lock"_icon, QColor(0x5F, 0xE0, 0xC0), 16);
  lock->setObjectName(QStringLiteral("paired-live-restricted-icon"));
  restrictedRow->addWidget(lock, 0, Qt::AlignTop);
  auto *restricted =
      new QLabel(QStringLiteral("This viewer session is restricted to its authenticated camera "
                                "authorization."));
  restricted->setWordWrap(true);
  restricted->setStyleSheet(QStringLiteral("color: #5FE0C0; font-size: 12px;"));
  restrictedRow->addWidget(restricted, 1);
  panel->addLayout(restrictedRow);
  panel->addStretch(1);
  return details;
}

// Nests the body as a scroll area around a box of the video and the inspector, which has a scroll
// area of its own. One widget tree serves all widths: arrangeBody() turns the box directions and
// picks which of the two areas scrolls, so that the video surface is never rebuilt on a resize.
QWidget *PairedLiveViewScreen::buildBody() {
  auto *inspector = new QWidget;
  inspector_ = inspector;
  inspectorColumns_ = new QBoxLayout(QBoxLayout::TopToBottom, inspector);
  inspectorColumns_->setContentsMargins(0, 0, 0, 0);
  inspectorColumns_->setSpacing(14);
  QWidget *details = buildInspectorDetails();
  controls_ = new ViewerControlsCard(controlActions());
  inspectorColumns_->addWidget(details, 1, Qt::AlignTop);
  inspectorColumns_->addWidget(controls_, 1);
  inspectorScroll_ = new QScrollArea;
  inspectorScroll_->setObjectName(QStringLiteral("paired-live-inspector-scroll"));
  inspectorScroll_->setWidget(inspector);
  // The inspector follows the width of its area, so its text wraps instead of running off the
  // side, where the horizontal bar is switched off.
  inspectorScroll_->setWidgetResizable(true);
  inspectorScroll_->setFrameShape(QFrame::NoFrame);
  inspectorScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  inspectorScroll_->viewport()->setAutoFillBackground(false);
  inspector->setAutoFillBackground(false);

  bodyWidget_ = new QWidget;
  body_ = new QBoxLayout(QBoxLayout::TopToBottom, bodyWidget_);
  body_->addWidget(surface_, 1);
  body_->addWidget(inspectorScroll_, 1);
  // Narrow layouts scroll the video and the inspector as one column; wide ones scroll the inspector.
  bodyScroll_ = new QScrollArea;
  bodyScroll_->setObjectName(QStringLiteral("paired-live-body-scroll"));
  bodyScroll_->setWidgetResizable(true);
  bodyScroll_->setFrameShape(QFrame::NoFrame);
  bodyScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bodyScroll_->viewport()->setAutoFillBackground(false);
  bodyWidget_->setAutoFillBackground(false);
  bodyScroll_->setWidget(bodyWidget_);
  // These three filters feed eventFilter(): the body's width sets the video's height, a layout
  // request from the inspector sets the inspector's height, and a moved or resized surface takes
  // the route message with it.
  bodyWidget_->installEventFilter(this);
  inspector_->installEventFilter(this);
  surface_->installEventFilter(this);
  // Scrolling moves the body widget and not the surface within it, so the surface gets no move
  // event and the message has to be placed from here.
  connect(bodyScroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { placeRouteMessage(); });
  return bodyScroll_;
}

void PairedLiveViewScreen::buildMessage() {
  // A child of the screen outside its layouts, so that it can float over the page;
  // placeRouteMessage() sets its size and position by hand.
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("paired-live-message"));
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  message_->setStyleSheet(QStringLiteral("background: #1C2533; color: #F5F7FA; border-radius: 8px; padding: 12px;"));
  message_->hide();
  messageTimer_ = new QTimer(this);
  // start() on a running timer begins it anew, so a second message gets its own full four seconds.
  messageTimer_->setSingleShot(true);
  messageTimer_->setInterval(4000);
  connect(messageTimer_, &QTimer::timeout, message_, &QWidget::hide);
}

// Shuts down by hand while the members are still whole, as the child objects are deleted later by
// the base class. Picture-in-picture goes first because it works through the session and the
// actions. After a normal close leave() has already run once, so it has to bear a second call.
PairedLiveViewScreen::~PairedLiveViewScreen() {
  pictureInPicture_->dispose();
  actions_->detach();
  presentation_->dispose();
  session_->leave();
}

// isVisible() is also false while the screen itself is not shown, so a message set at such a time
// reads as empty here.
QString PairedLiveViewScreen::routeMessage() const { return message_->isVisible() ? message_->text() : QString(); }

// A new message replaces the one on show instead of queuing behind it. The label is shown before
// it is placed, since placeRouteMessage() returns at once for a hidden one.
void PairedLiveViewScreen::showRouteMessage(const QString &message) {
  message_->hide();
  message_->setText(message);
  message_->show();
  placeRouteMessage();
  messageTimer_->start();
}

void PairedLiveViewScreen::placeRouteMessage() {
  // The scroll bar connection and the event filters are in place before buildMessage() runs, hence
  // the test for a label that does not exist yet.
  if (message_ == nullptr || bodyScroll_ == nullptr || message_->isHidden()) return;
  // Over the bottom of the video where it shows, just above the camera's name along the video's foot,
  // so that it hides neither that name nor the controls beside or under the video ("End live view",
  // the talk hint); over the header when too little of the video shows.
  const QWidget *viewport = bodyScroll_->viewport();
  const QRect shown(viewport->mapTo(this, QPoint(0, 0)), viewport->size());
  // Both rectangles are in the screen's coordinates, and their intersection is the part of the
  // video not scrolled away. It is invalid when none shows, and the message is then centred on the
  // whole viewport.
  const QRect video = QRect(surface_->mapTo(this, QPoint(0, 0)), surface_->size()) & shown;
  const QRect area = video.isValid() ? video : shown;
  // Leaves 16 pixels at each side, within 120 to 560: an area 360 wide gives 328, one of 700 gives
  // 560 and one of 100 gives 120. The width is fixed before adjustSize(), which needs it to work
  // out the wrapped height.
  message_->setFixedWidth(std::max(std::min(560, area.width() - 32), 120));
  message_->adjustSize();
  const int left = area.left() + (area.width() - message_->width()) / 2;
  const QRect caption = overlays_->captionGeometry().translated(surface_->mapTo(this, QPoint(0, 0)));
  // QRect::bottom() is the last row inside, hence the + 1. With video rows 60 to 329 and the
  // caption at 300, the smaller of 330 and 300 less 8 gives 292. A message 44 high needs 52 of the
  // 232 rows above that, so it fits and starts at 248.
  const int bottom = std::min(video.bottom() + 1, caption.top()) - 8;
  const bool fitsOverVideo = video.isValid() && bottom - video.top() >= message_->height() + 8;
  message_->move(left, fitsOverVideo ? bottom - message_->height() : 8);
  // The pages and the label are siblings, so the label has to be lifted to be drawn above them.
  message_->raise();
}

// Completes the capture and camera actions with those that change this viewer's display. The
// inspector's card and the focus tray get a set each, so openFocusMode() can replace an entry for
// the tray without touching the card.
ViewerControlsActions PairedLiveViewScreen::controlActions() {
  ViewerControlsActions actions = actions_->controlActions();
  actions.zoomIn = [this] { presentation_->zoomBy(0.5); };
  actions.zoomOut = [this] { presentation_->zoomBy(-0.5); };
  actions.rotate = [this] { presentation_->rotate(); };
  actions.resetDisplay = [this] { presentation_->reset(true); };
  actions.chooseLowLightLevel = [this] { chooseLowLightLevel(); };
  if (options_.onPairAgain) {
    // The original action is moved out first, so that the wrapper which takes its place can still
    // call it.
    auto retry = std::move(actions.retry);
    actions.retry = [this, retry] {
      // Tested at the press and not when the wrapper is made, because the link may end long after
      // the controls were built. renderControls() shows the ended link under the same conditions,
      // so the button's look and its effect agree.
      const bool ended = session_->linkEnded() && session_->controller() &&
                         session_->controller()->state().phase == LivePeerPhase::error;
      if (ended) {
        options_.onPairAgain();
      } else if (retry) {
        retry();
      }
    };
  }
  return actions;
}

// Opens a chooser whose answer may come much later. The generation and the session id are taken
// now and compared when the answer arrives, so that a level meant for one session is not applied
// to the next.
void PairedLiveViewScreen::chooseLowLightLevel() {
  if (!session_->hasLiveVideo()) return;
  const int generation = session_->presentationGeneration();
  // The controller is used without a null check because hasLiveVideo() has passed just above; keep
  // that test first.
  const std::optional<QString> sessionId = session_->controller()->state().sessionId;
  const ViewerLowLightLevel levels[] = {ViewerLowLightLevel::off, ViewerLowLightLevel::gentle,
                                        ViewerLowLightLevel::balanced, ViewerLowLightLevel::strong};
  // Runs parallel to levels: the index passed back by the chooser picks from levels, so both lists
  // and the choices must keep one order.
  const char *names[] = {"off", "gentle", "balanced", "strong"};
  std::vector<LiveViewChoice> choices;
  for (int index = 0; index < 4; ++index) {
    choices.push_back({QStringLiteral("paired-live-low-light-") + QString::fromLatin1(names[index]),
                       viewerLowLightLabel(levels[index]), QString(),
                       presentation_->value().lowLightLevel == levels[index],
                       viewerLowLightLabel(levels[index]) + QStringLiteral(" low-light display")});
  }
  // The answer may arrive after the screen is gone, so the callback holds a guarded pointer. It
  // also holds its own copy of levels, which is a local of this method.
  QPointer<PairedLiveViewScreen> self(this);
  openLiveViewChooser(
      this, QStringLiteral("paired-live-low-light-dialog"), QStringLiteral("Low-light display"),
      QStringLiteral("Viewer-only brightness lift. It does not change the camera or stream, cannot "
                     "recover missing detail, and does not alter saved snapshots or recordings."),
      choices, [self, generation, sessionId, levels](int index) {
        // A choice made after the session changed or the video ended is dropped.
        if (!self || self->session_->presentationGeneration() != generation) return;
        if (!self->session_->hasLiveVideo() || self->session_->controller()->state().sessionId != sessionId) return;
        if (self->presentation_->value().lowLightLevel == levels[index]) return;
        self->presentation_->setLowLightLevel(levels[index]);
      });
}

// Gathers one set of inputs and gives the same set to the card and, in focus mode, to the tray, so
// the two cannot disagree. Without a controller the default state stands in.
void PairedLiveViewScreen::renderControls() {
  LivePeerController *controller = session_->controller();
  ViewerControlsInputs inputs;
  inputs.live = controller ? controller->state() : LivePeerState{};
  inputs.retrying = session_->retrying();
  inputs.ending = session_->ending();
  // An ended link is reported only if the opener can pair again; without onPairAgain the controls
  // keep their plain retry, which is also what controlActions() left in place.
  inputs.linkEnded = session_->linkEnded() && options_.onPairAgain && inputs.live.phase == LivePeerPhase::error;
  inputs.capture = actions_->captureState();
  inputs.localCaptureAvailable = actions_->hasCaptureService();
  inputs.recordingSupported = actions_->hasCaptureService();
  inputs.captureActionRunning = actions_->captureBusy();
  inputs.presentation = presentation_->value();
  inputs.remoteCameraActionRunning = actions_->remoteCameraActionBusy();
  // The quality in force: the viewer's own choice while its session lasts, else what the camera
  // started this session at.
  inputs.videoQualityCeiling = actions_->videoQualityCeiling().value_or(options_.startingVideoQuality);
  inputs.talkHeldByAnotherViewer = options_.talkHeldByAnotherViewer;
  controls_->setInputs(inputs);
  if (tray_) tray_->setInputs(inputs);
  // New inputs may change which controls the card shows and so its height, which the narrow
  // layouts must reserve in full.
  fitInspector();
}

// One rule for the button, the F key and openFocusMode() itself: not already open, live video
// present, and picture-in-picture neither entering nor owning the video.
bool PairedLiveViewScreen::canOpenFocusMode() const {
  return !focusMode_ && session_->hasLiveVideo() && !pictureInPicture_->showsVideoOnly();
}

void PairedLiveViewScreen::openFocusMode() {
  if (!canOpenFocusMode()) return;
  focusMode_ = new FocusedLiveView(this, presentation_, pairedLiveCameraLabel(options_.cameraLabel));
  // Starts the new surface with the picture already on show. Later frames reach it through the
  // handler in bindRenderer(), so without this it would stay empty until the next one.
  focusMode_->surface()->setFrame(surface_->frame());
  focusMode_->surface()->setInteractive(true);
  ViewerControlsActions trayActions = controlActions();
  // Focus mode steps through the low-light levels instead of asking.
  trayActions.chooseLowLightLevel = [this] {
    if (session_->hasLiveVideo()) presentation_->cycleLowLightLevel();
  };
  tray_ = new FocusedLiveTray(std::move(trayActions));
  focusMode_->setTray(tray_, FocusedLiveTray::kMaxWidth);
  connect(focusMode_, &FocusedLiveView::exited, this, [this] {
    // The mode deletes itself later; it is closed from now on.
    focusMode_ = nullptr;
    render();
    focusButton_->setFocus(Qt::OtherFocusReason);
    if (options_.onFocusModeChanged) options_.onFocusModeChanged(false);
  });
  // Fills the new tray with its first inputs and turns the full-screen button to its busy look.
  render();
  if (options_.onFocusModeChanged) options_.onFocusModeChanged(true);
}

void PairedLiveViewScreen::handleApplicationState(Qt::ApplicationState state) {
  // Stored before it is applied, since picture-in-picture may ask for it through
  // host.lifecycleState while the change is being handled.
  lifecycle_ = state;
  applyVisibility(state, true);
}

// Turns the application state into what the viewer may show. A missing canAccessContent counts as
// access granted. When it denies access the result is hidden, even with the application active or
// a picture-in-picture window that owns the video. Recording is told first, then the session, then
// picture-in-picture.
void PairedLiveViewScreen::applyVisibility(Qt::ApplicationState state, bool reconcilePictureInPicture) {
  const bool accessible = !options_.canAccessContent || options_.canAccessContent();
  const LiveViewVisibility visibility =
      accessible ? classifyLiveViewVisibility(pictureInPicture_->ownsVideo(), state) : LiveViewVisibility::hidden;
  actions_->stopRecordingSilentlyIfLeaving(visibility == LiveViewVisibility::foreground);
  session_->applyVisibility(visibility);
  pictureInPicture_->handleVisibility(visibility, reconcilePictureInPicture);
}

// More than a question: when the window owns the video this also starts the route's exit. A caller
// that gets false must stop there and leave the rest to routeExitCompleted.
bool PairedLiveViewScreen::mayLeave() {
  if (!pictureInPicture_->ownsVideo()) return true;
  pictureInPicture_->requestRouteExit();
  return false;
}

// Makes both pages but returns the video-only one; closingPage_ is set on the side. Neither has a
// parent until the constructor adds it to the stack.
QWidget *PairedLiveViewScreen::buildPictureInPictureSurfaces() {
  videoOnlyPage_ = new QWidget;
  videoOnlyPage_->setObjectName(QStringLiteral("paired-live-picture-in-picture"));
  videoOnlyPage_->setAccessibleName(QStringLiteral("Video-only picture-in-picture live view."));
  videoOnlyPage_->setStyleSheet(QStringLiteral("background: #000000;"));
  auto *videoOnly = new QVBoxLayout(videoOnlyPage_);
  videoOnly->setContentsMargins(0, 0, 0, 0);
  // A second surface on the same presentation controller, so zoom, rotation and low-light level
  // carry over to the video-only page. bindRenderer() feeds both surfaces the same frames.
  videoOnlySurface_ = new LiveVideoSurface(presentation_);
  videoOnlySurface_->setObjectName(QStringLiteral("paired-live-picture-in-picture-video-surface"));
  videoOnlySurface_->setReportsViewport(false);
  videoOnly->addWidget(videoOnlySurface_);

  closingPage_ = new QWidget;
  closingPage_->setObjectName(QStringLiteral("paired-live-picture-in-picture-closing"));
  closingPage_->setAccessibleName(QStringLiteral("Closing picture-in-picture live view."));
  closingPage_->setStyleSheet(QStringLiteral("background: #000000;"));
  return videoOnlyPage_;
}

void PairedLiveViewScreen::renderPictureInPicture() {
  const PairedLivePictureInPicture &pip = *pictureInPicture_;
  // A requested exit outranks the video-only page, so the picture is covered while the window is
  // still closing, even though it owns the video until then.
  QWidget *page = pip.routeExitRequested() ? closingPage_ : pip.showsVideoOnly() ? videoOnlyPage_ : mainPage_;
  if (pages_->currentWidget() != page) pages_->setCurrentWidget(page);
  videoOnlySurface_->setInteractive(session_->hasLiveVideo());
  pictureInPictureButton_->setVisible(pip.buttonShown());
  pictureInPictureButton_->setEnabled(pip.buttonEnabled());
  setButtonBusy(pictureInPictureButton_, pip.buttonBusy(), QColor(0xF5, 0xF7, 0xFA));
  // Busy is tested before retry, so that a failure still on record does not offer another retry
  // while an attempt is running.
  pictureInPictureButton_->setText(pip.buttonBusy()          ? QStringLiteral("Opening picture-in-picture…")
                                   : pip.buttonOffersRetry() ? QStringLiteral("Retry picture-in-picture")
                                                             : QStringLiteral("Picture-in-picture"));
}

void PairedLiveViewScreen::keyPressEvent(QKeyEvent *event) {
  // Shift is not among the modifiers, so Shift+F opens full screen as well, while Ctrl+F, Alt+F
  // and Meta+F are passed on.
  const bool modifier = event->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier);
  if (event->key() == Qt::Key_F && !modifier && canOpenFocusMode()) {
    openFocusMode();
    event->accept();
    return;
  }
  // An F that cannot open focus mode also ends here; the base class ignores it, which lets a
  // parent widget handle it.
  QWidget::keyPressEvent(event);
}

bool PairedLiveViewScreen::eventFilter(QObject *watched, QEvent *event) {
  // The widget already has its new size when the event arrives, so fitVideo() can read it. The
  // filter just watches: the base class returns false, and the event goes on to its widget.
  if (watched == bodyWidget_ && event->type() == QEvent::Resize) fitVideo();
  // A card of the inspector that grew (a phase that offers more controls, a text that wraps further)
  // asks for its layout again: the inspector, which does not scroll by itself below the video, is
  // given its new height.
  if (watched == inspector_ && event->type() == QEvent::LayoutRequest) fitInspector();
  if (watched == surface_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) placeRouteMessage();
  return QWidget::eventFilter(watched, event);
}

// The header and the body are arranged first, since the overlays and the message are placed from
// the surface's geometry.
void PairedLiveViewScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  arrangeHeader(event->size().width());
  arrangeBody(event->size().width());
  renderOverlays();
  placeRouteMessage();
  // render() deletes and rebuilds the status widgets, so a resize calls it only when the status
  // must switch between badge and pill.
  if (liveStatusUsesBadge(event->size().width(), textScaleFactor()) != statusBadgeShown_) render();
}

// Chooses among three layouts: inspector beside the video, inspector below it in two columns, or
// all in one column. Each branch has to undo the size limits set by the other, because the same
// widgets are used throughout.
void PairedLiveViewScreen::arrangeBody(int width) {
  // Set before anything else because fitVideo() and fitInspector() both branch on it.
  inspectorBeside_ = width >= kDesktopMinWidth;
  body_->setDirection(inspectorBeside_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  if (inspectorBeside_) {
    bodyWidget_->setObjectName(QStringLiteral("paired-live-desktop-layout"));
    body_->setContentsMargins(28, 24, 28, 28);
    body_->setSpacing(20);
    // From 1400 pixels on the inspector is 390 wide, below that 350; the video takes what is left.
    inspectorScroll_->setFixedWidth(width >= 1400 ? 390 : 350);
    inspectorColumns_->setDirection(QBoxLayout::TopToBottom);
    // Lifts the fixed height that fitVideo() gave the surface in a narrow layout; otherwise the
    // video would keep that height in the wide one.
    surface_->setMinimumHeight(0);
    surface_->setMaximumHeight(QWIDGETSIZE_MAX);
    bodyScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    inspectorScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fitInspector();
    return;
  }
  const bool tablet = width >= kTabletMinWidth;
  bodyWidget_->setObjectName(tablet ? QStringLiteral("paired-live-tablet-layout")
                                    : QStringLiteral("paired-live-phone-layout"));
  const int side = tablet ? 22 : 14;
  body_->setContentsMargins(side, 16, side, 24);
  body_->setSpacing(16);
  // Lifts the fixed width of the wide layout, so that the inspector can fill the column again.
  inspectorScroll_->setMinimumWidth(0);
  inspectorScroll_->setMaximumWidth(QWIDGETSIZE_MAX);
  inspectorColumns_->setDirection(tablet ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  // The scroll bar stays so that the column's width, and with it the video's height, stays put.
  bodyScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  fitVideo();
  inspectorScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  fitInspector();
}

// Sets the video's height from its width, as the column does not do so itself. With 14 pixel
// margins a body 388 wide leaves 360 and gives 270 at 3:4; with 22 pixel margins one 844 wide
// leaves 800 and gives 450 at 9:16. Beside the inspector the layout decides instead.
void PairedLiveViewScreen::fitVideo() {
  if (inspectorBeside_) return;
  const QMargins margins = body_->contentsMargins();
  const int videoWidth = std::max(0, bodyWidget_->width() - margins.left() - margins.right());
  // Without a picture the surface says what the session is doing; it grows past the video's shape
  // where a narrow window (or a larger text) wraps that onto more lines than the shape holds.
  const int height = std::max(width() >= kTabletMinWidth ? videoWidth * 9 / 16 : videoWidth * 3 / 4,
                              overlays_->neededHeight(videoWidth));
  // Skipped when nothing would change, because this runs on body resizes and a new fixed height
  // asks for another layout. The minimum is compared too: the height may match by chance without
  // being fixed.
  if (surface_->height() != height || surface_->minimumHeight() != height) surface_->setFixedHeight(height);
}

void PairedLiveViewScreen::fitInspector() {
  if (!bodyScroll_) return;
  if (inspectorBeside_) {
    // With no minimum the inspector can be shorter than its content, and its own scroll bar takes
    // over.
    inspectorScroll_->setMinimumHeight(0);
    return;
  }
  // The inspector takes its full height below the video; the body scrolls instead.
  const int width = std::max(
      0, bodyScroll_->viewport()->width() - body_->contentsMargins().left() - body_->contentsMargins().right());
  // The labels wrap, so the height depends on the width. It is worked out for the viewport less
  // the body's margins, which is the width the inspector gets in the column.
  QLayout *layout = inspector_->layout();
  const int height =
      layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
  inspectorScroll_->setMinimumHeight(height);
}

// Redraws what lies over the video and the surface's spoken name. It reads phaseTitle_ and
// phaseMessage_ when there is no video, so render() sets those labels before calling this.
void PairedLiveViewScreen::renderOverlays() {
  const LiveVideoPresentation value = presentation_->value();
  const bool video = session_->hasLiveVideo();
  if (lowLightIndicator_) {
    delete lowLightIndicator_;  // a passive overlay: nothing of it is on the stack
    lowLightIndicator_ = nullptr;
  }
  // The pill is made afresh each time, so its text and its place at the right edge follow the
  // current level and width. Without video or with the level off none is shown.
  if (video && value.lowLightLevel != ViewerLowLightLevel::off) {
    auto *pill = new StatusPill(QStringLiteral("Lift ") + viewerLowLightLabel(value.lowLightLevel),
                                QColor(0x5F, 0xE0, 0xC0), "moon"_icon, false, surface_);
    pill->setObjectName(QStringLiteral("paired-live-low-light-indicator"));
    pill->setAttribute(Qt::WA_TransparentForMouseEvents);
    pill->adjustSize();
    // Uses the width adjustSize() has just set: a pill 90 wide on a surface of 800 starts at 696,
    // which leaves 14 pixels at the right.
    pill->move(surface_->width() - pill->width() - 14, 14);
    // A child added to a parent that is already on screen stays hidden until it is shown.
    pill->show();
    lowLightIndicator_ = pill;
  }
  LiveSurfaceOverlayState overlay;
  if (LivePeerController *controller = session_->controller()) {
    const LivePeerState &state = controller->state();
    overlay.phase = phasePresentation(state);
    overlay.phaseKey = livePeerPhaseName(state.phase);
    overlay.remoteAudioAvailable = state.remoteAudioAvailable;
    overlay.remoteAudioMuted = state.remoteAudioMuted;
  } else {
    overlay.phase = LivePhasePresentation::from(LivePeerState{});
    overlay.phaseKey = livePeerPhaseName(LivePeerState{}.phase);
  }
  overlay.cameraLabel = pairedLiveCameraLabel(options_.cameraLabel);
  overlay.video = video;
  overlays_->render(overlay);
  // The overlay's text may now need more height than before, so the video is fitted after the
  // overlays have been rendered.
  fitVideo();
  if (lowLightIndicator_) lowLightIndicator_->raise();
  // Whole factors are spoken without decimals, with a small tolerance for floating-point error:
  // 2.0 reads "2" and 1.5 reads "1.5".
  const QString scale = std::abs(value.scale - std::round(value.scale)) < 1e-9 ? QString::number(value.scale, 'f', 0)
                                                                               : QString::number(value.scale, 'f', 1);
  if (video) {
    const LivePeerState &state = session_->controller()->state();
    // A missing track is tested first, so that a mute setting without any track is not read out as
    // muted audio.
    const QString audio = !state.remoteAudioAvailable ? QStringLiteral("No remote audio track.")
                          : state.remoteAudioMuted    ? QStringLiteral("Remote audio muted on this viewer.")
                                                      : QStringLiteral("Remote audio available.");
    surface_->setAccessibleName(QStringLiteral("Live video from ") + pairedLiveCameraLabel(options_.cameraLabel) +
                                QStringLiteral(". ") + scale + QStringLiteral(" times zoom. Rotated ") +
                                QString::number(value.quarterTurns * 90) +
                                QStringLiteral(" degrees. Low-light display ") +
                                viewerLowLightLabel(value.lowLightLevel) + QStringLiteral(". ") + audio);
  } else {
    surface_->setAccessibleName(phaseTitle_->text() + QStringLiteral(". ") + phaseMessage_->text());
  }
}

// Follows the controller's current renderer. render() calls this each time, so an unchanged
// renderer returns early; otherwise connections would pile up and the picture would be blanked for
// no reason.
void PairedLiveViewScreen::bindRenderer() {
  LivePeerController *controller = session_->controller();
  RTCVideoRenderer *renderer = controller ? controller->remoteRenderer() : nullptr;
  if (renderer == renderer_.data()) return;
  if (renderer_) disconnect(renderer_, nullptr, this, nullptr);
  renderer_ = renderer;
  // Blanks both surfaces first, so that the last picture of the former renderer does not stay up
  // when there is no new one.
  surface_->setFrame(QImage());
  videoOnlySurface_->setFrame(QImage());
  if (!renderer) return;
  // The renderer's image is shared, not copied; each surface paints it once per frame.
  connect(renderer, &RTCVideoRenderer::frameChanged, this, [this] {
    if (!renderer_) return;
    surface_->setFrame(renderer_->currentFrame());
    videoOnlySurface_->setFrame(renderer_->currentFrame());
    if (focusMode_) focusMode_->surface()->setFrame(renderer_->currentFrame());
  });
  // frameChanged tells of frames still to come; the one the renderer already holds is taken here.
  surface_->setFrame(renderer->currentFrame());
  videoOnlySurface_->setFrame(renderer->currentFrame());
}

// The session knows causes the bare phase does not, and the first match wins. A reconnecting
// session that is both paused for privacy and facing a silent camera shows as paused. An ended
// link counts only in the error phase, and a connected session is never shown as paused.
LivePhasePresentation PairedLiveViewScreen::phasePresentation(const LivePeerState &state) const {
  if (session_->linkEnded() && state.phase == LivePeerPhase::error) return LivePhasePresentation::linkEnded();
  if (session_->pausedForPrivacy() && state.phase != LivePeerPhase::connected) {
    return LivePhasePresentation::pausedForPrivacy();
  }
  if (session_->cameraNotAnswering() && state.phase == LivePeerPhase::reconnecting) {
    return LivePhasePresentation::reconnectingToSilentCamera(state);
  }
  return LivePhasePresentation::from(state);
}

// Brings the whole screen up to date from the session and may be called at any time after
// construction. The state is a copy, so the attempt count set below does not reach the controller.
void PairedLiveViewScreen::render() {
  bindRenderer();
  LivePeerController *controller = session_->controller();
  LivePeerState state = controller ? controller->state() : LivePeerState{};
  // The view tells the attempts of the drop it shows.
  state.reconnectAttempt = session_->reconnectAttemptOfThisDrop();
  const LivePhasePresentation phase = phasePresentation(state);
  surface_->setInteractive(session_->hasLiveVideo());
  if (focusMode_) focusMode_->surface()->setInteractive(session_->hasLiveVideo());

  // takeAt() hands the layout item to the caller, and deleting an item does not delete its widget,
  // so both are deleted. The holder thus has one status widget at a time.
  QLayoutItem *old = statusHolder_->layout()->takeAt(0);
  if (old) {
    delete old->widget();
    delete old;
  }
  // A narrow window with large text shows the status as a badge, elsewhere as a pill.
  statusBadgeShown_ = liveStatusUsesBadge(width(), textScaleFactor());
  QWidget *status = nullptr;
  if (statusBadgeShown_) {
    status = new LiveStatusBadge(phase.label, phase.tone, livePhaseIconName(phase.icon));
    status->setObjectName(QStringLiteral("paired-live-status-badge"));
  } else {
    status = new StatusPill(phase.label, phase.tone, livePhaseIconName(phase.icon));
    status->setObjectName(QStringLiteral("paired-live-status"));
    status->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  statusHolder_->layout()->addWidget(status);
  if (QLayoutItem *shown = inspectorStatusHolder_->takeAt(0)) {
    delete shown->widget();
    delete shown;
  }
  auto *inspectorPill = new StatusPill(phase.label, phase.tone);
  inspectorPill->setObjectName(QStringLiteral("paired-live-inspector-status"));
  inspectorStatusHolder_->addWidget(inspectorPill);

  // False while focus mode is open, so the button is disabled as well as busy then.
  const bool canFocus = canOpenFocusMode();
  focusButton_->setEnabled(canFocus);
  // A small ring replaces the full-screen icon while the focus route is open.
  setButtonBusy(focusButton_, focusMode_ != nullptr, QColor(0xF5, 0xF7, 0xFA));
  focusButton_->setToolTip(focusMode_ ? QStringLiteral("Opening full-screen live view")
                           : canFocus ? QStringLiteral("Open full-screen live view (F)")
                                      : QStringLiteral("Full-screen view requires active live video"));
  // Compared with the phase last shown, so that an ordinary render does not throw the inspector
  // back to its top while someone is reading further down.
  if (state.phase != shownPhase_) {
    // A new phase brings its title and message into view.
    shownPhase_ = state.phase;
    inspectorScroll_->verticalScrollBar()->setValue(0);
  }
  // A track stays attached while its path is down: only a connected session receives what it carries.
  const bool receiving = state.phase == LivePeerPhase::connected;
  const bool videoReceived = receiving && state.remoteVideoAvailable;
  const bool audioReceived = receiving && state.remoteAudioAvailable;
  // In the order of kRows: session, video, audio, ICE route, trickle ICE, retry. "Muted locally"
  // needs audio that is being received, and a configured TURN server is named ahead of plain ICE
  // servers.
  const QString details[] = {
      phase.title,
      videoReceived ? QStringLiteral("Receiving") : QStringLiteral("Not received"),
      audioReceived && state.remoteAudioMuted ? QStringLiteral("Muted locally")
      : audioReceived                         ? QStringLiteral("Receiving")
                                              : QStringLiteral("Not received"),
      state.capabilities.turnServerConfigured   ? QStringLiteral("TURN available")
      : state.capabilities.iceServersConfigured ? QStringLiteral("ICE servers set")
                                                : QStringLiteral("No relay set"),
      state.capabilities.trickleIce ? QStringLiteral("Supported") : QStringLiteral("Unavailable"),
      state.reconnectAttempt < 1 ? QStringLiteral("In progress")
                                 : QStringLiteral("Attempt ") + QString::number(state.reconnectAttempt)};
  // The loop is bounded by the rows and not by the texts, so a row added to kRows needs a text in
  // the list above.
  for (std::size_t index = 0; index < detailRows_.size(); ++index) {
    const DetailRow &row = detailRows_[index];
    row.value->setText(details[index]);
    // The retry row shows only while reconnecting.
    const bool shown = index + 1 < detailRows_.size() || state.phase == LivePeerPhase::reconnecting;
    // With six rows, indexes 0 to 4 show in all phases and index 5, the retry row, just while
    // reconnecting.
    row.icon->setVisible(shown);
    row.label->setVisible(shown);
    row.value->setVisible(shown);
  }
  phaseTitle_->setText(phase.title);
  // The object name carries the phase, so the name given in buildInspectorDetails() lasts until
  // the first render; look the label up by its phase after that.
  phaseTitle_->setObjectName(QStringLiteral("paired-live-phase-") + livePeerPhaseName(state.phase));
  phaseMessage_->setText(phase.message);
  renderPictureInPicture();
  renderOverlays();
  // Ends by fitting the inspector, which therefore measures the texts and rows set above.
  renderControls();
}

}  // namespace qf
