/*
 * Draws the policy card from the controller's state and rebuilds its whole content each time that
 * state changes. A click on a row's switch changes nothing by itself: it opens a confirmation,
 * acceptance passes the policy to the controller, and the state published in return redraws the
 * rows. The widget keeps only the controller, the Space id and the number of visible rows, so what
 * is on screen follows from these and the state. Controller calls are started without waiting, and
 * their outcome comes back through stateChanged.
 */
#include "presentation/members/camera_playback_policy_section.h"

#include "core/async/shared_operation.h"
#include "presentation/common/breakpoint_row.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/live_region.h"
#include "presentation/common/surface_card.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

namespace qf {
namespace {

using namespace theme_colors;

// The header's texts and its refresh action share a row from this width and below this text scale, as
// a section heading's titles and action do.
constexpr int kHeaderRowWidth = 520;
constexpr double kHeaderRowTextScale = 1.29;

// The controller turns every failure into its state.
void startQuietly(std::function<QCoro::Task<>()> start) { (void)SharedOperation<>::start(std::move(start)); }

// Builds, for example, "Ana · member ref 0A1B2C3D4E5F · playback policy off". A missing key takes
// the place of the allowed or off part, so for such a member only the switch shows the current
// value. The same text is the switch's accessible description.
QString policyRowSubtitle(const MemberCameraPlaybackPolicy &policy) {
  QString subtitle = policy.memberDisplayName() + QStringLiteral(" · member ref ") + policy.memberReference();
  if (!policy.recipientKeyReady()) {
    return subtitle + QStringLiteral(" · recipient key not ready · no new envelope or grant");
  }
  return subtitle + QStringLiteral(" · playback policy ") +
         (policy.playbackAllowed() ? QStringLiteral("allowed") : QStringLiteral("off"));
}

}  // namespace

CameraPlaybackPolicySection::CameraPlaybackPolicySection(CameraPlaybackPolicyController *controller, QString spaceId,
                                                         QWidget *parent)
    : QWidget(parent), controller_(controller), spaceId_(std::move(spaceId)) {
  setObjectName(QStringLiteral("camera-playback-policy-section"));
  setAccessibleName(QStringLiteral("Future encrypted playback policies"));
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The card and this inner widget are built once; render() empties and refills only content_, so
  // the frame around it stays in place.
  auto *inner = new QWidget;
  content_ = new QVBoxLayout(inner);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(10);
  auto *card = new SurfaceCard(inner, QMargins(20, 20, 20, 20));
  card->setSemanticLabel(QStringLiteral("Future encrypted playback policies"));
  outer->addWidget(card);
  if (controller_) {
    connect(controller_, &CameraPlaybackPolicyController::stateChanged, this,
            &CameraPlaybackPolicySection::handleControllerChanged);
  }
  // Drawn first so that the card has content even without a controller. The signal is connected
  // before configure(), so the loading state it publishes reaches this widget.
  render();
  configure();
}

void CameraPlaybackPolicySection::setInputs(CameraPlaybackPolicyController *controller, QString spaceId) {
  // Calling again with the same inputs does nothing; without this, each repeated call would reload
  // the list and fold the rows back to the first page.
  if (controller == controller_ && spaceId == spaceId_) return;
  if (controller != controller_) {
    // Cuts the old controller's connections to this widget, so its later changes no longer cause a
    // redraw here.
    if (controller_) disconnect(controller_, nullptr, this, nullptr);
    controller_ = controller;
    if (controller_) {
      connect(controller_, &CameraPlaybackPolicyController::stateChanged, this,
              &CameraPlaybackPolicySection::handleControllerChanged);
    }
  }
  spaceId_ = std::move(spaceId);
  // Another controller or Space means another list, which starts at its first page.
  visibleRows_ = kPageRows;
  render();
  configure();
}

void CameraPlaybackPolicySection::configure() {
  if (!controller_ || controller_->isDisposed()) return;
  QPointer<CameraPlaybackPolicyController> controller = controller_;
  const QString spaceId = spaceId_;
  startQuietly([controller, spaceId]() -> QCoro::Task<> {
    // The controller may be gone by the time the operation starts; the work must still return a
    // task, so it returns an empty one that completes at once. This lambda is not a coroutine
    // itself, it only hands over the task it gets.
    if (!controller) return []() -> QCoro::Task<> { co_return; }();
    return controller->configure(spaceId);
  });
}

void CameraPlaybackPolicySection::handleControllerChanged() {
  // The list is emptied on a Space change, a failed load or an uncertain update, and the view then
  // falls back to one page. An ordinary refresh keeps the rows while loading, so an expanded list
  // stays expanded.
  if (controller_ && controller_->state().policies.empty()) visibleRows_ = kPageRows;
  render();
}

void CameraPlaybackPolicySection::render() {
  // takeAt() removes the item from the layout and hands over its ownership, so the loop ends when
  // the layout is empty.
  while (QLayoutItem *item = content_->takeAt(0)) {
    if (QWidget *widget = item->widget()) {
      // Out of the tree at once; deleted once the signal or click that led here has returned.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // Deleting a layout item does not delete the widget it holds, which is why the widget is dealt
    // with separately above.
    delete item;
  }
  // Works on a copy, so the whole pass draws one consistent state. Without a controller the
  // default, disconnected state leaves just the texts and a disabled refresh button.
  const CameraPlaybackPolicyState state = controller_ ? controller_->state() : CameraPlaybackPolicyState{};
  const bool busy =
      state.phase == CameraPlaybackPolicyPhase::loading || state.phase == CameraPlaybackPolicyPhase::updating;

  auto *texts = new QWidget;
  auto *textColumn = new QVBoxLayout(texts);
  textColumn->setContentsMargins(0, 0, 0, 0);
  textColumn->addWidget(plainTextLabel(QStringLiteral("Future encrypted playback"), QuillfenceTextStyle::titleLarge));
  textColumn->addWidget(plainTextLabel(
      QStringLiteral("Owner only. Enabling allows this recipient to be included in future shares. Existing assets "
                     "keep immutable recipient envelopes and are not rewrapped or backfilled, but re-enabling can "
                     "restore access to an older asset that already contains this device envelope. Disabling "
                     "immediately blocks new grants and later ranges for every asset. The server stores ciphertext; "
                     "authorized devices decrypt for playback. Downloaded plaintext or ciphertext with its envelope "
                     "cannot be recalled. This does not guarantee continuous recording or cloud retention."),
      QuillfenceTextStyle::bodyMedium));
  auto *refresh = new QToolButton;
  refresh->setObjectName(QStringLiteral("refresh-camera-playback-policies"));
  setButtonIcon(refresh, "refresh"_icon, QColor(kStrongText), 24);
  refresh->setToolTip(QStringLiteral("Refresh future playback policies"));
  refresh->setAccessibleName(QStringLiteral("Refresh future playback policies"));
  refresh->setEnabled(controller_ && !busy);
  QPointer<CameraPlaybackPolicyController> controller = controller_;
  connect(refresh, &QToolButton::clicked, this, [controller] {
    if (controller) startQuietly([controller] { return controller->refresh(); });
  });
  // The refresh action beside the texts on a wide card; below them, at the end, on a narrow one, where
  // beside them it would leave the title a word a line.
  BreakpointPlacement placement;
  placement.secondInRow = Qt::AlignTop;
  placement.secondStacked = Qt::AlignRight;
  content_->addWidget(new BreakpointRow(texts, refresh, {kHeaderRowWidth, kHeaderRowTextScale}, placement));

  // The ring appears only when there are no rows to show; during a refresh the existing rows stay,
  // with their switches disabled.
  if (state.phase == CameraPlaybackPolicyPhase::loading && state.policies.empty()) {
    auto *progress = new ProgressRing(24, 3);
    content_->addWidget(progress, 0, Qt::AlignLeft);
  }
  // Not only for failures: a successful update also reports its effect here while the phase is
  // ready.
  if (state.message) {
    QLabel *message = plainTextLabel(*state.message, QuillfenceTextStyle::bodyLarge);
    message->setObjectName(QStringLiteral("camera-playback-policy-message"));
    content_->addWidget(message);
    announceLiveRegion(message, *state.message);
  }
  // An empty list has two meanings that must not be mixed up: in ready there are no active grants,
  // in failure the grants are unknown. While loading or disconnected neither text is shown.
  if (state.policies.empty()) {
    if (state.phase == CameraPlaybackPolicyPhase::ready) {
      content_->addWidget(
          plainTextLabel(QStringLiteral("No accepted member camera grants are available for future playback."),
                         QuillfenceTextStyle::bodyLarge));
    } else if (state.phase == CameraPlaybackPolicyPhase::failure) {
      QLabel *unknown = plainTextLabel(QStringLiteral("The current playback policy list is unknown. Refresh before "
                                                      "relying on or changing member access."),
                                       QuillfenceTextStyle::bodyLarge);
      unknown->setObjectName(QStringLiteral("camera-playback-policy-unknown"));
      content_->addWidget(unknown);
    }
    return;
  }
  const int total = static_cast<int>(state.policies.size());
  // visibleRows_ may exceed the list after a reload returns fewer policies, so it is capped before
  // indexing.
  const int shown = std::min(visibleRows_, total);
  const bool ready = state.phase == CameraPlaybackPolicyPhase::ready;
  for (int index = 0; index < shown; ++index) {
    // Outside the ready phase the rows are still drawn but cannot be switched, so after a failure
    // that kept its rows the owner has to refresh first.
    content_->addWidget(policyRow(index, state.policies[static_cast<std::size_t>(index)], ready));
  }
  if (total > shown) {
    // Offers no more rows than remain. With a page of 20 and 45 policies, the button would first
    // say 20 and then 5.
    const int more = std::min(total - shown, kPageRows);
    QPushButton *loadMore = themedButton(QStringLiteral("Show %1 more policies").arg(more), ButtonKind::text);
    loadMore->setObjectName(QStringLiteral("load-more-camera-playback-policies"));
    connect(loadMore, &QPushButton::clicked, this, [this] {
      const int count = controller_ ? static_cast<int>(controller_->state().policies.size()) : 0;
      // Counts the list as it is at the click. With a page of 20, 40 rows shown and 45 policies,
      // this gives 45, not 60; the inner maximum keeps at least one page even for a short or empty
      // list.
      visibleRows_ = std::min(visibleRows_ + kPageRows, std::max(count, kPageRows));
      render();
    });
    content_->addWidget(loadMore, 0, Qt::AlignLeft);
  }
}

QWidget *CameraPlaybackPolicySection::policyRow(int index, const MemberCameraPlaybackPolicy &policy, bool ready) {
  auto *row = new QWidget;
  auto *layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto *texts = new QWidget;
  auto *column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  const QString subtitle = policyRowSubtitle(policy);
  column->addWidget(plainTextLabel(policy.cameraName(), QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(subtitle, QuillfenceTextStyle::bodyMedium));
  layout->addWidget(texts, 1);
  auto *toggle = new ToggleSwitch;
  // Named by position in the sorted list, so the same name can refer to another policy after a
  // reload.
  toggle->setObjectName(QStringLiteral("playback-policy-") + QString::number(index));
  toggle->setAccessibleName(policy.cameraName());
  toggle->setAccessibleDescription(subtitle);
  toggle->setChecked(policy.playbackAllowed());
  // A policy that is off cannot be enabled without a registered recipient key; one that is on can
  // still be turned off.
  toggle->setEnabled(ready && (policy.playbackAllowed() || policy.recipientKeyReady()));
  connect(toggle, &ToggleSwitch::clicked, this, [this, toggle, policy] {
    // The switch keeps the listed value until the controller publishes another.
    toggle->setChecked(policy.playbackAllowed());
    // The requested value is the opposite of the listed one, not read from the switch, whose
    // position the click may have changed. The policy is captured by value because the state copy
    // it came from ends with render().
    confirmChange(policy, !policy.playbackAllowed());
  });
  layout->addWidget(toggle, 0, Qt::AlignVCenter);
  return row;
}

void CameraPlaybackPolicySection::confirmChange(const MemberCameraPlaybackPolicy &policy, bool playbackAllowed) {
  // The reference tells apart two members who use the same display name.
  const QString member =
      policy.memberDisplayName() + QStringLiteral(" (member ref ") + policy.memberReference() + QStringLiteral(")");
  QDialog *dialog = nullptr;
  // Both dialogs use the same object names for their buttons, so only the title and texts show
  // which direction is being confirmed.
  if (playbackAllowed) {
    dialog = membersConfirmation(
        QStringLiteral("Allow future encrypted playback?"),
        member + QStringLiteral(" may be included as a recipient in future ") + policy.cameraName() +
            QStringLiteral(" shares. Existing assets have immutable recipient envelopes and will not be rewrapped or "
                           "backfilled. Re-enabling can restore access to an older asset only when it already "
                           "contains this device envelope. The server stores ciphertext, but their authorized device "
                           "decrypts plaintext for playback. Downloaded plaintext or ciphertext with its envelope "
                           "cannot be recalled. This does not promise continuous recording or cloud retention."),
        QStringLiteral("Allow future playback"), QStringLiteral("confirm-camera-playback-policy"), this,
        QStringLiteral("cancel-camera-playback-policy"));
  } else {
    dialog = membersConfirmation(
        QStringLiteral("Stop future playback grants?"),
        QStringLiteral("New playback grants for ") + member + QStringLiteral(" and ") + policy.cameraName() +
            QStringLiteral(" will be disabled, issued playback credentials are revoked immediately, and every "
                           "subsequent ciphertext range fails. Downloaded plaintext or ciphertext with its envelope "
                           "cannot be recalled, and existing assets are not rewrapped."),
        QStringLiteral("Stop future grants"), QStringLiteral("confirm-camera-playback-policy"), this,
        QStringLiteral("cancel-camera-playback-policy"));
  }
  // Accepted only through the action, and acted on only while this card is still shown.
  connect(dialog, &QDialog::accepted, this, [this, policy, playbackAllowed] {
    // Reads the controller at acceptance, not when the dialog opened, since setInputs() may have
    // replaced it in between. updateConfirmed() then looks for the captured policy in the current
    // list and refuses it if the row has changed or is missing.
    QPointer<CameraPlaybackPolicyController> controller = controller_;
    if (!controller) return;
    startQuietly([controller, policy, playbackAllowed]() -> QCoro::Task<> {
      // Checked a second time because the work may start after the controller is gone.
      if (!controller) return []() -> QCoro::Task<> { co_return; }();
      return controller->updateConfirmed(playbackAllowed, policy);
    });
  });
  fitDialogToContent(dialog);
  // open() returns at once instead of running a nested event loop, so the list can change while
  // the question is on screen; that is why acceptance is handled through the signal.
  dialog->open();
}

}  // namespace qf
