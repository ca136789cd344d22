// The suites the host hands out through its SPBasicSuite, each as the host's
// whole table: the functions the module calls are served, every other slot
// is trapped.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host_impl.h"
#include "traps.h"

namespace sim {

namespace {

// The cast comes before the shift because shifting a plain int by 32 is undefined. HostNewHandle
// refuses sizes above this limit; exactly 4294967296 bytes still passes.
constexpr A_HandleSize kMaxHandleSize = A_HandleSize(1) << 32;
constexpr uint8_t kNewHandleByte = 0xA7;  // not 0: tests see the module write its byte

// Builds keys such as \"PF World Suite,2\". The table lookup, the list of unavailable suites and
// the count of held suites share this form, so an entry in the fault list must be spelled the same
// way.
std::string SuiteKey(const char *name, int32_t version) {
  return std::string(name) + "," + std::to_string(version);
}

}  // namespace

// These functions are static because the module calls them through plain C function pointers with
// no object. Each reaches the host's state through the Impl handed to its callbacks: one callback
// builds the text of the arguments, the next does the work. Calls that give something back go
// through TakeBack, the others through Serve.
struct Host::Impl::Suites {
  // ---- SPBasicSuite ----

  static SPErr AcquireSuite(const char *name, int32_t version, const void **suite) {
    // Without a current Impl the refusal comes before any bookkeeping, and suite is not written.
    if (Cur() == nullptr) return kSuiteNotFound;
    const std::string key = name != nullptr ? SuiteKey(name, version) : "null";
    const void *table = nullptr;
    const PF_Err err = Serve(
        "AcquireSuite", [&](Impl &) { return key; },
        [&](Impl &im) -> PF_Err {
          // Checked before the count goes up, since a caller that cannot receive the table would
          // have nothing to release.
          if (suite == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          const auto &off = im.host.faults.unavailable_suites;
          table = name != nullptr ? SuiteTable(key) : nullptr;
          // A suite switched off by the faults looks to the module just like one that does not
          // exist: a null table and kSuiteNotFound. The table is cleared again because the lookup
          // may already have found it.
          if (table == nullptr || std::find(off.begin(), off.end(), key) != off.end()) {
            table = nullptr;
            return kSuiteNotFound;
          }
          // Counted per name and version, so each successful acquire needs its own release. Two
          // acquires make 2, the first release leaves 1, the second removes the entry and a third
          // is reported as a problem.
          ++im.suites_held[key];
          return PF_Err_NONE;
        });
    // Written outside the callback from a variable that starts as null, so the module gets a null
    // table in every case where the callback did not settle on one.
    if (suite != nullptr) *suite = table;  // null when refused
    return err;
  }

  static SPErr ReleaseSuite(const char *name, int32_t version) {
    if (Cur() == nullptr) return kSuiteNotFound;
    const std::string key = name != nullptr ? SuiteKey(name, version) : "null";
    return TakeBack(
        "ReleaseSuite", [&](Impl &) { return key; },
        [&](Impl &im) -> PF_Err {
          const auto it = im.suites_held.find(key);
          if (it == im.suites_held.end() || it->second <= 0) {
            im.Problem("ReleaseSuite of " + key + ", which is not acquired (double release)");
            return kSuiteNotFound;
          }
          // Erasing the entry at zero means that suites_held lists only what the module still
          // owes.
          if (--it->second == 0) im.suites_held.erase(it);
          return PF_Err_NONE;
        });
  }

  // ---- PF World Suite ----

  static PF_Err GetPixelFormat(const PF_EffectWorld *world, PF_PixelFormat *format) {
    // The answer comes from the format of the World record that FindWorld returns, not from fields
    // of the structure the module passed in. A pointer that matches no record is refused.
    return Serve(
        "PF_GetPixelFormat", [&](Impl &im) { return im.WorldName(world); },
        [&](Impl &im) -> PF_Err {
          const World *w = im.FindWorld(world);
          if (w == nullptr || format == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          *format = w->format;
          return PF_Err_NONE;
        });
  }

  // ---- PF ANSI Suite ----

  static int SuiteSprintf(A_char *buffer, const A_char *format, ...) {
    va_list args;
    // The variable arguments have to be opened and closed in this function itself, so it hands a
    // va_list to ServeSprintf instead of using a callback as its neighbours do.
    va_start(args, format);
    const int result = ServeSprintf("sprintf", buffer, format, args);
    va_end(args);
    return result;
  }

  // ---- PF Handle Suite ----

  static PF_Handle HostNewHandle(A_HandleSize size) {
    // The slot returns a handle and no error code, so a refusal can only show as null. The result
    // of Serve is dropped for that reason.
    PF_Handle result = nullptr;
    Serve(
        "host_new_handle", [&](Impl &) { return std::to_string(size); },
        [&](Impl &im) -> PF_Err {
          if (size > kMaxHandleSize) return PF_Err_OUT_OF_MEMORY;
          HandleRec *rec = nullptr;
          // An allocation failure is turned into an error here so that the exception does not
          // travel on into the module. The counter in the name is raised before the allocation, so
          // a failure leaves a gap: after h1 the next successful handle may be h3.
          try {
            rec = im.NewHandle(static_cast<std::size_t>(size),
                               "h" + std::to_string(++im.module_handles));
          } catch (const std::bad_alloc &) {
            return PF_Err_OUT_OF_MEMORY;
          }
          // Fills the whole block with a nonzero byte, so a module that relies on fresh memory
          // being zero reads 0xA7 instead.
          std::memset(rec->data.get(), kNewHandleByte, rec->size);
          im.created_this_command.insert(rec);
          // The module receives the address of the record's block member, a pointer to a pointer.
          // HostLockHandle returns the inner pointer, which is what the module reads and writes
          // through.
          result = &rec->block;
          return PF_Err_NONE;
        });
    return result;
  }

  static void *HostLockHandle(PF_Handle h) {
    void *result = nullptr;
    Serve(
        "host_lock_handle", [&](Impl &im) { return im.HandleName(h); },
        [&](Impl &im) -> PF_Err {
          HandleRec *rec = im.FindHandle(h);
          // A disposed handle can still have a record with live turned off, which lets the report
          // tell it from a pointer that was never a handle. Both are refused, and the module gets
          // null.
          if (rec == nullptr || !rec->live) {
            im.Problem("host_lock_handle of " +
                       std::string(rec ? "disposed handle " + rec->name : "an unknown handle"));
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          // Locks nest: two locks need two unlocks, and each lock returns the same block.
          ++rec->locks;
          result = rec->block;
          return PF_Err_NONE;
        });
    return result;
  }

  static void HostUnlockHandle(PF_Handle h) {
    TakeBack(
        "host_unlock_handle", [&](Impl &im) { return im.HandleName(h); },
        [&](Impl &im) -> PF_Err {
          HandleRec *rec = im.FindHandle(h);
          if (rec == nullptr || !rec->live) {
            im.Problem("host_unlock_handle of " +
                       std::string(rec ? "disposed handle " + rec->name : "an unknown handle"));
          } else if (rec->locks == 0) {
            // An unlock without a lock is only reported. The count is left at 0, so the next lock
            // and unlock still pair up.
            im.Problem("host_unlock_handle of " + rec->name + ", which is not locked");
          } else {
            --rec->locks;
          }
          return PF_Err_NONE;  // no code to return
        });
  }

  static void HostDisposeHandle(PF_Handle h) {
    TakeBack(
        "host_dispose_handle", [&](Impl &im) { return im.HandleName(h); },
        [&](Impl &im) -> PF_Err {
          HandleRec *rec = im.FindHandle(h);
          // The three messages separate a handle disposed before, a null handle and an unknown
          // pointer. KillHandle is reached only for a live record, so one handle is not killed
          // twice through this slot.
          if (rec == nullptr || !rec->live) {
            im.Problem("host_dispose_handle of " +
                       (rec ? "handle " + rec->name + ", already disposed"
                            : std::string(h == nullptr ? "a null handle" : "an unknown handle")) +
                       " (double release)");
          } else {
            im.KillHandle(rec);
          }
          return PF_Err_NONE;  // no code to return
        });
  }

  // ---- AEGP PF Interface Suite ----

  static A_Err GetNewEffectForEffect(AEGP_PluginID plugin, PF_ProgPtr ref,
                                     AEGP_EffectRefH *effect) {
    return Serve(
        "AEGP_GetNewEffectForEffect", [](Impl &) { return std::string(); },
        [&](Impl &im) -> PF_Err {
          // The plugin check returns nothing and does not stop the call, while a bad ref ends it
          // with the error from CheckRef. The out pointer is tested last, so no effect is created
          // that could not be handed over.
          im.CheckPlugin(plugin, "AEGP_GetNewEffectForEffect");
          if (const PF_Err err = im.CheckRef(ref, "AEGP_GetNewEffectForEffect")) return err;
          if (effect == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          *effect = im.NewEffect();
          return PF_Err_NONE;
        },
        [&](Impl &im) {
          // This callback has no error to return. With the fault switched on it stores a handle
          // from the same NewEffect as the normal path, so a module can find a handle in its
          // variable although the call reported failure.
          if (im.host.faults.failed_calls_write_handles && effect != nullptr) {
            *effect = im.NewEffect();
          }
        });
  }

  // ---- AEGP Stream Suite ----

  static A_Err GetNewEffectStreamByIndex(AEGP_PluginID plugin, AEGP_EffectRefH effect,
                                         PF_ParamIndex index, AEGP_StreamRefH *stream) {
    // Both callbacks below use this test, so neither creates a stream for a disposed or unknown
    // effect or writes through a null pointer.
    const auto usable = [&](Impl &im) {
      const EffectRec *e = im.FindEffect(effect);
      return e != nullptr && e->live && stream != nullptr;
    };
    return Serve(
        "AEGP_GetNewEffectStreamByIndex", [&](Impl &) { return Join(index); },
        [&](Impl &im) -> PF_Err {
          im.CheckPlugin(plugin, "AEGP_GetNewEffectStreamByIndex");
          if (!usable(im)) return PF_Err_BAD_CALLBACK_PARAM;
          // Valid indices run from 0 to kParamCount - 1. The handles were tested first, so a bad
          // effect together with a bad index gives PF_Err_BAD_CALLBACK_PARAM and not
          // PF_Err_INVALID_INDEX.
          if (index < 0 || index >= kParamCount) return PF_Err_INVALID_INDEX;
          *stream = im.NewStream(index);
          return PF_Err_NONE;
        },
        [&](Impl &im) {
          if (im.host.faults.failed_calls_write_handles && usable(im)) {
            *stream = im.NewStream(index);
          }
        });
  }

  static A_Err GetStreamType(AEGP_StreamRefH stream, AEGP_StreamType *type) {
    return Serve(
        "AEGP_GetStreamType", [&](Impl &im) { return im.StreamIndex(stream); },
        [&](Impl &im) -> PF_Err {
          const StreamRec *rec = im.FindStream(stream);
          // A disposed stream is refused like an unknown one. The type follows from the parameter
          // index kept in the record, so streams of the same parameter report the same type.
          if (rec == nullptr || !rec->live || type == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          *type = im.StreamTypeOf(rec->index);
          return PF_Err_NONE;
        });
  }

  static A_Err GetNewStreamValue(AEGP_PluginID plugin, AEGP_StreamRefH stream, AEGP_LTimeMode mode,
                                 const A_Time *time, A_Boolean pre_expression,
                                 AEGP_StreamValue2 *value) {
    return Serve(
        "AEGP_GetNewStreamValue",
        [&](Impl &im) {
          // The time is written as value/scale, for example 5/30, without reducing it. Null needs
          // its own text here because the check that refuses it sits in the other callback.
          const std::string at =
              time != nullptr ? std::to_string(time->value) + "/" + std::to_string(time->scale)
                              : "null";
          return Join(im.StreamIndex(stream), mode, at, static_cast<int>(pre_expression));
        },
        [&](Impl &im) -> PF_Err {
          im.CheckPlugin(plugin, "AEGP_GetNewStreamValue");
          StreamRec *rec = im.FindStream(stream);
          if (rec == nullptr || !rec->live || time == nullptr || value == nullptr) {
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          // The stream handle is passed along with the index because DisposeStreamValue later
          // finds the record through the value's streamH.
          im.FillStreamValue(rec->index, stream, value);
          // A value of no data holds nothing to give back.
          if (im.StreamTypeOf(rec->index) != AEGP_StreamType_NO_DATA) ++rec->values;
          return PF_Err_NONE;
        });
  }

  static A_Err SetStreamValue(AEGP_PluginID plugin, AEGP_StreamRefH stream,
                              AEGP_StreamValue2 *value) {
    return Serve(
        "AEGP_SetStreamValue", [&](Impl &im) { return im.StreamIndex(stream); },
        [&](Impl &im) -> PF_Err {
          im.CheckPlugin(plugin, "AEGP_SetStreamValue");
          const StreamRec *rec = im.FindStream(stream);
          if (rec == nullptr || !rec->live || value == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          // A reference, so the writes below change the host's own parameters and not a copy.
          ParamValues &p = im.host.params_;
          const double one_d = value->val.one_d;
          switch (rec->index) {
            case kParamScreenColor:
              // Rounding NaN, infinity or a number too large for the integer has no usable result,
              // so such a value leaves the parameter as it was. A value of 2.6 becomes 3, and
              // halves round away from zero, so 2.5 also becomes 3.
              if (std::isfinite(one_d) && std::fabs(one_d) < 1e9) {
                p.screen_color = static_cast<A_long>(std::lround(one_d));
              }
              break;
            case kParamCleanPlate:
              p.clean_plate_layer = value->val.layer_id;
              break;
            case kParamSampleColor:
              p.sample = value->val.color;
              break;
            case kParamLockSample:
              // Any nonzero number counts as locked, including fractions such as 0.5.
              p.lock_sample = one_d != 0.0;
              break;
            default:
              break;
          }
          // Each accepted write is recorded in call order, also for parameters the switch ignores
          // and for a screen color that was out of range. The log can therefore hold a value that
          // params_ does not.
          im.host.stream_writes_.push_back(StreamWrite{rec->index, *value});
          return PF_Err_NONE;
        });
  }

  static A_Err DisposeStreamValue(AEGP_StreamValue2 *value) {
    // A null value is turned into a null stream here, so that it ends in the unknown stream report
    // instead of being dereferenced.
    AEGP_StreamRefH stream = value != nullptr ? value->streamH : nullptr;
    return TakeBack(
        "AEGP_DisposeStreamValue", [&](Impl &im) { return im.StreamIndex(stream); },
        [&](Impl &im) -> PF_Err {
          StreamRec *rec = im.FindStream(stream);
          // Only an unknown stream is refused. The live flag is not tested, so a value may still
          // be given back after its stream was disposed.
          if (rec == nullptr) {
            im.Problem("AEGP_DisposeStreamValue of a value from no known stream");
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          // A stream with no data never raises the count, so disposing its value with 0
          // outstanding is accepted in silence. For other types 0 outstanding means that more
          // values were given back than handed out.
          if (rec->values > 0) {
            --rec->values;
          } else if (im.StreamTypeOf(rec->index) != AEGP_StreamType_NO_DATA) {
            im.Problem("AEGP_DisposeStreamValue of parameter " + std::to_string(rec->index) +
                       ": no value outstanding (double release)");
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          return PF_Err_NONE;
        });
  }

  static A_Err DisposeStream(AEGP_StreamRefH stream) {
    return TakeBack(
        "AEGP_DisposeStream", [&](Impl &im) { return im.StreamIndex(stream); },
        [&](Impl &im) -> PF_Err {
          StreamRec *rec = im.FindStream(stream);
          if (rec == nullptr || !rec->live) {
            im.Problem("AEGP_DisposeStream of " +
                       std::string(rec ? "a disposed stream" : "an unknown stream") +
                       " (double release)");
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          // The record is marked and not removed. A second dispose can then be reported as a
          // disposed stream, and values of this stream that are still outstanding can be given
          // back.
          rec->live = false;
          return PF_Err_NONE;
        });
  }

  // ---- AEGP Effect Suite ----

  static A_Err DisposeEffect(AEGP_EffectRefH effect) {
    return TakeBack(
        "AEGP_DisposeEffect", [](Impl &) { return std::string(); },
        [&](Impl &im) -> PF_Err {
          EffectRec *rec = im.FindEffect(effect);
          // Either case leaves the record as it is. The streams obtained from an effect are not
          // touched here, so the module has to dispose of them separately.
          if (rec == nullptr || !rec->live) {
            im.Problem(std::string("AEGP_DisposeEffect of ") +
                       (rec == nullptr ? "an unknown" : "a disposed") + " effect (double release)");
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          rec->live = false;
          return PF_Err_NONE;
        });
  }

  // ---- AEGP World Suite, versions 2 and 3 ----

  template <int V>
  static A_Err WorldNew(AEGP_PluginID plugin, AEGP_WorldType type, A_long width, A_long height,
                        AEGP_WorldH *world) {
    // Shared by reference among the callbacks: the ones that create a world fill it in, and the
    // text callback reads it. While no world has been made it is empty and shows as \"-\".
    std::string name;
    return Serve(
        "AEGP_New",
        [&](Impl &) {
          return Join("v" + std::to_string(V), type, width, height, name.empty() ? "-" : name);
        },
        [&](Impl &im) -> PF_Err {
          im.CheckPlugin(plugin, "AEGP_New");
          if (world == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          PF_Err err = PF_Err_NONE;
          // On refusal NewScratch gives null and puts the reason in err, which becomes the result
          // of the call. The world pointer is left unwritten then.
          const AEGP_WorldH made = im.NewScratch(type, width, height, &err);
          if (made == nullptr) return err;
          name = im.ScratchName(made);
          *world = made;
          return PF_Err_NONE;
        },
        [&](Impl &im) {
          // With the fault on, a world is made and stored even though this path returns no
          // success. The error from NewScratch is ignored because there is no way to report it
          // from here.
          if (!im.host.faults.failed_calls_write_handles || world == nullptr) return;
          PF_Err ignored = PF_Err_NONE;
          const AEGP_WorldH made = im.NewScratch(type, width, height, &ignored);
          if (made == nullptr) return;
          name = im.ScratchName(made);
          *world = made;
        });
  }

  template <int V>
  static A_Err WorldDispose(AEGP_WorldH world) {
    return TakeBack(
        "AEGP_Dispose",
        [&](Impl &im) { return Join("v" + std::to_string(V), im.ScratchName(world)); },
        [&](Impl &im) -> PF_Err {
          Scratch *s = im.FindScratch(world);
          if (s == nullptr || !s->live) {
            im.Problem("AEGP_Dispose of " +
                       (s ? s->name + ", already disposed" : std::string("an unknown world")) +
                       " (double release)");
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          // The guards are checked first, while the memory is still held; after the reset there
          // would be nothing left to inspect.
          im.CheckScratchGuards(*s);
          // The record outlives its pixels and keeps its name, so a second dispose can say which
          // world it was. Base addresses fetched earlier must not be used after this.
          s->live = false;
          s->memory.reset();
          return PF_Err_NONE;
        });
  }

  template <int V, AEGP_WorldType Type, typename Pixel>
  static A_Err WorldBaseAddr(AEGP_WorldH world, Pixel **base) {
    // Indexed by the world type itself, so the order of the names must follow the enum values,
    // with an empty name at 0.
    static const char *const kNames[] = {"", "AEGP_GetBaseAddr8", "AEGP_GetBaseAddr16",
                                         "AEGP_GetBaseAddr32"};
    return Serve(
        kNames[Type],
        [&](Impl &im) { return Join("v" + std::to_string(V), im.ScratchName(world)); },
        [&](Impl &im) -> PF_Err {
          Scratch *s = im.FindScratch(world);
          // The world's depth must match the getter. Asking for the 16 bit address of an 8 bit
          // world is refused and base stays unwritten, so the pixels are not read through the
          // wrong pixel type.
          if (s == nullptr || !s->live || base == nullptr || s->type != Type) {
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          *base = reinterpret_cast<Pixel *>(s->pixels());
          return PF_Err_NONE;
        });
  }
};

// ---- the tables ---------------------------------------------------------------

SPBasicSuite *Host::Impl::Basic() {
  // Built once on first use and kept for the life of the program, so the module may hold on to the
  // pointer. Hosts share this one table, which works because the functions look up the current
  // Impl on each call.
  static SPBasicSuite basic = [] {
    SPBasicSuite s = {};
    // The name and \",4\" are joined as adjacent string literals, so kSPBasicSuite has to remain a
    // literal macro and cannot become a constant.
    SIM_TRAP(kSPBasicSuite ",4", s, IsEqual);
    SIM_TRAP(kSPBasicSuite ",4", s, AllocateBlock);
    SIM_TRAP(kSPBasicSuite ",4", s, FreeBlock);
    SIM_TRAP(kSPBasicSuite ",4", s, ReallocateBlock);
    SIM_TRAP(kSPBasicSuite ",4", s, Undefined);
    s.AcquireSuite = &Suites::AcquireSuite;
    s.ReleaseSuite = &Suites::ReleaseSuite;
    return s;
  }();
  return &basic;
}

// Each table is a static built on the first call, so the addresses handed out stay valid and are
// the same on every acquire. An unknown name or version gives null, which AcquireSuite turns into
// kSuiteNotFound.
const void *Host::Impl::SuiteTable(const std::string &key) {
  static const PF_WorldSuite2 pf_world = [] {
    // The table starts zeroed and every slot is then set by hand. A slot that is neither trapped
    // nor served would stay null, so a member added to the structure needs a line here as well.
    PF_WorldSuite2 s = {};
    SIM_TRAP("PF World Suite,2", s, PF_NewWorld);
    SIM_TRAP("PF World Suite,2", s, PF_DisposeWorld);
    s.PF_GetPixelFormat = &Suites::GetPixelFormat;
    return s;
  }();
  static const PF_ANSICallbacksSuite1 ansi = [] {
    PF_ANSICallbacksSuite1 s = {};
    SIM_TRAP("PF ANSI Suite,1", s, atan);
    SIM_TRAP("PF ANSI Suite,1", s, atan2);
    SIM_TRAP("PF ANSI Suite,1", s, ceil);
    SIM_TRAP("PF ANSI Suite,1", s, cos);
    SIM_TRAP("PF ANSI Suite,1", s, exp);
    SIM_TRAP("PF ANSI Suite,1", s, fabs);
    SIM_TRAP("PF ANSI Suite,1", s, floor);
    SIM_TRAP("PF ANSI Suite,1", s, fmod);
    SIM_TRAP("PF ANSI Suite,1", s, hypot);
    SIM_TRAP("PF ANSI Suite,1", s, log);
    SIM_TRAP("PF ANSI Suite,1", s, log10);
    SIM_TRAP("PF ANSI Suite,1", s, pow);
    SIM_TRAP("PF ANSI Suite,1", s, sin);
    SIM_TRAP("PF ANSI Suite,1", s, sqrt);
    SIM_TRAP("PF ANSI Suite,1", s, tan);
    SIM_TRAP("PF ANSI Suite,1", s, strcpy);
    SIM_TRAP("PF ANSI Suite,1", s, asin);
    SIM_TRAP("PF ANSI Suite,1", s, acos);
    // The one served function of this table; a call to any of the math functions or strcpy lands
    // in a trap.
    s.sprintf = &Suites::SuiteSprintf;
    return s;
  }();
  static const PF_HandleSuite1 handle = [] {
    // The label carries the version under which the suite is acquired, which need not match the
    // number in the structure's name: PF_HandleSuite1 is registered with kPFHandleSuiteVersion2,
    // and AEGP_StreamSuite4 further down with kAEGPStreamSuiteVersion9.
    PF_HandleSuite1 s = {};
    SIM_TRAP("PF Handle Suite,2", s, host_get_handle_size);
    SIM_TRAP("PF Handle Suite,2", s, host_resize_handle);
    s.host_new_handle = &Suites::HostNewHandle;
    s.host_lock_handle = &Suites::HostLockHandle;
    s.host_unlock_handle = &Suites::HostUnlockHandle;
    s.host_dispose_handle = &Suites::HostDisposeHandle;
    return s;
  }();
  static const AEGP_PFInterfaceSuite1 pf_interface = [] {
    AEGP_PFInterfaceSuite1 s = {};
    SIM_TRAP("AEGP PF Interface Suite,1", s, AEGP_GetEffectLayer);
    SIM_TRAP("AEGP PF Interface Suite,1", s, AEGP_ConvertEffectToCompTime);
    SIM_TRAP("AEGP PF Interface Suite,1", s, AEGP_GetEffectCamera);
    SIM_TRAP("AEGP PF Interface Suite,1", s, AEGP_GetEffectCameraMatrix);
    // The start of the chain the module follows: an effect from here, a stream from that effect,
    // then a value from that stream. Each of the three has its own dispose call in the stream and
    // effect tables.
    s.AEGP_GetNewEffectForEffect = &Suites::GetNewEffectForEffect;
    return s;
  }();
  static const AEGP_StreamSuite4 stream = [] {
    AEGP_StreamSuite4 s = {};
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_IsStreamLegal);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_CanVaryOverTime);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetValidInterpolations);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetNewLayerStream);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetEffectNumParamStreams);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetNewMaskStream);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetStreamName);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetStreamUnitsText);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetStreamProperties);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_IsStreamTimevarying);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetLayerStreamValue);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetExpressionState);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_SetExpressionState);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_GetExpression);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_SetExpression);
    SIM_TRAP("AEGP Stream Suite,9", s, AEGP_DuplicateStreamRef);
    s.AEGP_GetNewEffectStreamByIndex = &Suites::GetNewEffectStreamByIndex;
    s.AEGP_GetStreamType = &Suites::GetStreamType;
    s.AEGP_GetNewStreamValue = &Suites::GetNewStreamValue;
    s.AEGP_SetStreamValue = &Suites::SetStreamValue;
    s.AEGP_DisposeStreamValue = &Suites::DisposeStreamValue;
    s.AEGP_DisposeStream = &Suites::DisposeStream;
    return s;
  }();
  static const AEGP_EffectSuite2 effect = [] {
    AEGP_EffectSuite2 s = {};
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetLayerNumEffects);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetLayerEffectByIndex);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetInstalledKeyFromLayerEffect);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetEffectParamUnionByIndex);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetEffectFlags);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_SetEffectFlags);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_ReorderEffect);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_EffectCallGeneric);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_ApplyEffect);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_DeleteLayerEffect);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetNumInstalledEffects);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetNextInstalledEffect);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetEffectName);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetEffectMatchName);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_GetEffectCategory);
    SIM_TRAP("AEGP Effect Suite,2", s, AEGP_DuplicateEffect);
    // Only the dispose call is served, since effects are created through the PF interface table
    // and not through this one.
    s.AEGP_DisposeEffect = &Suites::DisposeEffect;
    return s;
  }();
  // Two tables, so that the log tells which version each world call came through.
  static const AEGP_WorldSuite2 world2 = [] {
    AEGP_WorldSuite2 s = {};
    SIM_TRAP("AEGP World Suite,2", s, AEGP_GetType);
    SIM_TRAP("AEGP World Suite,2", s, AEGP_GetSize);
    SIM_TRAP("AEGP World Suite,2", s, AEGP_GetRowBytes);
    SIM_TRAP("AEGP World Suite,2", s, AEGP_FillOutPFEffectWorld);
    SIM_TRAP("AEGP World Suite,2", s, AEGP_FastBlur);
    SIM_TRAP("AEGP World Suite,2", s, AEGP_NewPlatformWorld);
    SIM_TRAP("AEGP World Suite,2", s, AEGP_DisposePlatformWorld);
    SIM_TRAP("AEGP World Suite,2", s, AEGP_NewReferenceFromPlatformWorld);
    // The number in the template only changes the logged text, \"v2\" or \"v3\". Both versions
    // work on the same scratch worlds, so a world made through one table can be disposed of
    // through the other.
    s.AEGP_New = &Suites::WorldNew<2>;
    s.AEGP_Dispose = &Suites::WorldDispose<2>;
    s.AEGP_GetBaseAddr8 = &Suites::WorldBaseAddr<2, AEGP_WorldType_8, PF_Pixel8>;
    s.AEGP_GetBaseAddr16 = &Suites::WorldBaseAddr<2, AEGP_WorldType_16, PF_Pixel16>;
    return s;
  }();
  static const AEGP_WorldSuite3 world3 = [] {
    AEGP_WorldSuite3 s = {};
    SIM_TRAP("AEGP World Suite,3", s, AEGP_GetType);
    SIM_TRAP("AEGP World Suite,3", s, AEGP_GetSize);
    SIM_TRAP("AEGP World Suite,3", s, AEGP_GetRowBytes);
    SIM_TRAP("AEGP World Suite,3", s, AEGP_FillOutPFEffectWorld);
    SIM_TRAP("AEGP World Suite,3", s, AEGP_FastBlur);
    SIM_TRAP("AEGP World Suite,3", s, AEGP_NewPlatformWorld);
    SIM_TRAP("AEGP World Suite,3", s, AEGP_DisposePlatformWorld);
    SIM_TRAP("AEGP World Suite,3", s, AEGP_NewReferenceFromPlatformWorld);
    s.AEGP_New = &Suites::WorldNew<3>;
    s.AEGP_Dispose = &Suites::WorldDispose<3>;
    s.AEGP_GetBaseAddr8 = &Suites::WorldBaseAddr<3, AEGP_WorldType_8, PF_Pixel8>;
    s.AEGP_GetBaseAddr16 = &Suites::WorldBaseAddr<3, AEGP_WorldType_16, PF_Pixel16>;
    // The 32 bit getter is set only in this table. Version 2 has 8 and 16 bit getters alone, so a
    // module needs version 3 to reach the pixels of a 32 bit world.
    s.AEGP_GetBaseAddr32 = &Suites::WorldBaseAddr<3, AEGP_WorldType_32, PF_PixelFloat>;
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
  // Only an exact match of name and version counts. Asking for a version that is not listed does
  // not fall back to a neighbouring one.
  const auto it = kTables.find(key);
  return it == kTables.end() ? nullptr : it->second;
}

}  // namespace sim
