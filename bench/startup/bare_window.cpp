// The start-up baseline: the least a Qt window takes to draw its first frame under the same display. A
// title, a question and two buttons, so its first frame has text to draw as the role screen has.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare window"));
  window.resize(1100, 760);
  auto *layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("How will you use this device?")));
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(new QPushButton(QStringLiteral("Camera")));
  buttons->addWidget(new QPushButton(QStringLiteral("Viewer")));
  layout->addLayout(buttons);
  window.show();
  return application.exec();
}
