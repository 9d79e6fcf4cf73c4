/*
 * Builds the Devices page and keeps its protected links current. The constructor lays out two
 * fixed containers, one for the Space cameras and one for the links, and later updates replace
 * only what is inside them. New state comes in through the two setters, which store it in the
 * inputs and rebuild the matching container. Every rebuild of the links ends by arming a one-shot
 * timer for the next lifetime change, and that timer rebuilds the links again. Revoking and
 * resetting pass through a confirmation before the callbacks from the inputs run.
 */
#include "presentation/devices/devices_screen.h"

#include "presentation/common/lifetime_text.h"
#include "presentation/common/responsive_grid_layout.h"
#include "presentation/common/section_heading.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// An id shorter than 10 characters comes back whole. The card's title and its accessible label
// both use this cut, so they name a link alike.
QString shortPairId(const QString &pairId) { return pairId.left(10); }

// Parented to the page: App Lock and a notification tap close it with the page, as a no.
QDialog *confirmationDialog(QWidget *parent, const QString &title, const QString &text, const QString &cancel,
                            const QString &confirm, const QString &confirmKey) {
  // The roles given to the buttons below decide which signal the button box raises, and the
  // platform style decides their order on screen. Accept and reject then become the dialog's
  // result.
  auto *dialog = new QDialog(parent);
  dialog->setWindowTitle(title);
  auto *column = new QVBoxLayout(dialog);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
  auto *buttons = new QDialogButtonBox;
  QPushButton *no = themedButton(cancel, ButtonKind::text);
  QPushButton *yes = themedButton(confirm, ButtonKind::filled);
  yes->setProperty("destructive", true);
  yes->setObjectName(confirmKey);
  buttons->addButton(no, QDialogButtonBox::RejectRole);
  buttons->addButton(yes, QDialogButtonBox::AcceptRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  return dialog;
}

}  // namespace

QString protectedLinkTitle(const PairCredential &credential) {
  const QString role = credential.role() == PairingRole::camera ? QStringLiteral("Camera") : QStringLiteral("Viewer");
  return role + QStringLiteral(" link ") + shortPairId(credential.pairId());
}

// The cast drops the fraction of a second, so the limits apply to whole seconds: 119.9 s counts as
// 119 and shows 1 minute, 59.9 s shows "Expiring", and 0.9 s already shows "Expired", as does a
// negative rest.
QString protectedLinkLifetimeText(microseconds remaining) {
  const auto wholeSeconds = std::chrono::duration_cast<seconds>(remaining).count();
  if (wholeSeconds > 59) {
    return QStringLiteral("About ") + lifetimeAmountText(wholeSeconds / 60) + QStringLiteral(" remaining");
  }
  if (wholeSeconds >= 1) return QStringLiteral("Expiring");
  return QStringLiteral("Expired");
}

// The role keeps the camera and viewer credentials of one pair apart. The cards and revoke buttons
// use this scope in their object names, which therefore contain the full ids although the visible
// text does not.
QString pairedCredentialScope(const PairCredential &credential) {
  return credential.pairId() + QLatin1Char('|') + credential.deviceId() + QLatin1Char('|') +
         pairingRoleName(credential.role());
}

// Takes the shortest wait over all links, since one timer serves the whole page and each tick
// rebuilds every card.
std::optional<microseconds> protectedLinkNextTick(const std::vector<PairCredential> &credentials, UtcMicros now) {
  std::optional<microseconds> next;
  for (const PairCredential &credential : credentials) {
    const microseconds remaining = credential.expiresAt() - now;
    const qint64 wholeSeconds = std::chrono::duration_cast<seconds>(remaining).count();
    // Under one whole second the link already reads "Expired" and has no further change to wait
    // for.
    if (wholeSeconds <= 0) continue;
    microseconds candidate;
    if (wholeSeconds < 60) {
      // Within the last minute the text stays "Expiring", so the next wait runs to the expiry
      // itself: with 42.5 s left it is 42.5 s.
      candidate = remaining;
    } else {
      // The wait reaches the full minute first and crosses it one second later. With 125 s left it
      // is 5 s; at 120 s the text still says 2 minutes and the remainder is 0, so a wait of 1 s
      // leads to 119 s, which shows 1 minute.
      const qint64 intoMinute = wholeSeconds % 60;
      candidate = seconds(intoMinute == 0 ? 1 : intoMinute);
    }
    if (!next || candidate < *next) next = candidate;
  }
  return next;
}

DevicesScreen::DevicesScreen(DevicesScreenInputs inputs, QWidget *parent)
    : QWidget(parent), inputs_(std::move(inputs)), linksBody_(new QWidget), refreshButton_(nullptr) {
  setObjectName(QStringLiteral("devices-screen"));
  // A caller can hand in an empty function in place of the default, and the calls to the clock
  // further down do not check for one.
  if (!inputs_.utcNow) inputs_.utcNow = systemUtcNow;
  QPushButton *pair = themedButton(QStringLiteral("Pair camera"), ButtonKind::filled, "add"_icon);
  pair->setObjectName(QStringLiteral("pair-device"));
  connect(pair, &QPushButton::clicked, this, [this] {
    if (inputs_.onPairCamera) inputs_.onPairCamera();
  });
  auto *heading = new SectionHeading(
      QStringLiteral("Devices"),
      QStringLiteral("Review real Space cameras and protected links without exposing private identifiers."), pair);

  auto *inventory = new QWidget;
  inventory->setObjectName(QStringLiteral("protected-device-inventory"));
  auto *column = new QVBoxLayout(inventory);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto *titleRow = new QHBoxLayout;
  auto *titles = new QVBoxLayout;
  titles->addWidget(plainTextLabel(QStringLiteral("Protected links"), QuillfenceTextStyle::titleLarge));
  titles->addWidget(plainTextLabel(QStringLiteral("Real scoped credentials in this device’s secure storage. "
                                                  "Revocation also closes active server relay sessions."),
                                   QuillfenceTextStyle::bodyMedium));
  titleRow->addLayout(titles, 1);
  auto *refresh = new QToolButton;
  refresh->setObjectName(QStringLiteral("refresh-protected-devices"));
  refresh->setToolTip(QStringLiteral("Refresh protected links"));
  refresh->setAccessibleName(refresh->toolTip());
  setButtonIcon(refresh, "refresh"_icon, QColor::fromRgb(theme_colors::kAccent), 24);
  connect(refresh, &QToolButton::clicked, this, [this] {
    if (inputs_.onRefreshPairedDevices) inputs_.onRefreshPairedDevices();
  });
  refreshButton_ = refresh;
  titleRow->addWidget(refresh, 0, Qt::AlignTop);
  column->addLayout(titleRow);
  column->addWidget(linksBody_);
  // The layout installs itself on the widget, and rebuildLinks fetches it from there each time.
  new QVBoxLayout(linksBody_);
  linksBody_->layout()->setContentsMargins(0, 0, 0, 0);

  // Single shot, because the wait differs from tick to tick: the rebuild started by a timeout
  // works out the next one and starts the timer again.
  lifetimeTick_.setSingleShot(true);
  connect(&lifetimeTick_, &QTimer::timeout, this, [this] { rebuildLinks(); });

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The Space cameras come first while an account view exists; the slot is rebuilt with each view.
  accountSlot_ = new QWidget;
  accountSlot_->setObjectName(QStringLiteral("account-space-cameras-slot"));
  auto *slotLayout = new QVBoxLayout(accountSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sectionScroll(heading, {accountSlot_, inventory, dividerBlock()}));
  // Both rebuilds come last because they use the slot, the layouts and the refresh button created
  // above.
  rebuildAccountSpace();
  rebuildLinks();
}

void DevicesScreen::setAccountSpace(std::optional<CameraHealthInventoryView> accountSpace) {
  inputs_.accountSpace = std::move(accountSpace);
  rebuildAccountSpace();
}

// Empties the slot and fills it again from the stored view. Without a view the slot is hidden, and
// its divider goes with it.
void DevicesScreen::rebuildAccountSpace() {
  QLayout *slot = accountSlot_->layout();
  // Taking an item out of the layout hands over the item but not its widget, so the two are
  // disposed of separately. The widget is deleted later because a rebuild may have been started by
  // a signal from inside it, and it is hidden at once so that the old content does not show until
  // then.
  while (QLayoutItem *item = slot->takeAt(0)) {
    if (QWidget *widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  accountSlot_->setVisible(inputs_.accountSpace.has_value());
  if (!inputs_.accountSpace) return;
  // A camera card holds its clock by reference, so a clock given through the inputs must outlive
  // this page's widgets.
  const MonotonicClock &clock = inputs_.monotonicClock ? *inputs_.monotonicClock : systemMonotonicClock();
  slot->addWidget(new CameraHealthInventory(*inputs_.accountSpace, inputs_.onRefreshAccountSpace, clock));
  slot->addWidget(dividerBlock());
}

// Both values are stored before the single rebuild, so the cards never combine new links with an
// old set of running revocations.
void DevicesScreen::setLinks(ProtectedLinksState links, QSet<QString> revokingPairIds) {
  inputs_.links = std::move(links);
  inputs_.revokingPairIds = std::move(revokingPairIds);
  rebuildLinks();
}

// Replaces the content of the links container with what the phase calls for: a progress card, an
// error card, an empty notice or a grid of link cards. It runs for new state and for each lifetime
// tick, so nothing kept in a card's widgets survives a tick.
void DevicesScreen::rebuildLinks() {
  QLayout *body = linksBody_->layout();
  while (QLayoutItem *item = body->takeAt(0)) {
    if (QWidget *widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  const ProtectedLinksState &links = inputs_.links;
  refreshButton_->setEnabled(links.phase != ProtectedLinksPhase::loading);
  switch (links.phase) {
    case ProtectedLinksPhase::idle:
    case ProtectedLinksPhase::loading: {
      auto *progress = new ProgressRing(24, 3);
      body->addWidget(messageCard(QStringLiteral("protected-devices-loading"),
                                  QStringLiteral("Loading protected device links…"), progress));
      break;
    }
    case ProtectedLinksPhase::error:
    case ProtectedLinksPhase::disposed: {
      // Stays null unless the state allows a reset, and the error card is then built without a
      // button.
      QPushButton *reset = nullptr;
      if (links.canResetCorruptCredentials) {
        reset = themedButton(QStringLiteral("Reset unreadable links"), ButtonKind::outlined, "restart"_icon);
        reset->setObjectName(QStringLiteral("reset-corrupt-pair-credentials"));
        connect(reset, &QPushButton::clicked, this, [this] { confirmReset(); });
      }
      auto *card = static_cast<SurfaceCard *>(messageCard(
          QStringLiteral("protected-devices-error"),
          links.errorMessage.value_or(QStringLiteral("Protected device links are unavailable on this installation.")),
          new IconView("link-off"_icon, QColor::fromRgb(theme_colors::kError), 22), reset));
      QColor tint = QColor::fromRgb(theme_colors::kError).darker(420);
      card->setColor(tint);
      body->addWidget(card);
      break;
    }
    case ProtectedLinksPhase::ready: {
      if (links.credentials.empty()) {
        body->addWidget(messageCard(QStringLiteral("protected-devices-empty"),
                                    QStringLiteral("No active protected links are stored on this installation.")));
        break;
      }
      // One UTC instant for every card of this build.
      const UtcMicros now = inputs_.utcNow();
      auto *grid = new QWidget;
      auto *tiles = new ResponsiveTileLayout(grid, 2);
      const auto keyGrid = [grid](int columns) {
        grid->setObjectName(QStringLiteral("protected-device-grid-%1-columns").arg(columns));
      };
      // Names the grid for its starting column count; the connection below only follows later
      // changes.
      keyGrid(tiles->columns());
      connect(tiles, &ResponsiveTileLayout::columnsChanged, grid, keyGrid);
      for (const PairCredential &credential : links.credentials) tiles->addWidget(linkCard(credential, now));
      body->addWidget(grid);
      break;
    }
  }
  // Runs for every phase, so that leaving the ready phase also stops a timer armed for the earlier
  // links.
  scheduleTick();
}

QWidget *DevicesScreen::linkCard(const PairCredential &credential, UtcMicros now) {
  const QString scope = pairedCredentialScope(credential);
  const microseconds remaining = credential.expiresAt() - now;
  const QString lifetime = protectedLinkLifetimeText(remaining);
  const bool camera = credential.role() == PairingRole::camera;
  // Looked up by pair id alone, so the camera and viewer cards of one pair both show the
  // revocation.
  const bool revoking = inputs_.revokingPairIds.contains(credential.pairId());

  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  row->addWidget(new IconTile(camera ? "camera"_icon : "visibility"_icon,
                              QColor::fromRgb(camera ? theme_colors::kAccent : theme_colors::kInformation), 44, false),
                 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  // The title wraps rather than lose the pair id's end beside a wide sidebar or with larger text.
  texts->addWidget(plainTextLabel(protectedLinkTitle(credential), QuillfenceTextStyle::titleMedium));
  texts->addWidget(plainTextLabel(lifetime, QuillfenceTextStyle::bodyMedium));
  QPushButton *revoke = themedButton(revoking ? QStringLiteral("Revoking…") : QStringLiteral("Revoke access"),
                                     ButtonKind::destructiveOutlined, "link-off"_icon);
  // While revoking, a small ring turns in the icon's place.
  setButtonBusy(revoke, revoking, buttonForeground(ButtonKind::destructiveOutlined));
  revoke->setObjectName(QStringLiteral("revoke-device-") + scope);
  // The one-second limit matches the lifetime text: a card that reads "Expired" has its button
  // disabled.
  revoke->setEnabled(!revoking && remaining >= seconds(1) && inputs_.onRevokePairedDevice != nullptr);
  // The credential is captured by value, because a later update replaces the stored list it came
  // from.
  connect(revoke, &QPushButton::clicked, this, [this, credential] { confirmRevoke(credential); });
  texts->addWidget(revoke, 0, Qt::AlignLeft);
  row->addLayout(texts, 1);

  auto *card = new SurfaceCard(content, QMargins(18, 18, 18, 18));
  card->setObjectName(QStringLiteral("protected-device-") + scope);
  card->setSemanticLabel((camera ? QStringLiteral("Camera") : QStringLiteral("Viewer")) +
                         QStringLiteral(" protected link ") + shortPairId(credential.pairId()) + QStringLiteral(". ") +
                         lifetime + QStringLiteral("."));
  return card;
}

// Clears the old timer and wait first, so an early return leaves no tick pending. It reads the
// clock again, as building the cards has taken some time.
void DevicesScreen::scheduleTick() {
  lifetimeTick_.stop();
  scheduledTick_.reset();
  if (inputs_.links.phase != ProtectedLinksPhase::ready) return;
  scheduledTick_ = protectedLinkNextTick(inputs_.links.credentials, inputs_.utcNow());
  if (!scheduledTick_) return;
  // Rounds up so that the timer is not set short of the change: 1500 µs becomes 2 ms, not 1. Each
  // wait is under 60 s, which fits an int easily.
  const auto delayMs = std::chrono::ceil<std::chrono::milliseconds>(*scheduledTick_).count();
  lifetimeTick_.start(static_cast<int>(std::max<qint64>(delayMs, 1)));
}

// With a confirm function in the inputs the answer is there before this returns. Otherwise the
// dialog answers after the return, so `onYes` must own whatever it needs.
void DevicesScreen::askThen(const QString &title, const QString &text, const QString &cancel, const QString &confirm,
                            const QString &confirmKey, std::function<void()> onYes) {
  if (inputs_.confirm) {
    if (inputs_.confirm(this, title, text, cancel, confirm, confirmKey)) onYes();
    return;
  }
  // Asked without a nested event loop, as this page's own work: a yes counts only while it stays.
  work_.start<bool>(work_.confirm(confirmationDialog(this, title, text, cancel, confirm, confirmKey)),
                    [onYes = std::move(onYes)](bool yes) {
                      if (yes) onYes();
                    });
}

// The closure copies the credential, since the card and list behind the reference may be replaced
// by a tick while the dialog is open.
void DevicesScreen::confirmRevoke(const PairCredential &credential) {
  askThen(QStringLiteral("Revoke paired device?"),
          QStringLiteral("Both camera and viewer credentials for this pair will be invalidated. Any "
                         "active live connection will close, and pairing again will be required."),
          QStringLiteral("Cancel"), QStringLiteral("Revoke access"), QStringLiteral("confirm-revoke-device"),
          [this, credential] {
            if (inputs_.onRevokePairedDevice) inputs_.onRevokePairedDevice(credential);
          });
}

// Reached only from the button that the error card offers when the state allows a reset.
void DevicesScreen::confirmReset() {
  askThen(QStringLiteral("Reset protected links?"),
          QStringLiteral("The unreadable local pairing records will be removed from this installation. "
                         "Your account, camera enrollments, and encrypted media stay intact, but "
                         "affected devices must be paired again."),
          QStringLiteral("Keep records"), QStringLiteral("Reset links"),
          QStringLiteral("confirm-reset-corrupt-pair-credentials"), [this] {
            if (inputs_.onResetCorruptCredentials) inputs_.onResetCorruptCredentials();
          });
}

}  // namespace qf
