/*
 * Runs the heartbeat loop: Start stores the handle and hooks, then launches a thread that beats,
 * runs the hooks and sleeps in 100 ms slices on a condition variable. Stop sets the flag under
 * wakeMutex and notifies, so the wait ends at once, then joins.
 */
#include "registry/Heartbeat.h"

#include <chrono>

namespace qb {

bool Heartbeat::Start(QuellbridgeSHM& shm, Hooks h) noexcept {
  // A joinable thread means one is already running; replacing it would lose it.
  if (heartbeatThread.joinable()) return false;
  try {
    handle = &shm;
    hooks = std::move(h);
    heartbeatStop.store(false);
    heartbeatThread = std::thread([this] { Run(); });
    return true;
  } catch (...) {
    return false;
  }
}

void Heartbeat::Stop() noexcept {
  if (!heartbeatThread.joinable()) return;
  {
    // Setting the flag under the mutex keeps the notify from slipping in between the waiter's
    // predicate check and its sleep.
    std::lock_guard<std::mutex> guard(wakeMutex);
    heartbeatStop.store(true);
  }
  wake.notify_all();
  try {
    heartbeatThread.join();
  } catch (...) {
  }
}

bool Heartbeat::SleepUntilNextBeat() noexcept {
  try {
    std::unique_lock<std::mutex> guard(wakeMutex);
    for (int i = 0; i < kSleepsPerBeat; ++i) {
      if (heartbeatStop.load()) return false;
      wake.wait_for(guard, std::chrono::milliseconds(kSleepMs), [this] { return heartbeatStop.load(); });
      if (hooks.betweenBeats && !heartbeatStop.load()) {
        // Released so Stop can take wakeMutex while the hook runs.
        guard.unlock();
        hooks.betweenBeats();
        guard.lock();
      }
    }
    return !heartbeatStop.load();
  } catch (...) {
    return !heartbeatStop.load();
  }
}

void Heartbeat::Run() noexcept {
  while (!heartbeatStop.load()) {
    const BeatResult beat = handle->Beat();
    try {
      if (beat == BeatResult::Rejoined && hooks.onRejoined) hooks.onRejoined();
      if (hooks.afterBeat) hooks.afterBeat();
    } catch (...) {
      // A throwing hook must not end the heartbeat.
    }
    // 30 slices of 100 ms leave about 3 s between beats.
    if (!SleepUntilNextBeat()) return;
  }
}

}  // namespace qb
