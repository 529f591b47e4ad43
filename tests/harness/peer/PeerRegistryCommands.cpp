#include "PeerRegistryCommands.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <thread>

#include "registry/QuellbridgeSHM.h"
#include "registry/RobustMutex.h"

namespace qbpeer {
namespace {

// The handle and whether this process holds its lock. Commands run on the
// peer's one command thread, which is also the thread that owns the lock.
struct RegistryHold {
  std::unique_ptr<qb::QuellbridgeSHM> handle;
  bool held = false;
};

RegistryHold& Hold() {
  static RegistryHold hold;
  return hold;
}

std::string Lock(PeerState&, const Args&) {
  RegistryHold& h = Hold();
  if (h.held) return "";
  if (!h.handle) {
    h.handle = std::make_unique<qb::QuellbridgeSHM>();
    if (!h.handle->Open() || !h.handle->Header()) throw CommandError{"cannot join the registry"};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (qb::TryLockOnce(h.handle->Header()->mutex) != qb::LockAttempt::Acquired) {
    if (std::chrono::steady_clock::now() > deadline) throw CommandError{"registry lock stays busy"};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  h.held = true;
  return "";
}

std::string Unlock(PeerState&, const Args&) {
  RegistryHold& h = Hold();
  if (!h.held) throw CommandError{"registry lock not held"};
  pthread_mutex_unlock(&h.handle->Header()->mutex);
  h.held = false;
  return "";
}

}  // namespace

void AddRegistryCommands(CommandTable& table) {
  table.Add("registry-lock", "registry-lock (held until registry-unlock)", Lock);
  table.Add("registry-unlock", "registry-unlock", Unlock);
}

}  // namespace qbpeer
