#pragma once
// The narrow way the editor reaches its plug-in. The plug-in implements it;
// the editor holds a reference for as long as it is open and never sees the
// plug-in class, the engine or FFTW.
//
// Threads: every call is made from the editor's UI thread unless it says
// otherwise; none of them blocks on the audio thread.

#include <cstdint>

#include "registry/RegistryLayout.h"

namespace qb {

class QuellbridgeSHM;
class PersistedState;
class AnalyserFeed;

class EditorPort {
 public:
  virtual ~EditorPort() = default;

  // ---- Parameters (plain values, index order of the parameter table) ----

  virtual double ParamValue(int paramIdx) const = 0;
  /// Sets a parameter as the user's edit: constrains it, runs the plug-in's
  /// change handler and tells the host, in one call.
  virtual void SetParamFromUI(int paramIdx, double plain) = 0;
  /// Brackets a run of SetParamFromUI calls that form one user gesture, so
  /// the host can record it (touch/latch automation).
  virtual void BeginParamGestureFromUI(int paramIdx) = 0;
  virtual void EndParamGestureFromUI(int paramIdx) = 0;

  // ---- Meters and analysis ---------------------------------------------

  /// The last processed block's own band levels, the peer's, and the gain
  /// reduction in dB (lock-free reads of values the audio thread stores).
  virtual void GetMeters(float (&own)[3], float (&peer)[3], float (&gainReductionDb)[3]) const = 0;
  /// The audio thread's feed of the output signal for the editor's analyser.
  virtual AnalyserFeed& Analyser() = 0;

  // ---- Registry, persisted state, name ----------------------------------

  virtual QuellbridgeSHM& Registry() = 0;
  virtual PersistedState& Persisted() = 0;
  virtual void GetInstanceName(char (&out)[kNameSize]) const = 0;
  /// At most 63 characters; also renames the own registry slot.
  virtual void SetInstanceName(const char* name) = 0;

  // ---- Editor size --------------------------------------------------------

  /// The remembered editor size in pixels (0 until one was set).
  virtual int EditorWidth() const = 0;
  virtual int EditorHeight() const = 0;
  /// Remembers a positive size and asks the host to resize its window.
  virtual bool RequestEditorResize(int width, int height) = 0;
  /// Remembers a positive size without asking the host (host-driven resizes).
  virtual void RememberEditorSize(int width, int height) = 0;
};

}  // namespace qb
