#pragma once
// Re-pairing by name acts only on names that have stopped changing.
//
// Hosts often create every instance of a session first and restore their
// states afterwards, sometimes seconds later. Until its own state arrives an
// instance carries a temporary default name ("Quellbridge #2") that may be
// exactly the name another instance remembers for its peer. A search for the
// remembered name therefore takes an instance only once its name has stayed
// the same for kNameSettleMs as seen by the searcher; it undoes a pairing it
// made when the partner's name changes while it is still searching; and it
// searches for a bounded time only (kNameSearchSeconds), so an instance
// added much later that happens to get the remembered name is never taken.
//
// The watch is the searcher's own record (names are observed, nothing is
// stored in the registry). Plain data; the owner guards it.

#include <cstdint>

#include "registry/QuellbridgeSHM.h"

namespace qb {

inline constexpr int64_t kNameSettleMs = 2000;
inline constexpr int64_t kNameSearchSeconds = 60;

// Milliseconds of a monotonic clock.
int64_t MonotonicMs() noexcept;

class NameWatch {
 public:
  // Records the names of the listed instances as seen at nowMs. An instance
  // seen for the first time, or with another name than before, starts its
  // settling time now; instances no longer listed are forgotten.
  void Observe(const QBInstanceList& instances, int64_t nowMs) noexcept;

  // Whether id is listed with a name it has carried for at least
  // kNameSettleMs (as of nowMs).
  bool Settled(uint64_t id, int64_t nowMs) const noexcept;

  // The name id carried when last observed; false when it is not listed.
  bool NameOf(uint64_t id, char (&out)[kNameSize]) const noexcept;

  void Clear() noexcept { count = 0; }

 private:
  struct Entry {
    uint64_t id;
    char name[kNameSize];
    int64_t sinceMs;
  };
  const Entry* Find(uint64_t id) const noexcept;

  Entry entries[kSlotCount] = {};
  int count = 0;
};

// The search for a remembered peer name, armed for a bounded time. Used by
// every searcher (an open editor polls it at its frame rate).
class NameSearch {
 public:
  // Starts (or restarts) searching until kNameSearchSeconds from nowMs.
  void Arm(int64_t nowMs) noexcept;
  void Disarm() noexcept { armedUntilMs = 0; made = 0; }
  bool Armed(int64_t nowMs) const noexcept { return nowMs < armedUntilMs; }

  // One step with a fresh list of the other instances (observed here too),
  // after the handle's remoteId was refreshed from the own slot. While armed:
  // - paired by a choice other than this search's, or a pairing it made
  //   undone by somebody else: stops searching;
  // - paired by this search with an instance that has since been renamed
  //   or has gone: unpairs and searches on;
  // - unpaired: pairs with the lowest free instance of a fresh heartbeat
  //   named `wanted`, once its name has settled.
  // Returns the id it paired with in this step, 0 otherwise. Takes the
  // registry lock (with retry) only when it acts or a listed name matches.
  uint64_t Step(QuellbridgeSHM& registry, const char (&wanted)[kNameSize], const QBInstanceList& others,
                int64_t nowMs) noexcept;

  const NameWatch& Watch() const noexcept { return watch; }

 private:
  NameWatch watch;
  int64_t armedUntilMs = 0;
  uint64_t made = 0;  // the partner this search paired with, 0 = none
};

}  // namespace qb
