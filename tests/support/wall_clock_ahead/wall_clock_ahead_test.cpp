// The preloaded wall clock of the test processes: it reads the configured number of days ahead of the
// machine's through every interface the tree and its libraries use, and a wait for a deadline on that
// clock lasts as long as it would without the shift. Each wait runs in a child process with an alarm,
// so a deadline passed to the kernel unshifted (a year away) fails here in seconds instead of hanging.
#include <QDateTime>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono;

// The days the preloaded wall clock runs ahead, or nothing when it is not preloaded.
std::optional<long long> daysAhead() {
  using Days = long long (*)();
  const auto days = reinterpret_cast<Days>(dlsym(RTLD_DEFAULT, "qf_wall_clock_ahead_days"));
  if (!days) return std::nullopt;
  return days();
}

bool preloadAskedFor() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload && std::string(preload).find("wall_clock_ahead") != std::string::npos;
}

// The machine's own wall clock, past any preloaded one.
qint64 machineEpochMs() {
  timespec now{};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

timespec wallDeadlineIn(milliseconds wait) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += long(duration_cast<nanoseconds>(wait).count());
  deadline.tv_sec += deadline.tv_nsec / 1000000000;
  deadline.tv_nsec %= 1000000000;
  return deadline;
}

// Runs `wait` in a child that the alarm ends after 10 s; true when it returned by itself.
bool endsWithinTenSeconds(const std::function<void()> &wait) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    wait();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class WallClockAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest preloads the clock (the dev test preset): asked for and missing is a broken guard.
    if (preloadAskedFor()) ASSERT_TRUE(daysAhead()) << "LD_PRELOAD names the shifted clock, but it is not loaded";
    if (!daysAhead()) GTEST_SKIP() << "run by hand without the shifted clock";
  }
};

TEST_F(WallClockAheadTest, EveryWallClockReadsTheConfiguredDaysAhead) {
  const qint64 aheadMs = *daysAhead() * 86'400'000;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  timespec utc{};
  timespec_get(&utc, TIME_UTC);
  const struct {
    const char *source;
    qint64 epochMs;
  } readings[] = {
      {"QDateTime", QDateTime::currentMSecsSinceEpoch()},
      {"system_clock", duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()},
      {"time", qint64(time(nullptr)) * 1000},
      {"gettimeofday", qint64(tv.tv_sec) * 1000 + tv.tv_usec / 1000},
      {"timespec_get", qint64(utc.tv_sec) * 1000 + utc.tv_nsec / 1000000},
  };
  const qint64 machine = machineEpochMs();
  for (const auto &reading : readings) {
    EXPECT_NEAR(double(reading.epochMs - machine), double(aheadMs), 5000.0) << reading.source;
  }
  // The monotonic clock is the machine's.
  timespec preloaded{}, direct{};
  clock_gettime(CLOCK_MONOTONIC, &preloaded);
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &direct);
  EXPECT_NEAR(double(direct.tv_sec - preloaded.tv_sec), 0.0, 5.0);
}

constexpr milliseconds kWait(200);

TEST_F(WallClockAheadTest, WaitsForAWallClockDeadlineLastAsLongAsTheyWould) {
  const struct {
    const char *wait;
    std::function<void()> run;
  } waits[] = {
      {"condition_variable::wait_until",
       [] {
         std::mutex mutex;
         std::condition_variable condition;
         std::unique_lock lock(mutex);
         condition.wait_until(lock, system_clock::now() + kWait);
       }},
      {"pthread_cond_timedwait",
       [] {
         pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
         pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
         pthread_mutex_lock(&mutex);
         const timespec deadline = wallDeadlineIn(kWait);
         pthread_cond_timedwait(&condition, &mutex, &deadline);
       }},
      {"sem_timedwait",
       [] {
         sem_t semaphore;
         sem_init(&semaphore, 0, 0);
         const timespec deadline = wallDeadlineIn(kWait);
         sem_timedwait(&semaphore, &deadline);
       }},
      {"clock_nanosleep",
       [] {
         const timespec deadline = wallDeadlineIn(kWait);
         clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr);
       }},
      {"this_thread::sleep_until", [] { std::this_thread::sleep_until(system_clock::now() + kWait); }},
  };
  for (const auto &wait : waits) {
    const auto start = steady_clock::now();
    EXPECT_TRUE(endsWithinTenSeconds(wait.run)) << wait.wait;
    EXPECT_GE(steady_clock::now() - start, kWait) << wait.wait;
  }
}

}  // namespace
}  // namespace qf
