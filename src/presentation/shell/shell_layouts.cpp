#include "presentation/shell/shell_layouts.h"

#include "presentation/common/elided_name_button.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/window_menu.h"
#include "presentation/shell/adaptive_shell_controller.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>

namespace qf {
namespace {

using namespace theme_colors;

QToolButton *shellIconButton(const QString &key, IconName icon, const QString &tooltip) {
  auto *button = new QToolButton;
  button->setObjectName(key);
  setButtonIcon(button, icon, QColor::fromRgb(kStrongText), 24);
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

QWidget *shellVerticalDivider() {
  auto *line = new QFrame;
  line->setFrameShape(QFrame::VLine);
  return line;
}

QWidget *shellHorizontalDivider() {
  auto *line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  return line;
}

// The product's glyph: a rounded tile with an accent gradient holding the shield every protected
// surface of the application shows, drawn from the icon font in the dark background colour.
class ShellBrandGlyph : public QWidget {
 public:
  explicit ShellBrandGlyph(int size) {
    setObjectName(QStringLiteral("brand-glyph"));
    setFixedSize(size, size);
    markIconName(this, "shield"_icon);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
    gradient.setColorAt(0, QColor::fromRgb(kAccent));
    gradient.setColorAt(1, QColor::fromRgb(kAccent).darker(160));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    const double radius = width() / 4.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    const int iconSize = width() * 5 / 8;
    const QRect box((width() - iconSize) / 2, (height() - iconSize) / 2, iconSize, iconSize);
    painter.drawPixmap(box, iconPixmap("shield"_icon, QColor::fromRgb(kOnAccent), iconSize, devicePixelRatioF()));
  }
};

QWidget *shellBrandMark(bool compact) {
  auto *mark = new QWidget;
  auto *row = new QHBoxLayout(mark);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(new ShellBrandGlyph(32));
  QLabel *name = plainTextLabel(compact ? QStringLiteral("Quillfence") : QStringLiteral("QUILLFENCE"),
                                QuillfenceTextStyle::titleMedium, false);
  row->addWidget(name);
  row->addStretch();
  return mark;
}

QString shellMembershipTitle(const ShellFrameView &view) {
  if (!view.hasAccountView) return QStringLiteral("Local installation");
  QString role = view.membershipRole;
  if (!role.isEmpty()) role[0] = role[0].toUpper();
  return role + QStringLiteral(" account");
}

class CompactShellFrame : public ShellFrame {
 public:
  explicit CompactShellFrame(ShellFrameActions actions) : ShellFrame(WindowClass::compact, std::move(actions)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("compact-top-bar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 6, 8, 6);
    back_ = shellIconButton(QStringLiteral("compact-secondary-back"), "arrow-back"_icon, QString());
    connect(back_, &QToolButton::clicked, this, [this] {
      if (actions_.back) actions_.back();
    });
    barRow->addWidget(back_);
    brand_ = shellBrandMark(true);
    barRow->addWidget(brand_, 1);
    title_ = plainTextLabel(QString(), QuillfenceTextStyle::titleLarge, false);
    barRow->addWidget(title_, 1);
    auto *camera = shellIconButton(QStringLiteral("compact-camera-mode"), "camera"_icon,
                                   QStringLiteral("Use this device as a camera"));
    connect(camera, &QToolButton::clicked, this, [this] {
      if (actions_.cameraMode) actions_.cameraMode();
    });
    barRow->addWidget(camera);
    account_ = shellIconButton(QStringLiteral("compact-account-menu"), "avatar"_icon,
                               QStringLiteral("Space and account menu"));
    barRow->addWidget(account_);
    // Opens within the window, under the button and aligned to its end, its entries reachable by
    // every means the rest of the window is.
    menu_ = new WindowMenu(account_, this);
    column->addWidget(bar);

    stackSlot_ = new QVBoxLayout;
    stackSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(stackSlot_, 1);

    fabRow_ = new QWidget;
    auto *fabLayout = new QHBoxLayout(fabRow_);
    fabLayout->setContentsMargins(0, 0, 16, 12);
    fabLayout->addStretch();
    auto *fab = shellIconButton(QStringLiteral("compact-add-camera"), "plus"_icon, QStringLiteral("Add camera"));
    setButtonIcon(fab, "plus"_icon, QColor::fromRgb(kOnAccent), 24);
    fab->setAutoRaise(false);
    fab->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; border-radius: 12px; }").arg(QColor::fromRgb(kAccent).name()));
    connect(fab, &QToolButton::clicked, this, [this] {
      if (actions_.addCamera) actions_.addCamera();
    });
    fabLayout->addWidget(fab);
    column->addWidget(fabRow_);

    bottom_ = new QWidget;
    bottom_->setObjectName(QStringLiteral("compact-bottom-nav"));
    bottom_->setAutoFillBackground(true);
    QPalette palette = bottom_->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(kCardSurface));
    bottom_->setPalette(palette);
    auto *bottomRow = new QHBoxLayout(bottom_);
    bottomRow->setContentsMargins(8, 4, 8, 4);
    for (int index = 0; index < 3; ++index) {
      auto *button = new ShellDestinationButton(index, DestinationButtonStyle::bar, QString());
      button->setObjectName(QStringLiteral("compact-destination-") + shellDestinationLabel(index).toLower());
      connect(button, &QAbstractButton::clicked, this, [this, index] {
        if (actions_.selectPrimary) actions_.selectPrimary(index);
      });
      destinations_.push_back(button);
      bottomRow->addWidget(button, 1);
    }
    column->addWidget(bottom_);
  }

  void render(const ShellFrameView &view) override {
    const bool secondary = view.selectedIndex >= 3;
    back_->setVisible(secondary);
    back_->setToolTip(QStringLiteral("Back to ") + shellDestinationLabel(view.compactPrimaryIndex));
    back_->setAccessibleName(back_->toolTip());
    brand_->setVisible(!secondary);
    title_->setVisible(secondary);
    title_->setText(secondary ? shellDestinationLabel(view.selectedIndex) : QString());
    fabRow_->setVisible(view.selectedIndex == 0);
    bottom_->setVisible(!secondary);
    for (ShellDestinationButton *button : destinations_) {
      const bool selected = button->index() == view.selectedIndex;
      button->setState(selected, view.unreadCount);
      if (button->index() == kShellEventsIndex) {
        button->icon()->setObjectName(selected ? QStringLiteral("compact-selected-events-alert-icon")
                                               : QStringLiteral("compact-events-alert-icon"));
      }
    }
    // Each entry with its icon (the account's as the desktop bars show it, the destination's own), in
    // full-size rows of the theme's menu.
    menu_->clear();
    const QColor strong = QColor::fromRgb(kStrongText);
    menu_->addEntry(themedIcon(view.hasAccountView ? "verified-shield"_icon : "padlock"_icon, strong, 20),
                    view.hasAccountView ? view.spaceName : QStringLiteral("Account and Space"), [this] {
                      if (actions_.accountSpace) actions_.accountSpace();
                    });
    menu_->addSeparator();
    for (int index : {3, 4}) {
      menu_->addEntry(themedIcon(shellDestinationIcon(index, false), strong, 20), shellDestinationLabel(index),
                      [this, index] {
                        if (actions_.openFromMenu) actions_.openFromMenu(index);
                      });
    }
  }

 private:
  QToolButton *back_;
  QWidget *brand_;
  QLabel *title_;
  QToolButton *account_;
  WindowMenu *menu_;
  QWidget *fabRow_;
  QWidget *bottom_;
};

class MediumShellFrame : public ShellFrame {
 public:
  explicit MediumShellFrame(ShellFrameActions actions) : ShellFrame(WindowClass::medium, actions), topBar_(nullptr) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *rail = new QWidget;
    rail->setObjectName(QStringLiteral("medium-nav-rail"));
    rail->setFixedWidth(96);
    auto *railColumn = new QVBoxLayout(rail);
    railColumn->setContentsMargins(8, 12, 8, 12);
    railColumn->setSpacing(6);
    railColumn->addWidget(new ShellBrandGlyph(40), 0, Qt::AlignHCenter);
    railColumn->addSpacing(12);
    for (int index = 0; index < kShellDestinationCount; ++index) {
      auto *button = new ShellDestinationButton(index, DestinationButtonStyle::rail, QString());
      button->setObjectName(QStringLiteral("rail-destination-") + shellDestinationLabel(index).toLower());
      connect(button, &QAbstractButton::clicked, this, [this, index] {
        if (actions_.select) actions_.select(index);
      });
      destinations_.push_back(button);
      railColumn->addWidget(button);
    }
    railColumn->addStretch();
    auto *camera = shellIconButton(QStringLiteral("rail-camera-mode"), "camera"_icon,
                                   QStringLiteral("Use this device as a camera"));
    connect(camera, &QToolButton::clicked, this, [this] {
      if (actions_.cameraMode) actions_.cameraMode();
    });
    railColumn->addWidget(camera, 0, Qt::AlignHCenter);
    row->addWidget(rail);
    row->addWidget(shellVerticalDivider());
    auto *column = new QVBoxLayout;
    column->setSpacing(0);
    topBar_ = new DesktopTopBar(actions);
    column->addWidget(topBar_);
    column->addWidget(shellHorizontalDivider());
    stackSlot_ = new QVBoxLayout;
    column->addLayout(stackSlot_, 1);
    row->addLayout(column, 1);
  }

  void render(const ShellFrameView &view) override {
    for (ShellDestinationButton *button : destinations_) {
      const bool selected = button->index() == view.selectedIndex;
      button->setState(selected, view.unreadCount);
      if (button->index() == kShellEventsIndex) {
        button->icon()->setObjectName(selected ? QStringLiteral("rail-selected-events-alert-icon")
                                               : QStringLiteral("rail-events-alert-icon"));
      }
    }
    topBar_->render(view);
  }

 private:
  DesktopTopBar *topBar_;
};

class ExpandedShellFrame : public ShellFrame {
 public:
  explicit ExpandedShellFrame(ShellFrameActions actions) : ShellFrame(WindowClass::expanded, actions) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("expanded-sidebar"));
    auto *column = new QVBoxLayout(sidebar);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(shellBrandMark(false));
    column->addSpacing(8);
    auto *spaceContent = new QWidget;
    auto *spaceRow = new QHBoxLayout(spaceContent);
    spaceRow->setContentsMargins(0, 0, 0, 0);
    spaceRow->addWidget(new IconView("house"_icon, QColor::fromRgb(kAccent), 22));
    // The card's and the account row's texts wrap within the sidebar's width rather than widen it.
    auto *spaceTexts = new QVBoxLayout;
    spaceTitle_ = plainTextLabel(QString(), QuillfenceTextStyle::titleMedium, true);
    spaceSubtitle_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium, true);
    spaceTexts->addWidget(spaceTitle_);
    spaceTexts->addWidget(spaceSubtitle_);
    spaceRow->addLayout(spaceTexts, 1);
    spaceRow->addWidget(new IconView("unfold"_icon, QColor::fromRgb(kMutedText), 18));
    spaceCard_ = new SurfaceCard(spaceContent, QMargins(14, 12, 14, 12));
    spaceCard_->setObjectName(QStringLiteral("sidebar-space-card"));
    spaceCard_->setOnTap([this] {
      if (actions_.accountSpace) actions_.accountSpace();
    });
    column->addWidget(spaceCard_);
    column->addSpacing(8);
    for (int index = 0; index < kShellDestinationCount; ++index) {
      auto *button = new ShellDestinationButton(
          index, DestinationButtonStyle::sidebar,
          index == kShellEventsIndex ? QStringLiteral("sidebar-events-alert-icon") : QString());
      button->setObjectName(QStringLiteral("sidebar-destination-") + shellDestinationLabel(index).toLower());
      connect(button, &QAbstractButton::clicked, this, [this, index] {
        if (actions_.select) actions_.select(index);
      });
      destinations_.push_back(button);
      column->addWidget(button);
    }
    column->addStretch();
    QPushButton *camera = themedButton(QStringLiteral("Camera Mode"), ButtonKind::outlined, "camera"_icon);
    camera->setObjectName(QStringLiteral("desktop-camera-mode"));
    connect(camera, &QPushButton::clicked, this, [this] {
      if (actions_.cameraMode) actions_.cameraMode();
    });
    column->addWidget(camera);
    auto *accountContent = new QWidget;
    auto *accountRow = new QHBoxLayout(accountContent);
    accountRow->setContentsMargins(0, 0, 0, 0);
    accountRow->addWidget(new IconTile("person"_icon, QColor::fromRgb(kInformation), 36, true));
    auto *accountTexts = new QVBoxLayout;
    accountTitle_ = plainTextLabel(QString(), QuillfenceTextStyle::titleMedium, true);
    accountSubtitle_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium, true);
    accountTexts->addWidget(accountTitle_);
    accountTexts->addWidget(accountSubtitle_);
    accountRow->addLayout(accountTexts, 1);
    accountIcon_ = new IconView("padlock"_icon, QColor::fromRgb(kMutedText), 18);
    accountRow->addWidget(accountIcon_);
    auto *account = new SurfaceCard(accountContent, QMargins(12, 10, 12, 10));
    account->setObjectName(QStringLiteral("desktop-account-space"));
    account->setOnTap([this] {
      if (actions_.accountSpace) actions_.accountSpace();
    });
    column->addWidget(account);

    // The sidebar scrolls when large text or a short window leaves too little height.
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(sidebar);
    // As designed at the default text size, and wider in proportion with larger text.
    scroll->setFixedWidth(QuillfenceTheme::scaledPixelSize(280));
    scroll->viewport()->setAutoFillBackground(false);
    sidebar->setAutoFillBackground(false);
    row->addWidget(scroll);
    row->addWidget(shellVerticalDivider());
    auto *main = new QVBoxLayout;
    main->setSpacing(0);
    topBar_ = new DesktopTopBar(actions);
    main->addWidget(topBar_);
    main->addWidget(shellHorizontalDivider());
    stackSlot_ = new QVBoxLayout;
    main->addLayout(stackSlot_, 1);
    row->addLayout(main, 1);
  }

  void render(const ShellFrameView &view) override {
    for (ShellDestinationButton *button : destinations_) {
      button->setState(button->index() == view.selectedIndex, view.unreadCount);
    }
    // Two lines at most, cut at its end: a long name leaves the navigation below it in its place.
    setLineLimitedText(spaceTitle_, view.hasAccountView ? view.spaceName : QStringLiteral("Home"), 2);
    spaceSubtitle_->setText(view.hasAccountView ? QStringLiteral("Durable private Space")
                                                : QStringLiteral("Protected workspace"));
    accountTitle_->setText(shellMembershipTitle(view));
    accountSubtitle_->setText(view.hasAccountView ? QStringLiteral("Account connected")
                                                  : QStringLiteral("Account not connected"));
    accountIcon_->setIcon(view.hasAccountView ? "verified-shield"_icon : "padlock"_icon,
                          QColor::fromRgb(view.hasAccountView ? kAccent : kMutedText));
    topBar_->render(view);
  }

 private:
  SurfaceCard *spaceCard_;
  QLabel *spaceTitle_;
  QLabel *spaceSubtitle_;
  QLabel *accountTitle_;
  QLabel *accountSubtitle_;
  IconView *accountIcon_;
  DesktopTopBar *topBar_;
};

}  // namespace

bool desktopTopBarIsTight(double width, double textScale) { return textScale >= 1.4 || width < 720; }

ShellFrame::ShellFrame(WindowClass windowClass, ShellFrameActions actions, QWidget *parent)
    : QWidget(parent), actions_(std::move(actions)), windowClass_(windowClass) {}

void ShellFrame::placeStack(QWidget *stack) { stackSlot_->addWidget(stack); }

DesktopTopBar::DesktopTopBar(ShellFrameActions actions, QWidget *parent)
    : QWidget(parent),
      actions_(std::move(actions)),
      title_(plainTextLabel(QString(), QuillfenceTextStyle::titleLarge, false)),
      controls_(nullptr),
      controlsHost_(new QWidget) {
  setObjectName(QStringLiteral("desktop-top-bar"));
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(20, 10, 16, 10);
  row->setSpacing(10);
  // The page's title keeps its word whole and takes the room the controls leave; of the controls, only
  // the Space's name gives way.
  title_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  row->addWidget(title_, 1);
  row->addWidget(controlsHost_);
}

void DesktopTopBar::render(const ShellFrameView &view) {
  view_ = view;
  const QString label = shellDestinationLabel(view.selectedIndex);
  title_->setText(label);
  title_->setToolTip(label);
  const bool tight = desktopTopBarIsTight(width(), textScaleFactor());
  if (!built_ || tight != tight_ || builtView_.hasAccountView != view.hasAccountView ||
      builtView_.spaceName != view.spaceName) {
    rebuildControls();
  } else if (alertIcon_) {
    alertIcon_->setState("bell-outlined"_icon, view.unreadCount, QColor::fromRgb(kStrongText));
  }
}

void DesktopTopBar::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (desktopTopBarIsTight(event->size().width(), textScaleFactor()) != tight_) rebuildControls();
}

void DesktopTopBar::rebuildControls() {
  tight_ = desktopTopBarIsTight(width(), textScaleFactor());
  built_ = true;
  builtView_ = view_;
  for (QWidget *old : controlsHost_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->deleteLater();
  }
  delete controls_;
  controls_ = new QHBoxLayout(controlsHost_);
  controls_->setContentsMargins(0, 0, 0, 0);
  controls_->setSpacing(8);
  const IconName accountIcon = view_.hasAccountView ? "verified-shield"_icon : "padlock"_icon;
  QAbstractButton *account = nullptr;
  if (tight_) {
    account =
        shellIconButton(QStringLiteral("topbar-account-space"), accountIcon, QStringLiteral("Open account and Space"));
  } else {
    // The Space's name, cut at its end with "…" where the bar is narrower than it.
    auto *named = new ElidedNameButton(view_.hasAccountView ? view_.spaceName : QStringLiteral("Private space"));
    themeButton(named, ButtonKind::text, accountIcon);
    named->setObjectName(QStringLiteral("topbar-account-space"));
    account = named;
  }
  connect(account, &QAbstractButton::clicked, this, [this] {
    if (actions_.accountSpace) actions_.accountSpace();
  });
  controls_->addWidget(account);

  auto *events = new QToolButton;
  events->setObjectName(QStringLiteral("topbar-open-events"));
  events->setToolTip(QStringLiteral("Open Events"));
  events->setAccessibleName(QStringLiteral("Open Events"));
  events->setAutoRaise(true);
  events->setFixedSize(48, 44);
  auto *eventsLayout = new QHBoxLayout(events);
  eventsLayout->setContentsMargins(0, 0, 0, 0);
  auto *alertIcon = new NavigationAlertIcon("bell-outlined"_icon, view_.unreadCount, 22, QColor::fromRgb(kStrongText));
  alertIcon->setObjectName(QStringLiteral("topbar-events-alert-icon"));
  alertIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
  alertIcon_ = alertIcon;
  eventsLayout->addWidget(alertIcon, 0, Qt::AlignCenter);
  connect(events, &QToolButton::clicked, this, [this] {
    if (actions_.select) actions_.select(kShellEventsIndex);
  });
  controls_->addWidget(events);

  QAbstractButton *camera = nullptr;
  if (tight_) {
    camera = shellIconButton(QStringLiteral("topbar-camera-mode"), "camera"_icon,
                             QStringLiteral("Use this device as a camera"));
  } else {
    camera = themedButton(QStringLiteral("Camera Mode"), ButtonKind::filled, "camera"_icon);
    camera->setObjectName(QStringLiteral("topbar-camera-mode"));
  }
  connect(camera, &QAbstractButton::clicked, this, [this] {
    if (actions_.cameraMode) actions_.cameraMode();
  });
  controls_->addWidget(camera);
  // "Camera Mode" keeps its words: measured as drawn in the bar (with the bar's font and style), and
  // never given less.
  camera->ensurePolished();
  camera->setMinimumWidth(camera->sizeHint().width());
  // The bar measures the new controls, not the ones they replace.
  controlsHost_->updateGeometry();
}

ShellFrame *createShellFrame(WindowClass windowClass, ShellFrameActions actions) {
  switch (windowClass) {
    case WindowClass::compact: return new CompactShellFrame(std::move(actions));
    case WindowClass::medium: return new MediumShellFrame(std::move(actions));
    case WindowClass::expanded: return new ExpandedShellFrame(std::move(actions));
  }
  return new ExpandedShellFrame(std::move(actions));
}

}  // namespace qf
