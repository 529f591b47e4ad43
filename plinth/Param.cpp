#include "plinth/Param.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace plinth {
namespace {

// Decimal places needed to show a step exactly (1 -> 0, 0.1 -> 1, 0.25 -> 2), at most 6.
int PrecisionForStep(double step) {
  if (!(step > 0.0)) return 2;
  for (int digits = 0; digits < 6; ++digits) {
    double scaled = step * std::pow(10.0, digits);
    if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) return digits;
  }
  return 6;
}

// Doubles in their numeric order as integers (-0 and +0 both as 0), so the
// doubles between two values can be bisected.
int64_t OrderKey(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint64_t magnitude = bits & 0x7FFF'FFFF'FFFF'FFFFull;
  return bits >> 63 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

double FromOrderKey(int64_t key) {
  const uint64_t bits = key < 0 ? (static_cast<uint64_t>(-key) | 0x8000'0000'0000'0000ull) : static_cast<uint64_t>(key);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

int64_t MidKey(int64_t low, int64_t high, bool upper) {
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  return static_cast<int64_t>(static_cast<uint64_t>(low) + (span + (upper ? 1 : 0)) / 2);
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPower = 22;

// A value in [lo, hi] with at most `digits` significant decimal digits
// (exponent: the decimal exponent of the larger end), if there is one.
bool DecimalIn(double lo, double hi, int digits, int exponent, double& out) {
  const int places = digits - 1 - exponent;
  if (places > kMaxExactPower || -places > kMaxExactPower) return false;
  const double scale = kPowersOfTen[places >= 0 ? places : -places];
  // The first multiple of 10^-places from lo up; the products round, so its
  // neighbours are tried as well.
  const double firstMultiple = places >= 0 ? std::ceil(lo * scale) : std::ceil(lo / scale);
  for (double k : {firstMultiple - 1.0, firstMultiple, firstMultiple + 1.0}) {
    const double candidate = places >= 0 ? k / scale : k * scale;
    if (candidate >= lo && candidate <= hi) {
      out = candidate;
      return true;
    }
  }
  return false;
}

// The value in [lo, hi] (finite, lo <= hi) with the fewest significant
// decimal digits: the one a user or a host most likely meant. Whoever has
// d digits has d + 1, so the count is bisected; every double has 17.
double SimplestIn(double lo, double hi) {
  if (lo == hi) return lo;
  if (lo <= 0.0 && hi >= 0.0) return 0.0;
  const int exponent = static_cast<int>(std::floor(std::log10(std::max(std::fabs(lo), std::fabs(hi)))));
  double best = lo;
  int fewest = 1, most = 17;  // most digits known to fit
  while (fewest < most) {
    const int digits = (fewest + most) / 2;
    double candidate;
    if (DecimalIn(lo, hi, digits, exponent, candidate)) {
      best = candidate;
      most = digits;
    } else {
      fewest = digits + 1;
    }
  }
  return best;
}

// The last key from `inside` towards `limit` (inclusive) for which inRun
// holds, inRun(inside) being true: galloping steps, then bisection of the
// last one, so a run of m doubles takes about 2 log2(m) tests.
template <class InRun>
int64_t RunEnd(int64_t inside, int64_t limit, InRun&& inRun) {
  const bool up = limit >= inside;
  uint64_t step = 1;
  for (;;) {
    const uint64_t room = up ? static_cast<uint64_t>(limit) - static_cast<uint64_t>(inside)
                             : static_cast<uint64_t>(inside) - static_cast<uint64_t>(limit);
    if (room == 0) return inside;
    const uint64_t move = step < room ? step : room;
    const uint64_t base = static_cast<uint64_t>(inside);
    const int64_t probe = static_cast<int64_t>(up ? base + move : base - move);
    if (inRun(probe)) {
      inside = probe;
      step = step < (uint64_t{1} << 62) ? step * 2 : step;
      continue;
    }
    int64_t outside = probe;  // the run ends between inside and outside
    while ((up ? static_cast<uint64_t>(outside) - static_cast<uint64_t>(inside)
               : static_cast<uint64_t>(inside) - static_cast<uint64_t>(outside)) > 1) {
      const int64_t mid = up ? MidKey(inside, outside, false) : MidKey(outside, inside, true);
      if (inRun(mid)) inside = mid;
      else outside = mid;
    }
    return inside;
  }
}

}  // namespace

void IParam::InitDouble(const char* name, double defaultVal, double minVal, double maxVal, double step,
                        const char* label) {
  mName = name ? name : "";
  mLabel = label ? label : "";
  mType = Type::Double;
  mMin = minVal;
  mMax = maxVal > minVal ? maxVal : minVal;
  mStep = step > 0.0 ? step : 0.0;
  mPrecision = PrecisionForStep(mStep);
  mDefault = Constrain(defaultVal);
  mValue.store(mDefault, std::memory_order_relaxed);
}

void IParam::InitInt(const char* name, int defaultVal, int minVal, int maxVal, const char* label) {
  mName = name ? name : "";
  mLabel = label ? label : "";
  mType = Type::Int;
  mMin = minVal;
  mMax = maxVal > minVal ? maxVal : minVal;
  mStep = 1.0;
  mPrecision = 0;
  mDefault = Constrain(defaultVal);
  mValue.store(mDefault, std::memory_order_relaxed);
}

double IParam::Constrain(double plain) const {
  if (std::isnan(plain)) return mDefault;
  double v = plain;
  // Stepped (integer) parameters land on a step; doubles are continuous, their
  // step only sets the display precision.
  if (mType == Type::Int && std::isfinite(v)) v = std::round(v / mStep) * mStep;
  if (v < mMin) v = mMin;
  if (v > mMax) v = mMax;
  if (v == 0.0) v = 0.0;  // -0 and +0 are one value to a host
  // A double lands on the value its normalised form comes back as, so a host
  // that reads it normalised and sends it back changes nothing.
  if (mType != Type::Int) v = PlainOf(Normalise(v));
  return v;
}

double IParam::Normalise(double plain) const {
  const double range = mMax - mMin;
  if (!(range > 0.0)) return 0.0;
  const double n = (plain - mMin) / range;
  return n < 0.0 ? 0.0 : (n > 1.0 ? 1.0 : n);
}


// Several neighbouring doubles can share one normalised value; of those the
// one with the fewest decimal digits stands for all (10 rather than its
// neighbour 10.000000000000002). The plain values whose normalised form is n
// form one run of doubles (Normalise never decreases), found from
// min + n x range, or by bisection of the whole range when that guess is off.
// Either way the same run, so the same value.
double IParam::PlainOf(double normalized) const {
  if (!(mMax - mMin > 0.0)) return mMin;
  const int64_t first = OrderKey(mMin), last = OrderKey(mMax);
  const auto formOf = [this](int64_t key) { return Normalise(FromOrderKey(key)); };
  const auto inRun = [&](int64_t key) { return formOf(key) == normalized; };

  double guess = mMin + normalized * (mMax - mMin);
  guess = guess < mMin ? mMin : (guess > mMax ? mMax : guess);
  // The guess is a rounding or two away from the run, or from the gap
  // between two neighbours where n falls when no plain value has it.
  int64_t key = OrderKey(guess);
  int64_t runStart = 0, runEnd = -1;
  bool found = false;
  constexpr int kSteps = 4;
  for (int i = 0; i < kSteps && !found; ++i) {
    const double form = formOf(key);
    if (form == normalized) {
      runStart = RunEnd(key, first, inRun);
      runEnd = RunEnd(key, last, inRun);
      found = true;
    } else if (form < normalized && key < last) {
      if (formOf(key + 1) > normalized) {
        runEnd = key;
        runStart = key + 1;
        found = true;
      }
      ++key;
    } else if (form > normalized && key > first) {
      if (formOf(key - 1) < normalized) {
        runEnd = key - 1;
        runStart = key;
        found = true;
      }
      --key;
    } else {
      break;
    }
  }
  if (!found) {
    int64_t low = first, high = last;  // the lowest plain whose form is >= n
    while (low < high) {
      const int64_t mid = MidKey(low, high, false);
      if (formOf(mid) >= normalized) high = mid;
      else low = mid + 1;
    }
    runStart = low;
    low = first;
    high = last;  // the highest plain whose form is <= n
    while (low < high) {
      const int64_t mid = MidKey(low, high, true);
      if (formOf(mid) <= normalized) low = mid;
      else high = mid - 1;
    }
    runEnd = low;
  }
  if (runStart <= runEnd) return SimplestIn(FromOrderKey(runStart), FromOrderKey(runEnd));
  // No plain value has exactly this form: the nearer of the two around it.
  const double below = formOf(runEnd), above = formOf(runStart);
  return PlainOf(normalized - below <= above - normalized ? below : above);
}

double IParam::ToNormalized(double plain) const { return Normalise(Constrain(plain)); }

double IParam::FromNormalized(double normalized) const {
  if (std::isnan(normalized)) return mDefault;
  double n = normalized < 0.0 ? 0.0 : (normalized > 1.0 ? 1.0 : normalized);
  if (mType == Type::Int) return Constrain(mMin + n * (mMax - mMin));
  return PlainOf(n);
}

int IParam::StepCount() const {
  if (mType == Type::Int) return static_cast<int>(std::lround(mMax - mMin));
  return 0;
}

std::string IParam::DisplayText(double plain) const {
  char buf[64];
  double v = Constrain(plain);
  if (mType == Type::Int) {
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(std::lround(v)));
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", mPrecision, v);
    if (std::strcmp(buf, "-0") == 0 || (buf[0] == '-' && std::atof(buf) == 0.0)) std::memmove(buf, buf + 1, std::strlen(buf));
  }
  return buf;
}

bool IParam::Parse(const char* text, double& plainOut) const {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') ++text;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || !std::isfinite(v)) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') {
    // Only the parameter's own label may follow the number.
    size_t labelLen = mLabel.size();
    if (labelLen == 0 || std::strncmp(end, mLabel.c_str(), labelLen) != 0) return false;
    end += labelLen;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
  }
  plainOut = Constrain(v);
  return true;
}

}  // namespace plinth
