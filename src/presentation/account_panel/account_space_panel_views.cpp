// The account panel's two views: disconnected (resume or create the private Space) and connected
// (the Space, its cameras, the owner's sections and the danger zone).
#include "presentation/account_panel/account_panel_cards.h"
#include "presentation/account_panel/account_panel_format.h"
#include "presentation/account_panel/account_space_panel.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qf {
namespace {

// Builds the layout directly on the widget, which installs it as that widget's layout, so the
// widget must not have one already. The margins are zero because the surrounding page or
// SurfaceCard supplies the outer space. Sections that want tighter rows lower the spacing of 14
// afterwards.
QVBoxLayout *viewColumn(QWidget *view) {
  auto *column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  return column;
}

// Optional pieces such as recoveryCardIfAny and spacesSection answer with a null pointer when they
// have nothing to show. Skipping it here lets a view list its pieces in order without testing each
// one, and an absent piece leaves no gap in the column.
void addIf(QVBoxLayout *column, QWidget *widget) {
  if (widget) column->addWidget(widget);
}

// The key becomes the object name by which the button can be found, so it has to stay stable when
// the visible text changes, as it does for the create button. The callback must hold something
// callable: it is invoked unchecked, and an empty std::function throws when called.
QPushButton *panelButton(const QString &text, ButtonKind kind, const QString &key, bool enabled,
                         std::function<void()> onClick, std::optional<IconName> icon = std::nullopt) {
  QPushButton *button = themedButton(text, kind, icon);
  button->setObjectName(key);
  button->setEnabled(enabled);
  // The button is also the context object, so the connection and the copied callback go away with
  // it. The lambda takes no argument and so drops the checked flag that clicked carries.
  QObject::connect(button, &QPushButton::clicked, button, [onClick] { onClick(); });
  return button;
}

// The three messages are tested independently, so up to three banners can stand together, in the
// order error, success, warning. Only the connected page uses this helper; the resume and create
// forms place their own banners around their other cards.
void addMessages(QVBoxLayout *column, const AccountSpaceState &state) {
  if (state.errorMessage) column->addWidget(accountBanner(AccountBanner::error, *state.errorMessage));
  if (state.successMessage) column->addWidget(accountBanner(AccountBanner::success, *state.successMessage));
  // This banner alone is given an object name; the error and success banners above keep the empty
  // default key and stay unnamed.
  if (state.warningMessage) {
    column->addWidget(
        accountBanner(AccountBanner::warning, *state.warningMessage, QStringLiteral("account-space-warning")));
  }
}

QWidget *noteCard(const QString &text, const QString &key = {}) {
  auto *card = new SurfaceCard(plainTextLabel(text, QuillfenceTextStyle::bodyMedium), QMargins(18, 14, 18, 14));
  if (!key.isEmpty()) card->setObjectName(key);
  return card;
}

}  // namespace

// --- Shared pieces ---

QWidget *AccountSpacePanel::recoveryCardIfAny() {
  // Returns null when no camera removal is waiting to be completed, so callers go through addIf.
  // Otherwise the card gets a retry handler and, depending on whose camera it is and how far the
  // removal got, a cancel handler that may be empty.
  const AccountSpaceState &state = account_->state();
  if (!state.cameraRevocationRecovery) return nullptr;
  const AccountCameraRevocationRecovery &recovery = *state.cameraRevocationRecovery;
  // The handlers hold a QPointer rather than the raw controller. It turns null when the controller
  // is destroyed, so a click on a card that outlived it does nothing.
  QPointer<AccountPanelController> controller = controller_;
  std::function<void()> cancel;
  // A removal of this installation's own camera can be cancelled only while the server has not
  // confirmed it and there is no conflict. Once confirmed, for example, neither branch applies and
  // cancel stays empty. A removal of another camera gets a cancel handler whatever its progress,
  // and through a different controller call.
  if (recovery.isThisInstallation() && !recovery.serverConfirmed() && !recovery.hasConflict()) {
    cancel = [controller] {
      if (controller) controller->cancelLocalCameraDecommission();
    };
  } else if (!recovery.isThisInstallation()) {
    // A revocation the server refuses for good would otherwise block every later removal.
    cancel = [controller] {
      if (controller) controller->cancelCameraRevocation();
    };
  }
  return cameraRevocationRecoveryCard(
      recovery, state.isBusy(),
      [controller] {
        if (controller) controller->retryCameraRevocation();
      },
      std::move(cancel));
}

// offerWhenNone is passed on to the card builder: both disconnected forms ask with true, the
// connected page with false. The result can be null, so callers use addIf.
QWidget *AccountSpacePanel::transferCard(bool offerWhenNone) {
  const AccountPanelState &panel = controller_->state();
  // Without an action that can begin a transfer there is no card at all, even when the panel state
  // holds a transfer recovery.
  if (!inputs_.actions.beginTrustedAccountTransferDestination) return nullptr;
  QPointer<AccountPanelController> controller = controller_;
  // The card counts as busy while the account is busy and also while an earlier finish is still
  // running, because that second state is kept by the panel controller and not by the account.
  return pendingTrustedTransferCard(
      panel.transferRecoveryLoad, panel.transferRecovery, offerWhenNone,
      account_->state().isBusy() || panel.finishingTrustedTransfer,
      [controller] {
        if (controller) controller->beginTrustedTransferDestination();
      },
      [controller] {
        if (controller) controller->finishActivatedTrustedTransfer();
      });
}

// --- Disconnected ---

QWidget *AccountSpacePanel::disconnectedView() {
  // The stored enrollment alone decides. With one present the create form is never offered, so the
  // user cannot start a second account over a key that already belongs to one.
  return account_->state().hasProtectedEnrollment ? resumeForm() : createForm();
}

// Offers one main action and no input fields, because the saved enrollment already identifies the
// account. Retry of an unfinished camera removal, Recovery Kit redemption and device transfer
// follow as alternatives where they apply.
QWidget *AccountSpacePanel::resumeForm() {
  const AccountSpaceState &state = account_->state();
  auto *view = new QWidget;
  view->setObjectName(QStringLiteral("account-space-resume"));
  QVBoxLayout *column = viewColumn(view);
  column->addWidget(plainTextLabel(QStringLiteral("Resume your private Space"), QuillfenceTextStyle::headlineMedium));
  column->addWidget(plainTextLabel(QStringLiteral("This installation already has a protected owner enrollment. Retry "
                                                  "signed authentication to restore the session; no new account or "
                                                  "Space will be created."),
                                   QuillfenceTextStyle::bodyMedium));
  if (state.errorMessage) column->addWidget(accountBanner(AccountBanner::error, *state.errorMessage));
  if (state.warningMessage) column->addWidget(accountBanner(AccountBanner::warning, *state.warningMessage));
  addIf(column, recoveryCardIfAny());
  QPointer<AccountPanelController> controller = controller_;
  // Only a busy account disables this button. Unlike the create form, this view does not look at
  // isConfigured.
  column->addWidget(panelButton(QStringLiteral("Resume private Space"), ButtonKind::filled,
                                QStringLiteral("resume-private-space"), !state.isBusy(),
                                [controller] {
                                  if (controller) controller->resumeAccount();
                                }),
                    0, Qt::AlignLeft);
  // The action doubles as a feature switch: when the host supplied none, the entry card is left
  // out instead of being shown disabled.
  if (inputs_.actions.openAccountRecovery) {
    column->addWidget(
        recoveryKitEntryCard(AccountRecoveryEntryPoint::disconnectedRedemption, state.isBusy(), [controller] {
          if (controller) controller->openAccountRecovery(AccountRecoveryEntryPoint::disconnectedRedemption);
        }));
  }
  addIf(column, transferCard(true));
  return view;
}

QWidget *AccountSpacePanel::createForm() {
  const AccountSpaceState &state = account_->state();
  // Kept apart from enabled because a missing configuration also needs its own banner. An idle
  // account in an unconfigured build gives enabled = false, which blocks the fields, the create
  // button and the sign-in entry, while the Recovery Kit card still follows isBusy alone.
  const bool configured = account_->isConfigured();
  const bool enabled = !state.isBusy() && configured;
  auto *view = new QWidget;
  view->setObjectName(QStringLiteral("account-space-create"));
  QVBoxLayout *column = viewColumn(view);
  column->addWidget(plainTextLabel(QStringLiteral("Create your private Space"), QuillfenceTextStyle::headlineMedium));
  column->addWidget(plainTextLabel(QStringLiteral("This creates a separate owner account on the configured Quillfence "
                                                  "server. It does not import the interface-preview rooms."),
                                   QuillfenceTextStyle::bodyMedium));
  column->addWidget(
      noteCard(QStringLiteral("This build creates a software-protected P-256 device key in platform "
                              "secure storage. Hardware-backed attestation is not implemented; configure "
                              "a separate Recovery Kit after creating the account.")));
  QPointer<AccountPanelController> controller = controller_;
  if (inputs_.actions.openAccountRecovery) {
    column->addWidget(
        recoveryKitEntryCard(AccountRecoveryEntryPoint::disconnectedRedemption, state.isBusy(), [controller] {
          if (controller) controller->openAccountRecovery(AccountRecoveryEntryPoint::disconnectedRedemption);
        }));
  }
  addIf(column, transferCard(true));
  if (!configured) {
    column->addWidget(accountBanner(AccountBanner::error,
                                    QStringLiteral("Durable accounts are disabled in this build. Configure the "
                                                   "Quillfence server and its canonical HTTPS authentication origin "
                                                   "first.")));
  }
  if (state.errorMessage) column->addWidget(accountBanner(AccountBanner::error, *state.errorMessage));
  if (state.successMessage) column->addWidget(accountBanner(AccountBanner::success, *state.successMessage));
  // Shown only while the state allows the saved retry to be dropped. The form below stays on the
  // page, so the user can choose between retrying and abandoning.
  if (state.canAbandonOwnerBootstrap) {
    auto *content = new QWidget;
    auto *card = new QVBoxLayout(content);
    card->setContentsMargins(0, 0, 0, 0);
    card->addWidget(plainTextLabel(QStringLiteral("Unconfirmed account setup"), QuillfenceTextStyle::titleMedium));
    card->addWidget(plainTextLabel(QStringLiteral("An earlier create request may have reached the server. You can "
                                                  "retry its exact saved details, or explicitly abandon the local "
                                                  "retry before using different details or recovering an existing "
                                                  "account. A verified server result is never discardable here."),
                                   QuillfenceTextStyle::bodyMedium));
    card->addWidget(panelButton(QStringLiteral("Abandon unconfirmed retry"), ButtonKind::outlined,
                                QStringLiteral("abandon-unconfirmed-owner-bootstrap"), !state.isBusy(),
                                [controller] {
                                  if (controller) controller->abandonOwnerBootstrap();
                                }),
                    0, Qt::AlignLeft);
    // The indicator belongs to this one phase. Other busy phases disable the button above without
    // claiming that an abandon is running.
    if (state.phase == AccountSpacePhase::abandoningOwnerBootstrap) card->addWidget(accountProgressIndicator());
    column->addWidget(
        tintedAccountCard(account_tones::kWarning, content, QStringLiteral("unconfirmed-owner-bootstrap-recovery")));
  }
  // The three fields are members that exist before this form is built, so they keep what was
  // typed. Their enabled flag also carries over from the last build and must therefore be written
  // each time, in both directions.
  for (QLineEdit *field : {displayName_, spaceName_, timeZone_}) field->setEnabled(enabled);
  // Each block pairs a field with its own entry in errors_, so a problem is shown at the field it
  // concerns. Adding a field means adding it here, to the loop above and to errors_.
  column->addWidget(fieldBlock(displayName_, QStringLiteral("Your display name"), errors_.displayName));
  column->addWidget(fieldBlock(spaceName_, QStringLiteral("Space name"), errors_.spaceName));
  column->addWidget(fieldBlock(timeZone_, QStringLiteral("IANA time zone"), errors_.timeZone,
                               QStringLiteral("Used for schedules; for example, Asia/Jerusalem.")));
  const bool creating = state.phase == AccountSpacePhase::creating;
  // This handler needs the panel itself, not the controller, because submitCreate is a member of
  // the panel. The guarded pointer makes a late click harmless after the panel is gone.
  QPointer<AccountSpacePanel> self(this);
  column->addWidget(
      panelButton(creating ? QStringLiteral("Creating securely…") : QStringLiteral("Create private Space"),
                  ButtonKind::filled, QStringLiteral("create-private-space"), enabled,
                  [self] {
                    if (self) self->submitCreate();
                  }),
      0, Qt::AlignLeft);
  if (creating) column->addWidget(accountProgressIndicator());
  // The factory runs until it has produced one entry, which is then kept in reviewEntry_. The
  // enabled value handed over here is only the one of that first build; later changes reach the
  // entry through setEnabled below.
  if (inputs_.reviewSignInEntry && !reviewEntry_) {
    // The reload callback is stored inside the entry and may be called much later, so it holds a
    // guarded pointer and checks it before starting the load.
    QPointer<AccountSpaceController> account = account_;
    ReviewAccountSignInEntryInputs entry{inputs_.accountSpacePort,
                                         [account] {
                                           if (account) SharedOperation<>::start([account] { return account->load(); });
                                         },
                                         enabled};
    reviewEntry_ = inputs_.reviewSignInEntry(std::move(entry));
    // The entry's visibility is read once, before the widget goes into a column, because being
    // laid out under a new parent can change its visibility flags. The remembered value is applied
    // again on each build.
    reviewEntryShown_ = reviewEntry_ && !reviewEntry_->isHidden();
  }
  if (reviewEntry_) {
    // The same entry on every render: its open dialog and what is typed in it stay.
    column->addWidget(reviewEntry_);
    // Must follow addWidget, which moves the entry under the new view. For the same reason an
    // older view that still contains the entry must not be deleted first: Qt deletes children with
    // their parent, and the entry would go too.
    reviewEntry_->setVisible(reviewEntryShown_);
    reviewEntry_->setEnabled(enabled);
  }
  return view;
}

// --- Connected ---

QWidget *AccountSpacePanel::spaceHeading() {
  // Reads state.view without a test, so it may be called only while a Space view is present, as
  // connectedView requires as well.
  const AccountSpaceState &state = account_->state();
  const AccountSpaceView &view = *state.view;
  auto *heading = new QWidget;
  auto *row = new QHBoxLayout(heading);
  row->setContentsMargins(0, 0, 0, 0);
  auto *texts = new QVBoxLayout;
  QLabel *name = plainTextLabel(view.spaceName(), QuillfenceTextStyle::headlineMedium);
  name->setObjectName(QStringLiteral("account-space-name-heading"));
  texts->addWidget(name);
  // Joins two values into one line: a role of "owner" and the zone "Asia/Jerusalem" read "owner ·
  // Asia/Jerusalem".
  QLabel *membership =
      plainTextLabel(view.membershipRole() + QStringLiteral(" · ") + view.timeZone(), QuillfenceTextStyle::bodyMedium);
  membership->setObjectName(QStringLiteral("account-space-membership"));
  texts->addWidget(membership);
  // The stretch of 1 gives the texts all spare width, which keeps the refresh button and its
  // indicator at the far edge.
  row->addLayout(texts, 1);
  auto *refresh = new QToolButton;
  refresh->setObjectName(QStringLiteral("refresh-account-space"));
  refresh->setToolTip(QStringLiteral("Re-authenticate and refresh Space"));
  // The button shows an icon and no text, so this name is what a screen reader can speak; the
  // tooltip serves pointer users.
  refresh->setAccessibleName(QStringLiteral("Re-authenticate and refresh Space"));
  setButtonIcon(refresh, "refresh"_icon, QColor::fromRgb(theme_colors::kAccent), 24);
  refresh->setEnabled(!state.isBusy());
  QPointer<AccountPanelController> controller = controller_;
  connect(refresh, &QToolButton::clicked, refresh, [controller] {
    if (controller) controller->refreshAccount();
  });
  row->addWidget(refresh, 0, Qt::AlignTop);
  // Other busy phases only disable the button. The indicator is reserved for the refresh that this
  // button stands for.
  if (state.phase == AccountSpacePhase::refreshing) row->addWidget(accountProgressIndicator(), 0, Qt::AlignTop);
  return heading;
}

QWidget *AccountSpacePanel::spacesSection() {
  const AccountSpaceState &state = account_->state();
  // Switching makes sense only with a choice. One accessible Space gives null and no section; two
  // give a section with two tiles, the current Space included.
  if (state.view->accessibleSpaces().size() < 2) return nullptr;
  auto *section = new QWidget;
  section->setObjectName(QStringLiteral("account-spaces"));
  QVBoxLayout *column = viewColumn(section);
  column->setSpacing(8);
  column->addWidget(plainTextLabel(QStringLiteral("Spaces"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(QStringLiteral("Switch between your home and Spaces shared with this account. Your "
                                                  "protected home enrollment does not change."),
                                   QuillfenceTextStyle::bodyMedium));
  QPointer<AccountPanelController> controller = controller_;
  for (const AccountAccessibleSpaceView &space : state.view->accessibleSpaces()) {
    // The id is copied because the loop variable refers into the state's list, which can be
    // replaced before the tile is clicked.
    const QString id = space.id;
    column->addWidget(spaceSelectionTile(space, state.isBusy(), [controller, id] {
      if (controller) controller->selectSpace(id);
    }));
  }
  return section;
}

// Requires state.view to be set. The page runs from identity and messages, through owner controls
// and repairs, to cameras and finally the danger zone. Pieces that may be null pass through addIf;
// those added directly must return a widget.
QWidget *AccountSpacePanel::connectedView() {
  const AccountSpaceState &state = account_->state();
  const AccountSpaceView &view = *state.view;
  auto *page = new QWidget;
  page->setObjectName(QStringLiteral("account-space-connected"));
  QVBoxLayout *column = viewColumn(page);
  column->addWidget(spaceHeading());
  addMessages(column, state);
  addIf(column, spacesSection());
  // Identifiers are shortened for display only. Handlers that act on a Space or device use the
  // full values.
  column->addWidget(accountMetadataCard({{QStringLiteral("Account"), shortAccountId(view.accountId())},
                                         {QStringLiteral("Space"), shortAccountId(view.spaceId())},
                                         {QStringLiteral("Device key"), shortAccountId(view.deviceKeyId())},
                                         {QStringLiteral("Session"), sessionExpiryLabel(view.expiresAtUtcMs())}}));
  // Passes false, so a signed-in account is not offered a new incoming transfer here the way a
  // disconnected one is.
  addIf(column, transferCard(false));
  QPointer<AccountPanelController> controller = controller_;
  // Trusted devices, the Recovery Kit and a pending enrollment hang on owning the home Space. The
  // storage repair further down asks isOwner instead, so the two tests are not interchangeable.
  if (view.ownsHomeSpace()) {
    column->addWidget(trustedDevicesSection());
    if (inputs_.actions.openAccountRecovery) {
      column->addWidget(
          recoveryKitEntryCard(AccountRecoveryEntryPoint::connectedHomeOwner, state.isBusy(), [controller] {
            if (controller) controller->openAccountRecovery(AccountRecoveryEntryPoint::connectedHomeOwner);
          }));
    }
    const AccountPanelState &panel = controller_->state();
    // Load state, record and abandon flag are passed together so that the card builder decides
    // whether there is anything to show; it may return null.
    addIf(column, pendingRemoteEnrollmentCard(
                      panel.pendingEnrollmentLoad, panel.pendingRemoteEnrollment, state.isBusy(),
                      panel.abandoningPendingEnrollment,
                      [controller] {
                        if (controller) controller->recheckPendingRemoteEnrollment();
                      },
                      [controller] {
                        if (controller) controller->abandonPendingRemoteEnrollment();
                      }));
  }
  // Both parts are needed: the role permits the repair, and the optional says that there is
  // something to repair. The dereference below relies on the second test.
  if (view.isOwner() && state.protectedStorageRepair) {
    // Camera-removal journals and the cloud-media key are discarded by separate handlers, so
    // repairing one does not touch the other.
    column->addWidget(protectedStorageRepairCard(
        *state.protectedStorageRepair, state.isBusy(),
        [controller] {
          if (controller) controller->discardCameraRemovalJournals();
        },
        [controller] {
          if (controller) controller->discardCloudMediaKey();
        }));
  }
  column->addWidget(authorizedCameras());
  column->addWidget(thisInstallationStatus());
  addIf(column, enrollAnotherCamera());
  column->addWidget(
      noteCard(QStringLiteral("Trusted device transfer still requires one surviving signed-in owner "
                              "device. Recovery Kit and household membership are separate controls; "
                              "household access is managed under Members.")));
  column->addWidget(dangerZone());
  return page;
}

// Builds heading, messages and then exactly one of four bodies: progress, failure with retry, an
// empty note, or one row per device. The caller shows it only to the owner of the home Space.
QWidget *AccountSpacePanel::trustedDevicesSection() {
  const AccountSpaceState &state = account_->state();
  const AccountPanelState &panel = controller_->state();
  auto *section = new QWidget;
  section->setObjectName(QStringLiteral("trusted-devices-section"));
  QVBoxLayout *column = viewColumn(section);
  column->setSpacing(8);
  // One revocation in flight disables refresh, add and retry for the whole section, so the
  // inventory is not reloaded from here in the middle of it. Rows are judged one by one further
  // down.
  const bool controlsEnabled = !state.isBusy() && panel.revokingDeviceKeyIds.isEmpty();
  QPointer<AccountPanelController> controller = controller_;
  auto *heading = new QHBoxLayout;
  heading->addWidget(plainTextLabel(QStringLiteral("Trusted devices"), QuillfenceTextStyle::titleLarge), 1);
  auto *refresh = new QToolButton;
  refresh->setObjectName(QStringLiteral("refresh-trusted-devices"));
  refresh->setToolTip(QStringLiteral("Refresh trusted devices"));
  refresh->setAccessibleName(QStringLiteral("Refresh trusted devices"));
  setButtonIcon(refresh, "refresh"_icon, QColor::fromRgb(theme_colors::kAccent), 24);
  refresh->setEnabled(controlsEnabled);
  connect(refresh, &QToolButton::clicked, refresh, [controller] {
    if (controller) controller->refreshTrustedDevices();
  });
  heading->addWidget(refresh);
  column->addLayout(heading);
  column->addWidget(plainTextLabel(QStringLiteral("Account keys and their active status. Camera-only keys are never "
                                                  "revoked here."),
                                   QuillfenceTextStyle::bodyMedium));
  // A missing transfer action leaves this button visible but disabled, unlike the Recovery Kit
  // card, which disappears without its action.
  column->addWidget(
      panelButton(QStringLiteral("Add trusted device"), ButtonKind::outlined, QStringLiteral("add-trusted-device"),
                  controlsEnabled && inputs_.actions.beginTrustedAccountTransferSource,
                  [controller] {
                    if (controller) controller->beginTrustedTransferSource();
                  }),
      0, Qt::AlignLeft);
  // Independent of the load state below, so the outcome of a revocation can stand above a list
  // that is being reloaded.
  if (panel.devicesMessage) {
    column->addWidget(accountBanner(panel.devicesMessageIsError ? AccountBanner::error : AccountBanner::success,
                                    *panel.devicesMessage));
  }
  // Idle is treated like loading. Before the first load the inventory is empty, and without this
  // the section would claim that no devices were returned.
  if (panel.inventoryLoad == AccountPanelLoad::loading || panel.inventoryLoad == AccountPanelLoad::idle) {
    column->addWidget(accountProgressIndicator());
  } else if (panel.inventoryLoad == AccountPanelLoad::failed) {
    // Failure is tested before emptiness, so a list that could not be verified is never presented
    // as an account without devices.
    column->addWidget(plainTextLabel(QStringLiteral("Trusted-device inventory could not be verified."),
                                     QuillfenceTextStyle::bodyMedium));
    column->addWidget(panelButton(QStringLiteral("Retry inventory"), ButtonKind::outlined,
                                  QStringLiteral("retry-trusted-device-inventory"), controlsEnabled,
                                  [controller] {
                                    if (controller) controller->refreshTrustedDevices();
                                  }),
                      0, Qt::AlignLeft);
  } else if (panel.inventory.empty()) {
    column->addWidget(
        plainTextLabel(QStringLiteral("No trusted account devices were returned."), QuillfenceTextStyle::bodyMedium));
  } else {
    for (const ControlPlaneAccountDeviceRecord &record : panel.inventory) {
      // While key A is being revoked, its row is busy and the row of key B is not, unless the
      // account as a whole is busy.
      const bool busy = state.isBusy() || panel.revokingDeviceKeyIds.contains(record.deviceKeyId());
      // Whether a device is the last active interactive one depends on the full inventory, so the
      // list is passed along with the record. The handler copies the record because a refresh can
      // replace the list before the click.
      column->addWidget(
          trustedDeviceRow(record, isLastActiveInteractiveDevice(panel.inventory, record), busy, [controller, record] {
            if (controller) controller->revokeTrustedDevice(record);
          }));
    }
  }
  return new SurfaceCard(section, QMargins(18, 16, 18, 16));
}

}  // namespace qf
