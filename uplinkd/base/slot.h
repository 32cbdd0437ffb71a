// A call from one module into another that may not be part of this build.
//
// The owning module fills the slot at start-up (slot.set(function)); a
// caller takes the function with get(), which returns nullptr for an empty
// slot and logs that once per slot ("<name>: not in this build", WARNING),
// so a missing module shows in the log without flooding it.
#pragma once

#include <atomic>

#include "uplinkd/base/log.h"

template <typename Fn>
struct uplinkd_slot {
  const char* name;
  std::atomic<Fn*> fn{nullptr};
  std::atomic<bool> told{false};

  explicit uplinkd_slot(const char* slotName) : name(slotName) {}

  Fn* get() {
    Fn* f = fn.load();
    if (f == nullptr && !told.exchange(true)) log_write("slot", LOG_WARNING, "%s: not in this build", name);
    return f;
  }
  void set(Fn* f) {
    fn.store(f);
    told.store(false);
  }
};
