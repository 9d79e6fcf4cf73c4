// Preloaded into every test process (and the processes they start) so that the wall clock reads
// QF_TEST_WALL_CLOCK_AHEAD_DAYS days ahead of the machine's (365 when the variable is unset or empty,
// none when it is 0), while the monotonic clock stays real. A
// test that fixes an instant while the code it drives reads the wall clock then fails on the day it
// is written instead of on a later day, and so does code that measures a wait by the wall clock.
//
// Shifted: clock_gettime, gettimeofday, time and timespec_get for CLOCK_REALTIME, its coarse form,
// CLOCK_REALTIME_ALARM and CLOCK_TAI. Absolute deadlines on the wall clock are shifted back before
// they reach the kernel (clock_nanosleep, condition variables whose clock is the wall clock,
// semaphores, mutexes, read-write locks and joins with a time-out), so a wait lasts as long as it
// would without the shift. Not shifted: file times, and timers armed through timerfd_settime or
// timer_settime with an absolute time.
//
// Nothing here allocates or calls into the dynamic loader before its constructor has run: the
// sanitizers' allocator reads the clock from inside malloc while the process starts, so the libc
// functions are looked up once in the constructor and raw system calls stand in until then.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

// glibc keeps a condition variable's clock in bit 1 of its __wrefs word (pthread_cond_init).
enum { kCondClockMonotonicMask = 2 };

typedef int (*ClockGettime)(clockid_t, struct timespec *);
typedef int (*ClockNanosleep)(clockid_t, int, const struct timespec *, struct timespec *);

static ClockGettime realClockGettime;
static ClockNanosleep realClockNanosleep;

enum { kDefaultDaysAhead = 365 };

// -1 until read; then the shift in seconds.
static _Atomic long long shiftSeconds = -1;

static long long shift(void) {
  long long value = atomic_load_explicit(&shiftSeconds, memory_order_relaxed);
  if (value >= 0) return value;
  // getenv and strtoll neither allocate nor lock, so this is safe from inside malloc. A malformed
  // value shifts nothing, which the suite's own check of the shift then reports.
  const char *text = getenv("QF_TEST_WALL_CLOCK_AHEAD_DAYS");
  long long days = kDefaultDaysAhead;
  if (text && *text) {
    char *end = NULL;
    errno = 0;
    const long long parsed = strtoll(text, &end, 10);
    days = errno == 0 && end && *end == '\0' && parsed >= 0 && parsed <= 100 * 366 ? parsed : 0;
  }
  value = days * 86400;
  atomic_store_explicit(&shiftSeconds, value, memory_order_relaxed);
  return value;
}

// The shift in days, for the suite's check that the preload is in effect.
EXPORT long long qf_wall_clock_ahead_days(void) { return shift() / 86400; }

static int isWallClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_REALTIME_ALARM ||
         clock == CLOCK_TAI;
}

static int machineClockGettime(clockid_t clock, struct timespec *time) {
  if (realClockGettime) return realClockGettime(clock, time);
  return (int)syscall(SYS_clock_gettime, clock, time);
}

// A deadline read on the shifted wall clock, as the machine's wall clock reads it.
static struct timespec machineDeadline(const struct timespec *deadline) {
  struct timespec machine = *deadline;
  machine.tv_sec -= shift();
  return machine;
}

__attribute__((constructor)) static void resolveLibc(void) {
  realClockGettime = (ClockGettime)dlsym(RTLD_NEXT, "clock_gettime");
  realClockNanosleep = (ClockNanosleep)dlsym(RTLD_NEXT, "clock_nanosleep");
  (void)shift();
}

EXPORT int clock_gettime(clockid_t clock, struct timespec *time) {
  const int result = machineClockGettime(clock, time);
  if (result == 0 && isWallClock(clock)) time->tv_sec += shift();
  return result;
}

EXPORT int gettimeofday(struct timeval *restrict time, void *restrict zone) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  time->tv_sec = now.tv_sec;
  time->tv_usec = now.tv_nsec / 1000;
  if (zone) {
    struct timezone *legacy = zone;
    legacy->tz_minuteswest = 0;
    legacy->tz_dsttime = 0;
  }
  return 0;
}

EXPORT time_t time(time_t *out) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}

EXPORT int timespec_get(struct timespec *time, int base) {
  if (base != TIME_UTC || clock_gettime(CLOCK_REALTIME, time) != 0) return 0;
  return base;
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain) {
  struct timespec machine = *request;
  if ((flags & TIMER_ABSTIME) && isWallClock(clock)) machine = machineDeadline(request);
  if (realClockNanosleep) return realClockNanosleep(clock, flags, &machine, remain);
  // Before the constructor: the system call reports its error through errno, the function returns it.
  return syscall(SYS_clock_nanosleep, clock, flags, &machine, remain) == 0 ? 0 : errno;
}

EXPORT int pthread_cond_timedwait(pthread_cond_t *restrict cond, pthread_mutex_t *restrict mutex,
                                  const struct timespec *restrict deadline) {
  if (cond->__data.__wrefs & kCondClockMonotonicMask)
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, deadline);
  const struct timespec machine = machineDeadline(deadline);
  return pthread_cond_clockwait(cond, mutex, CLOCK_REALTIME, &machine);
}

EXPORT int sem_timedwait(sem_t *restrict semaphore, const struct timespec *restrict deadline) {
  const struct timespec machine = machineDeadline(deadline);
  return sem_clockwait(semaphore, CLOCK_REALTIME, &machine);
}

EXPORT int pthread_mutex_timedlock(pthread_mutex_t *restrict mutex, const struct timespec *restrict deadline) {
  const struct timespec machine = machineDeadline(deadline);
  return pthread_mutex_clocklock(mutex, CLOCK_REALTIME, &machine);
}

EXPORT int pthread_rwlock_timedrdlock(pthread_rwlock_t *restrict lock, const struct timespec *restrict deadline) {
  const struct timespec machine = machineDeadline(deadline);
  return pthread_rwlock_clockrdlock(lock, CLOCK_REALTIME, &machine);
}

EXPORT int pthread_rwlock_timedwrlock(pthread_rwlock_t *restrict lock, const struct timespec *restrict deadline) {
  const struct timespec machine = machineDeadline(deadline);
  return pthread_rwlock_clockwrlock(lock, CLOCK_REALTIME, &machine);
}

EXPORT int pthread_timedjoin_np(pthread_t thread, void **result, const struct timespec *deadline) {
  const struct timespec machine = machineDeadline(deadline);
  return pthread_clockjoin_np(thread, result, CLOCK_REALTIME, &machine);
}
