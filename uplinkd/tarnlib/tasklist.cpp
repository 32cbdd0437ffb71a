#include <mutex>

#include "uplinkd/tarnlib/tarnlib.h"

namespace {

std::mutex g_listMutex;  // appends and clears; the walk reads the links atomically
std::atomic<taskNode*> g_head{nullptr};
taskNode* g_tail = nullptr;
// Clearing starts a new generation, so nodes of the old list are never touched.
std::uint32_t g_generation = 1;

}  // namespace

bool taskList_add(taskNode* node) {
  if (node == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_listMutex);
  if (node->listedIn.load() == g_generation) return true;
  node->next.store(nullptr);
  node->listedIn.store(g_generation);
  if (g_tail == nullptr) {
    g_head.store(node, std::memory_order_release);
  } else {
    g_tail->next.store(node, std::memory_order_release);
  }
  g_tail = node;
  return true;
}

namespace {
thread_local bool t_running = false;
}

bool taskList_isRunningHere() { return t_running; }

std::int32_t taskList_runAll() {
  std::int32_t sum = 0;
  bool outer = !t_running;
  t_running = true;
  for (taskNode* n = g_head.load(std::memory_order_acquire); n != nullptr; n = n->next.load(std::memory_order_acquire)) {
    if (n->run == nullptr) break;
    sum += n->run(n);
  }
  if (outer) t_running = false;
  return sum;
}

void taskList_clear() {
  std::lock_guard<std::mutex> lock(g_listMutex);
  ++g_generation;
  g_head.store(nullptr);
  g_tail = nullptr;
}
