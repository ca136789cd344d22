// The simulated host: records, callbacks, suites, the call log, the fault
// plan and the accounting of everything the module obtains.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <sstream>
#include <unordered_map>

#include "sim.h"
#include "sim_guard.h"

namespace sim {

namespace {

// The host whose command runs on this thread: suite functions carry no
// effect_ref, and tools render with one Host per thread.
thread_local Host *t_current = nullptr;

// The valid indexes are 0 to 4, the cases of FillParam. The constant also sizes param_defs and
// param_ptrs and goes out as num_params. A further parameter needs its own case in FillParam,
// StreamTypeOf, GetNewStreamValue and SetStreamValue; without one in GetNewStreamValue it would
// fall into the default and read as lock_sample.
constexpr PF_ParamIndex kParamCount = 5;
// The cast comes before the shift because shifting a 32-bit int by 32 is undefined. HostNewHandle
// refuses sizes above this value, so exactly 4 GiB still reaches the allocator.
constexpr A_HandleSize kMaxHandleSize = A_HandleSize(1) << 32;
constexpr uint8_t kNewHandleByte = 0xA7;  // not 0: tests see the module write its byte
// Laid over fresh scratch pixels when fill_scratch is set, so a module that counts on zeroed
// memory gives visibly wrong pixels.
constexpr uint8_t kScratchByte = 0xCD;

// Builds the argument text of a log entry: Join(0, 5, 24) gives "0,5,24". The comma fold runs left
// to right and i is 0 for the first value alone, so no comma leads the text. An empty string as a
// value still leaves its comma.
template <typename... T>
std::string Join(const T &...values) {
  std::ostringstream out;
  int i = 0;
  ((out << (i++ ? "," : "") << values), ...);
  return out.str();
}

// Problem puts this name in front of its text. A command with no case here yields its number, so
// the report can still be traced to it.
std::string CmdName(PF_Cmd cmd) {
  switch (cmd) {
    case PF_Cmd_ABOUT:
      return "ABOUT";
    case PF_Cmd_GLOBAL_SETUP:
      return "GLOBAL_SETUP";
    case PF_Cmd_GLOBAL_SETDOWN:
      return "GLOBAL_SETDOWN";
    case PF_Cmd_PARAMS_SETUP:
      return "PARAMS_SETUP";
    case PF_Cmd_SEQUENCE_SETUP:
      return "SEQUENCE_SETUP";
    case PF_Cmd_SEQUENCE_RESETUP:
      return "SEQUENCE_RESETUP";
    case PF_Cmd_SEQUENCE_FLATTEN:
      return "SEQUENCE_FLATTEN";
    case PF_Cmd_SEQUENCE_SETDOWN:
      return "SEQUENCE_SETDOWN";
    case PF_Cmd_RENDER:
      return "RENDER";
    case PF_Cmd_USER_CHANGED_PARAM:
      return "USER_CHANGED_PARAM";
    case PF_Cmd_UPDATE_PARAMS_UI:
      return "UPDATE_PARAMS_UI";
    case PF_Cmd_SMART_PRE_RENDER:
      return "SMART_PRE_RENDER";
    case PF_Cmd_SMART_RENDER:
      return "SMART_RENDER";
    default:
      return "command " + std::to_string(cmd);
  }
}

// A colour parameter's byte from its double, as the host shows it.
A_u_char ToByte(double v) {
  if (!(v > 0.0)) return 0;  // NaN included
  if (v >= 1.0) return 255;
  // lround rounds halves away from zero, so 0.5 becomes 127.5 and then 128. The two tests above
  // keep the product between 0 and 255, which is what makes the narrowing cast lossless.
  return static_cast<A_u_char>(std::lround(v * 255.0));
}

// Four channels of 1, 2 or 4 bytes each. The 0 for other types is the mark by which WorldNew
// refuses them, so it must not become a usable size.
int BytesOfWorldType(AEGP_WorldType type) {
  switch (type) {
    case AEGP_WorldType_8:
      return 4;
    case AEGP_WorldType_16:
      return 8;
    case AEGP_WorldType_32:
      return 16;
    default:
      return 0;
  }
}

// Every callback returns to the module; nothing may be thrown across.
template <typename F>
PF_Err ShieldErr(F &&f) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process.
  // Lack of memory has its own handler so that it reaches the module as an ordinary out-of-memory
  // error and not as damage.
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

// The counterpart of ShieldErr for callbacks whose return value is not an error code: the caller
// picks what stands for failure, such as nullptr for a handle or -1 for a sprintf. The void handle
// callbacks use it with a dummy 0 just for the catch.
template <typename R, typename F>
R ShieldValue(R on_error, F &&f) noexcept {
  try {
    return f();
  } catch (...) {
    return on_error;
  }
}

}  // namespace

// ---- the host's inner state ---------------------------------------------------

struct Host::Impl {
  explicit Impl(Host &owner) : host(owner) {}

  // The owner holds this Impl through impl_, so the reference lasts as long as the Impl. The Host
  // has to stay at its address, since this reference and t_current both point to it.
  Host &host;

  // Counting for the fault plan and the polls, since ClearLog().
  int total_calls = 0;
  // Calls so far by name, compared by Enter with fail_occurrence. Kept apart from total_calls so
  // that a plan can fail, say, the second "copy" however many other calls lie between.
  std::map<std::string, int> name_counts;
  int abort_polls = 0;
  int progress_polls = 0;

  // Means something only while in_command is true; Problem looks at that flag before it uses the
  // command as a prefix.
  PF_Cmd command = 0;
  bool in_command = false;

  // Suites acquired and not yet released in this command, by "name,version".
  std::map<std::string, int> suites_held;

  // One block handed out as a handle. The handle the module holds is &block, so reading through it
  // once gives the data pointer. HostLockHandle and HostUnlockHandle move locks, and KillHandle
  // ends the record's live time without removing it.
  struct HandleRec {
    void *block = nullptr;  // first: the handle is the address of this pointer
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
    std::string name;
    bool live = true;
    int locks = 0;
    // Set at the first leak report, so a handle that stays live is not reported again after later
    // commands.
    bool leak_reported = false;
  };
  // Records stay for the host's life, so a handle value is never reused and
  // a late dispose is recognised as a double release.
  std::vector<std::unique_ptr<HandleRec>> handles;
  // Keyed by the address of each record's block member. Those addresses stay put because the
  // vector holds unique_ptrs: when it grows, the pointers move and the records do not.
  std::unordered_map<const void *, HandleRec *> handle_index;
  // Filled by HostNewHandle and emptied by Account. Handles made through NewHostHandle are not put
  // here, so one that a test creates and never gives to the module is not taken for the module's
  // leak.
  std::set<HandleRec *> created_this_command;
  // Separate counters give separate names, "h1", "h2" for the module's handles and "host1",
  // "host2" for the test's, so a problem text shows who made the handle.
  int module_handles = 0;
  int host_handles = 0;

  // Owns the worlds made by NewWorld. source, output and layers below are plain pointers without
  // ownership, so a world set from elsewhere must outlive its use by this host.
  std::vector<std::unique_ptr<World>> owned_worlds;
  World *source = nullptr;
  World *output = nullptr;
  std::map<AEGP_LayerIDVal, World *> layers;
  // Worlds whose broken guard band was already reported. It is not emptied between commands or by
  // ClearLog, so each world is reported once in the host's life.
  std::set<const World *> guard_reported;

  // A world the module asked for, laid out as guard, pixels, guard in one allocation. An 8-bit
  // world of 10 by 2 has bytes = 80: the guards take offsets 0 to 63 and 144 to 207, the pixels 64
  // to 143.
  struct Scratch {
    AEGP_WorldType type = AEGP_WorldType_NONE;
    A_long width = 0, height = 0;
    std::unique_ptr<uint8_t[]> memory;
    std::size_t bytes = 0;  // pixels, between the guards
    std::string name;
    bool live = true;
    uint8_t *pixels() const { return memory.get() + kGuardBytes; }
    // Offsets count from the start of the allocation in both bands, exactly as WorldNew wrote
    // them; a different base in either place would report damage that is not there. Needs memory,
    // so it must run before WorldDispose releases it.
    bool GuardsIntact() const {
      for (std::size_t i = 0; i < kGuardBytes; ++i) {
        if (memory[i] != GuardByte(i)) return false;
        const std::size_t j = kGuardBytes + bytes + i;
        if (memory[j] != GuardByte(j)) return false;
      }
      return true;
    }
  };
  // The record outlives the dispose until the command ends, so a second dispose is reported as "a
  // disposed" effect and not as "an unknown" one.
  struct EffectRec {
    bool live = true;
  };
  // The stream and the values read from it are counted apart: DisposeStream clears live but leaves
  // values alone, so a value may be given back after its stream, and Account can report either one
  // missing.
  struct StreamRec {
    PF_ParamIndex index = 0;
    bool live = true;
    int values = 0;  // stream values read and not disposed
  };
  // AEGP tokens are numbered per kind and never reused.
  enum Kind : uintptr_t { kEffect = 1, kStream = 2, kWorld = 3 };
  // One counter serves the three kinds, and NewToken adds the kind above bit 24. If the first
  // token is an effect and the second a stream, they are 0x1000001 and 0x2000002. Since the kind
  // is part of the number, a stream passed where an effect is expected is not found. Starting at 1
  // and not resetting it per command keeps a token from an earlier command unknown.
  uintptr_t next_token = 1;
  std::map<uintptr_t, EffectRec> effects;
  std::map<uintptr_t, StreamRec> streams;
  std::map<uintptr_t, std::unique_ptr<Scratch>> scratch;
  int scratch_named = 0;

  // Holds the address of the module's own record as well as the index, because CheckinParam looks
  // for the address first. The pointer is compared and not read through, so the record may be gone
  // by then.
  struct ParamCheckout {
    const PF_ParamDef *def;
    PF_ParamIndex index;
  };
  std::vector<ParamCheckout> param_checkouts;
  // Outstanding pixel checkouts by checkout id. Entries with a count of 0 can remain, so readers
  // must test the count and not the mere presence of an id.
  std::map<A_long, int> layer_checkouts;

  PF_UtilCallbacks utils = {};
  // Filled anew by Send before every command, so what a module writes into them does not carry
  // over to the next one. A value set through SetStreamValue shows here from the next command on.
  PF_ParamDef param_defs[kParamCount] = {};
  PF_ParamDef *param_ptrs[kParamCount] = {};

  // ---- calls ----

  // Counts one host call; true when the fault plan fails it.
  bool Enter(const std::string &name) {
    // Both counters go up before the plan is consulted, so counting starts at 1 and a failed call
    // counts too. With fail_nth = 3 the third host call fails whatever its name; with fail_name
    // "copy" and fail_occurrence = 2 the second copy fails. A fail_nth of 0 and an empty fail_name
    // switch the two rules off.
    ++total_calls;
    const int nth_of_name = ++name_counts[name];
    const FaultPlan &plan = host.faults;
    if (plan.fail_nth > 0 && plan.fail_nth == total_calls) return true;
    return !plan.fail_name.empty() && plan.fail_name == name && plan.fail_occurrence == nth_of_name;
  }

  template <typename Args>
  void Record(const char *name, Args &&args, int32_t result) {
    // args is a callable and not a finished string, so with logging off no argument text is built.
    // Enter has already counted the call by then, so fault plans work the same with the log on or
    // off.
    if (!host.logging) return;
    host.log_.push_back(Call{name, args(), result});
  }

  void Problem(const std::string &text) {
    // Reports raised outside a command, for example while pre-render data is being freed, carry no
    // prefix.
    host.problems_.push_back(in_command ? CmdName(command) + ": " + text : text);
  }

  // A callback's effect_ref must be the one this host gave.
  PF_Err CheckRef(PF_ProgPtr ref, const char *what) {
    // Send puts the address of this Impl into effect_ref, so the pointer is compared as it is and
    // not read. A wrong one is both noted as a problem and refused.
    if (ref == reinterpret_cast<PF_ProgPtr>(this)) return PF_Err_NONE;
    Problem(std::string(what) + " called with an effect_ref that is not the host's");
    return PF_Err_BAD_CALLBACK_PARAM;
  }

  void CheckPlugin(AEGP_PluginID id, const char *what) {
    // The host expects plug-in id 0. Another id is noted but does not change the result of the
    // call, so the module's path stays the same.
    if (id != 0) Problem(std::string(what) + " called with plug-in id " + std::to_string(id));
  }

  // The static callbacks reach their host through this. It is null when no host is current on the
  // calling thread; the callback then returns its error value without counting, logging or
  // reporting, as there is no host to do it in.
  static Impl *Cur() { return t_current != nullptr ? t_current->impl_.get() : nullptr; }

  // ---- worlds ----

  World *LayerWorld(AEGP_LayerIDVal id) const {
    // Id 0 stands for no layer, so even a world registered under 0 through AddLayer is not found.
    if (id == 0) return nullptr;
    const auto it = layers.find(id);
    return it == layers.end() ? nullptr : it->second;
  }

  template <typename F>
  void ForEachKnownWorld(F &&f) const {
    // One world may be owned, be the source and be a layer at once. The set makes f run once for
    // it; null entries are skipped.
    std::set<const World *> seen;
    auto visit = [&](const World *w) {
      if (w != nullptr && seen.insert(w).second) f(w);
    };
    for (const auto &w : owned_worlds) visit(w.get());
    visit(source);
    visit(output);
    for (const auto &entry : layers) visit(entry.second);
  }

  const World *FindWorld(const PF_EffectWorld *pf) const {
    const World *found = nullptr;
    if (pf == nullptr) return nullptr;
    // A world is recognised by the address of its pf member and not by its contents. A copy of the
    // struct, such as the u.ld of a layer parameter, is therefore unknown, and Copy and
    // GetPixelFormat refuse it.
    ForEachKnownWorld([&](const World *w) {
      if (&w->pf == pf) found = w;
    });
    return found;
  }

  std::string WorldName(const PF_EffectWorld *pf) const {
    if (pf == nullptr) return "null";
    const World *w = FindWorld(pf);
    return w != nullptr ? w->name : "unknown";
  }

  // ---- parameters ----

  static void LayerInto(const World *w, bool deliver, PF_ParamDef *def) {
    // When nothing is delivered, u.ld stays as FillParam zeroed it: a world without data, width or
    // height. That is how an unset layer looks to the module.
    if (w != nullptr && deliver) def->u.ld = w->pf;
  }

  void FillParam(PF_ParamIndex index, PF_ParamDef *def) const {
    const ParamValues &p = host.params_;
    // Clears the module's record whole, so fields that no case sets read as 0 and nothing from an
    // earlier checkout remains.
    std::memset(def, 0, sizeof *def);
    // CheckinParam falls back on this id when it does not find the record's address, so it must be
    // the index.
    def->uu.id = index;
    switch (index) {
      case 0:
        def->param_type = PF_Param_LAYER;
        LayerInto(source, host.deliver_source, def);
        break;
      case 1:
        def->param_type = PF_Param_POPUP;
        def->u.pd.value = p.screen_color;
        def->u.pd.num_choices = 3;
        def->u.pd.dephault = 2;
        break;
      case 2:
        def->param_type = PF_Param_LAYER;
        LayerInto(LayerWorld(p.clean_plate_layer), host.deliver_clean_plate, def);
        break;
      case 3:
        def->param_type = PF_Param_COLOR;
        // The members of PF_Pixel8 run alpha, red, green, blue, hence alphaF first.
        def->u.cd.value = PF_Pixel8{ToByte(p.sample.alphaF), ToByte(p.sample.redF),
                                    ToByte(p.sample.greenF), ToByte(p.sample.blueF)};
        def->u.cd.dephault = PF_Pixel8{255, 0, 0, 0};
        break;
      case 4:
        def->param_type = PF_Param_CHECKBOX;
        def->u.bd.value = p.lock_sample ? 1 : 0;
        break;
      default:
        break;
    }
  }

  AEGP_StreamType StreamTypeOf(PF_ParamIndex index) const {
    // A test can override the type of any index here. That also changes the accounting: with
    // AEGP_StreamType_NO_DATA a value that is read is not counted as outstanding.
    const auto it = host.stream_types.find(index);
    if (it != host.stream_types.end()) return it->second;
    switch (index) {
      case 0:
      case 2:
        return AEGP_StreamType_LAYER_ID;
      case 3:
        return AEGP_StreamType_COLOR;
      default:
        return AEGP_StreamType_OneD;
    }
  }

  // ---- handles ----

  HandleRec *FindHandle(const void *h) const {
    // The pointer is looked up and not read through, so a null or foreign handle gives nullptr.
    // Disposed handles are still found, so callers must test live themselves.
    const auto it = handle_index.find(h);
    return it == handle_index.end() ? nullptr : it->second;
  }

  std::string HandleName(const void *h) const {
    const HandleRec *rec = FindHandle(h);
    return rec != nullptr ? rec->name : "unknown";
  }

  // Shared by HostNewHandle and NewHostHandle. The block comes back uninitialised and both callers
  // fill it.
  HandleRec *NewHandle(std::size_t size, std::string name) {
    auto rec = std::make_unique<HandleRec>();
    // A size of 0 still allocates one byte, so that the handle has a data pointer that is not
    // null; rec->size keeps the 0 that was asked for.
    rec->data.reset(new uint8_t[size > 0 ? size : 1]);
    rec->size = size;
    rec->block = rec->data.get();
    rec->name = std::move(name);
    HandleRec *raw = rec.get();
    handles.push_back(std::move(rec));
    // The index takes the address inside the record, which is the handle itself. It has to be
    // entered before the handle goes out, or the first lock would be reported as unknown.
    handle_index[&raw->block] = raw;
    return raw;
  }

  // Frees the data but keeps the record and its index entry. The lock count goes to 0 with it, so
  // disposing a locked handle is not reported as left locked.
  void KillHandle(HandleRec *rec) {
    rec->live = false;
    rec->locks = 0;
    rec->data.reset();
    rec->block = nullptr;  // a module that reads through it afterwards crashes, not lies
  }

  // ---- callbacks of in_data ----

  static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time,
                              A_long time_step, A_u_long time_scale, PF_ParamDef *def) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      // Enter runs first so that the call is counted even with a bad effect_ref. When the plan
      // fails the call, CheckRef is skipped and that call raises no problem.
      PF_Err err =
          im->Enter("checkout_param") ? im->host.faults.error : im->CheckRef(ref, "checkout_param");
      if (err == PF_Err_NONE && def == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
      if (err == PF_Err_NONE && (index < 0 || index >= kParamCount)) err = PF_Err_INVALID_INDEX;
      if (err == PF_Err_NONE) {
        im->FillParam(index, def);
        // Reached only on success, so a failed checkout owes no checkin and one made for it counts
        // as a double release.
        im->param_checkouts.push_back(ParamCheckout{def, index});
      }
      im->Record(
          "checkout_param", [&] { return Join(index, what_time, time_step, time_scale); }, err);
      return err;
    });
  }

  static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef *def) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      // Here the plan does not end the work early: the checkout is still looked up and removed,
      // and the planned error replaces the result at the end. Otherwise a module that reacted
      // properly to a failed checkin would be blamed for a leak.
      const bool fail = im->Enter("checkin_param");
      PF_Err err = im->CheckRef(ref, "checkin_param");
      // The record checked out, else one of the same id (a module may copy it).
      auto &outs = im->param_checkouts;
      auto it = std::find_if(outs.begin(), outs.end(),
                             [&](const ParamCheckout &c) { return c.def == def; });
      if (it == outs.end() && def != nullptr) {
        // With a copied record the address does not match, so the first open checkout of the same
        // id is taken. If index 3 is out twice, two checkins through copies remove one entry each.
        it = std::find_if(outs.begin(), outs.end(),
                          [&](const ParamCheckout &c) { return c.index == def->uu.id; });
      }
      std::string index = "?";
      if (it != outs.end()) {
        index = std::to_string(it->index);
        outs.erase(it);  // given back, even when the host then fails the call
      } else {
        // A null def ends up here too, unless the search by address matched.
        im->Problem("checkin_param of a parameter that is not checked out (double release)");
        if (err == PF_Err_NONE) err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (fail) err = im->host.faults.error;
      im->Record(
          "checkin_param", [&] { return index; }, err);
      return err;
    });
  }

  static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("add_param") ? im->host.faults.error : im->CheckRef(ref, "add_param");
      if (err == PF_Err_NONE && def == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
      // The index must be -1, which adds the parameter at the end; a module that passes a position
      // gets an error.
      if (err == PF_Err_NONE && index != -1) err = PF_Err_INVALID_INDEX;
      // Stores a copy, so the module may reuse one record for the next parameter. The list is
      // emptied when the next PARAMS_SETUP starts.
      if (err == PF_Err_NONE) im->host.added_params_.push_back(*def);
      im->Record(
          "add_param",
          [&] { return def != nullptr ? Join(index, def->param_type, def->uu.id) : Join(index); },
          err);
      return err;
    });
  }

  static PF_Err Abort(PF_ProgPtr ref) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter("abort");
      // Counted even if the plan fails this poll, so the numbers given to the scripted function
      // match the calls the module made since ClearLog.
      const int poll = ++im->abort_polls;
      PF_Err err = im->CheckRef(ref, "abort");
      if (fail) {
        err = im->host.faults.error;
      } else if (err == PF_Err_NONE && im->host.faults.abort) {
        // The scripted function gets the poll number, starting at 1, and its return value is the
        // answer. One that returns an error when poll is 3 interrupts the module at its third
        // poll.
        err = im->host.faults.abort(poll);
      }
      im->Record(
          "abort", [] { return std::string(); }, err);
      return err;
    });
  }

  static PF_Err Progress(PF_ProgPtr ref, A_long current, A_long total) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter("progress");
      // A counter apart from abort_polls, so a script tied to the nth progress call does not shift
      // when the module also polls abort.
      const int poll = ++im->progress_polls;
      PF_Err err = im->CheckRef(ref, "progress");
      if (fail) {
        err = im->host.faults.error;
      } else if (err == PF_Err_NONE && im->host.faults.progress) {
        err = im->host.faults.progress(poll, current, total);
      }
      im->Record(
          "progress", [&] { return std::to_string(current) + "/" + std::to_string(total); }, err);
      return err;
    });
  }

  static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *src_r,
                     PF_Rect *dst_r) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("copy") ? im->host.faults.error : im->CheckRef(ref, "copy");
      const World *from = im->FindWorld(src);
      const World *to = im->FindWorld(dst);
      // Whole worlds only: rectangles are not part of what this host offers.
      if (err == PF_Err_NONE && (from == nullptr || to == nullptr || src_r != nullptr ||
                                 dst_r != nullptr || from->depth != to->depth)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (err == PF_Err_NONE) {
        // The worlds may differ in size; the common area from the top left corner is copied and
        // the rest of dst is left as it was. A common area without width or height copies nothing
        // and is still a success.
        const A_long w = std::min(from->pf.width, to->pf.width);
        const A_long h = std::min(from->pf.height, to->pf.height);
        if (w > 0 && h > 0) {
          const std::size_t bytes =
              static_cast<std::size_t>(w) * static_cast<std::size_t>(BytesPerPixel(from->depth));
          // Row by row, because the two worlds may have different rowbytes, and so that padding
          // after the pixels is left alone. The offset is worked out in ptrdiff_t to avoid a
          // 32-bit product. memmove permits src and dst to be the same world.
          for (A_long y = 0; y < h; ++y) {
            std::memmove(reinterpret_cast<uint8_t *>(to->pf.data) +
                             static_cast<std::ptrdiff_t>(y) * to->pf.rowbytes,
                         reinterpret_cast<const uint8_t *>(from->pf.data) +
                             static_cast<std::ptrdiff_t>(y) * from->pf.rowbytes,
                         bytes);
          }
        }
      }
      im->Record(
          "copy", [&] { return Join(im->WorldName(src), im->WorldName(dst)); }, err);
      return err;
    });
  }

  // sprintf into return_msg is bounded to its 256 bytes; a longer text is a
  // fault of the module (a real host would overrun the record).
  int Sprintf(const char *name, A_char *buffer, const A_char *format, va_list args) {
    // Serves both AnsiSprintf and SuiteSprintf; name keeps them apart in the log and in the
    // counts. The result stays -1 when the plan or a null argument stops the call.
    const bool fail = Enter(name);
    int result = -1;
    PF_Err err = fail ? host.faults.error : PF_Err_NONE;
    if (err == PF_Err_NONE && (buffer == nullptr || format == nullptr)) {
      err = PF_Err_BAD_CALLBACK_PARAM;
    }
    if (err == PF_Err_NONE) {
      A_char *msg = host.out_data_.return_msg;
      const std::size_t msg_size = sizeof host.out_data_.return_msg;
      if (buffer >= msg && buffer < msg + msg_size) {
        // Room runs from where the module starts writing, not from the start of return_msg. With a
        // 256-byte buffer and a start at offset 200 it is 56, terminator included.
        const std::size_t room = static_cast<std::size_t>(msg + msg_size - buffer);
        result = std::vsnprintf(buffer, room, format, args);
        // vsnprintf returns the length the full text would have had, so a result equal to room
        // already means the last character was cut. With a room of 56, 55 characters fit and 56
        // are reported.
        if (result >= 0 && static_cast<std::size_t>(result) >= room) {
          Problem(std::string(name) + " wrote " + std::to_string(result) +
                  " characters into return_msg, which holds " + std::to_string(msg_size - 1));
        }
      } else {
        result = std::vsprintf(buffer, format, args);
      }
    }
    // The log gets the format and not the finished text, so entries stay the same whatever values
    // were printed.
    Record(
        name, [&] { return std::string(format != nullptr ? format : "null"); }, err);
    return result;
  }

  static int AnsiSprintf(A_char *buffer, const A_char *format, ...) {
    va_list args;
    va_start(args, format);
    // The shield catches inside this function, so va_end below is reached even when the body
    // throws.
    const int result = ShieldValue(-1, [&] {
      Impl *im = Cur();
      return im == nullptr ? -1 : im->Sprintf("ansi.sprintf", buffer, format, args);
    });
    va_end(args);
    return result;
  }

  // On failure the answer is nullptr and dest is left unwritten; on success it is dest, as with
  // strcpy.
  static A_char *AnsiStrcpy(A_char *dest, const A_char *src) {
    return ShieldValue(static_cast<A_char *>(nullptr), [&]() -> A_char * {
      Impl *im = Cur();
      if (im == nullptr) return nullptr;
      PF_Err err = im->Enter("ansi.strcpy") ? im->host.faults.error : PF_Err_NONE;
      if (err == PF_Err_NONE && (dest == nullptr || src == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      A_char *result = nullptr;
      if (err == PF_Err_NONE) {
        A_char *msg = im->host.out_data_.return_msg;
        const std::size_t msg_size = sizeof im->host.out_data_.return_msg;
        const std::size_t length = std::strlen(src);
        if (dest >= msg && dest < msg + msg_size) {
          const std::size_t room = static_cast<std::size_t>(msg + msg_size - dest);
          // One byte of room is kept for the terminator. For a 10-character text at offset 250 of
          // a 256-byte return_msg, room is 6, so 5 characters go in, the terminator lands on the
          // last byte, and the overrun is reported.
          const std::size_t n = std::min(length, room - 1);
          std::memmove(dest, src, n);
          dest[n] = '\0';
          if (length >= room) im->Problem("ansi.strcpy overran return_msg");
        } else {
          std::memmove(dest, src, length + 1);
        }
        result = dest;
      }
      im->Record(
          "ansi.strcpy", [&] { return std::string(src != nullptr ? src : "null"); }, err);
      return result;
    });
  }

  // ---- smart-render callbacks ----

  static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                              const PF_RenderRequest *req, A_long what_time, A_long time_step,
                              A_u_long time_scale, PF_CheckoutResult *result) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      Host &h = im->host;
      PF_Err err =
          im->Enter("checkout_layer") ? h.faults.error : im->CheckRef(ref, "checkout_layer");
      if (err == PF_Err_NONE && (req == nullptr || result == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      // Index 0 is the source and 2 the clean plate, the two layer parameters of FillParam; the
      // others have no pixels to check out.
      if (err == PF_Err_NONE && index != 0 && index != 2) err = PF_Err_INVALID_INDEX;
      if (err == PF_Err_NONE) {
        // Keeps a copy of the request with its times, so a test can look at what was asked after
        // the command. Refused calls are not kept.
        h.layer_requests_.push_back(
            LayerRequest{index, checkout_id, *req, what_time, time_step, time_scale});
        // A scripted answer is chosen by checkout id and not by parameter index, and it replaces
        // the computed one whole.
        const auto scripted = h.checkout_results.find(checkout_id);
        if (scripted != h.checkout_results.end()) {
          *result = scripted->second;
        } else {
          std::memset(result, 0, sizeof *result);
          const World *w = index == 0 ? im->source : im->LayerWorld(h.params_.clean_plate_layer);
          // Without a world the zeroed result stands, that is, empty rectangles. The deliver flags
          // are not consulted here, so the host can announce a full rectangle and still hand out
          // null pixels in CheckoutLayerPixels.
          if (w != nullptr) {
            result->result_rect = PF_LRect{0, 0, w->pf.width, w->pf.height};
            result->max_result_rect = result->result_rect;
            result->par = PF_RationalScale{1, 1};
            result->ref_width = w->pf.width;
            result->ref_height = w->pf.height;
          }
        }
      }
      im->Record(
          "checkout_layer",
          [&] { return Join(index, checkout_id, what_time, time_step, time_scale); }, err);
      return err;
    });
  }

  static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld **pixels) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      Host &h = im->host;
      PF_Err err = im->Enter("checkout_layer_pixels") ? h.faults.error
                                                      : im->CheckRef(ref, "checkout_layer_pixels");
      if (err == PF_Err_NONE && pixels == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
      // This call sees just the id, so here the ids themselves must be 0 for the source and 2 for
      // the clean plate, although CheckoutLayer accepts any id for those indexes.
      if (err == PF_Err_NONE && checkout_id != 0 && checkout_id != 2) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      PF_EffectWorld *world = nullptr;
      if (err == PF_Err_NONE) {
        World *w = nullptr;
        if (checkout_id == 0 && h.deliver_source) w = im->source;
        if (checkout_id == 2 && h.deliver_clean_plate) {
          w = im->LayerWorld(h.params_.clean_plate_layer);
        }
        world = w != nullptr ? &w->pf : nullptr;
        // A checkout that delivers null pixels counts too, so the module owes a checkin whenever
        // the call returned no error.
        ++im->layer_checkouts[checkout_id];
      }
      // Written on failure as well, so the module finds null there and not an old pointer.
      if (pixels != nullptr) *pixels = world;
      im->Record(
          "checkout_layer_pixels", [&] { return Join(checkout_id, im->WorldName(world)); }, err);
      return err;
    });
  }

  static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter("checkin_layer_pixels");
      PF_Err err = im->CheckRef(ref, "checkin_layer_pixels");
      int &count = im->layer_checkouts[checkout_id];
      // A checkin without a checkout leaves the count at 0 and is marked "not checked out" in the
      // log. It raises no problem and returns no error by itself.
      const bool was_out = count > 0;
      if (was_out) --count;
      if (fail) err = im->host.faults.error;
      im->Record(
          "checkin_layer_pixels",
          [&] { return was_out ? Join(checkout_id) : Join(checkout_id, "not checked out"); }, err);
      return err;
    });
  }

  static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld **out) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      Host &h = im->host;
      PF_Err err =
          im->Enter("checkout_output") ? h.faults.error : im->CheckRef(ref, "checkout_output");
      if (err == PF_Err_NONE && out == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
      PF_EffectWorld *world = nullptr;
      // With deliver_output off or no output set, the call succeeds and hands out null, so a
      // module must check the pointer as well as the error. There is no checkin for the output,
      // hence no count.
      if (err == PF_Err_NONE && h.deliver_output && im->output != nullptr) {
        world = &im->output->pf;
      }
      if (out != nullptr) *out = world;
      im->Record(
          "checkout_output", [&] { return im->WorldName(world); }, err);
      return err;
    });
  }

  // ---- SPBasicSuite ----

  static std::string SuiteKey(const char *name, int32_t version) {
    // Gives the form in which suites_held, SuiteTable and unavailable_suites all name a suite: the
    // name, a comma, the version with no space. A test that lists an unavailable suite must spell
    // it the same way.
    return std::string(name) + "," + std::to_string(version);
  }

  static const void *SuiteTable(const std::string &key);
  static SPBasicSuite *Basic();

  static SPErr AcquireSuite(const char *name, int32_t version, const void **suite) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return kSuiteNotFound;
      const bool fail = im->Enter("AcquireSuite");
      const std::string key = name != nullptr ? SuiteKey(name, version) : "null";
      PF_Err err = PF_Err_NONE;
      const void *table = name != nullptr ? SuiteTable(key) : nullptr;
      const auto &off = im->host.faults.unavailable_suites;
      // The planned fault comes first, then a missing result pointer, then a suite that is unknown
      // or switched off by the plan. A null name has no table and so ends as not found.
      if (fail) {
        err = im->host.faults.error;
      } else if (suite == nullptr) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      } else if (table == nullptr || std::find(off.begin(), off.end(), key) != off.end()) {
        err = kSuiteNotFound;
      }
      // A failed acquire clears the module's pointer, so a stale table from an earlier acquire
      // cannot be used by mistake.
      if (suite != nullptr) *suite = err == PF_Err_NONE ? table : nullptr;
      // A count and not a flag: a suite acquired twice must be released twice.
      if (err == PF_Err_NONE) ++im->suites_held[key];
      im->Record(
          "AcquireSuite", [&] { return key; }, err);
      return err;
    });
  }

  static SPErr ReleaseSuite(const char *name, int32_t version) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return kSuiteNotFound;
      const bool fail = im->Enter("ReleaseSuite");
      const std::string key = name != nullptr ? SuiteKey(name, version) : "null";
      PF_Err err = PF_Err_NONE;
      const auto it = im->suites_held.find(key);
      if (it != im->suites_held.end() && it->second > 0) {
        // The entry goes when its count reaches 0, so whatever is left in the map at the end of
        // the command is unreleased. The release takes effect even if the plan then fails the
        // call.
        if (--it->second == 0) im->suites_held.erase(it);
      } else {
        im->Problem("ReleaseSuite of " + key + ", which is not acquired (double release)");
        err = kSuiteNotFound;
      }
      if (fail) err = im->host.faults.error;
      im->Record(
          "ReleaseSuite", [&] { return key; }, err);
      return err;
    });
  }

  // ---- PF World Suite ----

  static PF_Err GetPixelFormat(const PF_EffectWorld *world, PF_PixelFormat *format) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("PF_GetPixelFormat") ? im->host.faults.error : PF_Err_NONE;
      // The world must be one the host knows by address. Scratch worlds live in their own table
      // and are not found here.
      const World *w = im->FindWorld(world);
      if (err == PF_Err_NONE && (w == nullptr || format == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (err == PF_Err_NONE) *format = w->format;
      im->Record(
          "PF_GetPixelFormat", [&] { return im->WorldName(world); }, err);
      return err;
    });
  }

  // ---- PF ANSI Suite ----

  static A_long SuiteSprintf(A_char *buffer, const A_char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = ShieldValue(-1, [&] {
      Impl *im = Cur();
      return im == nullptr ? -1 : im->Sprintf("sprintf", buffer, format, args);
    });
    va_end(args);
    return result;
  }

  // ---- PF Handle Suite ----

  static PF_Handle HostNewHandle(A_HandleSize size) {
    return ShieldValue(static_cast<PF_Handle>(nullptr), [&]() -> PF_Handle {
      Impl *im = Cur();
      if (im == nullptr) return nullptr;
      PF_Err err = im->Enter("host_new_handle") ? im->host.faults.error : PF_Err_NONE;
      PF_Handle result = nullptr;
      // Tested on the full A_HandleSize before the cast to size_t, so an oversized request is
      // refused and not cut down on its way to the allocator.
      if (err == PF_Err_NONE && size > kMaxHandleSize) err = PF_Err_OUT_OF_MEMORY;
      if (err == PF_Err_NONE) {
        HandleRec *rec = nullptr;
        // Caught here and not left to ShieldValue, which would return nullptr but skip Record, so
        // the failed allocation would be missing from the log.
        try {
          rec = im->NewHandle(static_cast<std::size_t>(size),
                              "h" + std::to_string(++im->module_handles));
        } catch (const std::bad_alloc &) {
          err = PF_Err_OUT_OF_MEMORY;
        }
        if (rec != nullptr) {
          std::memset(rec->data.get(), kNewHandleByte, rec->size);
          // Makes the handle count as the module's own: Account reports it as leaked unless it is
          // disposed, or held as sequence or global data, by the end of the command.
          im->created_this_command.insert(rec);
          result = &rec->block;
        }
      }
      im->Record(
          "host_new_handle", [&] { return std::to_string(size); }, err);
      return result;
    });
  }

  static void *HostLockHandle(PF_Handle h) {
    return ShieldValue(static_cast<void *>(nullptr), [&]() -> void * {
      Impl *im = Cur();
      if (im == nullptr) return nullptr;
      // A lock that the plan fails returns nullptr and leaves the lock count alone. The module
      // must then not unlock; if it does while no other lock is held, that is reported.
      const bool fail = im->Enter("host_lock_handle");
      HandleRec *rec = im->FindHandle(h);
      PF_Err err = fail ? im->host.faults.error : PF_Err_NONE;
      void *result = nullptr;
      if (err == PF_Err_NONE) {
        if (rec == nullptr || !rec->live) {
          im->Problem("host_lock_handle of " +
                      std::string(rec ? "disposed handle " + rec->name : "an unknown handle"));
          err = PF_Err_BAD_CALLBACK_PARAM;
        } else {
          // Locks nest: two locks need two unlocks. The count does not affect the address, which
          // stays the same for the life of the handle.
          ++rec->locks;
          result = rec->block;
        }
      }
      im->Record(
          "host_lock_handle", [&] { return im->HandleName(h); }, err);
      return result;
    });
  }

  static void HostUnlockHandle(PF_Handle h) {
    ShieldValue(0, [&] {
      Impl *im = Cur();
      if (im == nullptr) return 0;
      const bool fail = im->Enter("host_unlock_handle");
      HandleRec *rec = im->FindHandle(h);
      // This callback returns nothing, so a wrong unlock can be seen only as a problem; the log
      // entry shows no error unless the plan set one.
      if (rec == nullptr || !rec->live) {
        im->Problem("host_unlock_handle of " +
                    std::string(rec ? "disposed handle " + rec->name : "an unknown handle"));
      } else if (rec->locks == 0) {
        im->Problem("host_unlock_handle of " + rec->name + ", which is not locked");
      } else {
        --rec->locks;  // the module did its part, even when the host fails the call
      }
      im->Record(
          "host_unlock_handle", [&] { return im->HandleName(h); },
          fail ? im->host.faults.error : PF_Err_NONE);
      return 0;
    });
  }

  static void HostDisposeHandle(PF_Handle h) {
    ShieldValue(0, [&] {
      Impl *im = Cur();
      if (im == nullptr) return 0;
      const bool fail = im->Enter("host_dispose_handle");
      HandleRec *rec = im->FindHandle(h);
      const std::string name = im->HandleName(h);
      // The record of a disposed handle is still there, so a second dispose can name the handle. A
      // null handle counts as a wrong release as well.
      if (rec == nullptr || !rec->live) {
        im->Problem("host_dispose_handle of " +
                    (rec ? "handle " + rec->name + ", already disposed"
                         : std::string(h == nullptr ? "a null handle" : "an unknown handle")) +
                    " (double release)");
      } else {
        im->KillHandle(rec);  // given up by the module, even when the call fails
      }
      im->Record(
          "host_dispose_handle", [&] { return name; }, fail ? im->host.faults.error : PF_Err_NONE);
      return 0;
    });
  }

  // ---- AEGP tokens ----

  uintptr_t NewToken(Kind kind) { return (static_cast<uintptr_t>(kind) << 24) | next_token++; }
  template <typename H>
  static uintptr_t TokenOf(H h) {
    // AEGP handles are numbers in pointer clothing: they are cast and compared, and there is no
    // object behind them to read.
    return reinterpret_cast<uintptr_t>(h);
  }
  // Also returns streams that were already disposed, as DisposeStreamValue needs them; the other
  // callers test live.
  StreamRec *FindStream(AEGP_StreamRefH s) {
    const auto it = streams.find(TokenOf(s));
    return it == streams.end() ? nullptr : &it->second;
  }
  std::string StreamIndex(AEGP_StreamRefH s) {
    const StreamRec *rec = FindStream(s);
    return rec != nullptr ? std::to_string(rec->index) : "unknown";
  }

  // ---- AEGP PF Interface Suite ----

  static A_Err GetNewEffectForEffect(AEGP_PluginID plugin, PF_ProgPtr ref,
                                     AEGP_EffectRefH *effect) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("AEGP_GetNewEffectForEffect")
                       ? im->host.faults.error
                       : im->CheckRef(ref, "AEGP_GetNewEffectForEffect");
      im->CheckPlugin(plugin, "AEGP_GetNewEffectForEffect");
      if (err == PF_Err_NONE && effect == nullptr) err = PF_Err_BAD_CALLBACK_PARAM;
      if (err == PF_Err_NONE) {
        const uintptr_t token = im->NewToken(kEffect);
        // Each successful call makes a new effect that needs its own AEGP_DisposeEffect, even when
        // the module asks twice in one command.
        im->effects[token] = EffectRec{};
        *effect = reinterpret_cast<AEGP_EffectRefH>(token);
      }
      im->Record(
          "AEGP_GetNewEffectForEffect", [] { return std::string(); }, err);
      return err;
    });
  }

  // ---- AEGP Stream Suite ----

  static A_Err GetNewEffectStreamByIndex(AEGP_PluginID plugin, AEGP_EffectRefH effect,
                                         PF_ParamIndex index, AEGP_StreamRefH *stream) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err =
          im->Enter("AEGP_GetNewEffectStreamByIndex") ? im->host.faults.error : PF_Err_NONE;
      im->CheckPlugin(plugin, "AEGP_GetNewEffectStreamByIndex");
      // The effect must still be live when the stream is made. Later stream calls do not look at
      // the effect again, so it may be disposed before its streams.
      const auto e = im->effects.find(TokenOf(effect));
      if (err == PF_Err_NONE && (e == im->effects.end() || !e->second.live || stream == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (err == PF_Err_NONE && (index < 0 || index >= kParamCount)) err = PF_Err_INVALID_INDEX;
      if (err == PF_Err_NONE) {
        const uintptr_t token = im->NewToken(kStream);
        StreamRec rec;
        rec.index = index;
        im->streams[token] = rec;
        *stream = reinterpret_cast<AEGP_StreamRefH>(token);
      }
      im->Record(
          "AEGP_GetNewEffectStreamByIndex", [&] { return Join(index); }, err);
      return err;
    });
  }

  static A_Err GetStreamType(AEGP_StreamRefH stream, AEGP_StreamType *type) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("AEGP_GetStreamType") ? im->host.faults.error : PF_Err_NONE;
      const StreamRec *rec = im->FindStream(stream);
      if (err == PF_Err_NONE && (rec == nullptr || !rec->live || type == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (err == PF_Err_NONE) *type = im->StreamTypeOf(rec->index);
      im->Record(
          "AEGP_GetStreamType", [&] { return im->StreamIndex(stream); }, err);
      return err;
    });
  }

  static A_Err GetNewStreamValue(AEGP_PluginID plugin, AEGP_StreamRefH stream, AEGP_LTimeMode mode,
                                 const A_Time *time, A_Boolean pre_expression,
                                 AEGP_StreamValue2 *value) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("AEGP_GetNewStreamValue") ? im->host.faults.error : PF_Err_NONE;
      im->CheckPlugin(plugin, "AEGP_GetNewStreamValue");
      StreamRec *rec = im->FindStream(stream);
      if (err == PF_Err_NONE &&
          (rec == nullptr || !rec->live || time == nullptr || value == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (err == PF_Err_NONE) {
        const ParamValues &p = im->host.params_;
        std::memset(value, 0, sizeof *value);
        // DisposeStreamValue gets just the value, and this field is how it finds the stream whose
        // count it lowers. A module that clears it before disposing is reported.
        value->streamH = stream;
        switch (rec->index) {
          case 0:
            value->val.layer_id = 0;  // the layer the effect is applied to has no id here
            break;
          case 1:
            value->val.one_d = p.screen_color;
            break;
          case 2:
            value->val.layer_id = p.clean_plate_layer;
            break;
          case 3:
            value->val.color = p.sample;
            break;
          // Index 4, the checkbox: GetNewEffectStreamByIndex lets no index through but 0 to 4, and
          // the others have cases above.
          default:
            value->val.one_d = p.lock_sample ? 1.0 : 0.0;
            break;
        }
        // A value of no data holds nothing to give back.
        if (im->StreamTypeOf(rec->index) != AEGP_StreamType_NO_DATA) ++rec->values;
      }
      im->Record(
          "AEGP_GetNewStreamValue",
          [&] {
            const std::string at =
                time != nullptr ? std::to_string(time->value) + "/" + std::to_string(time->scale)
                                : "null";
            return Join(im->StreamIndex(stream), mode, at, static_cast<int>(pre_expression));
          },
          err);
      return err;
    });
  }

  static A_Err SetStreamValue(AEGP_PluginID plugin, AEGP_StreamRefH stream,
                              AEGP_StreamValue2 *value) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("AEGP_SetStreamValue") ? im->host.faults.error : PF_Err_NONE;
      im->CheckPlugin(plugin, "AEGP_SetStreamValue");
      const StreamRec *rec = im->FindStream(stream);
      if (err == PF_Err_NONE && (rec == nullptr || !rec->live || value == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (err == PF_Err_NONE) {
        ParamValues &p = im->host.params_;
        const double one_d = value->val.one_d;
        switch (rec->index) {
          case 1:
            // The bound keeps the rounded number within a 32-bit A_long, and the first test keeps
            // out NaN and infinity. A value that fails is not applied, though the call succeeds
            // and is recorded below.
            if (std::isfinite(one_d) && std::fabs(one_d) < 1e9) {
              p.screen_color = static_cast<A_long>(std::lround(one_d));
            }
            break;
          case 2:
            p.clean_plate_layer = value->val.layer_id;
            break;
          case 3:
            p.sample = value->val.color;
            break;
          case 4:
            p.lock_sample = one_d != 0.0;
            break;
          // Index 0, the source layer, cannot be changed through its stream; the write is still
          // recorded.
          default:
            break;
        }
        // Keeps what the module sent, in order, including writes that changed no parameter.
        im->host.stream_writes_.push_back(StreamWrite{rec->index, *value});
      }
      im->Record(
          "AEGP_SetStreamValue", [&] { return im->StreamIndex(stream); }, err);
      return err;
    });
  }

  static A_Err DisposeStreamValue(AEGP_StreamValue2 *value) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter("AEGP_DisposeStreamValue");
      PF_Err err = PF_Err_NONE;
      AEGP_StreamRefH stream = value != nullptr ? value->streamH : nullptr;
      StreamRec *rec = im->FindStream(stream);
      // live is not tested here: a value read before its stream was disposed may still be given
      // back afterwards. A null value has no stream and so ends up as unknown.
      if (rec == nullptr) {
        im->Problem("AEGP_DisposeStreamValue of a value from no known stream");
        err = PF_Err_BAD_CALLBACK_PARAM;
      } else if (rec->values > 0) {
        --rec->values;
      } else if (im->StreamTypeOf(rec->index) != AEGP_StreamType_NO_DATA) {
        im->Problem("AEGP_DisposeStreamValue of parameter " + std::to_string(rec->index) +
                    ": no value outstanding (double release)");
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      if (fail) err = im->host.faults.error;
      im->Record(
          "AEGP_DisposeStreamValue", [&] { return im->StreamIndex(stream); }, err);
      return err;
    });
  }

  static A_Err DisposeStream(AEGP_StreamRefH stream) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter("AEGP_DisposeStream");
      PF_Err err = PF_Err_NONE;
      StreamRec *rec = im->FindStream(stream);
      if (rec == nullptr || !rec->live) {
        im->Problem("AEGP_DisposeStream of " +
                    std::string(rec ? "a disposed stream" : "an unknown stream") +
                    " (double release)");
        err = PF_Err_BAD_CALLBACK_PARAM;
      } else {
        // Values still outstanding are left in the record, so Account can report them separately
        // from the stream.
        rec->live = false;
      }
      if (fail) err = im->host.faults.error;
      im->Record(
          "AEGP_DisposeStream", [&] { return im->StreamIndex(stream); }, err);
      return err;
    });
  }

  // ---- AEGP Effect Suite ----

  static A_Err DisposeEffect(AEGP_EffectRefH effect) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter("AEGP_DisposeEffect");
      PF_Err err = PF_Err_NONE;
      const auto it = im->effects.find(TokenOf(effect));
      if (it == im->effects.end() || !it->second.live) {
        im->Problem(std::string("AEGP_DisposeEffect of ") +
                    (it == im->effects.end() ? "an unknown" : "a disposed") +
                    " effect (double release)");
        err = PF_Err_BAD_CALLBACK_PARAM;
      } else {
        // The effect is marked as given back before the planned error is applied, so a failed
        // dispose must not be tried again; a second try is reported.
        it->second.live = false;
      }
      if (fail) err = im->host.faults.error;
      im->Record(
          "AEGP_DisposeEffect", [] { return std::string(); }, err);
      return err;
    });
  }

  // ---- AEGP World Suite, versions 2 and 3 ----

  Scratch *FindScratch(AEGP_WorldH world) {
    // Finds disposed worlds too, until Account empties the table; callers that touch the pixels
    // must test live first.
    const auto it = scratch.find(TokenOf(world));
    return it == scratch.end() ? nullptr : it->second.get();
  }
  std::string ScratchName(AEGP_WorldH world) {
    const Scratch *s = FindScratch(world);
    return s != nullptr ? s->name : "unknown";
  }

  void CheckScratchGuards(const Scratch &s) {
    if (!s.GuardsIntact()) Problem("guard band of " + s.name + " overwritten");
  }

  template <int V>
  static A_Err WorldNew(AEGP_PluginID plugin, AEGP_WorldType type, A_long width, A_long height,
                        AEGP_WorldH *world) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter("AEGP_New") ? im->host.faults.error : PF_Err_NONE;
      im->CheckPlugin(plugin, "AEGP_New");
      // A bpp of 0 marks an unsupported type. Width or height may be 0: that gives a world with no
      // pixels, just the two guard bands side by side.
      const int bpp = BytesOfWorldType(type);
      if (err == PF_Err_NONE && (bpp == 0 || width < 0 || height < 0 || world == nullptr)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      std::string name;
      if (err == PF_Err_NONE) {
        const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                               static_cast<uint64_t>(bpp);
        // Beyond what any frame needs: refuse as out of memory.
        if (bytes > (uint64_t(1) << 40)) err = PF_Err_OUT_OF_MEMORY;
        std::unique_ptr<uint8_t[]> memory;
        if (err == PF_Err_NONE) {
          // Left uninitialised unless asked: a 4K float map is 130 MB, and
          // benchmarks must not pay for touching it.
          memory.reset(new (std::nothrow)
                           uint8_t[static_cast<std::size_t>(bytes) + 2 * kGuardBytes]);
          // The allocation does not throw, so the failure becomes an ordinary error here and the
          // call still reaches Record.
          if (!memory) err = PF_Err_OUT_OF_MEMORY;
        }
        if (err == PF_Err_NONE) {
          auto s = std::make_unique<Scratch>();
          s->type = type;
          s->width = width;
          s->height = height;
          s->bytes = static_cast<std::size_t>(bytes);
          s->memory = std::move(memory);
          // The number restarts with each command, so "scratch1" is the first world of the command
          // at hand and names match between runs of the same command.
          s->name = "scratch" + std::to_string(++im->scratch_named);
          for (std::size_t i = 0; i < kGuardBytes; ++i) {
            s->memory[i] = GuardByte(i);
            const std::size_t j = kGuardBytes + s->bytes + i;
            s->memory[j] = GuardByte(j);
          }
          // Touches the pixels only. Filling from the start of memory would wipe the leading guard
          // band written just above.
          if (im->host.fill_scratch) std::memset(s->pixels(), kScratchByte, s->bytes);
          name = s->name;
          const uintptr_t token = im->NewToken(kWorld);
          im->scratch[token] = std::move(s);
          *world = reinterpret_cast<AEGP_WorldH>(token);
        }
      }
      im->Record(
          "AEGP_New",
          [&] {
            return Join("v" + std::to_string(V), type, width, height, name.empty() ? "-" : name);
          },
          err);
      return err;
    });
  }

  template <int V>
  static A_Err WorldDispose(AEGP_WorldH world) {
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const bool fail = im->Enter("AEGP_Dispose");
      PF_Err err = PF_Err_NONE;
      // Works for a disposed world too, because its record stays until the command ends, so a
      // double release is logged with its name.
      const std::string name = im->ScratchName(world);
      Scratch *s = im->FindScratch(world);
      if (s == nullptr || !s->live) {
        im->Problem("AEGP_Dispose of " +
                    (s ? s->name + ", already disposed" : std::string("an unknown world")) +
                    " (double release)");
        err = PF_Err_BAD_CALLBACK_PARAM;
      } else {
        // The guards sit in the same allocation as the pixels, so they must be checked before
        // memory is reset two lines below.
        im->CheckScratchGuards(*s);
        s->live = false;
        s->memory.reset();
      }
      if (fail) err = im->host.faults.error;
      im->Record(
          "AEGP_Dispose", [&] { return Join("v" + std::to_string(V), name); }, err);
      return err;
    });
  }

  template <int V, AEGP_WorldType Type, typename Pixel>
  static A_Err WorldBaseAddr(AEGP_WorldH world, Pixel **base) {
    // Indexed by the enum value of Type, so the order of the names must follow the values of
    // AEGP_WorldType.
    static const char *const kNames[] = {"", "AEGP_GetBaseAddr8", "AEGP_GetBaseAddr16",
                                         "AEGP_GetBaseAddr32"};
    const char *call = kNames[Type];
    return ShieldErr([&]() -> PF_Err {
      Impl *im = Cur();
      if (im == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Err err = im->Enter(call) ? im->host.faults.error : PF_Err_NONE;
      Scratch *s = im->FindScratch(world);
      // The type must match the call: asking for 8-bit pixels of a 16-bit world is refused, since
      // a wrong cast would misread the rows.
      if (err == PF_Err_NONE && (s == nullptr || !s->live || base == nullptr || s->type != Type)) {
        err = PF_Err_BAD_CALLBACK_PARAM;
      }
      // Points behind the leading guard band. The address is the same at each call until the world
      // is disposed.
      if (err == PF_Err_NONE) *base = reinterpret_cast<Pixel *>(s->pixels());
      im->Record(
          call, [&] { return Join("v" + std::to_string(V), im->ScratchName(world)); }, err);
      return err;
    });
  }

  // ---- the end of a command ----

  void Account(const std::set<const void *> &held_before) {
    // Whatever a command still holds at its end is reported and then dropped, so one slip does not
    // show up again under the next command.
    for (const auto &entry : suites_held) {
      Problem("suite " + entry.first + " acquired and not released" +
              (entry.second > 1 ? " (" + std::to_string(entry.second) + " times)" : ""));
    }
    suites_held.clear();

    for (auto &entry : scratch) {
      Scratch &s = *entry.second;
      if (!s.live) continue;
      Problem("scratch world " + s.name + " not disposed");
      // A world that was not disposed has not had its guards looked at yet; WorldDispose does that
      // for the others.
      CheckScratchGuards(s);
    }
    scratch.clear();

    for (const auto &entry : effects) {
      if (entry.second.live) Problem("effect handle not disposed");
    }
    effects.clear();
    // One stream can give two reports, one for itself and one for its values.
    for (const auto &entry : streams) {
      const StreamRec &s = entry.second;
      if (s.live) Problem("stream of parameter " + std::to_string(s.index) + " not disposed");
      if (s.values > 0) {
        Problem("stream value of parameter " + std::to_string(s.index) + " not disposed");
      }
    }
    streams.clear();

    for (const ParamCheckout &c : param_checkouts) {
      Problem("parameter " + std::to_string(c.index) + " checked out and not checked in");
    }
    param_checkouts.clear();
    for (const auto &entry : layer_checkouts) {
      if (entry.second > 0) {
        Problem("layer " + std::to_string(entry.first) + " checked out and not checked in");
      }
    }
    layer_checkouts.clear();

    // Handles: what the host holds now is sequence and global data.
    std::set<const void *> held_now = {host.sequence_data_, host.in_data_.global_data};
    // An unset sequence or global handle is null and would otherwise be reported as an unknown
    // handle.
    held_now.erase(nullptr);
    for (const void *h : held_now) {
      const HandleRec *rec = FindHandle(h);
      if (rec == nullptr) {
        Problem("the host holds an unknown handle");
      } else if (!rec->live) {
        Problem("the host holds handle " + rec->name + ", which is disposed");
      }
    }
    for (const auto &owned : handles) {
      HandleRec *rec = owned.get();
      if (!rec->live) continue;
      // Locks are not meant to last past a command, even on handles the host keeps. The count is
      // reset so that the next command starts from 0 and this one is reported once.
      if (rec->locks > 0) {
        Problem("handle " + rec->name + " left locked");
        rec->locks = 0;
      }
      // Blames the module only for handles it made in this command or that the host held when the
      // command began. The second part catches sequence data dropped at SEQUENCE_SETDOWN without a
      // dispose.
      const bool ours = created_this_command.count(rec) > 0 || held_before.count(&rec->block) > 0;
      // A handle that has become sequence or global data is in held_now and so is no leak. One
      // kept anywhere else past the command, such as in pre_render_data, is reported.
      if (ours && held_now.count(&rec->block) == 0 && !rec->leak_reported) {
        Problem("handle " + rec->name + " (" + std::to_string(rec->size) + " bytes) leaked");
        rec->leak_reported = true;
      }
    }
    created_this_command.clear();

    // Nothing may be added below this line that must run with the guard check switched off.
    if (!host.check_guards) return;
    ForEachKnownWorld([&](const World *w) {
      // The insert comes second in the condition, so a world is marked as reported only once its
      // guards are found broken.
      if (!w->GuardsIntact() && guard_reported.insert(w).second) {
        Problem("guard band of world " + w->name + " overwritten");
      }
    });
  }

  bool HandleAlive(PF_Handle h) const {
    const HandleRec *rec = FindHandle(h);
    return rec != nullptr && rec->live;
  }
};

// One table serves all hosts and threads. That works because its functions keep no state and find
// their host through Cur().
SPBasicSuite *Host::Impl::Basic() {
  static SPBasicSuite basic = [] {
    SPBasicSuite s = {};
    s.AcquireSuite = &AcquireSuite;
    s.ReleaseSuite = &ReleaseSuite;
    return s;
  }();
  return &basic;
}

// The tables are built on first use and live until the program ends, so a pointer from
// AcquireSuite stays valid after the release. Functions not set here are null, since each table
// starts from empty braces; a module that needs one more must have it added here.
const void *Host::Impl::SuiteTable(const std::string &key) {
  static const PF_WorldSuite2 pf_world = [] {
    PF_WorldSuite2 s = {};
    s.PF_GetPixelFormat = &GetPixelFormat;
    return s;
  }();
  static const PF_ANSICallbacksSuite1 ansi = [] {
    PF_ANSICallbacksSuite1 s = {};
    s.sprintf = &SuiteSprintf;
    return s;
  }();
  static const PF_HandleSuite1 handle = [] {
    PF_HandleSuite1 s = {};
    s.host_new_handle = &HostNewHandle;
    s.host_lock_handle = &HostLockHandle;
    s.host_unlock_handle = &HostUnlockHandle;
    s.host_dispose_handle = &HostDisposeHandle;
    return s;
  }();
  static const AEGP_PFInterfaceSuite1 pf_interface = [] {
    AEGP_PFInterfaceSuite1 s = {};
    s.AEGP_GetNewEffectForEffect = &GetNewEffectForEffect;
    return s;
  }();
  static const AEGP_StreamSuite4 stream = [] {
    AEGP_StreamSuite4 s = {};
    s.AEGP_GetNewEffectStreamByIndex = &GetNewEffectStreamByIndex;
    s.AEGP_GetStreamType = &GetStreamType;
    s.AEGP_GetNewStreamValue = &GetNewStreamValue;
    s.AEGP_SetStreamValue = &SetStreamValue;
    s.AEGP_DisposeStreamValue = &DisposeStreamValue;
    s.AEGP_DisposeStream = &DisposeStream;
    return s;
  }();
  static const AEGP_EffectSuite2 effect = [] {
    AEGP_EffectSuite2 s = {};
    s.AEGP_DisposeEffect = &DisposeEffect;
    return s;
  }();
  // Two tables, so that the log tells which version each world call came through.
  static const AEGP_WorldSuite2 world2 = [] {
    AEGP_WorldSuite2 s = {};
    s.AEGP_New = &WorldNew<2>;
    s.AEGP_Dispose = &WorldDispose<2>;
    s.AEGP_GetBaseAddr8 = &WorldBaseAddr<2, AEGP_WorldType_8, PF_Pixel8>;
    s.AEGP_GetBaseAddr16 = &WorldBaseAddr<2, AEGP_WorldType_16, PF_Pixel16>;
    return s;
  }();
  static const AEGP_WorldSuite3 world3 = [] {
    AEGP_WorldSuite3 s = {};
    s.AEGP_New = &WorldNew<3>;
    s.AEGP_Dispose = &WorldDispose<3>;
    s.AEGP_GetBaseAddr8 = &WorldBaseAddr<3, AEGP_WorldType_8, PF_Pixel8>;
    s.AEGP_GetBaseAddr16 = &WorldBaseAddr<3, AEGP_WorldType_16, PF_Pixel16>;
    s.AEGP_GetBaseAddr32 = &WorldBaseAddr<3, AEGP_WorldType_32, PF_PixelFloat>;
    return s;
  }();
  static const std::map<std::string, const void *> kTables = {
      {SuiteKey(kPFWorldSuite, kPFWorldSuiteVersion2), &pf_world},
      {SuiteKey(kPFANSISuite, kPFANSISuiteVersion1), &ansi},
      {SuiteKey(kPFHandleSuite, kPFHandleSuiteVersion2), &handle},
      {SuiteKey(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1), &pf_interface},
      {SuiteKey(kAEGPStreamSuite, kAEGPStreamSuiteVersion9), &stream},
      {SuiteKey(kAEGPEffectSuite, kAEGPEffectSuiteVersion2), &effect},
      {SuiteKey(kAEGPWorldSuite, kAEGPWorldSuiteVersion2), &world2},
      {SuiteKey(kAEGPWorldSuite, kAEGPWorldSuiteVersion3), &world3},
  };
  // An unknown name or version gives nullptr, which AcquireSuite turns into kSuiteNotFound. A
  // known suite in another version is a different key and is not found either.
  const auto it = kTables.find(key);
  return it == kTables.end() ? nullptr : it->second;
}

// ---- Host ---------------------------------------------------------------------

Host::Host(PF_EntryPointFunc entry) : impl_(std::make_unique<Impl>(*this)), entry_(entry) {
  in_data_.version = PF_SpecVersion{13, 28};
  in_data_.appl_id = PF_APPL_ID_AFTER_EFFECTS;
  in_data_.num_params = kParamCount;
  in_data_.current_time = 0;
  // With a scale of 24, one step is 1/24 of a second, that is, a 24 fps timeline standing at time
  // 0.
  in_data_.time_step = 1;
  in_data_.time_scale = 24;
  in_data_.pica_basicP = Impl::Basic();
  impl_->utils.copy = &Impl::Copy;
  impl_->utils.ansi.sprintf = &Impl::AnsiSprintf;
  impl_->utils.ansi.strcpy = &Impl::AnsiStrcpy;
  // These pointers are set once, while the definitions behind them are refilled for each command.
  for (int i = 0; i < kParamCount; ++i) impl_->param_ptrs[i] = &impl_->param_defs[i];
}

// Defined here, where Impl is complete; the unique_ptr that owns it cannot delete an incomplete
// type.
Host::~Host() = default;

Host *Host::Current() { return t_current; }

SPBasicSuite *Host::basic_suite() { return Impl::Basic(); }

// The one way into the module. It prepares in_data, makes this host current, calls the entry
// point, takes over the handles the module left in out_data and settles the accounts. The order
// after the call matters: Account must see the handles as the host holds them from now on.
PF_Err Host::Send(PF_Cmd cmd, void *extra, PF_LayerDef *output) {
  Impl &im = *impl_;
  im.command = cmd;
  im.in_command = true;
  im.scratch_named = 0;
  if (cmd == PF_Cmd_PARAMS_SETUP) added_params_.clear();

  // Set again for each command, so anything the module wrote over these pointers during the last
  // one does not last.
  in_data_.inter.checkout_param = &Impl::CheckoutParam;
  in_data_.inter.checkin_param = &Impl::CheckinParam;
  in_data_.inter.add_param = &Impl::AddParam;
  in_data_.inter.abort = &Impl::Abort;
  in_data_.inter.progress = &Impl::Progress;
  in_data_.utils = &im.utils;
  in_data_.effect_ref = reinterpret_cast<PF_ProgPtr>(&im);
  in_data_.sequence_data = sequence_data_;
  // Remembered so that null_basic_suite hides the suite for one command only; the pointer is put
  // back after the call.
  SPBasicSuite *basic = in_data_.pica_basicP;
  if (null_basic_suite) in_data_.pica_basicP = nullptr;
  for (PF_ParamIndex i = 0; i < kParamCount; ++i) im.FillParam(i, &im.param_defs[i]);

  // Taken before the call, because the module may replace or dispose these handles. Account uses
  // it to tell that a handle dropped during the command was the host's before.
  std::set<const void *> held_before = {sequence_data_, in_data_.global_data};
  held_before.erase(nullptr);
  // out_data_ is not cleared between commands, so an old handle may still stand in it. Comparing
  // with the value from before shows whether this command wrote a new one.
  const PF_Handle out_sequence_before = out_data_.sequence_data;
  const PF_Handle out_global_before = out_data_.global_data;

  // The earlier host is put back afterwards, so one host may send a command while another on the
  // same thread is in the middle of one.
  Host *previous = t_current;
  t_current = this;
  PF_Err err = PF_Err_NONE;
  try {
    err = entry_ != nullptr ? entry_(cmd, &in_data_, &out_data_, im.param_ptrs, output, extra)
                            : PF_Err_NONE;
  } catch (...) {
    im.Problem("an exception left the entry point");
    err = PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  t_current = previous;
  if (null_basic_suite) in_data_.pica_basicP = basic;

  // What the host keeps for the instance after the command.
  if (cmd == PF_Cmd_SEQUENCE_SETUP || cmd == PF_Cmd_SEQUENCE_RESETUP) {
    const PF_Handle incoming = sequence_data_;
    const PF_Handle written = out_data_.sequence_data;
    // Handle values are not reused, so a different value that is not null is newly written. If the
    // module wrote none, the incoming handle is kept while it is live; one it disposed becomes
    // null, so that no dead handle is sent with the next command.
    if (written != out_sequence_before && written != nullptr) {
      sequence_data_ = written;
    } else {
      sequence_data_ = im.HandleAlive(incoming) ? incoming : nullptr;
    }
  } else if (cmd == PF_Cmd_SEQUENCE_SETDOWN) {
    sequence_data_ = nullptr;
  }
  // Unlike sequence data, a change to null is taken over as well.
  if (cmd == PF_Cmd_GLOBAL_SETUP && out_data_.global_data != out_global_before) {
    in_data_.global_data = out_data_.global_data;
  } else if (cmd == PF_Cmd_GLOBAL_SETDOWN) {
    in_data_.global_data = nullptr;
  }
  in_data_.sequence_data = sequence_data_;

  // Runs while in_command is still true, so its reports carry the command's name.
  im.Account(held_before);
  im.in_command = false;
  return err;
}

PF_Err Host::GlobalSetup() { return Send(PF_Cmd_GLOBAL_SETUP); }
PF_Err Host::GlobalSetdown() { return Send(PF_Cmd_GLOBAL_SETDOWN); }
PF_Err Host::About() { return Send(PF_Cmd_ABOUT); }
PF_Err Host::ParamsSetup() { return Send(PF_Cmd_PARAMS_SETUP); }
PF_Err Host::SequenceSetup() { return Send(PF_Cmd_SEQUENCE_SETUP); }
PF_Err Host::SequenceResetup() { return Send(PF_Cmd_SEQUENCE_RESETUP); }
PF_Err Host::SequenceSetdown() { return Send(PF_Cmd_SEQUENCE_SETDOWN); }

// The commands build on each other, so the first error ends the start and the later ones are not
// sent.
PF_Err Host::Start() {
  PF_Err err = GlobalSetup();
  if (err == PF_Err_NONE) err = ParamsSetup();
  if (err == PF_Err_NONE) err = SequenceSetup();
  return err;
}

PF_Err Host::Finish() {
  // Tear-down runs whole, as a host closing a project does.
  PF_Err err = SequenceSetdown();
  // Sent even when the sequence setdown failed, so that global data gets its chance to be freed.
  // The first error of the two is returned.
  const PF_Err global = GlobalSetdown();
  return err != PF_Err_NONE ? err : global;
}

// Lets a test hand the module a block it did not make. The host keeps the record, and the data
// copied in is the caller's bytes without the 0xA7 filling of module handles.
PF_Handle Host::NewHostHandle(const std::vector<uint8_t> &bytes) {
  Impl::HandleRec *rec =
      impl_->NewHandle(bytes.size(), "host" + std::to_string(++impl_->host_handles));
  if (!bytes.empty()) std::memcpy(rec->data.get(), bytes.data(), bytes.size());
  return &rec->block;
}

// Returns a copy. Unknown and disposed handles give an empty vector, the same as a handle of size
// 0, so a test that must tell them apart needs another check.
std::vector<uint8_t> Host::HandleBytes(PF_Handle h) const {
  const Impl::HandleRec *rec = impl_->FindHandle(h);
  if (rec == nullptr || !rec->live) return {};
  return std::vector<uint8_t>(rec->data.get(), rec->data.get() + rec->size);
}

// The host owns the world, and the pointer stays valid while further worlds are added, since the
// vector holds unique_ptrs.
World *Host::NewWorld(Depth depth, int width, int height, int rowbytes, const std::string &name) {
  impl_->owned_worlds.push_back(std::make_unique<World>(depth, width, height, rowbytes, name));
  return impl_->owned_worlds.back().get();
}

void Host::SetSource(World *w) {
  impl_->source = w;
  // Clearing the source leaves the last width and height in in_data_, so a test that needs other
  // sizes there must set a world.
  if (w != nullptr) {
    in_data_.width = w->pf.width;
    in_data_.height = w->pf.height;
  }
}

void Host::AddLayer(AEGP_LayerIDVal id, World *w) { impl_->layers[id] = w; }

void Host::SetOutput(World *w) { impl_->output = w; }

namespace {

// PreRender and SmartRender pass the source's depth here, so the bit depth the module is told does
// not follow the output world. Without a source it is 8.
A_short BitDepth(const World *w) {
  if (w == nullptr) return 8;
  switch (w->depth) {
    case Depth::k16:
      return 16;
    case Depth::k32:
      return 32;
    default:
      return 8;
  }
}

bool AllZero(const PF_RenderRequest &r) {
  static const PF_RenderRequest kZero = {};
  return std::memcmp(&r, &kZero, sizeof r) == 0;
}

}  // namespace

PF_Err Host::PreRender() {
  layer_requests_.clear();
  PF_PreRenderInput input = {};
  input.output_request = output_request;
  // An untouched request stands for the whole source in all four channels. A request with any
  // field set goes out exactly as the test wrote it. Without a source the rectangle stays empty.
  if (AllZero(input.output_request)) {
    if (impl_->source != nullptr) {
      input.output_request.rect = PF_LRect{0, 0, impl_->source->pf.width, impl_->source->pf.height};
    }
    input.output_request.channel_mask = PF_ChannelMask_ARGB;
  }
  input.bitdepth = BitDepth(impl_->source);
  // Works on a copy, so the test's preset is still there for the next frame, whatever the module
  // writes.
  PF_PreRenderOutput out = pre_render_output;
  PF_PreRenderCallbacks callbacks = {&Impl::CheckoutLayer, nullptr};
  PF_PreRenderExtra extra = {&input, &out, &callbacks};
  const PF_Err err = Send(PF_Cmd_SMART_PRE_RENDER, &extra);
  // Kept on failure as well, because the module may have set pre_render_data before it failed, and
  // RenderFrame has to free it.
  last_pre_render_output = out;
  return err;
}

PF_Err Host::SmartRender() {
  PF_SmartRenderInput input = {};
  input.output_request = output_request;
  if (AllZero(input.output_request)) {
    if (impl_->source != nullptr) {
      input.output_request.rect = PF_LRect{0, 0, impl_->source->pf.width, impl_->source->pf.height};
    }
    input.output_request.channel_mask = PF_ChannelMask_ARGB;
  }
  input.bitdepth = BitDepth(impl_->source);
  // Hands over what the last PreRender left, so PreRender must come first; RenderFrame keeps that
  // order.
  input.pre_render_data = last_pre_render_output.pre_render_data;
  PF_SmartRenderCallbacks callbacks = {&Impl::CheckoutLayerPixels, &Impl::CheckinLayerPixels,
                                       &Impl::CheckoutOutput};
  PF_SmartRenderExtra extra = {&input, &callbacks};
  return Send(PF_Cmd_SMART_RENDER, &extra);
}

// Runs a full frame. The clean-up below is done whether the two commands succeeded or not.
PF_Err Host::RenderFrame() {
  PF_Err err = PreRender();
  if (err == PF_Err_NONE) err = SmartRender();
  // The frame is done: the host frees what the pre-render left for it.
  PF_PreRenderOutput &out = last_pre_render_output;
  if (out.delete_pre_render_data_func != nullptr && out.pre_render_data != nullptr) {
    // No command is running now, so the host must be made current by hand, or suite calls from the
    // module's delete function would find none.
    Host *previous = t_current;
    t_current = this;
    try {
      out.delete_pre_render_data_func(out.pre_render_data);
    } catch (...) {
      problems_.push_back("an exception left delete_pre_render_data_func");
    }
    t_current = previous;
    // Cleared after the free, so that a later SmartRender on its own does not hand the module a
    // dead pointer.
    out.pre_render_data = nullptr;
  }
  return err;
}

std::vector<std::string> Host::CallNames() const {
  std::vector<std::string> names;
  names.reserve(log_.size());
  for (const Call &c : log_) names.push_back(c.name);
  return names;
}

int Host::CountCalls(const std::string &name) const {
  // Counts entries of the log, so calls made while logging was off are missing. The counters of
  // the fault plan do not depend on the log.
  return static_cast<int>(
      std::count_if(log_.begin(), log_.end(), [&](const Call &c) { return c.name == name; }));
}

// Also restarts the counting for the fault plan, so fail_nth = 1 means the first call after this.
// The list of problems is left alone.
void Host::ClearLog() {
  log_.clear();
  impl_->total_calls = 0;
  impl_->name_counts.clear();
  impl_->abort_polls = 0;
  impl_->progress_polls = 0;
}

// One problem to a line with no line break at the end; an empty text means that nothing was
// reported.
std::string Host::ProblemsText() const {
  std::string text;
  for (const std::string &p : problems_) {
    if (!text.empty()) text += "\n";
    text += p;
  }
  return text;
}

}  // namespace sim
