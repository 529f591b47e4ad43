#pragma once
// The bit pattern of a double, for checks that must be exact to the last bit
// (a value that comes back 1 ulp off is a different value to a host).

#include <cstdint>
#include <cstring>

namespace qbtest {

inline uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace qbtest
