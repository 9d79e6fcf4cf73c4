/*
 * A push-to-talk button that turns pointer holds and plain activations into start and stop
 * callbacks. A left press arms a timer; if it runs out, talking starts, and release, hiding or
 * losing the window stops it. Keyboard and assistive clicks go to `toggleTalk` instead, and a flag
 * set by the press keeps the click of a pointer release from toggling as well. The control does
 * not change the talk phase itself: the owner passes the new state to `setInputs`, which redraws
 * the button.
 */
#include "presentation/live_view/talk_control.h"

#include "presentation/parts/screen_parts.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>

namespace qf {
namespace {

bool talkActive(const LivePeerState &state) { return state.talkPhase == LiveTalkPhase::active; }
bool talkRequesting(const LivePeerState &state) { return state.talkPhase == LiveTalkPhase::requestingPermission; }

}  // namespace

QString TalkControl::labelFor(const LivePeerState &state) {
  switch (state.talkPhase) {
    case LiveTalkPhase::active: return QStringLiteral("Talking");
    case LiveTalkPhase::requestingPermission: return QStringLiteral("Opening mic");
    case LiveTalkPhase::stopping: return QStringLiteral("Stopping");
    default: return QStringLiteral("Talk");
  }
}

QString TalkControl::tooltipFor(const LivePeerState &state) {
  // The first match wins: a missing capability hides a transport failure, and both come before the
  // hints about the current press.
  if (!state.capabilities.talk) return QStringLiteral("Talk is unavailable until a compatible live session connects");
  if (state.talkFailure == LiveTalkFailure::transport)
    return QStringLiteral("Talk is disabled until the live session reconnects");
  if (talkActive(state)) return QStringLiteral("Release to stop talking");
  if (talkRequesting(state)) return QStringLiteral("Release to cancel microphone access");
  return QStringLiteral("Press and hold to talk");
}

bool TalkControl::enabledFor(const LivePeerState &state, bool disabled) {
  // While talking or asking for the microphone the button stays enabled even if a new start is not
  // possible, because a disabled button would get no release to stop with. `disabled` overrides
  // all of this.
  return !disabled && (talkActive(state) || talkRequesting(state) || state.canStartTalking());
}

TalkControl::TalkControl(const QString &key, bool compact, std::function<void()> onStart, std::function<void()> onStop,
                         QWidget *parent)
    : ToggleActionButton(parent), compact_(compact), onStart_(std::move(onStart)), onStop_(std::move(onStop)) {
  setObjectName(key);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(48, compact ? 48 : 44);
  // One press gives at most one timeout, and so at most one start.
  longPress_.setSingleShot(true);
  longPress_.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  connect(&longPress_, &QTimer::timeout, this, &TalkControl::startPointerTalk);
  // A click, a tap, Space or Enter, or assistive activation: toggleTalk tells them apart.
  connect(this, &QPushButton::clicked, this, &TalkControl::toggleTalk);
  render();
}

void TalkControl::setInputs(const LivePeerState &state, bool disabled) {
  const bool wasEnabled = enabled_;
  state_ = state;
  disabled_ = disabled;
  enabled_ = enabledFor(state, disabled);
  // A widget that becomes disabled mid-press no longer receives the release, so the press is
  // forgotten here. A leftover `pointerActivated_` would swallow the next keyboard click after the
  // button is enabled again. `onStop_` is not called on this path.
  if (wasEnabled && !enabled_) {
    pointerActivated_ = false;
    pointerTalking_ = false;
    longPress_.stop();
  }
  render();
}

void TalkControl::render() {
  const bool active = talkActive(state_);
  // Opening and stopping both count as busy; in either phase the button keeps its inactive
  // colours.
  const bool busy = talkRequesting(state_) || state_.talkPhase == LiveTalkPhase::stopping;
  setEnabled(enabled_);
  setSelected(active);
  const QColor foreground = active ? QColor(0x08, 0x0B, 0x10) : QColor(0xF5, 0xF7, 0xFA);
  // A filled microphone while talking, an outlined one otherwise; a small ring while the microphone
  // opens or closes.
  setButtonIcon(this, active ? "microphone"_icon : "microphone-outlined"_icon, foreground, compact_ ? 22 : 20);
  setButtonBusy(this, busy, foreground);
  setText(compact_ ? QString() : labelFor(state_));
  const QString tooltip = tooltipFor(state_);
  setToolTip(tooltip);
  setAccessibleName(active ? QStringLiteral("Stop talking") : QStringLiteral("Push to talk"));
  // A disabled button explains to assistive tools why it cannot be used, with the same text as the
  // tooltip.
  setAccessibleDescription(enabled_ ? QStringLiteral("Press and hold. Assistive activation toggles the microphone.")
                                    : tooltip);
  const QString shape = compact_ ? QStringLiteral("border-radius: 24px; border: none;")
                                 : QStringLiteral("border-radius: 10px; border: 1px solid %1;")
                                       .arg(active ? QStringLiteral("#5FE0C0") : QStringLiteral("#2A3547"));
  // Idle, the compact button has a solid fill since it has no border, while the wide one is
  // transparent inside its outline.
  const QString fill = active ? QStringLiteral("#5FE0C0") : compact_ ? QStringLiteral("#17202C") : "transparent";
  // A held press shows at once, before the hold is recognised and the microphone opens.
  const QString held = active ? fill : QStringLiteral("#22303F");
  setStyleSheet(QStringLiteral("QPushButton { %1 background: %2; color: %3; padding: 6px 10px; }"
                               "QPushButton:pressed { background: %4; }"
                               "QPushButton:disabled { color: #66758A; }")
                    .arg(shape, fill, foreground.name(), held));
}

void TalkControl::startPointerTalk() {
  // Checked again because the state may have changed between the press and the timeout.
  if (!enabled_ || disabled_ || !state_.canStartTalking()) return;
  // Set before the callback, so that if `onStart_` leads straight back into `setInputs` and
  // disables the button, the flag is cleared and stays cleared.
  pointerTalking_ = true;
  if (state_.canStartTalking() && !disabled_ && onStart_) onStart_();
}

void TalkControl::stopPointerTalk() {
  // Just a talk begun by a hold is ended here; one started through `toggleTalk` leaves the flag
  // false. Clearing it before the callback makes a nested or second call do nothing.
  if (!pointerTalking_) return;
  pointerTalking_ = false;
  if (enabled_ && onStop_) onStop_();
}

// Ends a press that may never see its release: a pending hold is dropped, a running one is
// stopped.
void TalkControl::cancelPointer() {
  longPress_.stop();
  pointerActivated_ = false;
  stopPointerTalk();
}

void TalkControl::toggleTalk() {
  // Pointer clicks end in the branch below, so a short mouse click neither starts nor stops
  // talking.
  if (!enabled_) return;
  if (pointerActivated_) {
    // The press that a pointer release produces: press and hold does the talking.
    pointerActivated_ = false;
    return;
  }
  // A pending permission request counts as on, so a second activation cancels it instead of asking
  // again.
  const bool on = talkActive(state_) || talkRequesting(state_);
  if (on) {
    if (onStop_) onStop_();
  } else if (onStart_) {
    onStart_();
  }
}

void TalkControl::mousePressEvent(QMouseEvent *event) {
  if (enabled_ && event->button() == Qt::LeftButton) {
    // Marks the click that follows as the pointer's. Other buttons leave the flag and the timer
    // alone.
    pointerActivated_ = true;
    pressPosition_ = event->position().toPoint();
    longPress_.start();
  }
  QPushButton::mousePressEvent(event);
}

void TalkControl::mouseMoveEvent(QMouseEvent *event) {
  // Moving away before the hold is recognised is no hold.
  if (longPress_.isActive() && (event->position().toPoint() - pressPosition_).manhattanLength() >
                                   QGuiApplication::styleHints()->startDragDistance()) {
    // With a drag distance of 10, moving 6 across and 5 down (11) drops the hold, while 5 and 5
    // (10) keeps it. Once the timer has fired it is no longer active, so moving does not end a
    // running talk.
    longPress_.stop();
  }
  QPushButton::mouseMoveEvent(event);
}

void TalkControl::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QPushButton::mouseReleaseEvent(event);
    return;
  }
  // The hold ends before the base class handles the release, because that call emits the click:
  // `toggleTalk` then finds `pointerActivated_` still set and ignores it.
  longPress_.stop();
  stopPointerTalk();
  QPushButton::mouseReleaseEvent(event);
  // Cleared after this release has produced its click, which must still see the flag.
  if (pointerActivated_) {
    // Needed when the pointer was released outside the button: no click follows then, and the flag
    // would otherwise swallow a later keyboard activation. With `this` as context, the callback is
    // dropped if the button is destroyed first.
    QTimer::singleShot(0, this, [this] { pointerActivated_ = false; });
  }
}

void TalkControl::keyPressEvent(QKeyEvent *event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
    // `click` emits `clicked`, so Enter takes the same `toggleTalk` path as Space. The event is
    // accepted even when the button is disabled, which keeps it from travelling on to the parent.
    if (enabled_) click();
    event->accept();
    return;
  }
  QPushButton::keyPressEvent(event);
}

void TalkControl::hideEvent(QHideEvent *event) {
  // A hidden button may not get the release, so a hold must not be left talking.
  cancelPointer();
  QPushButton::hideEvent(event);
}

bool TalkControl::event(QEvent *event) {
  // The window losing the pointer cancels a hold.
  if (event->type() == QEvent::WindowDeactivate || event->type() == QEvent::TouchCancel) cancelPointer();
  // The cancel comes in addition to the normal handling: the base class still receives both event
  // types.
  return QPushButton::event(event);
}

}  // namespace qf
