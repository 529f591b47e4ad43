/*
 * Converts the registry's instance list into the editor's fixed list, clamping a negative or
 * oversized count to 0..kSlotCount so no entry past either array is touched.
 */
#include "editor/model/RemoteInstanceInfo.h"

#include <algorithm>

#include "registry/SlotGroups.h"

namespace qb {

RemoteInstanceList ToRemoteInstances(const QBInstanceList& list) noexcept {
  RemoteInstanceList out;
  out.count = std::clamp(list.count, 0, kSlotCount);
  for (int i = 0; i < out.count; ++i) {
    out.items[i].instanceId = list.items[i].instanceId;
    CopyBoundedName(list.items[i].displayName, out.items[i].displayName);
  }
  return out;
}

}  // namespace qb
