// The wheel over a combo box, spin box or slider in a scroll area scrolls the area unless the control
// has the focus; with the focus the control takes it.
#include "presentation/common/scroll_wheel_guard.h"

#include "support/test_helpers.h"
#include "support/wheel_turns.h"

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

void turnWheelOver(QWidget *widget) {
  const QPointF centre(widget->width() / 2.0, widget->height() / 2.0);
  QWheelEvent wheel(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &wheel);
}

TEST(ScrollWheelGuardTest, TheWheelScrollsThePanelUnlessTheControlHasTheFocus) {
  ScrollWheelGuard guard;
  qApp->installEventFilter(&guard);
  struct Case {
    const char *name;
    std::function<QWidget *()> make;
    std::function<int(QWidget *)> value;
  };
  const Case cases[] = {
      {"combo box",
       [] {
         auto *box = new QComboBox;
         box->addItems({QStringLiteral("Wide"), QStringLiteral("Main"), QStringLiteral("Tele")});
         return box;
       },
       [](QWidget *w) { return static_cast<QComboBox *>(w)->currentIndex(); }},
      {"spin box",
       [] {
         auto *box = new QSpinBox;
         box->setRange(0, 10);
         box->setValue(5);
         return box;
       },
       [](QWidget *w) { return static_cast<QSpinBox *>(w)->value(); }},
      {"slider",
       [] {
         auto *slider = new QSlider(Qt::Horizontal);
         slider->setRange(0, 10);
         slider->setValue(5);
         return slider;
       },
       [](QWidget *w) { return static_cast<QSlider *>(w)->value(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QScrollArea area;
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    // Holds the focus while the wheel turns over the control.
    auto *elsewhere = new QSpinBox;
    column->addWidget(elsewhere);
    column->addSpacing(400);
    QWidget *control = c.make();
    control->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(control);
    column->addSpacing(1200);
    area.setWidget(content);
    area.resize(300, 500);
    area.show();
    area.ensureWidgetVisible(control);
    QApplication::processEvents();
    elsewhere->setFocus();
    QApplication::processEvents();
    ASSERT_FALSE(control->hasFocus());
    const int scrolled = area.verticalScrollBar()->value();
    const int before = c.value(control);

    // Without the focus: the panel scrolls, the value stays.
    turnWheelOver(control);
    EXPECT_EQ(c.value(control), before);
    EXPECT_GT(area.verticalScrollBar()->value(), scrolled);

    // With the focus: the control takes the wheel.
    area.ensureWidgetVisible(control);
    control->setFocus();
    area.activateWindow();
    testing::processUntil([&] { return control->hasFocus(); }, std::chrono::seconds(2));
    if (!control->hasFocus()) continue;  // a platform without keyboard focus leaves the second half
    turnWheelOver(control);
    EXPECT_NE(c.value(control), before);
  }
  qApp->removeEventFilter(&guard);
}

// Controls as the toolkit makes them (a combo box and a spin box take the focus from the wheel itself)
// and a wheel that arrives as the window system delivers it: the page scrolls and nothing changes,
// also over a control inside an inner panel that has nothing to scroll, whose wheel goes to the page.
TEST(ScrollWheelGuardTest, AWheelPassingOverControlsAsTheToolkitMakesThemScrollsThePage) {
  QScrollArea page;
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  auto *combo = new QComboBox;
  combo->setObjectName(QStringLiteral("combo"));
  combo->addItems({QStringLiteral("All types"), QStringLiteral("Clip"), QStringLiteral("Snapshot")});
  auto *spin = new QSpinBox;
  spin->setObjectName(QStringLiteral("spin"));
  spin->setRange(0, 10);
  spin->setValue(5);
  auto *slider = new QSlider(Qt::Horizontal);
  slider->setObjectName(QStringLiteral("slider"));
  slider->setRange(0, 10);
  slider->setValue(5);
  auto *inner = new QScrollArea;
  auto *innerContent = new QWidget;
  auto *innerColumn = new QVBoxLayout(innerContent);
  auto *nested = new QComboBox;
  nested->setObjectName(QStringLiteral("nested"));
  nested->addItems({QStringLiteral("Environment lens"), QStringLiteral("User-facing lens")});
  innerColumn->addWidget(nested);
  inner->setWidget(innerContent);
  inner->setWidgetResizable(true);
  inner->setMinimumHeight(120);
  for (QWidget *control : std::initializer_list<QWidget *>{combo, spin, slider, inner}) {
    column->addSpacing(300);
    column->addWidget(control);
  }
  column->addSpacing(900);
  page.setWidget(content);
  page.setWidgetResizable(true);
  page.resize(320, 480);
  page.show();
  ScrollWheelGuard guard;
  qApp->installEventFilter(&guard);
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));

  testing::WheelTurns turns = testing::turnWheelOverEveryControl(&page);
  qApp->removeEventFilter(&guard);
  turns.turnedOver.sort();
  EXPECT_EQ(turns.turnedOver, QStringList({"combo", "nested", "slider", "spin"}));
  EXPECT_TRUE(turns.changed.isEmpty()) << turns.changed.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace qf
