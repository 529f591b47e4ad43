// Plugin::SerializeParams / UnserializeParams, MakePlug and the channel I/O parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "plinth/ChannelIO.h"
#include "plinth/MakePlug.h"
#include "plinth/Plugin.h"

namespace {

// Three parameters and a single 2-in, 2-out layout.
plinth::Config ThreeParams() {
  plinth::Config c;
  c.nParams = 3;
  c.channelIOStr = "2-2";
  return c;
}

// Records every OnParamChange index in call order.
class Recording : public plinth::Plugin {
 public:
  explicit Recording(const plinth::InstanceInfo& info) : plinth::Plugin(info, ThreeParams()) {
    // Defaults are 1, -3 and 2, and the tests use them to detect untouched parameters.
    GetParam(0)->InitDouble("A", 1, 0, 10, 0.5);
    GetParam(1)->InitDouble("B", -3, -6, 6, 0.1, "dB");
    GetParam(2)->InitInt("C", 2, 0, 4);
  }
  void OnParamChange(int idx) override { changes.push_back(idx); }
  std::vector<int> changes;
};

// Appends each value as a raw double, 8 bytes each, which gives the 24-byte blocks below.
void PutDoubles(plinth::IByteChunk& c, std::initializer_list<double> values) {
  for (double v : values) c.Put(&v);
}

TEST(PluginState, SerializesEveryParameterAsADoubleInIndexOrder) {
  Recording p({});
  p.GetParam(0)->Set(7.5);
  p.GetParam(1)->Set(2.2);
  p.GetParam(2)->Set(4);
  plinth::IByteChunk chunk;
  // The prefix byte shows that SerializeParams appends after existing data.
  const uint8_t prefix = 0xAB;
  chunk.Put(&prefix);
  ASSERT_TRUE(p.SerializeParams(chunk));
  // 1 prefix byte plus 3 doubles of 8 bytes each gives 25.
  ASSERT_EQ(chunk.Size(), 1 + 3 * 8);
  double v[3];
  std::memcpy(v, chunk.GetData() + 1, sizeof v);
  EXPECT_EQ(v[0], 7.5);
  EXPECT_EQ(v[1], 2.2);
  EXPECT_EQ(v[2], 4.0);

  Recording q({});
  // Reading from offset 1 returns the end position 25, and each parameter is notified once in
  // index order.
  EXPECT_EQ(q.UnserializeParams(chunk, 1), 25);
  EXPECT_EQ(q.GetParam(0)->Value(), 7.5);
  EXPECT_EQ(q.GetParam(1)->Value(), 2.2);
  EXPECT_EQ(q.GetParam(2)->Value(), 4.0);
  EXPECT_EQ(q.changes, (std::vector<int>{0, 1, 2}));
}

TEST(PluginState, ReadsConstrainAndSkipNonFiniteValues) {
  Recording p({});
  plinth::IByteChunk chunk;
  PutDoubles(chunk, {std::nan(""), 99.0, std::numeric_limits<double>::infinity()});
  // Returns the end offset 24 even though two of the three values were skipped.
  EXPECT_EQ(p.UnserializeParams(chunk, 0), 24);
  EXPECT_EQ(p.GetParam(0)->Value(), 1.0);  // NaN: unchanged
  // 99 is clamped to B's maximum of 6.
  EXPECT_EQ(p.GetParam(1)->Value(), 6.0);  // clamped
  EXPECT_EQ(p.GetParam(2)->Value(), 2.0);  // infinity: unchanged
}

TEST(PluginState, PartialBlockSetsWhatIsThereAndReportsFailure) {
  Recording p({});
  plinth::IByteChunk chunk;
  PutDoubles(chunk, {4.0});
  const uint8_t stray[3] = {1, 2, 3};
  chunk.PutBytes(stray, 3);  // 8 + 3 bytes: the second double is cut
  // The 11 bytes hold only one whole double, so the call sets A to 4.0 and returns -1.
  EXPECT_EQ(p.UnserializeParams(chunk, 0), -1);
  EXPECT_EQ(p.GetParam(0)->Value(), 4.0);
  EXPECT_EQ(p.GetParam(1)->Value(), -3.0);
  EXPECT_EQ(p.GetParam(2)->Value(), 2.0);
  EXPECT_EQ(p.changes.size(), 3u);  // listeners still hear about every parameter

  Recording q({});
  // A negative start or one beyond the data fails without touching any parameter.
  EXPECT_EQ(q.UnserializeParams(chunk, -1), -1);
  EXPECT_EQ(q.UnserializeParams(chunk, 1000), -1);
  EXPECT_EQ(q.GetParam(0)->Value(), 1.0);
}

// Records what the plug-in tells its host.
class HostLog : public plinth::HostSink {
 public:
  // Keeps the indices the plug-in reports in each list, in call order.
  void ParamChangedByPlugin(int idx) override { changed.push_back(idx); }
  void BeginParamGesture(int idx) override { begun.push_back(idx); }
  void EndParamGesture(int idx) override { ended.push_back(idx); }
  void LatencyChanged(int) override {}
  bool RequestEditorResize(int, int) override { return true; }
  std::vector<int> changed, begun, ended;
};

TEST(PluginState, AnEditFromTheUiIsConstrainedHandledAndReportedToTheHost) {
  Recording p({});
  HostLog host;
  p.AttachHost(&host);
  p.SetParameterFromUI(2, 3.7);   // integer: rounded
  p.SetParameterFromUI(1, 100);   // clamped to 6
  p.SetParameterFromUI(0, std::nan(""));
  // Index 9 is outside the three parameters and is ignored.
  p.SetParameterFromUI(9, 1.0);
  EXPECT_EQ(p.GetParam(2)->Value(), 4.0);
  EXPECT_EQ(p.GetParam(1)->Value(), 6.0);
  EXPECT_EQ(p.GetParam(0)->Value(), 1.0);
  // The NaN edit and the bad index notify neither the plug-in nor the host.
  EXPECT_EQ(p.changes, (std::vector<int>{2, 1}));
  EXPECT_EQ(host.changed, (std::vector<int>{2, 1}));
  // host is declared after p and so is destroyed first; detaching leaves p without a dangling
  // pointer.
  p.AttachHost(nullptr);
}

TEST(PluginState, HostSetIgnoresUnknownIdsAndNonFiniteValues) {
  Recording p({});
  // 4.44 is kept as given; the step of 0.1 does not round a double.
  p.SetParameterFromHost(1, 4.44);
  p.SetParameterFromHost(7, 1.0);
  p.SetParameterFromHost(-1, 1.0);
  p.SetParameterFromHost(0, std::nan(""));
  EXPECT_EQ(p.GetParam(1)->Value(), 4.44);
  EXPECT_EQ(p.GetParam(0)->Value(), 1.0);
  EXPECT_EQ(p.changes, (std::vector<int>{1}));
}

// alignas(64) checks that MakePlug honours over-aligned plug-in types.
class alignas(64) Aligned : public Recording {
 public:
  explicit Aligned(const plinth::InstanceInfo& info) : Recording(info) {
    // Constructions are serialised: nobody else may be inside a constructor now.
    EXPECT_EQ(sInside.fetch_add(1), 0);
    // The sleep widens the window in which overlapping constructions would show up in sInside.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sInside.fetch_sub(1);
  }
  static inline std::atomic<int> sInside{0};
  // An odd-sized member, so the type's size is not a natural multiple of the alignment.
  char payload[3];
};

TEST(MakePlug, AlignsAndSerialisesConstructions) {
  int host = 0;
  plinth::InstanceInfo info;
  info.formatHost = &host;
  std::vector<std::thread> threads;
  std::atomic<int> misaligned{0};
  // Four threads each make five plug-ins at once, and any alignment or info mismatch is counted.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        std::unique_ptr<plinth::Plugin> p(plinth::MakePlug<Aligned>(info));
        if (reinterpret_cast<uintptr_t>(p.get()) % 64 != 0) misaligned.fetch_add(1);
        // The InstanceInfo passed to MakePlug must reach the plug-in.
        if (p->GetInstanceInfo().formatHost != &host) misaligned.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(misaligned.load(), 0);
}

TEST(MakePlug, ConstructionMutexIsRecursive) {
  // A constructor that itself makes a plug-in (nested module work) must not deadlock.
  plinth::ConstructionMutex& m = plinth::ConstructionMutex::Get();
  // This thread holds the lock while MakePlug takes it again, which works only with a recursive
  // mutex.
  m.lock();
  std::unique_ptr<plinth::Plugin> p(plinth::MakePlug<Recording>({}));
  m.unlock();
  EXPECT_TRUE(p);
}

TEST(ChannelIO, ParsesConfigurationsAndBuses) {
  // "2.2-2" means two input buses of two channels each and one output bus of two.
  const std::vector<plinth::BusLayout> l = plinth::ParseChannelIO("2-2 2.2-2");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].inputBuses, (std::vector<int>{2}));
  EXPECT_EQ(l[0].outputBuses, (std::vector<int>{2}));
  EXPECT_EQ(l[1].inputBuses, (std::vector<int>{2, 2}));
  EXPECT_EQ(l[1].outputBuses, (std::vector<int>{2}));
  EXPECT_EQ(plinth::MaxInputBuses(l), 2);
  EXPECT_EQ(plinth::MaxOutputBuses(l), 1);
  // Channels are summed over buses: 2 + 2 = 4.
  EXPECT_EQ(plinth::MaxInputChannels(l), 4);
  EXPECT_EQ(plinth::MaxOutputChannels(l), 2);
}

TEST(ChannelIO, SkipsMalformedConfigurations) {
  struct Case {
    const char* text;
    size_t layouts;
  } cases[] = {
      {"", 0},         {"  ", 0},       {"2", 0},          {"-2", 0},      {"2-", 0},       {"2..2-2", 0},
      {"a-2", 0},      {"0-2", 0},      {"65-2", 0},       {"2-2-2", 0},   {"1-1  2-2", 2}, {"x 2.2-2 3-", 1},
      {"64-64", 1},    {"2.-2", 0},     {"+2-2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(plinth::ParseChannelIO(c.text).size(), c.layouts) << "'" << c.text << "'";
  EXPECT_TRUE(plinth::ParseChannelIO(nullptr).empty());
  // An empty layout list gives a maximum of 0 channels.
  EXPECT_EQ(plinth::MaxInputChannels({}), 0);
}

}  // namespace
