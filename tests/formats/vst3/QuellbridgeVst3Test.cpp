// The Quellbridge VST3 module as a host sees it: loaded from its bundle with
// dlopen, driven through the VST3 interfaces.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "AllocationCounter.h"
#include "DoubleBits.h"
#include "Vst3Host.h"
#include "Vst3TestAudio.h"
#include "core/Identity.h"
#include "core/Parameters.h"

using namespace Steinberg;
using namespace Steinberg::Vst;
using vst3test::Channels;

namespace {

// The bypass parameter's id, kept apart from the regular ids 0..kNumParams-1; in the controller's
// list it still sits at index kNumParams, so only for bypass do list index and id differ.
constexpr ParamID kBypassId = 65536;

// Opens one module per suite and shares it across every test; each test makes its own instances
// from it, so no instance state carries from test to test.
class QuellbridgeVst3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() moves ownership into the raw static pointer, which TearDownTestSuite deletes after
    // the last test of the suite.
    sModule = qbhost::OpenVst3Module(QB_VST3_MODULE_PATH, error).release();
    ASSERT_NE(sModule, nullptr) << error;
  }
  static void TearDownTestSuite() {
    // Runs after every test body has ended, so all instances created through NewInstance have
    // already been destroyed before the module goes.
    delete sModule;
    sModule = nullptr;
  }
  std::unique_ptr<qbhost::Vst3Instance> NewInstance() {
    // Creates class index 0, the only class the factory publishes; the failure is non-fatal here,
    // so callers that go on to use the instance check it with ASSERT_TRUE themselves.
    auto instance = sModule->CreateVst3Instance(0);
    EXPECT_NE(instance, nullptr);
    return instance;
  }
  static qbhost::Vst3Module* sModule;
};
qbhost::Vst3Module* QuellbridgeVst3::sModule = nullptr;

// Copies at most 16 bytes into a zeroed TUID, so a shorter input is padded with zeros; it only
// formats the failure message when the raw class id comparison fails.
std::string Hex(const uint8_t* bytes, size_t n) {
  TUID id{};
  std::memcpy(id, bytes, std::min<size_t>(n, 16));
  return qbhost::ClassIdToHex(id);
}

// Runs `blocks` blocks of the same deterministic signal through an instance.
template <typename Sample>
Channels<Sample> Render(qbhost::Vst3Instance& inst, int blocks, int frames, bool inPlace = false, int nIn = 2) {
  // Output of all blocks laid end to end: block b occupies samples b*frames to b*frames+frames-1,
  // e.g. with 512 frames block 3 starts at sample 1536.
  Channels<Sample> all(2, blocks * frames);
  for (int b = 0; b < blocks; ++b) {
    Channels<Sample> in(nIn, frames);
    // The start offset b*frames makes consecutive blocks one continuous signal rather than the
    // same block repeated.
    vst3test::FillSignal(in, 1, static_cast<int64_t>(b) * frames);
    Channels<Sample> out(2, frames);
    // In place, the output pointers are the first two input channels, so the processor overwrites
    // its own input; the copy below must read from whichever buffer was used.
    Sample* const* outPtrs = inPlace ? in.Ptrs() : out.Ptrs();
    // An 8-byte sample selects the 64-bit path, anything else the 32-bit path.
    if constexpr (sizeof(Sample) == 8)
      EXPECT_TRUE(inst.Process(in.ConstPtrs(), nIn, outPtrs, 2, frames));
    else
      EXPECT_TRUE(inst.ProcessFloat(in.ConstPtrs(), nIn, outPtrs, 2, frames));
    // in and out are rebuilt each block, so each block's output is copied out before they go away.
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < frames; ++i) all.data[c][static_cast<size_t>(b * frames + i)] = outPtrs[c][i];
  }
  return all;
}

TEST_F(QuellbridgeVst3, FactoryPublishesExactlyTheQuellbridgeClass) {
  IPluginFactory* factory = sModule->Factory();
  PFactoryInfo info;
  ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
  EXPECT_STREQ(info.vendor, "Halvorn");
  EXPECT_STREQ(info.url, "");
  EXPECT_STREQ(info.email, "");
  // Both factory-level and per-class info are compared field by field against fixed values,
  // including empty strings.
  EXPECT_EQ(info.flags, 16);
  ASSERT_EQ(factory->countClasses(), 1);

  PClassInfo ci;
  ASSERT_EQ(factory->getClassInfo(0, &ci), kResultOk);
  // The class id is checked as hex text and as raw bytes; if the bytes differ, the message shows
  // them in hex.
  EXPECT_EQ(qbhost::ClassIdToHex(ci.cid), "F2AEE70D00DE4F4E4876726E48767162");
  const uint8_t expected[16] = {0xF2, 0xAE, 0xE7, 0x0D, 0x00, 0xDE, 0x4F, 0x4E,
                                0x48, 0x76, 0x72, 0x6E, 0x48, 0x76, 0x71, 0x62};
  EXPECT_EQ(std::memcmp(ci.cid, expected, 16), 0) << Hex(reinterpret_cast<const uint8_t*>(ci.cid), 16);
  EXPECT_EQ(ci.cardinality, 0x7FFFFFFF);
  EXPECT_STREQ(ci.category, "Audio Module Class");
  EXPECT_STREQ(ci.name, "Quellbridge");
  // countClasses is 1, so index 1 must be refused.
  EXPECT_NE(factory->getClassInfo(1, &ci), kResultOk);

  IPluginFactory3* factory3 = nullptr;
  // queryInterface adds a reference, which the release below gives back.
  ASSERT_EQ(factory->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&factory3)), kResultOk);
  PClassInfo2 ci2;
  ASSERT_EQ(factory3->getClassInfo2(0, &ci2), kResultOk);
  EXPECT_EQ(ci2.classFlags, 2u);
  EXPECT_STREQ(ci2.subCategories, "Fx|Dynamics");
  // The per-class vendor is empty even though the factory-level vendor is set.
  EXPECT_STREQ(ci2.vendor, "");
  EXPECT_STREQ(ci2.version, "1.2.0");
  EXPECT_STREQ(ci2.sdkVersion, "VST 3.8.0");
  PClassInfoW ciw;
  ASSERT_EQ(factory3->getClassInfoUnicode(0, &ciw), kResultOk);
  EXPECT_EQ(qbhost::FromString128(ciw.name), "Quellbridge");
  EXPECT_EQ(qbhost::FromString128(ciw.version), "1.2.0");
  EXPECT_EQ(qbhost::FromString128(ciw.sdkVersion), "VST 3.8.0");
  EXPECT_EQ(std::memcmp(ciw.cid, expected, 16), 0);
  factory3->release();

  // The host's own summary of the module: its category is the subcategory string, not the class
  // category.
  const auto plugins = sModule->Plugins();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].name, "Quellbridge");
  EXPECT_EQ(plugins[0].vendor, "Halvorn");
  EXPECT_EQ(plugins[0].version, "1.2.0");
  EXPECT_EQ(plugins[0].category, "Fx|Dynamics");
}

TEST_F(QuellbridgeVst3, EntryPointsShareOneFactoryAndCountNestedEntries) {
  void* handle = sModule->LibraryHandle();
  // Symbols are looked up on the library the fixture already loaded, so these calls act on the
  // same module state the other tests use.
  auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
  auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
  auto exitFn = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"));
  ASSERT_TRUE(getFactory && entry && exitFn);
  // Nothing else is exported.
  EXPECT_EQ(dlsym(handle, "qb_probe_stats"), nullptr);

  // A repeated GetPluginFactory returns the same object and adds a reference; release returning 1
  // shows that only the host's reference is left.
  IPluginFactory* again = getFactory();
  EXPECT_EQ(again, sModule->Factory());
  EXPECT_EQ(again->release(), 1u);  // the host's own reference remains

  // Entry and exit are counted: the host's entry plus this one makes 2, two exits bring it to 0, a
  // third exit is refused, and the final entry restores the count of 1 that the rest of the suite
  // relies on.
  EXPECT_TRUE(entry(handle));
  EXPECT_TRUE(exitFn());
  EXPECT_TRUE(exitFn());   // the host's entry
  EXPECT_FALSE(exitFn());  // no entry left
  EXPECT_TRUE(entry(handle));

  // A second host loading the bundle directory meets the same factory.
  std::string error;
  // Opens the bundle directory rather than the binary path, yet must land on the same factory
  // object.
  auto second = qbhost::OpenVst3Module(QB_VST3_BUNDLE_PATH, error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(second->Factory(), sModule->Factory());
  EXPECT_NE(second->CreateVst3Instance(0), nullptr);
  // Closing the second host must not disturb the first: a new instance from the fixture's module
  // still has to succeed.
  second.reset();
  EXPECT_NE(NewInstance(), nullptr);
}

TEST_F(QuellbridgeVst3, IsOneSingleComponentObject) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->SingleComponent());
  TUID controllerId;
  // kResultFalse, because component and controller are one object and there is no separate
  // controller class.
  EXPECT_EQ(inst->Component()->getControllerClassId(controllerId), kResultFalse);
  // Two audio inputs (main and aux) and one output; no event input.
  EXPECT_EQ(inst->Component()->getBusCount(kAudio, kInput), 2);
  EXPECT_EQ(inst->Component()->getBusCount(kAudio, kOutput), 1);
  EXPECT_EQ(inst->Component()->getBusCount(kEvent, kInput), 0);
  BusInfo main{}, aux{}, out{};
  ASSERT_EQ(inst->Component()->getBusInfo(kAudio, kInput, 0, main), kResultOk);
  ASSERT_EQ(inst->Component()->getBusInfo(kAudio, kInput, 1, aux), kResultOk);
  ASSERT_EQ(inst->Component()->getBusInfo(kAudio, kOutput, 0, out), kResultOk);
  EXPECT_EQ(main.busType, kMain);
  EXPECT_EQ(main.channelCount, 2);
  EXPECT_NE(main.flags & BusInfo::kDefaultActive, 0u);
  EXPECT_EQ(aux.busType, kAux);
  EXPECT_EQ(aux.channelCount, 2);
  // The aux input is stereo and not active by default.
  EXPECT_EQ(aux.flags & BusInfo::kDefaultActive, 0u);
  EXPECT_EQ(out.channelCount, 2);
  // Bus index 2 is out of range and must be refused.
  EXPECT_NE(inst->Component()->getBusInfo(kAudio, kInput, 2, aux), kResultOk);
  EXPECT_EQ(inst->Processor()->canProcessSampleSize(kSample32), kResultTrue);
  EXPECT_EQ(inst->Processor()->canProcessSampleSize(kSample64), kResultTrue);
}

TEST_F(QuellbridgeVst3, PublishesTheFourteenParametersThenBypass) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  const auto params = inst->Params();
  // One entry per spec plus bypass at the end.
  ASSERT_EQ(params.size(), static_cast<size_t>(qb::kNumParams + 1));
  for (int i = 0; i < qb::kNumParams; ++i) {
    const qb::ParamSpec& s = qb::kParamSpecs[i];
    const qbhost::ParamInfo& p = params[static_cast<size_t>(i)];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(p.id, static_cast<uint32_t>(i));
    EXPECT_EQ(p.name, s.name);
    EXPECT_EQ(p.label, s.label);
    EXPECT_DOUBLE_EQ(p.minValue, s.minValue);
    EXPECT_DOUBLE_EQ(p.maxValue, s.maxValue);
    EXPECT_NEAR(p.defaultValue, s.defaultValue, 1e-9);
    // Integer parameters report max minus min as their step count, e.g. a range of 1 to 4 gives 3;
    // continuous ones report 0.
    EXPECT_EQ(p.stepCount, s.isInt ? static_cast<int>(s.maxValue - s.minValue) : 0);
    EXPECT_TRUE(p.automatable);
    EXPECT_FALSE(p.isBypass);
    // Compared with a tolerance because the value a fresh instance reports passes through the
    // normalised mapping.
    EXPECT_NEAR(inst->GetParam(p.id), s.defaultValue, 1e-9);
    ParameterInfo raw{};
    ASSERT_EQ(inst->Controller()->getParameterInfo(i, raw), kResultOk);
    EXPECT_EQ(raw.flags, ParameterInfo::kCanAutomate);
  }
  const qbhost::ParamInfo& bypass = params.back();
  EXPECT_EQ(bypass.id, kBypassId);
  EXPECT_EQ(bypass.name, "Bypass");
  EXPECT_EQ(bypass.stepCount, 1);
  EXPECT_EQ(bypass.minValue, 0.0);
  EXPECT_EQ(bypass.maxValue, 1.0);
  EXPECT_EQ(bypass.defaultValue, 0.0);
  ParameterInfo raw{};
  ASSERT_EQ(inst->Controller()->getParameterInfo(qb::kNumParams, raw), kResultOk);
  // Bypass alone carries the list and bypass flags besides automation.
  EXPECT_EQ(raw.flags, ParameterInfo::kCanAutomate | ParameterInfo::kIsList | ParameterInfo::kIsBypass);
  // Indices one past bypass and below zero are refused.
  EXPECT_NE(inst->Controller()->getParameterInfo(qb::kNumParams + 1, raw), kResultOk);
  EXPECT_NE(inst->Controller()->getParameterInfo(-1, raw), kResultOk);
}

TEST_F(QuellbridgeVst3, ParameterTextRoundTrips) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  for (int i = 0; i < qb::kNumParams; ++i) {
    const qb::ParamSpec& s = qb::kParamSpecs[i];
    SCOPED_TRACE(s.name);
    for (double norm : {0.0, 0.1, 0.37, 0.5, 0.93, 1.0}) {
      // Each normalised probe value must map inside the plain range before its text is tested.
      const double plain = inst->Controller()->normalizedParamToPlain(static_cast<ParamID>(i), norm);
      ASSERT_GE(plain, s.minValue);
      ASSERT_LE(plain, s.maxValue);
      const std::string text = inst->ValueToText(static_cast<uint32_t>(i), plain);
      ASSERT_FALSE(text.empty());
      double back = -1e9;
      ASSERT_TRUE(inst->TextToValue(static_cast<uint32_t>(i), text, back)) << text;
      // Parsing may round to the parameter's step, so the parsed value may differ by up to half a
      // step, e.g. 0.05 for a step of 0.1; formatting it again must give the same text.
      EXPECT_NEAR(back, plain, s.step / 2 + 1e-9) << text;
      EXPECT_EQ(inst->ValueToText(static_cast<uint32_t>(i), back), text);
      // When a unit label exists, text followed by a space and the label must parse to the same
      // value.
      if (*s.label) {
        double withLabel = -1e9;
        EXPECT_TRUE(inst->TextToValue(static_cast<uint32_t>(i), text + " " + s.label, withLabel));
        EXPECT_NEAR(withLabel, plain, s.step / 2 + 1e-9);
      }
      EXPECT_NEAR(inst->Controller()->normalizedParamToPlain(
                      static_cast<ParamID>(i), inst->Controller()->plainParamToNormalized(static_cast<ParamID>(i), plain)),
                  plain, 1e-9);
    }
    double ignored = 0;
    // Text that is not a number is refused for every parameter.
    EXPECT_FALSE(inst->TextToValue(static_cast<uint32_t>(i), "loud", ignored));
  }
  // Decimal places differ per parameter: the low frequency has none, the low threshold has one.
  EXPECT_EQ(inst->ValueToText(qb::kFreqLow, 200.0), "200");
  EXPECT_EQ(inst->ValueToText(qb::kThreshLow, -20.0), "-20.0");
  EXPECT_EQ(inst->ValueToText(qb::kLinkSlot, 3.0), "3");
  EXPECT_EQ(inst->ValueToText(kBypassId, 0.0), "off");
  EXPECT_EQ(inst->ValueToText(kBypassId, 1.0), "on");
  double v = -1;
  EXPECT_TRUE(inst->TextToValue(kBypassId, "on", v));
  EXPECT_EQ(v, 1.0);
  EXPECT_TRUE(inst->TextToValue(kBypassId, "off", v));
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(inst->TextToValue(kBypassId, "maybe", v));
  // Unknown ids are refused rather than answered with made-up values.
  String128 text{};
  EXPECT_NE(inst->Controller()->getParamStringByValue(999, 0.5, text), kResultOk);
}

// Hosts keep parameters normalised and send them back (a session saved,
// reopened and saved again): nothing may change, not even the last bit.
TEST_F(QuellbridgeVst3, NormalisedValuesAHostSendsBackChangeNothing) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  IEditController* c = inst->Controller();
  // A fixed seed makes the random values the same on every run.
  std::mt19937_64 random(5);
  for (int i = 0; i < qb::kNumParams; ++i) {
    const qb::ParamSpec& s = qb::kParamSpecs[i];
    SCOPED_TRACE(s.name);
    const ParamID id = static_cast<ParamID>(i);
    // A spread of fixed values; those outside a parameter's range are skipped below.
    std::vector<double> plains = {s.defaultValue, s.minValue, s.maxValue, 10, 0.1, -0.1, 4.2, -33.3, 321.7, 1234.5};
    std::uniform_real_distribution<double> within(s.minValue, s.maxValue);
    for (int k = 0; k < 50; ++k) plains.push_back(within(random));
    for (double x : plains) {
      if (x < s.minValue || x > s.maxValue) continue;
      inst->SetParam(id, x);
      const double read = c->getParamNormalized(id);
      // Sending back the exact normalised value just read must leave it bit for bit as it was.
      ASSERT_EQ(c->setParamNormalized(id, read), kResultOk);
      ASSERT_EQ(qbtest::Bits(c->getParamNormalized(id)), qbtest::Bits(read)) << x;
      const double plain = c->normalizedParamToPlain(id, read);
      const double back = c->normalizedParamToPlain(id, c->plainParamToNormalized(id, plain));
      // Plain to normalised to plain must reproduce the plain value exactly, not merely closely.
      ASSERT_EQ(qbtest::Bits(back), qbtest::Bits(plain)) << x;
      // For continuous parameters, a value with at most one decimal (x*10 whole in double
      // arithmetic, such as 4.2 or -33.3) must come back exactly as typed.
      if (!s.isInt && x * 10 == std::round(x * 10)) {
        EXPECT_EQ(plain, x) << "a typed value is kept as typed";
      }
    }
    // 0.9999999999999999 is the largest double below 1, probing the top edge of the mapping.
    std::vector<double> normals = {0.0, 1.0, 0.1, 1.0 / 3.0, 0.5, 0.9999999999999999};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 200; ++k) normals.push_back(unit(random));
    for (double n : normals) {
      const double plain = c->normalizedParamToPlain(id, n);
      const double once = c->plainParamToNormalized(id, plain);
      // After one conversion to plain and back, further conversions must be fixed points, bit for
      // bit, in both directions.
      ASSERT_EQ(qbtest::Bits(c->normalizedParamToPlain(id, once)), qbtest::Bits(plain)) << n;
      const double onceMore = c->plainParamToNormalized(id, c->normalizedParamToPlain(id, once));
      ASSERT_EQ(qbtest::Bits(onceMore), qbtest::Bits(once)) << n;
    }
  }

  // Attack 10 saved, reloaded into a new instance whose host re-sends every
  // parameter as it read it, saved again: the same chunk.
  inst->SetParam(qb::kAttack, 10.0);
  inst->SetParam(qb::kThreshMid, -33.3);
  EXPECT_EQ(inst->GetParam(qb::kAttack), 10.0);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(inst->SaveState(saved));
  auto reloaded = NewInstance();
  ASSERT_TRUE(reloaded->LoadState(saved));
  // The loop runs to kNumParams inclusive so that its last pass re-sends bypass by its own id.
  for (int i = 0; i <= qb::kNumParams; ++i) {
    const ParamID id = static_cast<ParamID>(i == qb::kNumParams ? kBypassId : i);
    reloaded->Controller()->setParamNormalized(id, reloaded->Controller()->getParamNormalized(id));
  }
  std::vector<uint8_t> again;
  ASSERT_TRUE(reloaded->SaveState(again));
  // The reload and the re-sent values must reproduce the saved chunk byte for byte.
  EXPECT_EQ(again, saved);
}

TEST_F(QuellbridgeVst3, AcceptsOnlyTheDeclaredBusConfigurations) {
  using SA = SpeakerArrangement;
  const SA S = SpeakerArr::kStereo, M = SpeakerArr::kMono, F = SpeakerArr::k51;
  struct Case {
    std::vector<SA> ins, outs;
    bool accepted;
  };
  // Accepted: a stereo main input, optionally with a stereo aux input, into a stereo or mono
  // output. Anything else, including empty bus lists, mono or 5.1 inputs and extra buses, is
  // refused.
  const Case cases[] = {
      {{S}, {S}, true},     {{S, S}, {S}, true},  {{S}, {M}, true},        {{S, S}, {M}, true},
      {{M}, {S}, false},    {{M}, {M}, false},    {{S, M}, {S}, false},    {{S, S, S}, {S}, false},
      {{S}, {S, S}, false}, {{}, {S}, false},     {{S}, {}, false},        {{F}, {S}, false},
      {{S}, {F}, false},    {{S, F}, {S}, false}, {{S, S}, {SA(0x7)}, false},
  };
  for (const Case& c : cases) {
    // A new instance per case, so an earlier accepted arrangement cannot mask a later refusal.
    auto inst = NewInstance();
    ASSERT_TRUE(inst);
    std::vector<SA> ins = c.ins, outs = c.outs;
    const tresult r = inst->Processor()->setBusArrangements(ins.data(), static_cast<int32>(ins.size()), outs.data(),
                                                            static_cast<int32>(outs.size()));
    SCOPED_TRACE(::testing::Message() << "ins " << ins.size() << " outs " << outs.size());
    EXPECT_EQ(r == kResultTrue, c.accepted);
    SA out0 = 0;
    ASSERT_EQ(inst->Processor()->getBusArrangement(kOutput, 0, out0), kResultOk);
    // The default output arrangement is stereo.
    EXPECT_EQ(out0, c.accepted ? outs[0] : S);  // a refusal leaves the arrangement alone
  }
  // Not while active.
  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(48000, 256));
  SA ins[] = {S}, outs[] = {S};
  // While active, even an otherwise accepted configuration is refused.
  EXPECT_EQ(inst->Processor()->setBusArrangements(ins, 1, outs, 1), kResultFalse);
}

TEST_F(QuellbridgeVst3, ThirtyTwoAndSixtyFourBitProcessingAgree) {
  auto a = NewInstance();
  auto b = NewInstance();
  ASSERT_TRUE(a->Activate(48000, 512));
  // Set before Activate, so b is set up for 32-bit samples when it activates.
  b->SetSetupSampleSize(kSample32);
  ASSERT_TRUE(b->Activate(48000, 512));
  const auto out64 = Render<double>(*a, 12, 512);
  const auto out32 = Render<float>(*b, 12, 512);
  ASSERT_TRUE(vst3test::AllFinite(out64));
  ASSERT_TRUE(vst3test::AllFinite(out32));
  double maxDiff = 0;
  for (int c = 0; c < 2; ++c)
    for (size_t i = 0; i < out64.data[c].size(); ++i)
      maxDiff = std::max(maxDiff, std::fabs(out64.data[c][i] - static_cast<double>(out32.data[c][i])));
  // 12 blocks of 512 samples per channel; the largest difference between the two paths must stay
  // below 1e-4.
  EXPECT_LT(maxDiff, 1e-4);
}

TEST_F(QuellbridgeVst3, InPlaceBuffersGiveTheSameOutput) {
  auto a = NewInstance();
  auto b = NewInstance();
  ASSERT_TRUE(a->Activate(44100, 256));
  ASSERT_TRUE(b->Activate(44100, 256));
  const auto separate = Render<double>(*a, 20, 256);
  const auto inPlace = Render<double>(*b, 20, 256, true);
  // Compared exactly, with no tolerance.
  EXPECT_EQ(separate.data, inPlace.data);
}

TEST_F(QuellbridgeVst3, SideChainAudioDoesNotReachTheOutput) {
  auto withSide = NewInstance();
  auto without = NewInstance();
  // The third Activate argument switches the aux input on for withSide only.
  ASSERT_TRUE(withSide->Activate(48000, 256, true));
  ASSERT_TRUE(without->Activate(48000, 256, false));
  const auto a = Render<double>(*withSide, 16, 256, false, 4);  // channels 2, 3: a loud side signal
  const auto b = Render<double>(*without, 16, 256, false, 2);
  // With the aux input active and fed, the output must still match the run without it sample for
  // sample.
  EXPECT_EQ(a.data, b.data);
}

TEST_F(QuellbridgeVst3, OddBlockShapesStaySafe) {
  // Blocks far larger than announced, single samples, a mono output, and a
  // parameter flush of zero samples.
  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(96000, 64));
  // Around the announced 64 (63, 64, 65), a single sample, a block 64 times larger, and a short
  // odd block, all on one activated instance.
  for (int frames : {1, 63, 64, 65, 4096, 7}) {
    Channels<double> in(2, frames), out(2, frames);
    vst3test::FillSignal(in, 3);
    ASSERT_TRUE(inst->Process(in.ConstPtrs(), 2, out.Ptrs(), 2, frames));
    EXPECT_TRUE(vst3test::AllFinite(out)) << frames;
  }
  inst->SetParam(qb::kMakeup, 6.0);
  // A zero-sample flush must apply the new value without changing it.
  EXPECT_TRUE(inst->Flush());
  EXPECT_NEAR(inst->GetParam(qb::kMakeup), 6.0, 1e-9);

  auto mono = NewInstance();
  // Chosen before Activate; the output bus must then report mono.
  mono->SetMonoOutput(true);
  ASSERT_TRUE(mono->Activate(48000, 128));
  SpeakerArrangement out0 = 0;
  mono->Processor()->getBusArrangement(kOutput, 0, out0);
  EXPECT_EQ(out0, SpeakerArr::kMono);
  Channels<double> in(2, 300), out(1, 300);
  vst3test::FillSignal(in, 4);
  // 300 frames, more than the announced 128, into a single output channel.
  ASSERT_TRUE(mono->Process(in.ConstPtrs(), 2, out.Ptrs(), 1, 300));
  EXPECT_TRUE(vst3test::AllFinite(out));
}

TEST_F(QuellbridgeVst3, StateRoundTripsAndEndsWithTheBypassFlag) {
  auto a = NewInstance();
  a->SetParam(qb::kFreqLow, 321.0);
  a->SetParam(qb::kRatioHigh, 7.5);
  a->SetParam(qb::kLinkSlot, 3.0);
  a->SetParam(qb::kLP, 12345.0);
  std::vector<uint8_t> plainState;
  ASSERT_TRUE(a->SaveState(plainState));
  ASSERT_GE(plainState.size(), 4u);
  // The state ends in a 4-byte bypass field: 0 saves as bytes 0 0 0 0 and 1 as 1 0 0 0.
  EXPECT_EQ(std::vector<uint8_t>(plainState.end() - 4, plainState.end()), (std::vector<uint8_t>{0, 0, 0, 0}));

  a->SetParam(kBypassId, 1.0);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->SaveState(saved));
  ASSERT_EQ(saved.size(), plainState.size());
  EXPECT_EQ(std::vector<uint8_t>(saved.end() - 4, saved.end()), (std::vector<uint8_t>{1, 0, 0, 0}));
  // Same size and identical apart from the last 4 bytes, so bypass is stored only in that trailing
  // field.
  EXPECT_TRUE(std::equal(saved.begin(), saved.end() - 4, plainState.begin()));

  // Each piece size reloads the same stream in a different way; every reload must restore the
  // chunk exactly.
  for (int piece : {0, 1, 7}) {
    auto b = NewInstance();
    EXPECT_EQ(b->LoadStateInPieces(saved, piece), kResultOk);
    std::vector<uint8_t> again;
    ASSERT_TRUE(b->SaveState(again));
    EXPECT_EQ(again, saved) << "piece " << piece;
    EXPECT_EQ(b->GetParam(kBypassId), 1.0);
    EXPECT_NEAR(b->GetParam(qb::kRatioHigh), 7.5, 1e-9);
    // Exactly one parameter-change restart per load, however many pieces the stream came in.
    EXPECT_EQ(b->Handler().CountRestarts(kParamValuesChanged), 1);
  }

  // Without the trailing int the parameters still load and bypass keeps its value.
  auto c = NewInstance();
  // The trailing 4 bytes are dropped, so bypass stays at a fresh instance's default of 0.
  const std::vector<uint8_t> noBypass(saved.begin(), saved.end() - 4);
  EXPECT_TRUE(c->LoadState(noBypass));
  EXPECT_NEAR(c->GetParam(qb::kFreqLow), 321.0, 1e-9);
  EXPECT_EQ(c->GetParam(kBypassId), 0.0);
}

TEST_F(QuellbridgeVst3, GarbageAndTruncatedStatesAreHarmless) {
  auto source = NewInstance();
  source->SetParam(qb::kAttack, 55.5);
  std::vector<uint8_t> valid;
  ASSERT_TRUE(source->SaveState(valid));

  std::vector<std::vector<uint8_t>> streams;
  // Every proper prefix of a valid state, from 0 bytes up to one byte short.
  for (size_t n = 0; n < valid.size(); ++n) streams.emplace_back(valid.begin(), valid.begin() + static_cast<long>(n));
  std::mt19937 rng(7);
  // Random junk of several lengths, repeatable through the fixed seed.
  for (size_t n : {1u, 3u, 50u, 500u, 5000u}) {
    std::vector<uint8_t> junk(n);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    streams.push_back(junk);
  }
  streams.push_back(std::vector<uint8_t>(valid.size(), 0xFF));  // NaN doubles everywhere
  std::vector<uint8_t> longer = valid;
  longer.insert(longer.end(), 1000, 0xAB);
  // A valid state followed by 1000 extra bytes.
  streams.push_back(longer);

  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(48000, 128));
  const auto params = inst->Params();
  for (const auto& bytes : streams) {
    // The return value is ignored; only what the load leaves behind is checked. All streams go
    // into one instance, so a bad load must not spoil the next.
    inst->LoadStateInPieces(bytes, 3);
    for (const auto& p : params) {
      const double v = inst->GetParam(p.id);
      // After any stream, every parameter must be finite and in range, saving must still work, and
      // processing must give finite output.
      ASSERT_TRUE(std::isfinite(v)) << p.name;
      ASSERT_GE(v, p.minValue) << p.name;
      ASSERT_LE(v, p.maxValue) << p.name;
    }
    std::vector<uint8_t> after;
    ASSERT_TRUE(inst->SaveState(after));
    Channels<double> in(2, 128), out(2, 128);
    vst3test::FillSignal(in, 5);
    ASSERT_TRUE(inst->Process(in.ConstPtrs(), 2, out.Ptrs(), 2, 128));
    ASSERT_TRUE(vst3test::AllFinite(out));
  }
}

TEST_F(QuellbridgeVst3, ReportsItsLatencyAndAnnouncesChanges) {
  auto inst = NewInstance();
  EXPECT_EQ(inst->Latency(), 2048) << "twice the default transform before the first activation";
  // The true delay of the path: twice the transform length for the rate.
  const std::pair<double, int> rates[] = {{22050, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096},
                                          {192000, 8192}, {44100, 2048}};
  for (auto [rate, expected] : rates) {
    const int before = inst->Latency();
    const int notices = inst->LatencyChangeNotifications();
    ASSERT_TRUE(inst->Activate(rate, 512));
    EXPECT_EQ(inst->Latency(), expected) << rate;
    // A notice is required only when the value changed; 44100 to 48000 keeps 2048.
    if (inst->Latency() != before) {
      EXPECT_GT(inst->LatencyChangeNotifications(), notices) << rate;
    }
    // Every restart request recorded so far must have come from the main thread.
    for (const auto& r : inst->Handler().Restarts()) EXPECT_EQ(r.thread, inst->MainThread());
  }
}

TEST_F(QuellbridgeVst3, ProcessAllocatesNothingAfterTheFirstBlock) {
  if (!qbtest::AllocationCountingAvailable()) GTEST_SKIP() << "allocation counting unavailable in this build";
  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(48000, 256, true));
  Channels<double> in(4, 256), out(2, 256);
  Channels<float> inF(4, 1000), outF(2, 1000);  // also blocks larger than announced
  vst3test::FillSignal(in, 8);
  vst3test::FillSignal(inF, 8);
  // One warm-up block per sample size before counting starts; the 1000-frame float blocks first
  // appear inside the counted scope.
  ASSERT_TRUE(inst->Process(in.ConstPtrs(), 4, out.Ptrs(), 2, 256));
  ASSERT_TRUE(inst->ProcessFloat(inF.ConstPtrs(), 4, outF.Ptrs(), 2, 256));

  qbtest::AllocationScope scope;
  for (int block = 0; block < 40; ++block) {
    // Two automation points per block, at offsets 0 and 100, with values from 0 to 1, cycling
    // through the regular parameters.
    inst->AddAutomationPoint(static_cast<ParamID>(block % qb::kNumParams), 0, (block % 7) / 6.0);
    inst->AddAutomationPoint(static_cast<ParamID>(block % qb::kNumParams), 100, (block % 5) / 4.0);
    // At blocks 5, 15, 25 and 35 bypass switches on, off, on, off.
    if (block % 10 == 5) inst->AddAutomationPoint(kBypassId, 0, (block / 10) % 2 ? 0.0 : 1.0);
    ASSERT_TRUE(inst->Process(in.ConstPtrs(), 4, out.Ptrs(), 2, 256));
    // Even-numbered float blocks are 1000 frames, beyond the announced 256.
    ASSERT_TRUE(inst->ProcessFloat(inF.ConstPtrs(), 4, outF.Ptrs(), 2, block % 2 ? 256 : 1000));
  }
  // Nothing may be allocated in any of the 40 blocks.
  EXPECT_EQ(scope.Count(), 0u);
}

TEST_F(QuellbridgeVst3, TwoInstancesAreIndependent) {
  auto a = NewInstance();
  auto b = NewInstance();
  ASSERT_TRUE(a->Activate(48000, 256));
  // Different rates and block sizes, so nothing set up for one may leak into the other.
  ASSERT_TRUE(b->Activate(44100, 128));
  a->SetParam(qb::kMakeup, 12.0);
  EXPECT_NEAR(a->GetParam(qb::kMakeup), 12.0, 1e-9);
  EXPECT_NEAR(b->GetParam(qb::kMakeup), 0.0, 1e-9);
  EXPECT_TRUE(vst3test::AllFinite(Render<double>(*a, 4, 256)));
  EXPECT_TRUE(vst3test::AllFinite(Render<double>(*b, 4, 128)));
  std::vector<uint8_t> sa, sb;
  ASSERT_TRUE(a->SaveState(sa));
  ASSERT_TRUE(b->SaveState(sb));
  // Only a's makeup changed, so the two states must differ.
  EXPECT_NE(sa, sb);
  // Destroying a must leave b able to process.
  a.reset();
  EXPECT_TRUE(vst3test::AllFinite(Render<double>(*b, 2, 128)));
}

TEST_F(QuellbridgeVst3, HostAutomationOnAnAudioThreadWhileTheMainThreadEdits) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst->Activate(48000, 256));
  // The audio thread records failure in an atomic flag, which the main thread checks after join.
  std::atomic<bool> finite{true};
  std::thread audio([&] {
    Channels<double> in(2, 256), out(2, 256);
    std::mt19937 rng(11);
    for (int block = 0; block < 300; ++block) {
      vst3test::FillSignal(in, static_cast<uint32_t>(block));
      for (int k = 0; k < 3; ++k)
        inst->AddAutomationPoint(static_cast<ParamID>(rng() % qb::kNumParams), static_cast<int32>(k * 50),
                                 (rng() % 1000) / 999.0);
      if (!inst->Process(in.ConstPtrs(), 2, out.Ptrs(), 2, 256) || !vst3test::AllFinite(out)) finite = false;
    }
  });
  std::mt19937 rng(13);
  std::vector<uint8_t> state;
  // The main thread meanwhile sets, reads and formats random parameters, saves every 20th step and
  // idles, racing the audio thread.
  for (int i = 0; i < 300; ++i) {
    const auto id = static_cast<uint32_t>(rng() % qb::kNumParams);
    const qb::ParamSpec& s = qb::kParamSpecs[id];
    // (rng()%1000)/999 spans 0 to 1, so the value can reach both ends of the range.
    inst->SetParam(id, s.minValue + (s.maxValue - s.minValue) * ((rng() % 1000) / 999.0));
    const double v = inst->GetParam(id);
    EXPECT_GE(v, s.minValue);
    EXPECT_LE(v, s.maxValue);
    inst->ValueToText(id, v);
    if (i % 20 == 0) inst->SaveState(state);
    inst->Idle();
  }
  // The join must come before the test returns, because the thread uses inst by reference.
  audio.join();
  EXPECT_TRUE(finite);
}

}  // namespace
