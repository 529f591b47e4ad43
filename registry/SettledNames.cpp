/*
 * Tracks how long each listed instance has kept its display name and drives a time-limited search
 * that re-pairs with a remembered peer name. NameSearch::Step feeds each fresh instance list into
 * its NameWatch first. While armed, it then keeps, drops or makes a pairing through the registry,
 * recording in made the partner it chose so it can tell its own pairing from one made elsewhere.
 * Times come from MonotonicMs, so wall-clock changes cannot shorten settling or the search window.
 */
#include "registry/SettledNames.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "registry/ShadowPeer.h"
#include "registry/SlotGroups.h"

namespace qb {

int64_t MonotonicMs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: tv_sec 3 and tv_nsec 250000000 give 3250 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void NameWatch::Observe(const QBInstanceList& instances, int64_t nowMs) noexcept {
  Entry next[kSlotCount];
  int n = 0;
  // Clamped to the capacity of entries, so a bad count can neither overrun nor go negative.
  const int listed = std::clamp(instances.count, 0, kSlotCount);
  for (int i = 0; i < listed; ++i) {
    const QBInstanceInfo& info = instances.items[i];
    Entry& e = next[n++];
    e.id = info.instanceId;
    CopyBoundedName(info.displayName, e.name);
    const Entry* before = Find(info.instanceId);
    const bool unchanged = before && std::strncmp(before->name, e.name, kNameSize) == 0;
    // A new id or a changed name restarts settling at nowMs; an unchanged name keeps its original
    // start.
    e.sinceMs = unchanged ? before->sinceMs : nowMs;
  }
  // The rebuilt list replaces the old one, so instances missing from this list are forgotten.
  std::copy(next, next + n, entries);
  count = n;
}

bool NameWatch::Settled(uint64_t id, int64_t nowMs) const noexcept {
  const Entry* e = Find(id);
  // Example: first seen with its name at 1000 ms, it counts as settled from 3000 ms.
  return e && nowMs - e->sinceMs >= kNameSettleMs;
}

bool NameWatch::NameOf(uint64_t id, char (&out)[kNameSize]) const noexcept {
  const Entry* e = Find(id);
  if (!e) return false;
  std::memcpy(out, e->name, kNameSize);
  return true;
}

const NameWatch::Entry* NameWatch::Find(uint64_t id) const noexcept {
  if (id == 0) return nullptr;
  for (int i = 0; i < count; ++i)
    if (entries[i].id == id) return &entries[i];
  return nullptr;
}

void NameSearch::Arm(int64_t nowMs) noexcept {
  armedUntilMs = nowMs + kNameSearchSeconds * 1000;
  // Arming clears made, so a pairing left by an earlier search counts as somebody else's and ends
  // this one.
  made = 0;
}

uint64_t NameSearch::Step(QuellbridgeSHM& registry, const char (&wanted)[kNameSize], const QBInstanceList& others,
                          int64_t nowMs) noexcept {
  // Observed even while disarmed, so settling times are already running when a search is armed.
  watch.Observe(others, nowMs);
  if (!Armed(nowMs) || wanted[0] == '\0') return 0;
  const uint64_t current = registry.RemoteId();
  if (current == 0 && made != 0) {
    Disarm();  // somebody else undid the pairing this search made: that stands too
    return 0;
  }
  if (current != 0) {
    if (current != made) {
      Disarm();  // paired by somebody's choice: that pairing stands
      return 0;
    }
    char name[kNameSize];
    // The partner still carries the wanted name, so the pairing is kept.
    if (watch.NameOf(current, name) && std::strncmp(name, wanted, kNameSize) == 0) return 0;
    // Its own restore renamed it, or it went away: not the remembered peer.
    registry.SetRemoteId(0);
    made = 0;
  }
  bool listed = false;
  // The local list is checked first, so the registry is consulted only when a settled instance
  // already carries the wanted name.
  for (const QBInstanceInfo& info : others)
    listed = listed || (std::strncmp(info.displayName, wanted, kNameSize) == 0 && watch.Settled(info.instanceId, nowMs));
  if (!listed) return 0;
  const RepairCandidate candidate = FindRepairCandidate(registry, wanted);
  // The registry's candidate must itself have settled; it need not be the instance matched in the
  // list above.
  if (candidate.id == 0 || !watch.Settled(candidate.id, nowMs)) return 0;
  registry.SetRemoteId(candidate.id);
  made = candidate.id;
  return candidate.id;
}

}  // namespace qb
