// The paired-device registry over a real pair credential vault and an in-memory keychain, on a clock
// of the test's own: which stored links count as usable is decided by that clock alone, whatever day
// the machine's clock reads.
#include "app/registry/paired_device_registry.h"

#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono;

constexpr qint64 kStartMicros = 1797163200000000LL;  // 2026-12-13T12:00:00Z

QString pairId(int index) { return QStringLiteral("pair%1").arg(index, 20, 10, QLatin1Char('0')); }

PairCredential link(int index, PairingRole role, seconds lifetime) {
  return PairCredential(testing::secretOf("token-" + std::to_string(index)), pairId(index), QStringLiteral("qf_device"),
                        role, PairingPurpose::legacyLive, utcFromEpochMicros(kStartMicros) + lifetime);
}

// "pair…1,pair…2" in the order given.
std::string pairIdsOf(const std::vector<PairCredential> &credentials) {
  QStringList ids;
  for (const PairCredential &credential : credentials) ids << credential.pairId();
  return ids.join(QLatin1Char(',')).toStdString();
}

class PairedDeviceRegistryTest : public ::testing::Test {
 protected:
  PairedDeviceRegistryTest()
      : store_(std::make_unique<InMemoryKeychain>()), vault_(store_, clock()), registry_(vault_, clock()) {}

  UtcClock clock() {
    return [this] { return utcFromEpochMicros(kStartMicros) + offset_; };
  }

  microseconds offset_{0};
  PlatformSecretStore store_;
  PairCredentialVault vault_;
  PairedDeviceRegistry registry_;
};

// A week-long camera link and a day-long viewer link, read at several points of the test's week: the
// machine's own date (today, a year on) never enters, so each row holds on any day the suite runs.
TEST_F(PairedDeviceRegistryTest, UsableLinksFollowTheRegistrysClockAlone) {
  waitForTask(vault_.save(link(1, PairingRole::camera, days(7))));
  waitForTask(vault_.save(link(2, PairingRole::viewer, days(1))));
  waitForTask(registry_.refresh());
  ASSERT_EQ(registry_.state().phase, PairedDeviceRegistryPhase::ready);

  const std::string camera = pairId(1).toStdString();
  const std::string viewer = pairId(2).toStdString();
  struct Row {
    microseconds at;
    std::string cameras;
    std::string viewers;
  };
  const std::vector<Row> rows{
      {microseconds(0), camera, viewer},       {hours(23), camera, viewer}, {days(1), camera, ""},
      {days(7) - microseconds(1), camera, ""}, {days(7), "", ""},
  };
  for (const Row &row : rows) {
    offset_ = row.at;
    SCOPED_TRACE(::testing::Message() << duration_cast<hours>(row.at).count() << " h into the week");
    EXPECT_EQ(pairIdsOf(registry_.state().cameraCredentials()), row.cameras);
    EXPECT_EQ(pairIdsOf(registry_.state().viewerCredentials()), row.viewers);
  }

  // A reload after the week purges both at the vault, by the same clock.
  waitForTask(registry_.refresh());
  EXPECT_TRUE(registry_.state().storedCredentials.empty());
  EXPECT_TRUE(waitForTask(vault_.loadAll()).empty());
}

}  // namespace
}  // namespace qf
