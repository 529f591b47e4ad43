// IParam: initialisation, constrained sets, normalisation, display and parse
// for the parameter kinds the product uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "DoubleBits.h"
#include "plinth/Param.h"

namespace {

using plinth::IParam;

// Range 20..2000 with step 1, default 200.
void Hz(IParam& p) {  // FreqLow
  p.InitDouble("FreqLow", 200, 20, 2000, 1, "Hz");
}
// Range -60..0 with step 0.1, default -20.
void Db(IParam& p) {  // ThreshLow
  p.InitDouble("ThreshLow", -20, -60, 0, 0.1, "dB");
}
// Range 1..20 with step 0.1 and label ":1", default 4.
void Ratio(IParam& p) {
  p.InitDouble("RatioLow", 4, 1, 20, 0.1, ":1");
}
// Range 0.1..300 with step 0.1, default 10.
void Ms(IParam& p) {  // Attack
  p.InitDouble("Attack", 10, 0.1, 300, 0.1, "ms");
}
// Integer range 0..4 with no label, default 0.
void Int(IParam& p) {  // LinkSlot
  p.InitInt("LinkSlot", 0, 0, 4, "");
}

TEST(IParam, InitialisersSetMetadataAndDefault) {
  IParam d;
  Db(d);
  EXPECT_STREQ(d.Name(), "ThreshLow");
  EXPECT_STREQ(d.Label(), "dB");
  EXPECT_EQ(d.GetType(), IParam::Type::Double);
  EXPECT_EQ(d.Min(), -60);
  EXPECT_EQ(d.Max(), 0);
  EXPECT_EQ(d.Default(), -20);
  EXPECT_EQ(d.Value(), -20);
  // A double parameter reports no discrete steps whatever its step size.
  EXPECT_EQ(d.StepCount(), 0);
  // The precision of one decimal follows from the step of 0.1.
  EXPECT_EQ(d.DisplayPrecision(), 1);

  IParam i;
  Int(i);
  EXPECT_EQ(i.GetType(), IParam::Type::Int);
  // The integers 0..4 give four steps.
  EXPECT_EQ(i.StepCount(), 4);
  EXPECT_EQ(i.Int(), 0);

  IParam clampedDefault;
  clampedDefault.InitDouble("x", 50, 0, 10, 0);
  // A default of 50 outside 0..10 is clamped to the maximum.
  EXPECT_EQ(clampedDefault.Default(), 10);
  IParam inverted;
  inverted.InitDouble("y", 0, 5, 1, 0);  // max below min collapses to min
  EXPECT_EQ(inverted.Max(), 5);
  // The value starts at min 5 because the default of 0 lies below the collapsed range.
  EXPECT_EQ(inverted.Value(), 5);
}

// A double is clamped but not rounded to its step (200.4 stays although Hz has step 1); only
// integers round, so 2.4 gives 2 and 2.6 gives 3.
TEST(IParam, SetClampsAndRoundsOnlyIntegersToTheirStep) {
  struct Case {
    void (*make)(IParam&);
    double in, out;
  } cases[] = {
      {Hz, 200.4, 200.4}, {Hz, 1e9, 2000},     {Hz, -5, 20},         {Hz, 19.6, 20},
      {Db, -20.04, -20.04}, {Db, 6.02, 0},     {Db, -99, -60},       {Ratio, 0.3, 1},
      {Ratio, 2.26, 2.26}, {Ms, 0.04, 0.1},    {Ms, 299.96, 299.96}, {Ms, 300.5, 300},
      {Int, 2.4, 2},      {Int, 2.6, 3},       {Int, 9, 4},          {Int, -1, 0},
      {Hz, std::numeric_limits<double>::infinity(), 2000},
      {Db, -std::numeric_limits<double>::infinity(), -60},
  };
  for (const Case& c : cases) {
    IParam p;
    c.make(p);
    p.Set(c.in);
    EXPECT_EQ(p.Value(), c.out) << p.Name() << " set " << c.in;
  }
  IParam p;
  Db(p);
  p.Set(-33.3);
  p.Set(std::nan(""));  // NaN falls back to the default, never stored
  // The result is the default -20, not the previous -33.3.
  EXPECT_EQ(p.Value(), -20);
}

TEST(IParam, NormalisationRoundTrips) {
  for (void (*make)(IParam&) : {Hz, Db, Ratio, Ms, Int}) {
    IParam p;
    make(p);
    EXPECT_EQ(p.ToNormalized(p.Min()), 0.0) << p.Name();
    EXPECT_EQ(p.ToNormalized(p.Max()), 1.0) << p.Name();
    // Normalised inputs outside 0..1 clamp to the ends, and NaN gives the default.
    EXPECT_EQ(p.FromNormalized(-3), p.Min()) << p.Name();
    EXPECT_EQ(p.FromNormalized(7), p.Max()) << p.Name();
    EXPECT_EQ(p.FromNormalized(std::nan("")), p.Default()) << p.Name();
    for (int k = 0; k <= 50; ++k) {
      // Constrain first, so integer points sit on their steps before the round trip.
      const double plain = p.Constrain(p.Min() + (p.Max() - p.Min()) * k / 50.0);
      EXPECT_NEAR(p.FromNormalized(p.ToNormalized(plain)), plain, 1e-12 * (p.Max() - p.Min()))
          << p.Name() << " " << plain;
    }
    p.SetNormalized(0.3);  // integers land on the nearest step, doubles exactly
    EXPECT_NEAR(p.Value(), p.Min() + 0.3 * (p.Max() - p.Min()),
                p.GetType() == IParam::Type::Int ? p.Step() / 2 : 1e-9) << p.Name();
    EXPECT_EQ(p.Value(), p.Constrain(p.Value())) << p.Name();
  }
  IParam flat;
  // A zero-width range maps 3 to 0 and any normalised value back to 3.
  flat.InitDouble("flat", 3, 3, 3, 0);
  EXPECT_EQ(flat.ToNormalized(3), 0.0);
  EXPECT_EQ(flat.FromNormalized(0.7), 3.0);
}

// A host stores a parameter normalised and sends it back (a session save and
// reload): the plain value must come back bit for bit, and whatever went
// through the round trip once must stay put.
TEST(IParam, NormalisedRoundTripIsExact) {
  // A span of a million with an upper bound of 1e-3 stresses the rounding in both directions.
  void (*wide)(IParam&) = [](IParam& p) { p.InitDouble("Wide", 0, -1e6, 1e-3, 0, ""); };
  for (void (*make)(IParam&) : {Hz, Db, Ratio, Ms, Int, wide}) {
    IParam p;
    make(p);
    SCOPED_TRACE(p.Name());
    std::vector<double> plains = {p.Default(), p.Min(), p.Max(), 10,  10.5,   0.1, -0.1,
                                  0.3,         -19.9,   299.9,   4.2, 1234.5, 1999};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> within(p.Min(), p.Max());
    for (int i = 0; i < 2000; ++i) plains.push_back(within(random));
    for (double x : plains) {
      // Only values the parameter can actually report are round-tripped.
      const double reported = p.Constrain(x);
      // Bit patterns are compared, so even a one-ulp or zero-sign difference fails.
      ASSERT_EQ(qbtest::Bits(p.FromNormalized(p.ToNormalized(reported))), qbtest::Bits(reported)) << x;
    }
    // What a user types is kept as typed: every value on a tenth (the
    // finest display step) over the whole range.
    if (p.GetType() == IParam::Type::Double) {
      // The loop is capped at ±1e5 tenths; for Wide, -1e6 * 10 = -1e7 is raised to -1e5, so the
      // loop runs about 1e5 times instead of 1e7.
      for (double tenths = std::max(std::ceil(p.Min() * 10), -1e5); tenths <= std::min(p.Max() * 10, 1e5); ++tenths) {
        const double typed = tenths / 10;
        ASSERT_EQ(qbtest::Bits(p.Constrain(typed)), qbtest::Bits(typed)) << typed;
      }
    }
    // Includes a subnormal-scale 1e-300 and the largest double below 1.
    std::vector<double> normals = {0.0, 1.0, 0.1, 1.0 / 3.0, 0.5, 0.9999999999999999, 1e-300};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 2000; ++i) normals.push_back(unit(random));
    for (double n : normals) {
      const double plain = p.FromNormalized(n);
      ASSERT_EQ(qbtest::Bits(p.FromNormalized(p.ToNormalized(plain))), qbtest::Bits(plain)) << n;
      // After one trip the normalised value must be a fixed point of the next trip.
      const double once = p.ToNormalized(plain);
      ASSERT_EQ(qbtest::Bits(p.ToNormalized(p.FromNormalized(once))), qbtest::Bits(once)) << n;
      if (p.GetType() == IParam::Type::Double) {
        EXPECT_LE(std::fabs(once - n), 1e-12) << "the normalised value moves by rounding only";
      }
    }
  }
}

// Decimals follow the step: Hz shows 1234.6 as "1235". Db shows -0.04 as "0.0", without a minus
// sign. Hz shows 5 as "20", so display clamps to the range first.
TEST(IParam, DisplayTextUsesTheStepsPrecision) {
  struct Case {
    void (*make)(IParam&);
    double value;
    const char* text;
  } cases[] = {
      {Hz, 200, "200"},     {Hz, 1234.6, "1235"}, {Db, -20, "-20.0"},  {Db, -0.04, "0.0"},
      {Db, -0.05, "-0.1"},  {Ratio, 4, "4.0"},    {Ratio, 20, "20.0"}, {Ms, 0.1, "0.1"},
      {Ms, 12.34, "12.3"},  {Int, 3, "3"},        {Int, 3.7, "4"},     {Hz, 5, "20"},
  };
  for (const Case& c : cases) {
    IParam p;
    c.make(p);
    EXPECT_EQ(p.DisplayText(c.value), c.text) << p.Name() << " " << c.value;
  }
}

// The label is accepted with or without spaces but must be the parameter's own. Parsed numbers are
// clamped: "+3" dB gives 0, "0.05 ms" gives 0.1 and "12" gives 4. "inf", "nan" and a null pointer
// are rejected.
TEST(IParam, ParseAcceptsTheNumberAndItsOwnLabel) {
  struct Case {
    void (*make)(IParam&);
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {Hz, "440", true, 440},        {Hz, "440 Hz", true, 440},     {Hz, " 440Hz ", true, 440},
      {Hz, "440 dB", false, 0},      {Hz, "Hz", false, 0},          {Hz, "", false, 0},
      {Hz, "1e3", true, 1000},       {Hz, "440.6", true, 440.6},    {Db, "-12.34 dB", true, -12.34},
      {Db, "+3", true, 0},           {Db, "inf", false, 0},         {Db, "nan dB", false, 0},
      {Ratio, "2.5:1", true, 2.5},   {Ratio, "2.5 :1", true, 2.5},  {Ratio, "2.5:2", false, 0},
      {Ms, "0.05 ms", true, 0.1},    {Int, "3", true, 3},           {Int, "3 x", false, 0},
      {Int, "12", true, 4},          {Hz, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    IParam p;
    c.make(p);
    // The sentinel shows whether a failed parse wrote to the output.
    double v = -999;
    EXPECT_EQ(p.Parse(c.text, v), c.ok) << p.Name() << " '" << (c.text ? c.text : "(null)") << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << p.Name() << " '" << c.text << "'";
    } else {
      EXPECT_EQ(v, -999) << "failed parse must leave the output alone";
    }
  }
}

TEST(IParam, DisplayAndParseRoundTripOverTheRange) {
  for (void (*make)(IParam&) : {Hz, Db, Ratio, Ms, Int}) {
    IParam p;
    make(p);
    for (int k = 0; k <= 200; ++k) {
      const double plain = p.Constrain(p.Min() + (p.Max() - p.Min()) * k / 200.0);
      const std::string text = p.DisplayText(plain);
      double back = 0;
      ASSERT_TRUE(p.Parse(text.c_str(), back)) << text;
      // What is shown is what parsing it gives back, to the shown precision.
      EXPECT_EQ(p.DisplayText(back), text) << p.Name();
      // Parsing shown text can be off by at most half a step, because display rounds to the step's
      // precision.
      EXPECT_NEAR(back, plain, p.Step() / 2 + 1e-9) << p.Name() << " '" << text << "'";
    }
  }
}

}  // namespace
