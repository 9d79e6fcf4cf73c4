/*
 * Builds a fixed page once in the constructor: icon, heading, body text and an outlined panel go
 * into a column, the column into a card, and the card into a scroll area that fills the widget.
 */
#include "presentation/startup/configuration_unavailable_screen.h"

#include "presentation/common/icon_source.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {
namespace {

// Plain text shows any markup characters as written. The label has no parent yet; the layout it is
// added to gives it one.
QLabel *textLabel(const char *text, QuillfenceTextStyle style) {
  auto *label = new QLabel(QString::fromUtf8(text));
  QuillfenceTheme::dark().styleLabel(label, style);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

}  // namespace

ConfigurationUnavailableScreen::ConfigurationUnavailableScreen(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("configuration-unavailable-screen"));
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto *icon = new IconView("cloud-off"_icon, QColor::fromRgb(theme_colors::kError), 48);
  icon->setObjectName(QStringLiteral("configuration-unavailable-icon"));
  column->addWidget(icon, 0, Qt::AlignLeft);

  QLabel *heading = textLabel(kHeading, QuillfenceTextStyle::headlineMedium);
  heading->setObjectName(QString::fromLatin1(kHeadingKey));
  heading->setAccessibleName(QString::fromUtf8(kHeading));
  column->addWidget(heading);
  column->addWidget(textLabel(kBody, QuillfenceTextStyle::bodyLarge));

  auto *panel = new QFrame;
  panel->setObjectName(QStringLiteral("deployment-configuration-unavailable-panel"));
  // The selector names the panel's object name, so the border and fill do not spread to the label
  // inside. The two strings must stay the same, or the panel loses its look.
  panel->setStyleSheet(
      QStringLiteral("#deployment-configuration-unavailable-panel { background: %1; border: 1px solid %2;"
                     " border-radius: 14px; }")
          .arg(QColor::fromRgb(theme_colors::kFieldFill).name(), QColor::fromRgb(theme_colors::kOutline).name()));
  auto *panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(16, 14, 16, 14);
  panelLayout->addWidget(textLabel(kPanel, QuillfenceTextStyle::bodyMedium));
  column->addWidget(panel);

  auto *card = new SurfaceCard(content, QMargins(24, 24, 24, 24));
  card->setObjectName(QString::fromLatin1(kCardKey));
  QWidget *centred = centeredColumn(card, 560);

  auto *scroll = new QScrollArea;
  // Lets the column follow the viewport's width, so long lines wrap instead of running off
  // sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(centred);
  scroll->viewport()->setAutoFillBackground(false);
  // Must come after setWidget(), which switches the widget's background filling on; set earlier,
  // it would be undone and the column would paint over what lies behind it.
  centred->setAutoFillBackground(false);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
}

}  // namespace qf
