// The simulated host's inner state, shared by the files that each serve one
// concern of it: records and instance life (records.cpp), the call log and
// the fault plan (call_log.cpp), the callbacks of in_data and of the render
// commands (callbacks.cpp), the suites (suites.cpp), the accounting
// (accounting.cpp) and the public host (host.cpp).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim.h"
#include "sim_guard.h"

namespace sim {

template <typename... T>
std::string Join(const T &...values) {
  std::ostringstream out;
  int i = 0;
  ((out << (i++ ? "," : "") << values), ...);
  return out.str();
}

std::string CmdName(PF_Cmd cmd);

// The host whose command runs on this thread: suite functions carry no
// effect_ref, and tools render with one Host per thread.
extern thread_local Host *t_current;

// Every callback returns to the module; nothing may be thrown across.
template <typename F>
PF_Err ShieldErr(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

struct Host::Impl {
  explicit Impl(Host &owner) : host(owner) {}

  Host &host;

  // The inner state of t_current; null outside a command.
  static Impl *Cur();

  // ---- the call log and the fault plan (call_log.cpp) ----

  // Counted since ClearLog(): every call, and the calls of each name (the
  // polls of PF_ABORT and PF_PROGRESS among them).
  int total_calls = 0;
  std::map<std::string, int> name_counts;

  // Counts one host call; true when the fault plan fails it.
  bool Enter(const std::string &name);
  int CallsOf(const std::string &name) const;

  template <typename Args>
  void Record(const char *name, Args &&args, int32_t result) {
    if (!host.logging) return;
    host.log_.push_back(Call{name, args(), result});
  }

  // The two rules every callback follows. Each callback is a body that does
  // its work on the host and returns its code, and an argument text for the
  // log (taken after the body ran); both receive the running host.

  // A failed call has no effect: when the fault plan fails it, the body does
  // not run and the call returns the plan's error. `failed` writes only what
  // a host writes when it fails.
  template <typename Args, typename Body, typename Failed>
  static PF_Err Serve(const char *name, Args &&args, Body &&body, Failed &&failed) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = PF_Err_NONE;
      if (im->Enter(name)) {
        err = im->host.faults.error;
        failed(*im);
      } else {
        err = body(*im);
      }
      im->Record(
          name, [&] { return args(*im); }, err);
      return err;
    });
  }
  template <typename Args, typename Body>
  static PF_Err Serve(const char *name, Args &&args, Body &&body) {
    return Serve(name, args, body, [](Impl &) {});
  }

  // A release always takes effect: the body runs whatever the fault plan
  // says, and the failure the plan injects is returned afterwards.
  template <typename Args, typename Body>
  static PF_Err TakeBack(const char *name, Args &&args, Body &&body) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter(name);
      PF_Err err = body(*im);
      if (fail) err = im->host.faults.error;
      im->Record(
          name, [&] { return args(*im); }, err);
      return err;
    });
  }

  // A slot the module has no business calling was called: logged under the
  // function's name and reported. Trap, over the slot's signature, is
  // defined in traps.h.
  static void Trapped(const char *name, const char *where) noexcept;
  template <typename Fn, typename Tag>
  struct Trap;

  // ---- records and instance life (records.cpp) ----

  PF_Cmd command = 0;
  bool in_command = false;

  PF_UtilCallbacks utils = {};
  PF_ParamDef param_defs[kMaxParams] = {};
  PF_ParamDef *param_ptrs[kMaxParams] = {};
  // The parameters of the instance: Morvalen's five until a parameter
  // set-up says otherwise.
  int param_count = kParamCount;

  void InitRecords();
  void FillParam(PF_ParamIndex index, PF_ParamDef *def) const;
  AEGP_StreamType StreamTypeOf(PF_ParamIndex index) const;
  void FillCheckoutResult(PF_ParamIndex index, A_long checkout_id, PF_CheckoutResult *result) const;
  void FillStreamValue(PF_ParamIndex index, AEGP_StreamRefH stream, AEGP_StreamValue2 *value) const;
  // "" when every byte the module must leave zero is zero.
  static std::string StrayParamBytes(const PF_ParamDef &def);

  std::vector<std::unique_ptr<World>> owned_worlds;
  World *source = nullptr;
  World *output = nullptr;
  std::map<AEGP_LayerIDVal, World *> layers;
  std::vector<World *> frames;  // the source as a sequence; empty: one world
  // The frame of the source at a time in `scale` units; null outside the layer.
  World *FrameAt(A_long time, A_u_long scale) const;

  World *LayerWorld(AEGP_LayerIDVal id) const;
  // The world a layer checkout id stands for (null: none, or not delivered).
  World *CheckedOutWorld(A_long checkout_id) const;
  // The source frame the last pre-render asked for under a checkout id.
  World *RequestedFrame(A_long checkout_id) const;
  bool IsMorvalens(PF_ParamIndex index, const PF_ParamDef &added) const;
  template <typename F>
  void ForEachKnownWorld(F &&f) const {
    std::set<const World *> seen;
    auto visit = [&](const World *w) {
      if (w != nullptr && seen.insert(w).second) f(w);
    };
    for (const auto &w : owned_worlds) visit(w.get());
    visit(source);
    visit(output);
    for (const auto &entry : layers) visit(entry.second);
    for (const World *w : frames) visit(w);
  }
  const World *FindWorld(const PF_EffectWorld *pf) const;
  std::string WorldName(const PF_EffectWorld *pf) const;

  // ---- callbacks and suites (callbacks.cpp, suites.cpp) ----

  // The functions the host serves (callbacks.cpp, suites.cpp).
  struct Callbacks;
  struct Suites;

  // sprintf, as utils->ansi and the ANSI suite both offer it.
  static int ServeSprintf(const char *name, A_char *buffer, const A_char *format, va_list args);

  static const PF_InteractCallbacks &Interact();
  static const PF_UtilCallbacks &Utils();
  static PF_PreRenderCallbacks PreRenderCallbacks();
  static PF_SmartRenderCallbacks SmartRenderCallbacks();
  static SPBasicSuite *Basic();
  static const void *SuiteTable(const std::string &key);

  // ---- the accounting (accounting.cpp) ----

  void Problem(const std::string &text);
  // A callback's effect_ref must be the one this host gave.
  PF_Err CheckRef(PF_ProgPtr ref, const char *what);
  void CheckPlugin(AEGP_PluginID id, const char *what);

  // Suites acquired and not yet released in this command, by "name,version".
  std::map<std::string, int> suites_held;

  struct HandleRec {
    void *block = nullptr;  // first: the handle is the address of this pointer
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
    std::string name;
    bool live = true;
    int locks = 0;
    bool leak_reported = false;
  };
  // Records stay for the host's life, so a handle value is never reused and
  // a late dispose is recognised as a double release.
  std::vector<std::unique_ptr<HandleRec>> handles;
  std::unordered_map<const void *, HandleRec *> handle_index;
  std::set<HandleRec *> created_this_command;
  int module_handles = 0;
  int host_handles = 0;

  HandleRec *FindHandle(const void *h) const;
  std::string HandleName(const void *h) const;
  HandleRec *NewHandle(std::size_t size, std::string name);
  void KillHandle(HandleRec *rec);
  bool HandleAlive(PF_Handle h) const;

  struct Scratch {
    AEGP_WorldType type = AEGP_WorldType_NONE;
    A_long width = 0, height = 0;
    std::unique_ptr<uint8_t[]> memory;
    std::size_t bytes = 0;  // pixels, between the guards
    std::string name;
    bool live = true;
    uint8_t *pixels() const { return memory.get() + kGuardBytes; }
    bool GuardsIntact() const;
  };
  struct EffectRec {
    bool live = true;
  };
  struct StreamRec {
    PF_ParamIndex index = 0;
    bool live = true;
    int values = 0;  // stream values read and not disposed
  };
  // AEGP tokens are numbered per kind and never reused.
  enum Kind : uintptr_t { kEffect = 1, kStream = 2, kWorld = 3 };
  uintptr_t next_token = 1;
  std::map<uintptr_t, EffectRec> effects;
  std::map<uintptr_t, StreamRec> streams;
  std::map<uintptr_t, std::unique_ptr<Scratch>> scratch;
  int scratch_named = 0;
  std::set<const World *> guard_reported;

  template <typename H>
  static uintptr_t TokenOf(H h) {
    return reinterpret_cast<uintptr_t>(h);
  }
  AEGP_EffectRefH NewEffect();
  AEGP_StreamRefH NewStream(PF_ParamIndex index);
  // Null, with *err set, when the host cannot make it.
  AEGP_WorldH NewScratch(AEGP_WorldType type, A_long width, A_long height, PF_Err *err);
  EffectRec *FindEffect(AEGP_EffectRefH effect);
  StreamRec *FindStream(AEGP_StreamRefH s);
  std::string StreamIndex(AEGP_StreamRefH s);
  Scratch *FindScratch(AEGP_WorldH world);
  std::string ScratchName(AEGP_WorldH world);
  void CheckScratchGuards(const Scratch &s);

  struct ParamCheckout {
    const PF_ParamDef *def;
    PF_ParamIndex index;
  };
  std::vector<ParamCheckout> param_checkouts;
  std::map<A_long, int> layer_checkouts;

  // At the end of each command: everything obtained in it given back, every
  // guard band intact.
  void Account(const std::set<const void *> &held_before);
};

}  // namespace sim
