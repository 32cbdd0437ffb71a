/*
 * Drives a single state machine kept in two file-wide pointers, the definition and the current
 * state's operations. Init stores the definition without entering a state, Start enters the first
 * one, and posted events move on from there.
 */
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

const tarnlib_fsm* g_fsm = nullptr;
const tarnlib_fsmOps* g_current = nullptr;

const tarnlib_fsmState* state_of(const tarnlib_fsmOps* ops) {
  if (g_fsm == nullptr || ops == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < g_fsm->stateCount; ++i) {
    if (g_fsm->states[i].ops == ops) return &g_fsm->states[i];
  }
  return nullptr;
}

std::int32_t enter(const tarnlib_fsmOps* ops) {
  // Set before entry runs, so an entry that asks for the current state already sees the new one.
  g_current = ops;
  return ops != nullptr && ops->entry != nullptr ? ops->entry() : 0;
}

}  // namespace

bool tarnlib_fsmInit(const tarnlib_fsm* definition) {
  g_fsm = definition;
  g_current = nullptr;
  return definition != nullptr;
}

std::int32_t tarnlib_fsmStart() {
  if (g_fsm == nullptr || g_fsm->stateCount == 0 || g_fsm->states == nullptr) return 0;
  return enter(g_fsm->states[0].ops);
}

std::int32_t tarnlib_fsmPostEvent(std::uint8_t event) {
  const tarnlib_fsmState* s = state_of(g_current);
  if (s == nullptr) return 0;
  for (std::uint8_t i = 0; i < s->transitionCount; ++i) {
    if (s->transitions[i].event != event) continue;
    // A refusal ends the search too: later transitions for the same event are not tried.
    if (g_current->exit != nullptr && g_current->exit() == 0) return 0;
    return enter(s->transitions[i].target);
  }
  return 0;
}

std::int32_t tarnlib_fsmRun() {
  return g_current != nullptr && g_current->run != nullptr ? g_current->run() : 0;
}

const tarnlib_fsmOps* tarnlib_fsmCurrent() { return g_current; }
