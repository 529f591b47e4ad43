// The Quellbridge CLAP module as a host sees it: entry, factory, descriptor,
// parameters, text conversions, state, and the audio paths of the format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ClapTestSupport.h"
#include "DoubleBits.h"

namespace {

// The only id the factory accepts. Matching is exact and case-sensitive: a longer id, a prefix, an
// empty string and an upper-case spelling are all refused.
constexpr const char* kId = "com.halvorn.quellbridge";

// Every test reaches the module through this helper. Callers treat a null result as a failed load
// and stop with ASSERT_TRUE.
qbhost::ClapModule* Module() { return qbtest::LoadOnce(QB_CLAP_MODULE_PATH); }

// Creates the plug-in at factory index 0. It returns null without a test failure when the module
// itself is missing. A failed creation is recorded as a failure, but null is still returned, so
// callers must ASSERT on the result.
std::unique_ptr<qbhost::ClapInstance> NewInstance() {
  qbhost::ClapModule* m = Module();
  if (!m) return nullptr;
  auto instance = m->CreateClapInstance(0);
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(instance);
  return instance;
}

TEST(QuellbridgeClapEntry, DeclaresClapVersionAndOneFactory) {
  qbhost::ClapModule* m = Module();
  ASSERT_TRUE(m);
  const clap_plugin_entry_t* entry = m->Entry();
  // The entry must announce CLAP 1.2.8. Only the plug-in factory id yields a factory: another
  // well-formed factory id and a null id both give null, without crashing.
  EXPECT_EQ(entry->clap_version.major, 1u);
  EXPECT_EQ(entry->clap_version.minor, 2u);
  EXPECT_EQ(entry->clap_version.revision, 8u);
  EXPECT_EQ(entry->get_factory("clap.plugin-factory"), m->Factory());
  EXPECT_EQ(entry->get_factory("clap.plugin-invalidation-factory"), nullptr);
  EXPECT_EQ(entry->get_factory(nullptr), nullptr);
  EXPECT_EQ(m->Factory()->get_plugin_count(m->Factory()), 1u);
}

TEST(QuellbridgeClapEntry, DescriptorHoldsTheIdentity) {
  qbhost::ClapModule* m = Module();
  ASSERT_TRUE(m);
  const clap_plugin_factory_t* f = m->Factory();
  const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 8u);
  EXPECT_STREQ(d->id, kId);
  EXPECT_STREQ(d->name, "Quellbridge");
  EXPECT_STREQ(d->vendor, "Halvorn");
  // EXPECT_STREQ against "" fails on a null pointer, so these fields must be present as empty
  // strings, not left null.
  EXPECT_STREQ(d->url, "");
  EXPECT_STREQ(d->manual_url, "");
  EXPECT_STREQ(d->support_url, "");
  EXPECT_STREQ(d->version, "1.2.0");
  EXPECT_STREQ(d->description, "Spectral dynamics processor with inter-plugin sidechain");
  ASSERT_TRUE(d->features);
  std::vector<std::string> features;
  // The feature list is a null-terminated array of strings; the loop stops at the first null
  // pointer.
  for (const char* const* p = d->features; *p; ++p) features.emplace_back(*p);
  EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "compressor", "spectral"}));
  // Index 1 is one past the only plug-in, and 0xffffffff checks that a huge index is refused
  // rather than wrapping to a valid slot.
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  EXPECT_EQ(f->get_plugin_descriptor(f, 0xffffffffu), nullptr);

  const std::vector<qbhost::PluginIdentity> plugins = m->Plugins();
  ASSERT_EQ(plugins.size(), 1u);
  // The host-side identity joins the descriptor's features with '|' in their declared order.
  EXPECT_EQ(plugins[0].category, "audio-effect|compressor|spectral");
}

TEST(QuellbridgeClapEntry, CreatesOnlyItsOwnId) {
  qbhost::ClapModule* m = Module();
  ASSERT_TRUE(m);
  for (const char* foreign : {"com.halvorn.quellbridgex", "com.halvorn", "", "COM.HALVORN.QUELLBRIDGE"}) {
    std::string error;
    EXPECT_EQ(m->CreateClapInstanceById(foreign, error), nullptr) << foreign;
  }
  const clap_plugin_factory_t* f = m->Factory();
  // Even the correct id is refused when no host is given.
  EXPECT_EQ(f->create_plugin(f, nullptr, kId), nullptr);  // a host is mandatory
  std::string error;
  auto instance = m->CreateClapInstanceById(kId, error);
  ASSERT_TRUE(instance) << error;
  EXPECT_STREQ(instance->Plugin()->desc->id, kId);
}

// This test leaves the module initialised again, so later tests sharing it still find a
// descriptor.
TEST(QuellbridgeClapEntry, DeinitDropsTheDescriptorAndInitRebuildsIt) {
  qbhost::ClapModule* m = Module();
  ASSERT_TRUE(m);
  const clap_plugin_entry_t* entry = m->Entry();
  const clap_plugin_factory_t* f = m->Factory();
  entry->deinit();
  EXPECT_EQ(f->get_plugin_descriptor(f, 0), nullptr);
  // A zero-initialised but non-null host, so the refusal after deinit comes from the dropped
  // descriptor and not from the missing-host rule.
  clap_host_t host{};
  EXPECT_EQ(f->create_plugin(f, &host, kId), nullptr);
  ASSERT_TRUE(entry->init(QB_CLAP_MODULE_PATH));
  // Calling init twice in a row must succeed and still leave exactly one usable descriptor.
  ASSERT_TRUE(entry->init(QB_CLAP_MODULE_PATH));  // a second init replaces the descriptor
  const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
  ASSERT_TRUE(d);
  EXPECT_STREQ(d->id, kId);
  EXPECT_TRUE(m->CreateClapInstance(0));
}

// One expected row per parameter: its range, its default, and whether the stepped flag must be
// set.
struct ExpectedParam {
  const char* name;
  double min, max, def;
  bool stepped;
};

TEST(QuellbridgeClapParams, FourteenParametersInIndexOrder) {
  const ExpectedParam expected[] = {
      {"FreqLow", 20, 2000, 200, false},   {"FreqHigh", 500, 20000, 5000, false}, {"ThreshLow", -60, 0, -20, false},
      {"ThreshMid", -60, 0, -20, false},   {"ThreshHigh", -60, 0, -20, false},    {"RatioLow", 1, 20, 4, false},
      {"RatioMid", 1, 20, 4, false},       {"RatioHigh", 1, 20, 4, false},        {"Attack", 0.1, 300, 10, false},
      {"Release", 5, 2000, 100, false},    {"Makeup", -12, 24, 0, false},         {"LinkSlot", 0, 4, 0, true},
      {"HP", 20, 1000, 20, false},         {"LP", 1000, 20000, 20000, false},
  };
  auto instance = NewInstance();
  ASSERT_TRUE(instance);
  const clap_plugin_params_t* params = instance->ParamsExt();
  ASSERT_TRUE(params);
  ASSERT_EQ(params->count(instance->Plugin()), 14u);
  for (uint32_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(expected[i].name);
    clap_param_info_t info{};
    ASSERT_TRUE(params->get_info(instance->Plugin(), i, &info));
    // Parameter ids equal their indices 0 to 13, so the id doubles as the index everywhere below.
    EXPECT_EQ(info.id, i);
    EXPECT_STREQ(info.name, expected[i].name);
    EXPECT_STREQ(info.module, "");
    EXPECT_DOUBLE_EQ(info.min_value, expected[i].min);
    EXPECT_DOUBLE_EQ(info.max_value, expected[i].max);
    EXPECT_DOUBLE_EQ(info.default_value, expected[i].def);
    // The flags must match exactly: automatable for all parameters, plus stepped only for
    // LinkSlot. Any extra flag fails the test.
    const uint32_t flags = CLAP_PARAM_IS_AUTOMATABLE | (expected[i].stepped ? static_cast<uint32_t>(CLAP_PARAM_IS_STEPPED) : 0u);
    EXPECT_EQ(info.flags, flags);
    // A new instance starts every parameter at its declared default.
    EXPECT_DOUBLE_EQ(instance->GetParam(i), expected[i].def);
  }
  clap_param_info_t info{};
  // Id 14 is one past the last parameter; it and 0xffffffff are refused by both get_info and
  // get_value.
  EXPECT_FALSE(params->get_info(instance->Plugin(), 14, &info));
  double v = 0;
  EXPECT_FALSE(params->get_value(instance->Plugin(), 14, &v));
  EXPECT_FALSE(params->get_value(instance->Plugin(), 0xffffffffu, &v));
}

// The cases pin down the formatting. Hz values are shown as whole numbers (1234.4 gives "1234
// Hz"). dB and ratio values get one decimal, and -0.04 shows as "0.0 dB", without a minus sign.
// Out-of-range values are clamped first: HP 5 shows "20 Hz", and LP 1e9 shows "20000 Hz".
TEST(QuellbridgeClapParams, ValueToTextShowsValueAndUnit) {
  struct Case {
    uint32_t id;
    double value;
    const char* text;
  } cases[] = {
      {0, 200, "200 Hz"},       {0, 1234.4, "1234 Hz"}, {1, 20000, "20000 Hz"}, {2, -20, "-20.0 dB"},
      {3, -0.04, "0.0 dB"},     {5, 4, "4.0:1"},        {7, 19.96, "20.0:1"},   {8, 0.1, "0.1 ms"},
      {9, 100, "100 ms"},       {10, 24, "24.0 dB"},    {11, 3, "3"},           {12, 5, "20 Hz"},
      {13, 1e9, "20000 Hz"},
  };
  auto instance = NewInstance();
  ASSERT_TRUE(instance);
  for (const Case& c : cases) EXPECT_EQ(instance->ValueToText(c.id, c.value), c.text) << c.id << " " << c.value;

  char tiny[4];
  // The 4-byte buffer holds three characters plus the terminator, so "5000 Hz" comes out as "500".
  // The call still reports success.
  ASSERT_TRUE(instance->ParamsExt()->value_to_text(instance->Plugin(), 1, 5000, tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "500");  // cut to the host's buffer, still terminated
  // An unknown id and a zero-length buffer both make value_to_text return false.
  EXPECT_FALSE(instance->ParamsExt()->value_to_text(instance->Plugin(), 14, 1, tiny, sizeof tiny));
  EXPECT_FALSE(instance->ParamsExt()->value_to_text(instance->Plugin(), 0, 1, tiny, 0));
}

// The cases pin down parsing. Surrounding spaces and the unit are optional. Parsed values are
// clamped to the range: 99999 gives 2000 for FreqLow, 0.04 ms gives 0.1, and LinkSlot 7 gives 4. A
// different unit ("kHz"), an empty string, "nan" and letters are refused.
TEST(QuellbridgeClapParams, TextToValueParsesWithOrWithoutUnit) {
  struct Case {
    uint32_t id;
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {0, "1234 Hz", true, 1234},   {0, "  567  ", true, 567},    {0, "99999", true, 2000},
      {2, "-12.34 dB", true, -12.34}, {5, "2.5:1", true, 2.5},     {8, "0.04 ms", true, 0.1},
      {11, "2", true, 2},           {11, "7", true, 4},           {0, "abc", false, 0},
      {0, "12 kHz", false, 0},      {2, "", false, 0},            {2, "nan", false, 0},
  };
  auto instance = NewInstance();
  ASSERT_TRUE(instance);
  for (const Case& c : cases) {
    // Seeded with -999, so a parse that reports success without writing a value shows up as a
    // wrong number.
    double v = -999;
    EXPECT_EQ(instance->TextToValue(c.id, c.text, v), c.ok) << c.id << " '" << c.text << "'";
    if (c.ok) {
      EXPECT_NEAR(v, c.value, 1e-9) << c.id << " '" << c.text << "'";
    }
  }
  // Every parameter's text parses back to the value it shows.
  for (const qbhost::ParamInfo& p : instance->Params()) {
    // The fourth point lies inside the range. For FreqLow it is 0.37*20 + 0.63*2000 = 1267.4,
    // shown as "1267 Hz". Because the text rounds, the round trip compares texts, not values.
    for (double v : {p.minValue, p.defaultValue, p.maxValue, 0.37 * p.minValue + 0.63 * p.maxValue}) {
      const std::string text = instance->ValueToText(p.id, v);
      double back = 0;
      ASSERT_TRUE(instance->TextToValue(p.id, text, back)) << p.name << " '" << text << "'";
      EXPECT_EQ(instance->ValueToText(p.id, back), text) << p.name;
    }
  }
}

TEST(QuellbridgeClapState, SaveLoadSaveIsByteIdentical) {
  auto a = NewInstance();
  ASSERT_TRUE(a);
  a->SetParam(0, 321);
  a->SetParam(4, -33.3);
  a->SetParam(11, 3);
  a->SetParam(13, 12345);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->SaveState(saved));
  ASSERT_FALSE(saved.empty());

  // The same saved bytes are loaded with stream piece sizes 0, 1 and 7. Each load must reproduce
  // the values and re-save to identical bytes.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    auto b = NewInstance();
    ASSERT_TRUE(b);
    b->SetStreamPieceSize(piece);
    ASSERT_TRUE(b->LoadState(saved));
    // A load must make exactly one parameter rescan request, and that request must include the
    // values flag.
    EXPECT_EQ(b->Record().rescans.load(), 1);
    EXPECT_TRUE(b->Record().rescanFlags.load() & CLAP_PARAM_RESCAN_VALUES);
    std::vector<uint8_t> again;
    ASSERT_TRUE(b->SaveState(again));
    EXPECT_EQ(again, saved);
    EXPECT_DOUBLE_EQ(b->GetParam(0), 321);
    EXPECT_DOUBLE_EQ(b->GetParam(4), -33.3);
    EXPECT_DOUBLE_EQ(b->GetParam(11), 3);
    EXPECT_DOUBLE_EQ(b->GetParam(13), 12345);
    qbtest::ExpectNoViolations(*b);
  }
}

// A host reads each value and sends it back (a session saved, reopened and
// saved again): nothing may change, not even the last bit.
TEST(QuellbridgeClapState, ValuesAHostSendsBackChangeNothing) {
  auto a = NewInstance();
  ASSERT_TRUE(a);
  const clap_plugin_params_t* params = a->ParamsExt();
  ASSERT_TRUE(params);
  // A fixed seed, so the 50 random values per parameter are the same on every run.
  std::mt19937_64 random(5);
  for (uint32_t i = 0; i < params->count(a->Plugin()); ++i) {
    clap_param_info_t info{};
    ASSERT_TRUE(params->get_info(a->Plugin(), i, &info));
    SCOPED_TRACE(info.name);
    // The fixed values are shared by all parameters, so some fall outside a given range; those are
    // skipped below.
    std::vector<double> plains = {info.default_value, info.min_value, info.max_value, 10, 0.1, -0.1, 4.2, -33.3,
                                  1234.5};
    std::uniform_real_distribution<double> within(info.min_value, info.max_value);
    for (int k = 0; k < 50; ++k) plains.push_back(within(random));
    for (double x : plains) {
      if (x < info.min_value || x > info.max_value) continue;
      a->SetParam(i, x);
      const double read = a->GetParam(i);
      a->SetParam(i, read);
      // Writing back a value read from the plug-in must not move it by even one bit. Comparing
      // Bits also tells apart values that == treats as equal, such as 0.0 and -0.0.
      ASSERT_EQ(qbtest::Bits(a->GetParam(i)), qbtest::Bits(read)) << x;
      // Values with at most one decimal, such as 1234.5 (1234.5 * 10 = 12345 exactly), must read
      // back exactly as set. Random values with more digits are only held to the stable round trip
      // above.
      if (!(info.flags & CLAP_PARAM_IS_STEPPED) && x * 10 == std::round(x * 10)) {
        EXPECT_EQ(read, x) << "a typed value is kept as typed";
      }
    }
  }
  // After the loop Attack holds a random value; 10 gives a known value to check after the reload.
  a->SetParam(8, 10.0);  // Attack
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->SaveState(saved));
  auto b = NewInstance();
  ASSERT_TRUE(b->LoadState(saved));
  // The host reads each parameter and writes it straight back; the re-saved state must equal the
  // original bytes.
  for (uint32_t i = 0; i < params->count(b->Plugin()); ++i) b->SetParam(i, b->GetParam(i));
  std::vector<uint8_t> again;
  ASSERT_TRUE(b->SaveState(again));
  EXPECT_EQ(again, saved);
  EXPECT_EQ(b->GetParam(8), 10.0);
}

TEST(QuellbridgeClapState, TruncatedStateIsRefusedAndHarmless) {
  auto a = NewInstance();
  ASSERT_TRUE(a);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->SaveState(saved));
  // The cuts keep nothing, one byte, half, and all but the last byte. Whether or not a cut load
  // succeeds, every parameter must stay in range and processing must give finite output.
  for (size_t keep : {size_t{0}, size_t{1}, saved.size() / 2, saved.size() - 1}) {
    auto b = NewInstance();
    ASSERT_TRUE(b);
    // Cast because the iterator offset is signed while keep is a size_t.
    std::vector<uint8_t> cut(saved.begin(), saved.begin() + static_cast<long>(keep));
    // Only the trailing editor size may be missing for a load to succeed.
    EXPECT_EQ(b->LoadState(cut), keep >= 346) << keep;
    for (const qbhost::ParamInfo& p : b->Params()) {
      const double v = b->GetParam(p.id);
      EXPECT_TRUE(v >= p.minValue && v <= p.maxValue) << p.name << " " << v;
    }
    // Activation and processing must still work after a refused or partial load.
    ASSERT_TRUE(b->Activate(48000, 256));
    std::vector<double> l(256, 0.25), r(256, -0.25), ol(256), orr(256);
    const double* in[] = {l.data(), r.data()};
    double* out[] = {ol.data(), orr.data()};
    EXPECT_TRUE(b->Process(in, 2, out, 2, 256));
    EXPECT_TRUE(qbtest::AllFinite(ol) && qbtest::AllFinite(orr));
  }
}

TEST(QuellbridgeClapProcess, ParameterEventsArriveWithTheBlock) {
  auto instance = NewInstance();
  ASSERT_TRUE(instance);
  ASSERT_TRUE(instance->Activate(48000, 128));
  instance->SetParam(10, 6.5);
  instance->SetParam(11, 2);
  // Id 99 names no parameter; the value is dropped and the later steps are unaffected.
  instance->SetParam(99, 1);  // unknown ids are ignored
  // Makeup stays at its default 0 because SetParam values are applied only when the next block is
  // processed.
  EXPECT_DOUBLE_EQ(instance->GetParam(10), 0);  // still queued
  std::vector<double> l(128), r(128), ol(128), orr(128);
  const double* in[] = {l.data(), r.data()};
  double* out[] = {ol.data(), orr.data()};
  ASSERT_TRUE(instance->Process(in, 2, out, 2, 0));  // an empty block still takes the events
  EXPECT_DOUBLE_EQ(instance->GetParam(10), 6.5);
  EXPECT_DOUBLE_EQ(instance->GetParam(11), 2);
  // Values set by the host must not be reported back as changes made by the plug-in.
  EXPECT_TRUE(instance->TakeParamChangesFromPlugin().empty());  // host changes are not echoed
  qbtest::ExpectNoViolations(*instance);
}

// Runs `frames` of a stereo test signal through a fresh instance in blocks of
// `block`, announcing `maxBlock`; 32-bit when asked.
std::vector<double> Render(int frames, int block, int maxBlock, bool float32, int outChannels = 2,
                           bool sideChainNoise = false) {
  auto instance = NewInstance();
  if (!instance) return {};
  EXPECT_TRUE(instance->Activate(48000, maxBlock, true));
  const std::vector<double> l = qbtest::Sine(frames, 440, 48000, 0.5);
  const std::vector<double> r = qbtest::Sine(frames, 1250, 48000, 0.3, 1.0);
  // The second input pair carries noise of amplitude 0.9 (seed 7) or silence. The same vector
  // feeds both sidechain channels.
  const std::vector<double> side = qbtest::Noise(frames, sideChainNoise ? 0.9 : 0.0, 7);
  std::vector<double> result;
  std::vector<double> o0(static_cast<size_t>(block)), o1(static_cast<size_t>(block));
  std::vector<float> f[4], fo0(static_cast<size_t>(block)), fo1(static_cast<size_t>(block));
  for (int pos = 0; pos < frames; pos += block) {
    // The last block may be short. For example, 6000 frames in blocks of 256 give 23 full blocks
    // (5888 frames) and then one of 112.
    const int n = std::min(block, frames - pos);
    bool ok;
    if (float32) {
      const std::vector<double>* src[4] = {&l, &r, &side, &side};
      // Each channel's slice is copied into a float buffer, converting the samples, before the
      // 32-bit call.
      for (int c = 0; c < 4; ++c) f[c].assign(src[c]->begin() + pos, src[c]->begin() + pos + n);
      const float* in[] = {f[0].data(), f[1].data(), f[2].data(), f[3].data()};
      float* out[] = {fo0.data(), fo1.data()};
      ok = instance->ProcessFloat(in, 4, out, outChannels, n);
      for (int i = 0; i < n; ++i) {
        // The float results are widened back to double, so both paths give comparable vectors.
        o0[i] = fo0[i];
        o1[i] = fo1[i];
      }
    } else {
      const double* in[] = {l.data() + pos, r.data() + pos, side.data() + pos, side.data() + pos};
      double* out[] = {o0.data(), o1.data()};
      ok = instance->Process(in, 4, out, outChannels, n);
    }
    EXPECT_TRUE(ok);
    for (int i = 0; i < n; ++i) {
      result.push_back(o0[i]);
      // Stereo output is stored interleaved (left, right). A mono render stores only channel 0, so
      // it yields exactly frames values.
      if (outChannels > 1) result.push_back(o1[i]);
    }
  }
  qbtest::ExpectNoViolations(*instance);
  return result;
}

// Finds the largest absolute difference and reports its index. A size mismatch aborts only this
// helper, since ASSERT returns from the function it is in.
void ExpectClose(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
  ASSERT_EQ(a.size(), b.size());
  size_t worst = 0;
  double worstDiff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::fabs(a[i] - b[i]) > worstDiff) {
      worstDiff = std::fabs(a[i] - b[i]);
      worst = i;
    }
  }
  EXPECT_LE(worstDiff, tolerance) << "at sample " << worst;
}

TEST(QuellbridgeClapProcess, FloatAndDoubleBuffersGiveTheSameAudio) {
  const std::vector<double> d = Render(6000, 256, 256, false);
  const std::vector<double> f = Render(6000, 256, 256, true);
  ASSERT_TRUE(qbtest::AllFinite(d));
  // The loose tolerance allows for the precision lost when input and output pass through 32-bit
  // floats.
  ExpectClose(d, f, 1e-5);
}

TEST(QuellbridgeClapProcess, BlocksLongerThanAnnouncedAreProcessedInPieces) {
  const std::vector<double> whole = Render(6000, 500, 512, false);
  // Both renders use blocks of 500. One announces 512, the other 64, so every 500-frame block
  // exceeds the announced size and must still match the whole-block result to 1e-9.
  const std::vector<double> pieces = Render(6000, 500, 64, false);
  ExpectClose(whole, pieces, 1e-9);
}

TEST(QuellbridgeClapProcess, SecondInputHasNoInfluence) {
  // Tolerance 0: noise on the sidechain input must leave every output sample bit for bit the same
  // as silence.
  ExpectClose(Render(4096, 256, 256, false, 2, false), Render(4096, 256, 256, false, 2, true), 0.0);
}

TEST(QuellbridgeClapProcess, MonoOutputIsFinite) {
  // 3000 frames in ten blocks of 300 with one output channel give one value per frame.
  const std::vector<double> mono = Render(3000, 300, 300, false, 1);
  EXPECT_EQ(mono.size(), 3000u);
  EXPECT_TRUE(qbtest::AllFinite(mono));
}

TEST(QuellbridgeClapLatency, AnnouncedOnlyInsideActivate) {
  auto instance = NewInstance();
  ASSERT_TRUE(instance);
  int known = instance->Latency();
  EXPECT_EQ(known, 2048) << "twice the default transform before the first activation";
  int notified = 0;
  // The true delay of the path: twice the transform length for the rate.
  const std::pair<double, int> rates[] = {{22050, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096},
                                          {192000, 8192}, {44100, 2048}};
  for (auto [rate, expected] : rates) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(instance->Activate(rate, 512));
    const int latency = instance->Latency();
    EXPECT_EQ(latency, expected);
    if (latency != known) ++notified;
    known = latency;
    EXPECT_EQ(instance->LatencyChangeNotifications(), notified);
    // Each rate gets its own activation; deactivating first is what allows the next Activate to
    // apply a new rate.
    instance->Deactivate();
  }
  // Latency changes made inside activate must be announced without any restart request.
  EXPECT_EQ(instance->Record().restartRequests.load(), 0);
  qbtest::ExpectNoViolations(*instance);
}

// A transport jump: the host calls reset on the audio thread between blocks.
TEST(QuellbridgeClapProcess, ResetForgetsEverythingHeardBefore) {
  constexpr int kBlock = 256, kBlocks = 40;
  // fresh never hears the first ten noise blocks, so it serves as the reference for what follows a
  // reset.
  auto instance = NewInstance(), fresh = NewInstance();
  ASSERT_TRUE(instance && fresh);
  ASSERT_TRUE(instance->Activate(48000, kBlock));
  ASSERT_TRUE(fresh->Activate(48000, kBlock));
  const std::vector<double> noise = qbtest::Noise(kBlock * kBlocks, 0.8, 5), silence(kBlock, 0.0);
  std::vector<double> o0(kBlock), o1(kBlock), r0(kBlock), r1(kBlock);
  double* out[] = {o0.data(), o1.data()};
  double* ref[] = {r0.data(), r1.data()};
  auto noiseBlock = [&](int k) { return noise.data() + static_cast<size_t>(k) * kBlock; };
  const clap_plugin_t* plugin = instance->Plugin();

  for (int k = 0; k < kBlocks; ++k) {
    const double* in[] = {noiseBlock(k), noiseBlock(k)};
    ASSERT_TRUE(instance->Process(in, 2, out, 2, kBlock));
  }
  // After 40 blocks (10240 samples) the delayed noise has reached the output, so the reset below
  // has something to discard.
  ASSERT_NE(o0[kBlock - 1], 0.0) << "the delayed noise is coming out";

  // Silence after the reset: silence out, although 2N samples of noise were
  // still on their way.
  plugin->reset(plugin);
  for (int k = 0; k < kBlocks; ++k) {
    const double* in[] = {silence.data(), silence.data()};
    ASSERT_TRUE(instance->Process(in, 2, out, 2, kBlock));
    for (int i = 0; i < kBlock; ++i) {
      // Every sample must be exactly zero, not merely small.
      ASSERT_EQ(o0[i], 0.0) << "block " << k << " sample " << i;
      ASSERT_EQ(o1[i], 0.0) << "block " << k << " sample " << i;
    }
  }

  // Reset in the middle of the noise: from then on exactly what an instance
  // that never heard the noise before gives.
  for (int k = 0; k < 10; ++k) {
    const double* in[] = {noiseBlock(k), noiseBlock(k)};
    ASSERT_TRUE(instance->Process(in, 2, out, 2, kBlock));
  }
  plugin->reset(plugin);
  // From block 10 on, both instances get the same input, and their outputs must be equal vectors,
  // sample for sample.
  for (int k = 10; k < kBlocks; ++k) {
    const double* in[] = {noiseBlock(k), noiseBlock(k)};
    ASSERT_TRUE(instance->Process(in, 2, out, 2, kBlock));
    ASSERT_TRUE(fresh->Process(in, 2, ref, 2, kBlock));
    ASSERT_EQ(o0, r0) << "block " << k;
    ASSERT_EQ(o1, r1) << "block " << k;
  }
  qbtest::ExpectNoViolations(*instance);
}

TEST(QuellbridgeClapPorts, MainStereoPairAndStereoSidechain) {
  auto instance = NewInstance();
  ASSERT_TRUE(instance);
  const clap_plugin_audio_ports_t* ports = instance->AudioPortsExt();
  ASSERT_TRUE(ports);
  // Two inputs (main and sidechain) and one output. The main input is paired in place with output
  // 0, while the sidechain has no pair. Indexes past the end are refused.
  ASSERT_EQ(ports->count(instance->Plugin(), true), 2u);
  ASSERT_EQ(ports->count(instance->Plugin(), false), 1u);
  clap_audio_port_info_t info{};
  ASSERT_TRUE(ports->get(instance->Plugin(), 0, true, &info));
  EXPECT_EQ(info.channel_count, 2u);
  EXPECT_TRUE(info.flags & CLAP_AUDIO_PORT_IS_MAIN);
  EXPECT_STREQ(info.port_type, CLAP_PORT_STEREO);
  EXPECT_EQ(info.in_place_pair, 0u);
  ASSERT_TRUE(ports->get(instance->Plugin(), 1, true, &info));
  EXPECT_EQ(info.channel_count, 2u);
  EXPECT_FALSE(info.flags & CLAP_AUDIO_PORT_IS_MAIN);
  EXPECT_STREQ(info.name, "Sidechain");
  EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
  ASSERT_TRUE(ports->get(instance->Plugin(), 0, false, &info));
  EXPECT_EQ(info.channel_count, 2u);
  EXPECT_TRUE(info.flags & CLAP_AUDIO_PORT_IS_MAIN);
  EXPECT_EQ(info.in_place_pair, 0u);
  EXPECT_FALSE(ports->get(instance->Plugin(), 1, false, &info));
  EXPECT_FALSE(ports->get(instance->Plugin(), 2, true, &info));
}

}  // namespace
