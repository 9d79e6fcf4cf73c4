/*
 * Turns one encrypted cloud clip into a playing picture: a coroutine obtains a playback view from
 * the controller, builds a player on the view's URI and starts it within a time limit. Flags for
 * opening, pausing and the message decide what the page shows, and render turns them, with the
 * player, into widgets. Playback that fails, is withdrawn or goes to the background passes through
 * terminate, which detaches player and view before it waits. Because coroutines can resume after
 * the page has changed or gone, they recheck a guard, a weak pointer or openGeneration_ before
 * touching members.
 */
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"

#include "presentation/applock/protected_navigator.h"
#include "presentation/common/progress_ring.h"
#include "core/async/shared_operation.h"
#include "presentation/common/live_region.h"
#include "presentation/common/surface_card.h"
#include "presentation/events/media_presentation_formatters.h"

#include "presentation/parts/screen_parts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>

#include <algorithm>

namespace qf {

namespace {

// Centres the label in a card and the card in a holder that can serve as a page of the stack. The
// key goes on the card, not on the holder that is returned, and a caller that wants to change the
// text later must keep its own pointer to the label.
QWidget *messageCard(QLabel *label, const QString &key) {
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  auto *surface = new SurfaceCard(label, QMargins(16, 16, 16, 16));
  surface->setObjectName(key);
  // The card takes the width there is, up to a readable measure, so that its message wraps whole.
  surface->setMaximumWidth(560);
  auto *holder = new QWidget;
  auto *column = new QVBoxLayout(holder);
  column->addStretch();
  auto *row = new QHBoxLayout;
  row->addStretch();
  // The card has the stretch factor and the spacers beside it have none, so the card widens first
  // and the spacers take what is left beyond its maximum width.
  row->addWidget(surface, 1);
  row->addStretch();
  column->addLayout(row);
  column->addStretch();
  return holder;
}

// Releases a view and swallows a failure, so that teardown code awaiting it carries on. A missing
// view or a controller that is already gone makes it do nothing. Both arguments are taken by value
// and so stay alive while the coroutine is suspended.
QCoro::Task<> releaseQuietly(QPointer<RemoteEncryptedEventMediaController> controller,
                             RemoteEncryptedEventPlaybackViewPtr view) {
  if (!controller || !view) co_return;
  try {
    auto releasing = controller->releasePlayback(view);
    co_await std::move(releasing);
  } catch (...) {
  }
}

}  // namespace

RemoteEncryptedClipPlaybackScreen::RemoteEncryptedClipPlaybackScreen(RemoteEncryptedEventMediaController *controller,
                                                                     RemoteEncryptedEventMediaPort::Clip clip,
                                                                     std::chrono::milliseconds operationTimeout,
                                                                     SavedClipPlayerOptions playerOptions,
                                                                     QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      clip_(std::move(clip)),
      timeout_(operationTimeout),
      playerOptions_(std::move(playerOptions)) {
  setObjectName(QStringLiteral("remote-encrypted-clip-playback-screen"));
  setWindowTitle(QStringLiteral("Encrypted Space clip"));
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(kBodyMargin, kBodyMargin, kBodyMargin, kBodyMargin);
  auto *titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  // The way out that a pointer finds: leaving the page releases the playback as Escape does.
  auto *back = themedButton(QString(), ButtonKind::text, "arrow-back"_icon);
  back->setObjectName(QStringLiteral("close-remote-encrypted-playback"));
  back->setToolTip(QStringLiteral("Close encrypted clip"));
  back->setAccessibleName(back->toolTip());
  // Inside a navigator the page must be popped from it; without one the page is a plain widget and
  // closes itself.
  connect(back, &QPushButton::clicked, this, [this] {
    if (ProtectedNavigator *navigator = ProtectedNavigator::of(this)) {
      navigator->popPage(this);
    } else {
      close();
    }
  });
  titleRow->addWidget(back);
  auto *title = new QLabel(QStringLiteral("Encrypted Space clip"));
  title->setObjectName(QStringLiteral("remote-encrypted-clip-title"));
  titleRow->addWidget(title, 1);
  outer->addLayout(titleRow);
  auto *bodyHolder = new QWidget;
  // The stack shows one of four pages at a time: progress, paused, message or content. render
  // picks the page from the state flags.
  body_ = new QStackedLayout(bodyHolder);
  outer->addWidget(bodyHolder, 1);

  auto *progress = new ProgressRing(36, 3);
  progress_ = new QWidget;
  auto *progressColumn = new QVBoxLayout(progress_);
  progressColumn->addStretch();
  progressColumn->addWidget(progress, 0, Qt::AlignHCenter);
  progressColumn->addStretch();
  body_->addWidget(progress_);

  pausedCard_ = messageCard(new QLabel(QStringLiteral("Playback is paused while Quillfence is inactive.")),
                            QStringLiteral("remote-encrypted-playback-lifecycle-paused"));
  body_->addWidget(pausedCard_);
  // This label is a member because render writes the current message into it, while the paused
  // card's text is fixed.
  messageLabel_ = new QLabel;
  messageLabel_->setObjectName(QStringLiteral("remote-encrypted-playback-message"));
  messageCard_ = messageCard(messageLabel_, QStringLiteral("remote-encrypted-playback-failure"));
  body_->addWidget(messageCard_);

  auto *scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("remote-encrypted-playback-content"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto *inner = new QWidget;
  // A plain QBoxLayout, because arrangeContent switches its direction between a row and a column
  // as the width changes.
  contentLayout_ = new QBoxLayout(QBoxLayout::TopToBottom, inner);
  contentLayout_->setContentsMargins(0, 0, 0, 0);
  contentLayout_->setSpacing(0);
  videoHolder_ = new AspectVideoFrame;
  videoHolder_->setObjectName(QStringLiteral("remote-encrypted-playback-video"));
  auto *notice = plainTextLabel(
      QStringLiteral("The server stores ciphertext. This device is decrypting bounded ranges only for this "
                     "short-lived playback session; no plaintext media file is created. A separately downloaded "
                     "plaintext copy could not be recalled."),
      QuillfenceTextStyle::bodyMedium);
  notice_ = new SurfaceCard(notice, QMargins(16, 16, 16, 16));
  notice_->setObjectName(QStringLiteral("remote-encrypted-playback-notice"));
  scroll->setWidget(inner);
  content_ = scroll;
  body_->addWidget(content_);
  // The layout is still empty here, so this first call fills it whatever the width; later calls
  // act only when the width crosses the limit.
  arrangeContent();

  outer->addWidget(buildControls());

  if (controller_) {
    connect(controller_, &RemoteEncryptedEventMediaController::stateChanged, this,
            &RemoteEncryptedClipPlaybackScreen::handleControllerChanged);
  }
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &RemoteEncryptedClipPlaybackScreen::handleLifecycle);
  // opening_ starts out true, so this first render shows the progress page before the request to
  // the controller is made.
  render();
  work_.start(openNow());
}

// Hands the player and the view to a detached coroutine that owns what it needs and never touches
// this object, since disposal and release can take longer than the destructor may wait.
RemoteEncryptedClipPlaybackScreen::~RemoteEncryptedClipPlaybackScreen() {
  // handleLifecycle and resumeAfter check this flag, and the raised generation marks an opening
  // still under way as overtaken.
  disposed_ = true;
  ++openGeneration_;
  std::unique_ptr<SavedClipPlayer> player = std::move(player_);
  RemoteEncryptedEventPlaybackViewPtr view = std::move(view_);
  // Pausing and disposing may make the player report changes, which must not reach a page that is
  // being destroyed.
  if (player) disconnect(player.get(), nullptr, this, nullptr);
  QPointer<RemoteEncryptedEventMediaController> controller = controller_;
  const std::chrono::milliseconds timeout = timeout_;
  // Leaving the page releases the playback; the player goes first.
  auto run = [](std::unique_ptr<SavedClipPlayer> player, std::chrono::milliseconds timeout,
                QPointer<RemoteEncryptedEventMediaController> controller,
                RemoteEncryptedEventPlaybackViewPtr view) -> QCoro::Task<> {
    auto disposing = disposePlayer(std::move(player), timeout);
    co_await std::move(disposing);
    auto releasing = releaseQuietly(controller, view);
    co_await std::move(releasing);
  };
  // A lambda that captured the unique_ptr itself could not be copied; the shared holder keeps it
  // copyable, and the player is moved out of it when the operation runs.
  auto shared = std::make_shared<std::unique_ptr<SavedClipPlayer>>(std::move(player));
  (void)SharedOperation<>::start(
      [run, shared, timeout, controller, view] { return run(std::move(*shared), timeout, controller, view); });
}

QWidget *RemoteEncryptedClipPlaybackScreen::buildControls() {
  // Under the video: where the clip stands ("00:03 / 00:12"), that it ended, and Play or Pause.
  controls_ = new QWidget;
  controls_->setObjectName(QStringLiteral("remote-encrypted-playback-controls"));
  auto *controlsRow = new QHBoxLayout(controls_);
  controlsRow->setContentsMargins(0, 8, 0, 0);
  controlsRow->setSpacing(12);
  position_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium, false);
  position_->setObjectName(QStringLiteral("remote-encrypted-playback-position"));
  controlsRow->addWidget(position_, 0, Qt::AlignVCenter);
  ended_ = plainTextLabel(QString::fromLatin1(kRemotePlaybackEnded), QuillfenceTextStyle::bodyMedium, false);
  ended_->setObjectName(QStringLiteral("remote-encrypted-playback-ended"));
  // Hidden from the start, because renderControls takes the step from hidden to shown as the
  // moment to announce the end.
  ended_->hide();
  controlsRow->addWidget(ended_, 0, Qt::AlignVCenter);
  controlsRow->addStretch(1);
  toggle_ = themedButton(QStringLiteral("Play"), ButtonKind::filled, "play_arrow"_icon);
  toggle_->setObjectName(QStringLiteral("toggle-remote-encrypted-playback"));
  connect(toggle_, &QPushButton::clicked, this, [this] { work_.start(toggle()); });
  controlsRow->addWidget(toggle_, 0, Qt::AlignVCenter);
  return controls_;
}

// Runs an operation for at most timeout_ and answers true only if it finished in time without
// throwing. A timeout and a failure both give false, so callers treat them alike. Giving up the
// wait does not itself cancel the operation.
QCoro::Task<bool> RemoteEncryptedClipPlaybackScreen::bounded(QCoro::Task<> operation) {
  auto shared = std::make_shared<QCoro::Task<>>(std::move(operation));
  // The task can be moved out just once, so this factory is good for a single start.
  SharedOperation<> running = SharedOperation<>::start([shared] { return std::move(*shared); });
  auto waiting = settledWithin(running, timeout_);
  const bool timedOut = co_await std::move(waiting);
  if (timedOut) co_return false;
  try {
    // Having settled in time does not mean having succeeded: awaiting the result brings out an
    // exception the operation ended with.
    auto result = running.result();
    co_await std::move(result);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

// Pauses the player, then disposes of it, and destroys it when the coroutine ends. Each step has
// its own limit, so with a timeout of 5 s the whole can take about 10 s. Whether a step timed out
// is not looked at, so a pause that hangs does not keep dispose from being tried. It is static and
// takes the timeout as an argument because the destructor's coroutine uses it after the page is
// gone.
QCoro::Task<> RemoteEncryptedClipPlaybackScreen::disposePlayer(std::unique_ptr<SavedClipPlayer> player,
                                                               std::chrono::milliseconds timeout) {
  if (!player) co_return;
  for (int step = 0; step < 2; ++step) {
    SharedOperation<> running =
        SharedOperation<>::start([&player, step] { return step == 0 ? player->pause() : player->dispose(); });
    auto waiting = settledWithin(running, timeout);
    co_await std::move(waiting);
  }
}

// Opens the clip from scratch, both at first and after a return from the background. After its
// waits it must find out whether the page still exists and whether this attempt is still the
// latest before it changes what is shown.
QCoro::Task<> RemoteEncryptedClipPlaybackScreen::openNow() {
  const ScreenWork::Guard guard = work_.guard();
  QPointer<RemoteEncryptedEventMediaController> controller = controller_;
  const quint64 generation = ++openGeneration_;
  // For example, the first opening takes generation 1. If the application goes to the background
  // meanwhile, terminate raises it to 2, and the first attempt, on resuming, sees that 1 is no
  // longer current. A reopening then takes 3.
  const auto current = [this, &guard, generation] { return guard && generation == openGeneration_; };
  if (!supportsSavedClipPlayback()) {
    opening_ = false;
    message_ = QString::fromLatin1(kRemotePlaybackUnsupported);
    render();
    co_return;
  }
  if (!controller || !clip_) co_return;
  const QString assetId = clip_->assetId();
  std::optional<RemoteEncryptedEventPlaybackViewPtr> opened;
  try {
    // A playback that arrives after the page went is released at once, never shown.
    auto opening = work_.keep<RemoteEncryptedEventPlaybackViewPtr>(
        controller->openPlayback(assetId), [controller](RemoteEncryptedEventPlaybackViewPtr late) {
          (void)SharedOperation<>::start([controller, late] { return releaseQuietly(controller, late); });
        });
    opened = co_await std::move(opening);
  } catch (...) {
    // A request that throws is treated like one that returned no view, and ends in the message at
    // the bottom.
    opened = RemoteEncryptedEventPlaybackViewPtr();
  }
  if (!guard) co_return;
  const RemoteEncryptedEventPlaybackViewPtr view = opened ? *opened : nullptr;
  // The view must be for the clip that was asked for; one for another asset is never given to a
  // player.
  if (view && view->clip().assetId() == assetId) {
    // The page is still there but this attempt was overtaken, so its view goes back without
    // touching the newer state.
    if (!current()) {
      auto releasing = releaseQuietly(controller, view);
      co_await std::move(releasing);
      co_return;
    }
    bool ready = false;
    // Stored before the player starts, so that a controller change or a termination during
    // initialization finds the view and can end it.
    view_ = view;
    try {
      player_ = createSavedClipPlayer(view->uri(), playerOptions_);
      // Connected before initialization, so an error reported while the clip loads already ends
      // the playback through handlePlayerChanged.
      connect(player_.get(), &SavedClipPlayer::changed, this, &RemoteEncryptedClipPlaybackScreen::handlePlayerChanged);
      // The picture exists before the player loads the clip: a player drawing into this screen gives
      // up a clip it loaded without one.
      attachVideo();
      auto initializing = bounded(player_->initialize());
      ready = co_await std::move(initializing);
    } catch (...) {
      ready = false;
    }
    if (!guard) co_return;
    // Being ready is not enough: a termination during initialization has set its own message,
    // which must not be cleared here.
    if (ready && current()) {
      opening_ = false;
      message_.reset();
      pausedForLifecycle_ = false;
      render();
      co_return;
    }
    if (current()) {
      // A player that did not start: it goes, the capability is released and the grant message shows.
      auto ending = terminate(QString::fromLatin1(kRemotePlaybackInvalid));
      // This attempt was overtaken. If view_ no longer holds this view, terminate has taken it and
      // the player and ends both itself; if it still does, they are detached and ended here, the
      // player before the view it reads from.
      co_await std::move(ending);
    } else if (view_ == view) {
      std::unique_ptr<SavedClipPlayer> player = std::move(player_);
      view_.reset();
      if (player) disconnect(player.get(), nullptr, this, nullptr);
      auto disposing = disposePlayer(std::move(player), timeout_);
      co_await std::move(disposing);
      auto releasing = releaseQuietly(controller, view);
      co_await std::move(releasing);
    }
    co_return;
  }
  if (!current()) co_return;
  opening_ = false;
  // The controller's own explanation is preferred, and the general message stands in when it has
  // none.
  message_ = controller && controller->state().statusMessage ? *controller->state().statusMessage
                                                             : QString::fromLatin1(kRemotePlaybackInvalid);
  render();
}

// Ends the playback while the page stays, leaving the given message on it. State is changed and
// drawn before the first wait, so the person sees the message at once, however long the player
// takes to stop.
QCoro::Task<> RemoteEncryptedClipPlaybackScreen::terminate(QString message) {
  // While one ending is still running, a second call returns at once and its message is dropped,
  // so the first reason stays on the page.
  if (terminating_) co_return;
  QPointer<RemoteEncryptedClipPlaybackScreen> self = this;
  terminating_ = true;
  ++openGeneration_;
  // With both members emptied, render removes the picture and hides the controls, and
  // handleControllerChanged ignores the change that the release below may cause, since it has no
  // view to compare.
  std::unique_ptr<SavedClipPlayer> player = std::move(player_);
  RemoteEncryptedEventPlaybackViewPtr view = std::move(view_);
  if (player) disconnect(player.get(), nullptr, this, nullptr);
  opening_ = false;
  message_ = message;
  pausedForLifecycle_ = false;
  render();
  QPointer<RemoteEncryptedEventMediaController> controller = controller_;
  // Disposal is started first but awaited only after the release, so a player that is slow to stop
  // does not hold the release back. The destructor does the two strictly one after the other.
  SharedOperation<> disposing =
      SharedOperation<>::start([shared = std::make_shared<std::unique_ptr<SavedClipPlayer>>(std::move(player)),
                                timeout = timeout_] { return disposePlayer(std::move(*shared), timeout); });
  auto releasing = releaseQuietly(controller, view);
  co_await std::move(releasing);
  try {
    auto waiting = disposing.result();
    co_await std::move(waiting);
  } catch (...) {
  }
  // The page may have been deleted during the waits, so the flag is cleared only if it still
  // exists.
  if (self) terminating_ = false;
}

// Plays or pauses through the player, and does nothing until the player is initialized. An action
// that fails or exceeds the time limit ends the playback.
QCoro::Task<> RemoteEncryptedClipPlaybackScreen::toggle() {
  if (!player_ || !player_->isInitialized()) co_return;
  QPointer<RemoteEncryptedClipPlaybackScreen> self = this;
  // Play after the end starts again from the beginning.
  auto acting = bounded(toggleSavedClipPlayback(*player_));
  const bool ok = co_await std::move(acting);
  if (!self) co_return;
  if (!ok) {
    auto ending = terminate(QString::fromLatin1(kRemotePlaybackInvalid));
    co_await std::move(ending);
    co_return;
  }
  // Brings the button and the position up to date even if the player reported no change of its
  // own.
  render();
}

// The playback is over for this page once the controller's current playback is not the view held
// here. During an opening view_ is still empty, so changes of the controller are ignored until the
// view has arrived.
void RemoteEncryptedClipPlaybackScreen::handleControllerChanged() {
  if (!view_ || !controller_) return;
  if (controller_->state().playback == view_) return;
  const std::optional<QString> status = controller_->state().statusMessage;
  const QString message = status ? *status : QString::fromLatin1(kRemotePlaybackInvalid);
  (void)SharedOperation<>::start([this, message] { return terminate(message); });
}

void RemoteEncryptedClipPlaybackScreen::handlePlayerChanged() {
  if (player_ && player_->hasError()) {
    (void)SharedOperation<>::start([this] { return terminate(QString::fromLatin1(kRemotePlaybackInvalid)); });
    return;
  }
  render();
}

// Chains the reactions to the application's state. Inactive pauses, the remaining states, hidden
// and suspended, end the playback, and active resumes whatever came before. Going inactive, hidden
// and active again therefore pauses, then terminates, then opens afresh.
void RemoteEncryptedClipPlaybackScreen::handleLifecycle(Qt::ApplicationState state) {
  if (disposed_) return;
  if (state == Qt::ApplicationActive) {
    // A resume runs only after the pause or termination before it has finished.
    std::optional<SharedOperation<>> previous = lifecycleChain_;
    // The resume may wait a long time for its predecessor, so it holds the page weakly.
    QPointer<RemoteEncryptedClipPlaybackScreen> self = this;
    lifecycleChain_ = SharedOperation<>::start([self, previous] { return resumeAfter(self, previous); });
  } else if (state == Qt::ApplicationInactive) {
    lifecycleChain_ = SharedOperation<>::start([this] { return pauseForLifecycle(); });
  } else {
    // Set here and not after the termination, so that the return to the foreground knows to reopen
    // even if the termination found nothing to end.
    closedInBackground_ = true;
    lifecycleChain_ =
        SharedOperation<>::start([this] { return terminate(QString::fromLatin1(kRemotePlaybackBackground)); });
  }
}

// Static, so that it can wait without the page and look at it only afterwards. A predecessor that
// failed is treated like one that finished.
QCoro::Task<> RemoteEncryptedClipPlaybackScreen::resumeAfter(QPointer<RemoteEncryptedClipPlaybackScreen> self,
                                                             std::optional<SharedOperation<>> previous) {
  if (previous) {
    try {
      auto waiting = previous->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  if (!self || self->disposed_) co_return;
  auto resuming = self->resumeAfterLifecycle();
  co_await std::move(resuming);
}

QCoro::Task<> RemoteEncryptedClipPlaybackScreen::pauseForLifecycle() {
  if (closedInBackground_ || pausedForLifecycle_ || terminating_ || !player_ || !player_->isInitialized()) co_return;
  QPointer<RemoteEncryptedClipPlaybackScreen> self = this;
  // Must be read before the pause, after which it would be false. The check of pausedForLifecycle_
  // above keeps a second inactive notification from overwriting it with the paused state.
  resumePlaying_ = player_->isPlaying();
  pausedForLifecycle_ = true;
  // Drawn before the pause is awaited, so the paused card covers the picture without delay.
  render();
  auto pausing = bounded(player_->pause());
  const bool ok = co_await std::move(pausing);
  if (self && !ok) {
    auto ending = terminate(QString::fromLatin1(kRemotePlaybackInvalid));
    co_await std::move(ending);
  }
}

// Handles two kinds of return: a playback closed in the background is opened anew with a new view
// and player, while one that was merely paused goes on with the player it has.
QCoro::Task<> RemoteEncryptedClipPlaybackScreen::resumeAfterLifecycle() {
  QPointer<RemoteEncryptedClipPlaybackScreen> self = this;
  if (closedInBackground_ && !terminating_) {
    closedInBackground_ = false;
    // Brings back the progress page in place of the background message until the new opening
    // succeeds or fails.
    opening_ = true;
    message_.reset();
    render();
    auto opening = openNow();
    co_await std::move(opening);
    co_return;
  }
  if (!pausedForLifecycle_) co_return;
  bool ok = true;
  // A clip the person had paused before the application went inactive stays paused.
  if (resumePlaying_ && player_) {
    auto playing = bounded(player_->play());
    ok = co_await std::move(playing);
  }
  if (!self) co_return;
  // The pause is over even if playing failed; in that case the termination below replaces the
  // content with a message.
  resumePlaying_ = false;
  pausedForLifecycle_ = false;
  render();
  if (!ok) {
    auto ending = terminate(QString::fromLatin1(kRemotePlaybackInvalid));
    co_await std::move(ending);
  }
}

// Draws the page from the current state and can be called at any time. The order of the tests is
// the order of precedence: opening hides a pause, a pause hides a message, and the content shows
// when none of them holds.
void RemoteEncryptedClipPlaybackScreen::render() {
  if (opening_) {
    body_->setCurrentWidget(progress_);
  } else if (pausedForLifecycle_) {
    body_->setCurrentWidget(pausedCard_);
  } else if (message_) {
    messageLabel_->setText(*message_);
    body_->setCurrentWidget(messageCard_);
  } else {
    body_->setCurrentWidget(content_);
  }
  attachVideo();
  // The picture belongs to a player that is gone. The frame lets go of it first, and deleteLater
  // leaves the deletion to the event loop, so the widget is not destroyed in the middle of one of
  // its own events.
  if (!player_ && video_) {
    videoHolder_->setVideo(nullptr);
    video_->deleteLater();
    video_ = nullptr;
  }
  // An uninitialized player, or one that reports no usable ratio, counts as 0 and falls back to
  // 16:9, so the frame never divides by zero.
  const double ratio = player_ && player_->isInitialized() ? player_->aspectRatio() : 0.0;
  videoHolder_->setAspectRatio(ratio > 0.0 ? ratio : 16.0 / 9.0);
  renderControls();
}

void RemoteEncryptedClipPlaybackScreen::renderControls() {
  const bool shown = !opening_ && player_ && !message_;
  controls_->setVisible(shown);
  if (!shown) {
    // Hidden along with the row, so that the end of a clip opened later is announced again.
    ended_->hide();
    return;
  }
  // The toggle and the position follow every change the player reports (its position in steps of
  // 100 ms), so that what the screen says is what plays.
  const bool playing = player_->isPlaying();
  toggle_->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
  const IconName icon = playing ? "pause"_icon : "play_arrow"_icon;
  // Renders come many times a second during playback, so the icon is replaced only when its name
  // differs from the one on the button.
  if (toggle_->property(kIconNameProperty).toString() != icon.fontName()) {
    setButtonIcon(toggle_, icon, buttonForeground(ButtonKind::filled));
  }
  // std::clamp needs its upper bound to be no lower than its lower one, so a negative duration
  // becomes zero first. A position of 12.4 s in a clip of 12 s then reads as 12 s, and with an
  // unknown duration of zero the position is zero too.
  const std::chrono::microseconds duration = std::max(player_->duration(), std::chrono::microseconds::zero());
  const std::chrono::microseconds position =
      std::clamp(player_->position(), std::chrono::microseconds::zero(), duration);
  const QString positionText = formatMediaDuration(position);
  const QString durationText = formatMediaDuration(duration);
  position_->setText(positionText + QStringLiteral(" / ") + durationText);
  position_->setAccessibleName(QStringLiteral("Clip position ") + positionText + QStringLiteral(" of ") + durationText);
  const bool ended = savedClipEnded(*player_);
  // isHidden tells whether the label itself was hidden, whatever its parents do, so repeated
  // renders at the end announce it a single time.
  if (ended && ended_->isHidden()) {
    ended_->show();
    // Heard once as it ends, without the person moving there.
    announceLiveRegion(ended_, QString::fromLatin1(kRemotePlaybackEnded));
  } else if (!ended) {
    ended_->hide();
  }
}

// Does nothing without a player or once a picture exists, so openNow and render can both call it.
// A player that builds no widget is asked again at the next render.
void RemoteEncryptedClipPlaybackScreen::attachVideo() {
  if (!player_ || video_) return;
  video_ = player_->buildVideo(videoHolder_);
  if (video_) videoHolder_->setVideo(video_);
}

void RemoteEncryptedClipPlaybackScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  arrangeContent();
}

// The limit applies to the width inside the margins: a page 832 wide leaves 832 - 32 = 800 and
// goes side by side, one of 831 leaves 799 and stacks.
void RemoteEncryptedClipPlaybackScreen::arrangeContent() {
  // From 800 wide the notice stands beside the video (7 to 3, 16 apart); below it, under it.
  const bool wide = width() - 2 * kBodyMargin >= kSideBySideWidth;
  if (contentLayout_->count() > 0 && wide == sideBySide_) return;
  // Taking the items out deletes the layout's entries and spacers, not the video frame or the
  // notice, which are added again below.
  sideBySide_ = wide;
  while (QLayoutItem *item = contentLayout_->takeAt(0)) delete item;
  if (wide) {
    contentLayout_->setDirection(QBoxLayout::LeftToRight);
    // Aligned to the top, the frame keeps the height its ratio gives it and is not stretched to a
    // taller notice.
    contentLayout_->addWidget(videoHolder_, 7, Qt::AlignTop);
    contentLayout_->addSpacing(16);
    contentLayout_->addWidget(notice_, 3, Qt::AlignTop);
  } else {
    contentLayout_->setDirection(QBoxLayout::TopToBottom);
    contentLayout_->addWidget(videoHolder_);
    contentLayout_->addSpacing(14);
    contentLayout_->addWidget(notice_);
    // Takes the spare height, so that the frame and the notice stay together at the top.
    contentLayout_->addStretch();
  }
}

AspectVideoFrame::AspectVideoFrame(QWidget *parent) : QWidget(parent) {
  // A QWidget subclass paints a style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("background-color: black;"));
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Tells layouts that the height depends on the width, so that they ask heightForWidth.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The ratio must be above zero because heightForWidth divides by it. An unchanged value returns
// early, which spares a new layout pass on the frequent renders.
void AspectVideoFrame::setAspectRatio(double ratio) {
  if (ratio == ratio_) return;
  ratio_ = ratio;
  updateGeometry();
}

// Null only makes the frame forget its video; deleting the widget is left to the caller.
void AspectVideoFrame::setVideo(QWidget *video) {
  // No layout of its own: a layout would answer the height for a width in place of this frame.
  video_ = video;
  if (!video) return;
  // Changing the parent hides a widget, which is why it is shown again at the end.
  video->setParent(this);
  video->setGeometry(rect());
  video->show();
}

void AspectVideoFrame::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (video_) video_->setGeometry(rect());
}

// Adding 0.5 before the cut rounds to the nearest pixel: at 16:9 a width of 640 gives 360, and 641
// gives 360.56, so 361.
int AspectVideoFrame::heightForWidth(int width) const { return static_cast<int>(width / ratio_ + 0.5); }

QSize AspectVideoFrame::sizeHint() const { return {640, heightForWidth(640)}; }

}  // namespace qf
