#include "app/application/camera_station_page.h"

#include <QVBoxLayout>

namespace qf {
namespace {

QCoro::Task<> closeStationThenDelete(QPointer<CameraStationScreen> screen) {
  if (!screen) co_return;
  try {
    co_await screen->close();
  } catch (...) {
    // The station reports its own teardown failures; the screen still goes.
  }
  if (screen) screen->deleteLater();
}

}  // namespace

CameraStationPage::CameraStationPage(CameraStationScreenConfig config,
                                     std::shared_ptr<std::vector<SharedOperation<>>> closes, QWidget *parent)
    : QWidget(parent), closes_(std::move(closes)) {
  setObjectName(QStringLiteral("camera-station-page"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  screen_ = new CameraStationScreen(std::move(config), this);
  layout->addWidget(screen_);
}

CameraStationPage::~CameraStationPage() {
  if (!screen_) return;
  // The screen leaves the page before the page goes and is deleted once its close has ended.
  CameraStationScreen *screen = screen_;
  screen->hide();
  screen->setParent(nullptr);
  std::erase_if(*closes_, [](const SharedOperation<> &close) { return close.isSettled(); });
  closes_->push_back(SharedOperation<>::start([screen] { return closeStationThenDelete(screen); }));
}

bool CameraStationPage::requestBack() { return !screen_ || screen_->requestBack(); }

}  // namespace qf
