#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/annotated_mutex.h"

// What the annotated Mutex and MutexLock (base/annotated_mutex.h) cost
// against the bare std::mutex with std::lock_guard / std::unique_lock they
// wrap, measured in the same run: an uncontended lock, two threads taking
// turns at one lock, and a hand-off through a condition variable (what the
// writers' queues do per wake-up). condition_variable_any over the wrapper
// is measured too, as the other way a wrapper could wait.
namespace {

using smd::base::Mutex;
using smd::base::MutexLock;

struct BareLocking {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
  int turn = 0;
  void add() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++count;
  }
  void pass_to(int next) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = next;
    changed.notify_one();
    changed.wait(lock, [&] { return turn != next; });
  }
  void answer(int mine, int next, const bool& stop) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      changed.wait(lock, [&] { return turn == mine || stop; });
      turn = next;
      changed.notify_one();
    }
  }
};

struct AnnotatedLocking {
  Mutex mutex;
  std::condition_variable changed;
  std::uint64_t count GUARDED_BY(mutex) = 0;
  int turn GUARDED_BY(mutex) = 0;
  void add() {
    const MutexLock lock(mutex);
    ++count;
  }
  void pass_to(int next) {
    MutexLock lock(mutex);
    turn = next;
    changed.notify_one();
    lock.wait(changed, [&]() REQUIRES(mutex) { return turn != next; });
  }
  void answer(int mine, int next, const bool& stop) {
    MutexLock lock(mutex);
    while (!stop) {
      lock.wait(changed, [&]() REQUIRES(mutex) { return turn == mine || stop; });
      turn = next;
      changed.notify_one();
    }
  }
};

// The wrapper locked through std::unique_lock<Mutex> and waited on with
// condition_variable_any (no annotations: the analysis cannot see into it).
struct AnyConditionLocking {
  Mutex mutex;
  std::condition_variable_any changed;
  int turn = 0;
  void pass_to(int next) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> lock(mutex);
    turn = next;
    changed.notify_one();
    changed.wait(lock, [&] { return turn != next; });
  }
  void answer(int mine, int next, const bool& stop) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> lock(mutex);
    while (!stop) {
      changed.wait(lock, [&] { return turn == mine || stop; });
      turn = next;
      changed.notify_one();
    }
  }
};

template <typename Locking>
void Uncontended(benchmark::State& state) {
  Locking locking;
  for (auto _ : state) locking.add();
  benchmark::DoNotOptimize(&locking);
}

// Both benchmark threads on one lock.
template <typename Locking>
void TwoThreadsOneLock(benchmark::State& state) {
  static Locking locking;
  for (auto _ : state) locking.add();
}

// One round trip per iteration: this thread hands the turn to the other,
// which hands it back.
template <typename Locking>
void ConditionHandOff(benchmark::State& state) {
  Locking locking;
  bool stop = false;  // written under the lock, read in the predicates
  std::thread other([&] { locking.answer(1, 0, stop); });
  for (auto _ : state) locking.pass_to(1);
  {
    const std::lock_guard<decltype(locking.mutex)> lock(locking.mutex);
    stop = true;
  }
  locking.changed.notify_all();
  other.join();
}

BENCHMARK_TEMPLATE(Uncontended, BareLocking);
BENCHMARK_TEMPLATE(Uncontended, AnnotatedLocking);
BENCHMARK_TEMPLATE(TwoThreadsOneLock, BareLocking)->Threads(2);
BENCHMARK_TEMPLATE(TwoThreadsOneLock, AnnotatedLocking)->Threads(2);
BENCHMARK_TEMPLATE(ConditionHandOff, BareLocking)->UseRealTime();
BENCHMARK_TEMPLATE(ConditionHandOff, AnnotatedLocking)->UseRealTime();
BENCHMARK_TEMPLATE(ConditionHandOff, AnyConditionLocking)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
