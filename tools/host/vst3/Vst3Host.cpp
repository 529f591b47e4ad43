/*
 * Loads a Linux VST3 module with dlopen and drives instances made from its factory. OpenVst3Module
 * resolves a bundle directory to its .so, runs ModuleEntry and GetPluginFactory, and keeps handle
 * and factory in a Vst3Library shared by the module and each instance, so unloading waits for the
 * last holder. Vst3Instance::Create wires component, processor and controller to the host
 * services; Activate sets buses and processing; each process call moves changes queued under
 * mPendingMutex into a per-block list.
 */
#include "Vst3Host.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "HostStream.h"
#include "pluginterfaces/gui/iplugview.h"

namespace qbhost {

using namespace Steinberg;
using namespace Steinberg::Vst;

// ---- Strings --------------------------------------------------------------------

std::string ClassIdToHex(const TUID cid) {
  std::string out;
  char buf[3];
  for (int i = 0; i < 16; ++i) {
    // Two upper-case hex digits per byte, 32 characters in all; the uint8_t cast keeps a byte such
    // as 0xF2 from sign-extending.
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(static_cast<uint8_t>(cid[i])));
    out += buf;
  }
  return out;
}

std::string FromString128(const TChar* text) {
  // Hosts only meet ASCII from our modules; anything else becomes '?'.
  std::string out;
  for (int i = 0; i < 128 && text[i]; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

void ToString128(const std::string& text, String128 out) {
  // At most 127 characters so the terminator fits; a 200-character string keeps its first 127.
  // Bytes are copied one per code unit, without UTF-8 decoding.
  size_t n = std::min<size_t>(text.size(), 127);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<TChar>(static_cast<unsigned char>(text[i]));
  out[n] = 0;
}

// ---- The loaded library ---------------------------------------------------------

class Vst3Library {
 public:
  ~Vst3Library() {
    // Factory release and ModuleExit both run module code, so they come before dlclose.
    if (factory) factory->release();
    if (moduleExit) moduleExit();
    if (handle) dlclose(handle);
  }
  void* handle = nullptr;
  IPluginFactory* factory = nullptr;
  bool (*moduleExit)() = nullptr;
};

namespace {

std::string ResolveModulePath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A non-directory or missing path is returned unchanged.
  if (!fs::is_directory(path, ec)) return path;
  utsname u{};
  std::string arch = uname(&u) == 0 ? u.machine : "x86_64";
  // A trailing slash leaves the filename empty, so the stem comes from the parent: "/p/Foo.vst3/"
  // on x86_64 gives "/p/Foo.vst3/Contents/x86_64-linux/Foo.so".
  const std::string stem = fs::path(path).filename() == "" ? fs::path(path).parent_path().stem().string()
                                                           : fs::path(path).stem().string();
  return (fs::path(path) / "Contents" / (arch + "-linux") / (stem + ".so")).string();
}

// Plugins and CreateVst3Instance both filter with this, so an index counts only audio effect
// classes.
bool IsAudioClass(const PClassInfo& info) { return std::strcmp(info.category, kVstAudioEffectClass) == 0; }

}  // namespace

std::unique_ptr<Vst3Module> OpenVst3Module(const std::string& path, std::string& error) {
  const std::string soPath = ResolveModulePath(path);
  auto library = std::make_shared<Vst3Library>();
  // RTLD_NOW makes unresolved imports fail here rather than at a later call.
  library->handle = dlopen(soPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library->handle) {
    const char* why = dlerror();
    error = "dlopen failed: " + std::string(why ? why : soPath);
    return nullptr;
  }
  using EntryFn = bool (*)(void*);
  using FactoryFn = IPluginFactory* (*)();
  auto entry = reinterpret_cast<EntryFn>(dlsym(library->handle, "ModuleEntry"));
  auto exitFn = reinterpret_cast<bool (*)()>(dlsym(library->handle, "ModuleExit"));
  auto getFactory = reinterpret_cast<FactoryFn>(dlsym(library->handle, "GetPluginFactory"));
  // Early returns destroy the library with only its handle set, so it is just dlclosed.
  if (!entry || !exitFn || !getFactory) {
    error = "module lacks ModuleEntry, ModuleExit or GetPluginFactory";
    return nullptr;
  }
  if (!entry(library->handle)) {
    error = "ModuleEntry failed";
    return nullptr;
  }
  // Set only after ModuleEntry succeeded, so ModuleExit always pairs with it.
  library->moduleExit = exitFn;
  library->factory = getFactory();
  if (!library->factory) {
    error = "GetPluginFactory returned null";
    return nullptr;
  }
  std::unique_ptr<Vst3Module> module(new Vst3Module());
  module->mPath = path;
  module->mLibrary = std::move(library);
  return module;
}

std::unique_ptr<HostedModule> LoadVst3Module(const std::string& path, std::string& error) {
  return OpenVst3Module(path, error);
}

// ---- Vst3Module ---------------------------------------------------------------

Vst3Module::~Vst3Module() = default;

IPluginFactory* Vst3Module::Factory() { return mLibrary->factory; }
void* Vst3Module::LibraryHandle() { return mLibrary->handle; }

std::vector<PluginIdentity> Vst3Module::Plugins() {
  std::vector<PluginIdentity> out;
  IPluginFactory* factory = mLibrary->factory;
  PFactoryInfo factoryInfo;
  factory->getFactoryInfo(&factoryInfo);
  IPluginFactory2* factory2 = nullptr;
  // factory2 stays null without IPluginFactory2; the reference it gains is released after the
  // loop.
  factory->queryInterface(IPluginFactory2::iid, reinterpret_cast<void**>(&factory2));
  for (int32 i = 0; i < factory->countClasses(); ++i) {
    PClassInfo info;
    if (factory->getClassInfo(i, &info) != kResultOk || !IsAudioClass(info)) continue;
    PluginIdentity id;
    id.id = ClassIdToHex(info.cid);
    id.name = info.name;
    id.vendor = factoryInfo.vendor;
    PClassInfo2 info2;
    if (factory2 && factory2->getClassInfo2(i, &info2) == kResultOk) {
      // A non-empty class vendor replaces the factory's; version and subcategories come only from
      // PClassInfo2.
      if (info2.vendor[0]) id.vendor = info2.vendor;
      id.version = info2.version;
      id.category = info2.subCategories;
    }
    out.push_back(id);
  }
  if (factory2) factory2->release();
  return out;
}

std::unique_ptr<HostedInstance> Vst3Module::CreateInstance(int index) { return CreateVst3Instance(index); }

std::unique_ptr<Vst3Instance> Vst3Module::CreateVst3Instance(int index, const Vst3HostOptions& options) {
  IPluginFactory* factory = mLibrary->factory;
  int seen = 0;
  for (int32 i = 0; i < factory->countClasses(); ++i) {
    PClassInfo info;
    if (factory->getClassInfo(i, &info) != kResultOk || !IsAudioClass(info)) continue;
    // Example: classes Audio, Controller, Audio with index 1 picks i = 2; a negative or too large
    // index falls out of the loop to nullptr.
    if (seen++ != index) continue;
    std::unique_ptr<Vst3Instance> instance(new Vst3Instance(mLibrary, options));
    std::string error;
    // Create's error text is dropped; the failed instance's destructor releases what it obtained.
    if (!instance->Create(factory, info.cid, error)) return nullptr;
    return instance;
  }
  return nullptr;
}

// ---- Vst3Instance ---------------------------------------------------------------

Vst3Instance::Vst3Instance(std::shared_ptr<Vst3Library> library, const Vst3HostOptions& options)
    : mLibrary(std::move(library)),
      mHostApp(options.runLoopInContext ? &mRunLoop : nullptr),
      mFrame(options.runLoopInFrame ? &mRunLoop : nullptr),
      mMainThread(std::this_thread::get_id()) {}

bool Vst3Instance::Create(IPluginFactory* factory, const TUID classId, std::string& error) {
  void* obj = nullptr;
  if (factory->createInstance(classId, IComponent::iid, &obj) != kResultOk || !obj) {
    error = "createInstance failed";
    return false;
  }
  mComponent = static_cast<IComponent*>(obj);
  // Released and nulled on failure so the destructor does not terminate it.
  if (mComponent->initialize(&mHostApp) != kResultOk) {
    mComponent->release();
    mComponent = nullptr;
    error = "initialize failed";
    return false;
  }
  if (mComponent->queryInterface(IAudioProcessor::iid, reinterpret_cast<void**>(&mProcessor)) != kResultOk) {
    error = "no IAudioProcessor";
    return false;
  }
  // A component that is itself an IEditController serves as controller; otherwise
  // getControllerClassId names a class created and initialized separately. Create succeeds even
  // with no controller.
  if (mComponent->queryInterface(IEditController::iid, reinterpret_cast<void**>(&mController)) != kResultOk) {
    mController = nullptr;
    TUID controllerId;
    if (mComponent->getControllerClassId(controllerId) == kResultOk &&
        factory->createInstance(controllerId, IEditController::iid, &obj) == kResultOk && obj) {
      mController = static_cast<IEditController*>(obj);
      mSeparateController = true;
      if (mController->initialize(&mHostApp) != kResultOk) {
        mController->release();
        mController = nullptr;
      }
    }
  }
  if (mController) {
    mController->setComponentHandler(&mHandler);
    if (mSeparateController) {
      MemoryStream state;
      if (mComponent->getState(&state) == kResultOk) {
        // getState leaves the stream at its end, so it is rewound for the controller.
        state.Rewind();
        mController->setComponentState(&state);
      }
    }
  }
  return true;
}

Vst3Instance::~Vst3Instance() {
  // The editor is closed and processing stopped before the controller is detached; the component
  // is terminated last. A controller taken from the component is only released, not terminated.
  CloseEditor();
  Deactivate();
  if (mController) {
    mController->setComponentHandler(nullptr);
    if (mSeparateController) mController->terminate();
    mController->release();
  }
  if (mProcessor) mProcessor->release();
  if (mComponent) {
    mComponent->terminate();
    mComponent->release();
  }
}

bool Vst3Instance::Activate(double sampleRate, int maxBlockSize, bool sideChain) {
  if (mActive) Deactivate();
  // Bus count clamped to 1..2: a plug-in reporting 0 input buses still gets one, and one reporting
  // 3 gets two.
  const int32 nIn = std::min<int32>(std::max<int32>(mComponent->getBusCount(kAudio, kInput), 1), 2);
  SpeakerArrangement ins[2] = {SpeakerArr::kStereo, SpeakerArr::kStereo};
  SpeakerArrangement outs[1] = {mMonoOutput ? SpeakerArr::kMono : SpeakerArr::kStereo};
  if (mProcessor->setBusArrangements(ins, nIn, outs, 1) != kResultTrue) return false;
  mComponent->activateBus(kAudio, kInput, 0, true);
  mComponent->activateBus(kAudio, kOutput, 0, true);
  if (nIn > 1) mComponent->activateBus(kAudio, kInput, 1, sideChain);
  // Needs a second bus too: requested with one input bus it stays off, and ProcessBlock passes
  // only two channels.
  mSideChain = sideChain && nIn > 1;
  ProcessSetup setup{kRealtime, mSetupSampleSize, maxBlockSize, sampleRate};
  if (mProcessor->setupProcessing(setup) != kResultOk) return false;
  if (mComponent->setActive(true) != kResultOk) return false;
  // Its result is ignored; mProcessing is set regardless, so a later SetProcessing(true) makes no
  // call.
  mProcessor->setProcessing(true);
  mActive = true;
  mProcessing = true;
  return true;
}

void Vst3Instance::Deactivate() {
  if (!mActive) return;
  SetProcessing(false);
  mComponent->setActive(false);
  mActive = false;
}

bool Vst3Instance::SetProcessing(bool on) {
  if (!mActive) return false;
  if (mProcessing == on) return true;
  const tresult result = mProcessor->setProcessing(on);
  // kNotImplemented counts as success, so the cached state follows the request.
  if (result != kResultOk && result != kNotImplemented) return false;
  mProcessing = on;
  return true;
}

template <typename Sample>
bool Vst3Instance::ProcessBlock(const Sample* const* in, int nIn, Sample* const* out, int nOut, int nFrames, bool is64) {
  if (!mActive || nFrames < 0) return false;
  Sample* inPtrs[4] = {};
  Sample* outPtrs[2] = {};
  // Two slots per input bus, slots 2 and 3 filled only with side-chain on: nIn = 4 without it uses
  // in[0] and in[1], and nIn = 1 leaves inPtrs[1] null.
  for (int c = 0; c < std::min(nIn, mSideChain ? 4 : 2); ++c) inPtrs[c] = const_cast<Sample*>(in[c]);
  const int outChannels = mMonoOutput ? 1 : 2;
  for (int c = 0; c < std::min(nOut, outChannels); ++c) outPtrs[c] = out[c];

  AudioBusBuffers inputs[2];
  AudioBusBuffers outputs[1];
  // Both buses report two channels whatever nIn is.
  inputs[0].numChannels = 2;
  inputs[1].numChannels = 2;
  outputs[0].numChannels = outChannels;
  if constexpr (sizeof(Sample) == 8) {
    inputs[0].channelBuffers64 = inPtrs;
    inputs[1].channelBuffers64 = inPtrs + 2;
    outputs[0].channelBuffers64 = outPtrs;
  } else {
    inputs[0].channelBuffers32 = inPtrs;
    inputs[1].channelBuffers32 = inPtrs + 2;
    outputs[0].channelBuffers32 = outPtrs;
  }

  ProcessData data;
  data.processMode = kRealtime;
  data.symbolicSampleSize = is64 ? kSample64 : kSample32;
  data.numSamples = nFrames;
  // Capped by the plug-in's bus count, so a single-bus plug-in only sees inputs[0].
  data.numInputs = std::min<int32>(mComponent->getBusCount(kAudio, kInput), 2);
  data.numOutputs = 1;
  data.inputs = inputs;
  data.outputs = outputs;
  {
    // Copied and cleared under the lock, then process runs unlocked, so points added meanwhile
    // wait for the next block.
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mBlockChanges = mPendingChanges;
    mPendingChanges.Clear();
  }
  data.inputParameterChanges = &mBlockChanges;
  const tresult result = mProcessor->process(data);
  mBlockChanges.Clear();
  return result == kResultOk;
}

bool Vst3Instance::Process(const double* const* in, int nIn, double* const* out, int nOut, int nFrames) {
  return ProcessBlock<double>(in, nIn, out, nOut, nFrames, true);
}

bool Vst3Instance::ProcessFloat(const float* const* in, int nIn, float* const* out, int nOut, int nFrames) {
  return ProcessBlock<float>(in, nIn, out, nOut, nFrames, false);
}

bool Vst3Instance::Flush() {
  if (!mActive) return false;
  ProcessData data;
  data.processMode = kRealtime;
  data.symbolicSampleSize = mSetupSampleSize;
  // Zero samples and no buffers: only the pending changes are delivered.
  data.numSamples = 0;
  {
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mBlockChanges = mPendingChanges;
    mPendingChanges.Clear();
  }
  data.inputParameterChanges = &mBlockChanges;
  const tresult result = mProcessor->process(data);
  mBlockChanges.Clear();
  return result == kResultOk;
}

void Vst3Instance::AddAutomationPoint(ParamID id, int32 sampleOffset, double normalized) {
  std::lock_guard<std::mutex> lock(mPendingMutex);
  mPendingChanges.Add(id, sampleOffset, normalized);
}

std::vector<ParamInfo> Vst3Instance::Params() {
  std::vector<ParamInfo> out;
  if (!mController) return out;
  for (int32 i = 0; i < mController->getParameterCount(); ++i) {
    ParameterInfo info{};
    // Failed entries are skipped, so the list can be shorter than getParameterCount.
    if (mController->getParameterInfo(i, info) != kResultOk) continue;
    ParamInfo p;
    p.id = info.id;
    p.name = FromString128(info.title);
    p.label = FromString128(info.units);
    // Plain range and default are the controller's conversions of 0, 1 and the default normalized
    // value.
    p.minValue = mController->normalizedParamToPlain(info.id, 0.0);
    p.maxValue = mController->normalizedParamToPlain(info.id, 1.0);
    p.defaultValue = mController->normalizedParamToPlain(info.id, info.defaultNormalizedValue);
    p.stepCount = info.stepCount;
    p.isBypass = (info.flags & ParameterInfo::kIsBypass) != 0;
    p.automatable = (info.flags & ParameterInfo::kCanAutomate) != 0;
    out.push_back(p);
  }
  return out;
}

double Vst3Instance::GetParam(uint32_t id) {
  if (!mController) return 0.0;
  return mController->normalizedParamToPlain(id, mController->getParamNormalized(id));
}

void Vst3Instance::SetParam(uint32_t id, double plain) {
  if (!mController) return;
  const double normalized = mController->plainParamToNormalized(id, plain);
  mController->setParamNormalized(id, normalized);
  // The controller changes at once; only an active instance also queues the value for the
  // processor, at offset 0 of the next block, after Forget(id) on the pending list.
  if (!mActive) return;
  std::lock_guard<std::mutex> lock(mPendingMutex);
  mPendingChanges.Forget(id);
  mPendingChanges.Add(id, 0, normalized);
}

std::string Vst3Instance::ValueToText(uint32_t id, double plain) {
  if (!mController) return {};
  String128 text{};
  if (mController->getParamStringByValue(id, mController->plainParamToNormalized(id, plain), text) != kResultOk) return {};
  return FromString128(text);
}

bool Vst3Instance::TextToValue(uint32_t id, const std::string& text, double& plainOut) {
  if (!mController) return false;
  String128 buf{};
  // Truncated past 127 characters; plainOut is written only on success.
  ToString128(text, buf);
  ParamValue normalized = 0.0;
  if (mController->getParamValueByString(id, buf, normalized) != kResultOk) return false;
  plainOut = mController->normalizedParamToPlain(id, normalized);
  return true;
}

bool Vst3Instance::SaveState(std::vector<uint8_t>& out) {
  MemoryStream stream;
  if (mComponent->getState(&stream) != kResultOk) return false;
  out = stream.Bytes();
  return true;
}

bool Vst3Instance::LoadState(const std::vector<uint8_t>& in) { return LoadStateInPieces(in, 0) == kResultOk; }

tresult Vst3Instance::LoadStateInPieces(const std::vector<uint8_t>& in, int maxPiece) {
  MemoryStream stream(in, maxPiece);
  const tresult result = mComponent->setState(&stream);
  if (mController) {
    // A fresh stream because setState consumed the first; setComponentState runs even if setState
    // failed, and its result is not returned.
    MemoryStream again(in, maxPiece);
    mController->setComponentState(&again);
  }
  return result;
}

int Vst3Instance::Latency() { return static_cast<int>(mProcessor->getLatencySamples()); }

// Counts restarts with the kLatencyChanged bit since creation.
int Vst3Instance::LatencyChangeNotifications() { return mHandler.CountRestarts(kLatencyChanged); }

std::vector<std::pair<uint32_t, double>> Vst3Instance::TakeParamChangesFromPlugin() {
  std::vector<std::pair<uint32_t, double>> out;
  // Plain values come through the controller; without one the normalized value passes through
  // unchanged.
  for (const EditRecord& e : mHandler.TakePerforms())
    out.emplace_back(e.id, mController ? mController->normalizedParamToPlain(e.id, e.normalized) : e.normalized);
  return out;
}

// Runs the timers on the calling thread, once each per call.
void Vst3Instance::Idle() { mRunLoop.RunTimers(); }

tresult Vst3Instance::OpenEditor(unsigned long parentWindow) {
  if (mView) return kResultFalse;
  IPlugView* view = mController ? mController->createView(ViewType::kEditor) : nullptr;
  if (!view) return kNotImplemented;
  if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue) {
    view->release();
    return kResultFalse;
  }
  // The frame is set before attached so the plug-in can use it during attached; failure clears it
  // and returns the plug-in's result.
  view->setFrame(&mFrame);
  const tresult result = view->attached(reinterpret_cast<void*>(parentWindow), kPlatformTypeX11EmbedWindowID);
  if (result != kResultOk) {
    view->setFrame(nullptr);
    view->release();
    return result;
  }
  mView = view;
  return kResultOk;
}

void Vst3Instance::CloseEditor() {
  if (!mView) return;
  // removed comes before clearing the frame and releasing.
  mView->removed();
  mView->setFrame(nullptr);
  mView->release();
  mView = nullptr;
}

}  // namespace qbhost
