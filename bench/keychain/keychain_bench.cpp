// Keychain round trips (write, then read back) through the secret store: over the in-memory
// keychain, and over the real Secret Service (gnome-keyring in a private D-Bus session).
#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "security/store/platform_secret_store.h"
#include "security/store/secret_vault_support.h"
#include "support/private_secret_service.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace qf {
namespace {

// The coroutine holds its own copies of key and value, but only a reference to the store, which
// must outlive the task; runRoundTrips waits for each task before its store goes away.
QCoro::Task<> roundTrip(PlatformSecretStore &store, QString key, SecretBytes value) {
  auto write = store.write(key, value);
  co_await std::move(write);
  auto read = store.read(key);
  const auto readBack = co_await std::move(read);
  // The empty case is tested first, so a missing record is never dereferenced.
  if (!readBack || *readBack != value) throw std::runtime_error("read-back differs");
}

// Takes ownership of the keychain by way of the store. Every iteration uses the same key, so later
// writes replace the record instead of adding more.
void runRoundTrips(benchmark::State &state, std::unique_ptr<Keychain> keychain) {
  PlatformSecretStore store(std::move(keychain));
  const QString key = QStringLiteral("quillfence.bench.record.v1");
  // About the size of a session record.
  const SecretBytes value = secretText(std::string(600, 'r'));
  for (auto _ : state) waitForTask(roundTrip(store, key, value));
  state.SetItemsProcessed(state.iterations());
}

void BM_InMemoryKeychainRoundTrip(benchmark::State &state) {
  runRoundTrips(state, std::make_unique<InMemoryKeychain>());
}
BENCHMARK(BM_InMemoryKeychainRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SecretServiceRoundTrip(benchmark::State &state) {
  runRoundTrips(state, std::make_unique<SecretServiceKeychain>());
}
BENCHMARK(BM_SecretServiceRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_SecretServiceReadAll20(benchmark::State &state) {
  PlatformSecretStore store(std::make_unique<SecretServiceKeychain>());
  // The store owns its keychain, so readAll and deleteAll are called on a second one.
  SecretServiceKeychain keychain;
  for (int i = 0; i < 20; ++i) {
    waitForTask(store.write(QStringLiteral("quillfence.bench.item-%1.v1").arg(i), secretText("value")));
  }
  for (auto _ : state) benchmark::DoNotOptimize(waitForTask(keychain.readAll()));
  // The library may call this function several times while settling the iteration count, so each
  // call writes its items untimed and clears them at the end.
  waitForTask(keychain.deleteAll());
  // An item here is one readAll call, not one of the 20 records.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecretServiceReadAll20)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace qf

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  qf::testing::PrivateSecretService service;
  if (!service.start()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
