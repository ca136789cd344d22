// The simulated host: plays the host application's part for tests, tools and
// benchmarks. One Host drives one loaded module and one effect instance: it
// builds the records, serves the callbacks and suites, keeps the instance's
// parameter values, creates pixel worlds with guard bands, logs every host
// call, injects faults and accounts for every resource the module obtains.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ae_effect.h"
#include "ae_suites.h"

namespace sim {

// ---- the effect's parameters ------------------------------------------------

// The effect's parameters by the index the host gives them: the layer the
// effect is applied to, then the four the effect adds. Named once here for
// the sim, the tools and the tests; the sim does not see the module's names.
enum Param : PF_ParamIndex {
  kParamInput = 0,
  kParamScreenColor = 1,
  kParamCleanPlate = 2,
  kParamSampleColor = 3,
  kParamLockSample = 4,
  kParamCount = 5
};

// Parameters a module may add at most: Morvalen Plate's six and the input.
constexpr int kMaxParams = 8;

// ---- the module -------------------------------------------------------------

// A module loaded the way a host loads it (dlopen, or LoadLibrary on Windows).
class Module {
 public:
  // Throws std::runtime_error when the file cannot be loaded or lacks EntryPointFunc.
  explicit Module(const std::string &path);
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  PF_EntryPointFunc entry() const { return entry_; }
  const std::string &path() const { return path_; }

  // MORVALEN_MODULE from the environment, else Morvalen.so (Morvalen.aex on
  // Windows) beside the running executable.
  static std::string DefaultPath();
  // MORVALEN_PLATE_MODULE, else MorvalenPlate.so (.aex) beside the executable.
  static std::string PlatePath();

 private:
  std::string path_;
  void *handle_ = nullptr;
  PF_EntryPointFunc entry_ = nullptr;
};

// ---- pixel worlds -----------------------------------------------------------

enum class Depth { k8, k16, k32 };

int BytesPerPixel(Depth depth);
PF_PixelFormat FormatOf(Depth depth);

// A host pixel buffer. Rows may be longer than the width needs; the bytes
// before the first row, after the last and past each row's pixels hold a
// guard pattern that the host checks for stray writes.
class World {
 public:
  // rowbytes may be smaller than the width needs (bad host input) or
  // negative (rows upward): the storage still holds every row the module may
  // honestly reach through rowbytes, inside the guards. Pixels start zero.
  World(Depth depth, int width, int height, int rowbytes, std::string name);
  World(const World &other);
  World &operator=(const World &other);

  PF_EffectWorld pf;  // what the module sees
  Depth depth;
  PF_PixelFormat format;  // what PF_GetPixelFormat reports; tests may change it
  std::string name;

  template <typename Pixel>
  Pixel *Row(int y) {
    return reinterpret_cast<Pixel *>(reinterpret_cast<uint8_t *>(pf.data) +
                                     static_cast<std::ptrdiff_t>(y) * pf.rowbytes);
  }
  template <typename Pixel>
  Pixel &At(int x, int y) {
    return Row<Pixel>(y)[x];
  }
  // True when no guard byte (outside the rows, or row padding) was changed.
  bool GuardsIntact() const;
  // Byte-wise equality of the width × height pixels of two worlds of one depth.
  bool SamePixels(const World &other) const;

 private:
  std::vector<uint8_t> storage_;
  std::size_t guard_ = 0;
  std::size_t stride_ = 0;     // |rowbytes| as allocated
  std::size_t row_bytes_ = 0;  // bytes of pixels in one row
  std::size_t rows_ = 0;
  std::size_t area_ = 0;  // bytes between the two outer guards
};

// ---- the call log and the fault plan ----------------------------------------

// One host call the module made. Arguments, comma-separated:
//   AcquireSuite, ReleaseSuite        name,version       ("PF Handle Suite,2")
//   checkout_param                    index,time,step,scale
//   checkin_param                     index ("?" when not checked out)
//   add_param                         index,param_type,id
//   abort                             (none)
//   progress                          current/total
//   copy                              source world,destination world
//   ansi.sprintf, sprintf             the format
//   ansi.strcpy                       the text copied
//   checkout_layer                    index,checkout id,time,step,scale
//   checkout_layer_pixels             checkout id,world delivered ("null": none)
//   checkin_layer_pixels              checkout id (",not checked out" appended
//                                     when it was not: allowed, not a problem)
//   checkout_output                   world delivered
//   PF_GetPixelFormat                 world
//   host_new_handle                   size
//   host_lock/unlock/dispose_handle   handle name ("h1", "host1", "unknown")
//   AEGP_GetNewEffectForEffect, AEGP_DisposeEffect    (none)
//   AEGP_GetNewEffectStreamByIndex, AEGP_GetStreamType, AEGP_SetStreamValue,
//   AEGP_DisposeStreamValue, AEGP_DisposeStream       parameter index of the stream
//   AEGP_GetNewStreamValue            index,time mode,time value/time scale,pre-expression
//   AEGP_New                          v2|v3,world type,width,height,scratch name
//   AEGP_Dispose, AEGP_GetBaseAddr8/16/32             v2|v3,scratch name
//   a trapped slot's function         the table it is in ("PF World Suite,2",
//   ("PF_NewWorld", "ansi.sin", …)   "utils", "inter", …); result 515
// World names: the World's own ("source", "plate", "output", …); scratch
// worlds are "scratch1", "scratch2", … counted per command.
struct Call {
  std::string name;  // "AcquireSuite", "checkout_param", "AEGP_New", "abort", …
  std::string args;  // the arguments that matter, as text
  int32_t result;    // the error code returned (0 for calls without one); a
                     // failed call that returns no code logs the plan's error
};

// What AcquireSuite returns for a suite the host does not have.
constexpr SPErr kSuiteNotFound = 0x53214664;  // 'S!Fd'

// A failed call returns its natural failure and has no other effect: the
// error, for calls that return a code; null from host_new_handle and
// host_lock_handle; -1 and nothing written from sprintf, null and nothing
// written from strcpy; void calls only log the failure. A failed check-in,
// release or disposal still counts as given back in the accounting: the
// module did its part.
struct FaultPlan {
  int fail_nth = 0;         // fail the Nth host call counted since ClearLog() (1-based); 0: none
  std::string fail_name;    // or the Kth call of this name …
  int fail_occurrence = 1;  // … K, 1-based
  // What a failed call returns, where it returns a code; never 0, which is success.
  int32_t error = PF_Err_OUT_OF_MEMORY;
  // True: a failed AEGP_GetNewEffectForEffect, AEGP_GetNewEffectStreamByIndex
  // or AEGP_New still writes a live handle, as a host may; the module must
  // dispose of any handle it was given, whatever the call returned.
  bool failed_calls_write_handles = false;
  // Suites the host cannot supply, as "name,version".
  std::vector<std::string> unavailable_suites;
  // Results of PF_ABORT and PF_PROGRESS; the first argument counts the polls of
  // that kind since ClearLog() (1-based). Unset: 0.
  std::function<PF_Err(int poll)> abort;
  std::function<PF_Err(int call, A_long current, A_long total)> progress;
};

// ---- the effect instance's parameters ----------------------------------------

struct ParamValues {
  A_long screen_color = 2;                      // popup, 1-based
  AEGP_LayerIDVal clean_plate_layer = 0;        // 0: no layer
  AEGP_ColorVal sample = {1.0, 0.0, 0.0, 0.0};  // alpha, red, green, blue
  bool lock_sample = false;
};

struct LayerRequest {  // one checkout_layer of a pre-render
  PF_ParamIndex index;
  A_long checkout_id;
  PF_RenderRequest request;
  A_long what_time, time_step;
  A_u_long time_scale;
};

struct StreamWrite {  // one AEGP_SetStreamValue
  PF_ParamIndex index;
  AEGP_StreamValue2 value;
};

// ---- the host ---------------------------------------------------------------

class Host {
 public:
  explicit Host(PF_EntryPointFunc entry);
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The records the next command receives; tests may change them first.
  // in_data starts filled whole as a host fills it (appl_id 'FXTC', times
  // 0/1/24 of a 240-frame layer, quality high, downsample and pixel aspect
  // 1/1, 1920 × 1080 until a source is set, …). Each Send sets only the
  // fields the host owns: inter, utils, effect_ref and sequence_data;
  // everything else (pica_basicP, global_data, …) stays as the test left it.
  // out_data is never cleared.
  PF_InData &in_data() { return in_data_; }
  PF_OutData &out_data() { return out_data_; }
  // The host's basic suite; a test that nulled in_data().pica_basicP may put it back.
  static SPBasicSuite *basic_suite();
  bool null_basic_suite = false;  // true: commands receive a null pica_basicP

  // Sends one command with the instance's records and checks the accounting
  // once the module returns. Exceptions never cross into the module.
  PF_Err Send(PF_Cmd cmd, void *extra = nullptr, PF_LayerDef *output = nullptr);

  // The commands of an instance's life.
  PF_Err GlobalSetup();
  PF_Err GlobalSetdown();
  PF_Err About();
  PF_Err ParamsSetup();
  PF_Err SequenceSetup();
  PF_Err SequenceResetup();
  PF_Err SequenceSetdown();
  PF_Err Start();   // global, parameter and sequence set-up; the first error
  PF_Err Finish();  // sequence and global tear-down; the first error

  // Parameter values of the instance, and the definitions add_param received.
  ParamValues &params() { return params_; }
  const std::vector<PF_ParamDef> &added_params() const { return added_params_; }
  // Values of the parameters the names above do not cover (an effect other
  // than Morvalen): a slider's, float slider's, popup's or checkbox's value
  // by index. Unset: the default the module added.
  std::map<PF_ParamIndex, double> numbers;
  // What AEGP_GetStreamType reports for a parameter; defaults: layers 9,
  // colour 6, popup and checkbox 5.
  std::map<PF_ParamIndex, AEGP_StreamType> stream_types;

  // Sequence data the host holds for the instance (null: none).
  PF_Handle sequence_data() const { return sequence_data_; }
  // A handle as if it came from a saved project: host-owned, of the given bytes.
  PF_Handle NewHostHandle(const std::vector<uint8_t> &bytes);
  std::vector<uint8_t> HandleBytes(PF_Handle h) const;  // empty if unknown
  void SetSequenceData(PF_Handle h) { sequence_data_ = h; }

  // Worlds owned by the host. rowbytes 0: packed.
  World *NewWorld(Depth depth, int width, int height, int rowbytes = 0,
                  const std::string &name = "world");
  // Rendering: the layer the effect is applied to, layers the clean-plate
  // parameter can name, and the output buffer.
  void SetSource(World *w);
  // The layer as a sequence of frames: frame k shows from layer time
  // k × time_step, and the layer lasts as many frames (total_time). The
  // source is the first frame until SetSource says otherwise. A checkout
  // at a time outside the layer is refused and a problem.
  void SetSourceFrames(const std::vector<World *> &frames);
  void AddLayer(AEGP_LayerIDVal id, World *w);
  void SetOutput(World *w);
  bool deliver_clean_plate = true;  // false: checkout gives a null world
  bool deliver_source = true;
  bool deliver_output = true;

  // Pre-render: what the host asks and starts from. Defaults: the source's
  // area, channel mask 15, empty output rectangles.
  PF_RenderRequest output_request = {};
  PF_PreRenderOutput pre_render_output = {};
  // Checkout results per checkout id; by default a layer's whole area.
  std::map<A_long, PF_CheckoutResult> checkout_results;
  const std::vector<LayerRequest> &layer_requests() const { return layer_requests_; }

  // The output rectangles the last pre-render left.
  PF_PreRenderOutput last_pre_render_output = {};

  PF_Err PreRender();    // PF_Cmd_SMART_PRE_RENDER
  PF_Err SmartRender();  // PF_Cmd_SMART_RENDER
  // One frame as the host renders it: pre-render, then render if it succeeded.
  PF_Err RenderFrame();

  const std::vector<StreamWrite> &stream_writes() const { return stream_writes_; }

  // The call log.
  const std::vector<Call> &log() const { return log_; }
  std::vector<std::string> CallNames() const;
  int CountCalls(const std::string &name) const;
  void ClearLog();      // also restarts the fault plan's and the polls' counts
  bool logging = true;  // off: calls are counted but not recorded (benchmarks)

  FaultPlan faults;
  // Scratch worlds are filled with a pattern on creation unless this is off.
  bool fill_scratch = true;
  // Off: the guard bands and row padding of the worlds are not scanned after
  // each command, a cost no host pays (timed benchmark renders only).
  bool check_guards = true;

  // Accounting: leaks, double releases, unknown handles, guard bands touched,
  // return_msg overflows, AEGP calls with a plug-in id other than 0, calls
  // through a slot the module has no business calling, and parameter
  // definitions given to add_param with a byte set that must stay zero.
  const std::vector<std::string> &problems() const { return problems_; }
  std::string ProblemsText() const;
  void ClearProblems() { problems_.clear(); }

  // Internal: the host whose command is running on this thread.
  static Host *Current();

 private:
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;

  PF_EntryPointFunc entry_;
  PF_InData in_data_ = {};
  PF_OutData out_data_ = {};
  ParamValues params_;
  std::vector<PF_ParamDef> added_params_;
  PF_Handle sequence_data_ = nullptr;
  std::vector<LayerRequest> layer_requests_;
  std::vector<StreamWrite> stream_writes_;
  std::vector<Call> log_;
  std::vector<std::string> problems_;
};

}  // namespace sim
