/*
 * Software timers that fire on the thread walking the task list, not on the one that advances the
 * clock. tarnlib_clockAdvance only adds milliseconds to g_clock; taskList_runAll then calls
 * timer_task for each registered node, which compares the clock with the timer's start. A timer
 * therefore needs both tarnlib_timerRegister and tarnlib_timerStart before it can fire.
 */
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

std::atomic<std::uint64_t> g_clock{0};

std::int32_t timer_task(taskNode* node) {
  auto* t = static_cast<tarnlib_timer*>(node->owner);
  if (t->running.load(std::memory_order_acquire) == 0) return 0;
  std::uint64_t now = g_clock.load();
  // The period must be exceeded, not just reached: with start 1000 and period 50, clock 1050
  // returns here and 1051 fires.
  if (now - t->start.load() <= t->period.load()) return 0;
  std::uint32_t starts = t->starts.load();
  auto* cb = t->callback.load();
  if (cb != nullptr) cb(t);
  // The callback may have stopped or restarted its own timer; a restart
  // stands for a one-shot timer too.
  if (t->starts.load() != starts) return 0;
  if (t->repeat.load() != 0) {
    // Counting restarts from the present clock, so a late walk fires once and missed periods are
    // not made up.
    if (t->running.load() != 0) t->start.store(g_clock.load());
  } else {
    t->running.store(0);
  }
  return 0;
}

}  // namespace

std::uint64_t tarnlib_clock() { return g_clock.load(); }
void tarnlib_clockAdvance(std::uint64_t ms) { g_clock.fetch_add(ms); }

bool tarnlib_timerInit(tarnlib_timer* timer, bool repeat, std::uint64_t periodMs, void (*callback)(tarnlib_timer*),
                       std::uint32_t argument, bool stop) {
  if (timer == nullptr || callback == nullptr) return false;
  if (stop) timer->running.store(0);
  timer->repeat.store(repeat ? 1 : 0);
  timer->period.store(periodMs);
  timer->callback.store(callback);
  timer->argument.store(argument);
  return true;
}

bool tarnlib_timerRegister(tarnlib_timer* timer) {
  if (timer == nullptr) return false;
  timer->node.run = timer_task;
  timer->node.owner = timer;
  return taskList_add(&timer->node);
}

void tarnlib_timerStart(tarnlib_timer* timer) {
  if (timer == nullptr) return;
  timer->start.store(g_clock.load());
  timer->starts.fetch_add(1);
  timer->running.store(1, std::memory_order_release);
}

void tarnlib_timerStop(tarnlib_timer* timer) {
  if (timer != nullptr) timer->running.store(0);
}
