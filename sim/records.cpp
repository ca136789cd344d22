// The records the host fills, whole, as a host would, and the instance's life
// across commands: what each command receives and what the host keeps after.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host_impl.h"

namespace sim {

// Records the host writes into the module's memory: all of the host's bytes.
static_assert(sizeof(PF_ParamDef) == 176, "checkout_param writes 176 bytes");
static_assert(sizeof(PF_CheckoutResult) == 76, "checkout_layer writes 76 bytes");
static_assert(sizeof(AEGP_StreamValue2) == 40, "AEGP_GetNewStreamValue writes 40 bytes");

namespace {

constexpr PF_Quality kQualityHigh = 1;
constexpr PF_Field kFieldFrame = 0;                            // whole frames, not fields
constexpr A_long kDefaultWidth = 1920, kDefaultHeight = 1080;  // until a source is set

// A colour parameter's byte from its double, as the host shows it.
A_u_char ToByte(double v) {
  if (!(v > 0.0)) return 0;  // NaN included
  if (v >= 1.0) return 255;
  // v is strictly between 0 and 1 here, so the rounded result fits a byte. 0.5 gives 127.5, which
  // lround takes away from zero to 128.
  return static_cast<A_u_char>(std::lround(v * 255.0));
}

}  // namespace

// ---- in_data ------------------------------------------------------------------

// Every field set, the zeros on purpose too.
void Host::Impl::InitRecords() {
  PF_InData &in = host.in_data_;
  in.quality = kQualityHigh;
  in.version = PF_SpecVersion{13, 28};
  in.serial_num = 0x5E41;  // any: the host's licence
  in.appl_id = PF_APPL_ID_AFTER_EFFECTS;
  // Provisional: Send replaces it with the module's own count after a successful
  // PF_Cmd_PARAMS_SETUP.
  in.num_params = kParamCount;
  in.what_cpu = 0;  // legacy: not reported
  in.what_fpu = 0;
  // Frame 0 of a ten-second layer at 24 frames per second.
  in.current_time = 0;
  in.time_step = 1;
  in.total_time = 240;
  in.local_time_step = 1;
  in.time_scale = 24;
  in.field = kFieldFrame;
  in.shutter_angle = 0x8000;  // half the frame, 16.16
  in.width = kDefaultWidth;
  in.height = kDefaultHeight;
  in.extent_hint = PF_LRect{0, 0, kDefaultWidth, kDefaultHeight};
  in.output_origin_x = 0;
  in.output_origin_y = 0;
  in.downsample_x = PF_RationalScale{1, 1};
  in.downsample_y = PF_RationalScale{1, 1};
  in.pixel_aspect_ratio = PF_RationalScale{1, 1};
  in.in_flags = 0;
  // The layer's sound, which a video effect leaves alone.
  in.start_sampL = 0;
  in.dur_sampL = 0;
  // Ten seconds at 48000 samples a second, the same length as the 240 frames at 24 per second
  // above.
  in.total_sampL = 480000;
  in.src_snd.fi.rateF = 48000.0;
  in.src_snd.fi.num_channels = 2;
  in.src_snd.fi.sample_size = 2;
  in.pica_basicP = Basic();
  in.pre_effect_source_origin_x = 0;
  in.pre_effect_source_origin_y = 0;
  in.shutter_phase = 0;

  // Kept as a member because Send passes its address to the module with each command.
  utils = Utils();
  // The pointers are set once for all kMaxParams slots. Send refills the definitions in place, so
  // the array handed to the entry point stays valid from command to command.
  for (int i = 0; i < kMaxParams; ++i) param_ptrs[i] = &param_defs[i];
}

// ---- parameters ---------------------------------------------------------------

// Whether a parameter is one of Morvalen's, which the sim names and serves
// from ParamValues: an index the sim names, added (if at all) with the type
// the sim knows it by. The input layer always is.
bool Host::Impl::IsMorvalens(PF_ParamIndex index, const PF_ParamDef &added) const {
  // Indexed by parameter index, so the order here must follow the kParam enum.
  static const PF_ParamType kTypes[kParamCount] = {PF_Param_LAYER, PF_Param_POPUP, PF_Param_LAYER,
                                                   PF_Param_COLOR, PF_Param_CHECKBOX};
  if (index == kParamInput) return true;
  if (index < 0 || index >= kParamCount) return false;
  // Matched by the id in the definition, not by its position in added_params_.
  const bool added_it = std::any_of(host.added_params_.begin(), host.added_params_.end(),
                                    [&](const PF_ParamDef &d) { return d.uu.id == index; });
  // With nothing added under this index the sim's own meaning stands. If a module added a slider
  // at index 1, where a popup is expected, the answer is false and FillParam takes the value from
  // host.numbers instead.
  return !added_it || added.param_type == kTypes[index];
}

// Builds the definition in layers: zeros, then the module's own definition if it added one, then
// the current value. Send runs this for every parameter before each command, so a changed
// ParamValues or numbers entry shows at the next one.
void Host::Impl::FillParam(PF_ParamIndex index, PF_ParamDef *def) const {
  const ParamValues &p = host.params_;
  std::memset(def, 0, sizeof(PF_ParamDef));
  // The definition as the module added it, where it did, holding the value.
  for (const PF_ParamDef &added : host.added_params_) {
    // The loop does not stop at a match, so with a duplicate id the definition added last wins.
    if (added.uu.id == index) *def = added;
  }
  // Set again because an index nobody added still holds the zero from memset.
  def->uu.id = index;
  if (!IsMorvalens(index, *def)) {
    // Another effect's parameter: as added, with the value the test set.
    const auto number = host.numbers.find(index);
    // No value from the test: the definition keeps the value the module gave it when adding the
    // parameter.
    if (number == host.numbers.end()) return;
    const double v = number->second;
    switch (def->param_type) {
      case PF_Param_SLIDER:
        // Integer kinds round to nearest, halves away from zero: 2.5 becomes 3.
        def->u.sd.value = static_cast<PF_ParamValue>(std::lround(v));
        break;
      case PF_Param_FLOAT_SLIDER:
        def->u.fs_d.value = v;
        break;
      case PF_Param_POPUP:
        def->u.pd.value = static_cast<PF_ParamValue>(std::lround(v));
        break;
      case PF_Param_CHECKBOX:
        def->u.bd.value = v != 0.0;
        break;
      default:
        break;
    }
    return;
  }
  const auto layer = [&](const World *w, bool deliver, A_long dephault) {
    def->param_type = PF_Param_LAYER;
    // A missing or withheld layer is no error here: the parameter still has the layer type, but no
    // pixel record is copied into it.
    if (w != nullptr && deliver) def->u.ld = w->pf;
    // Must follow the copy above, which overwrites the whole of u.ld, dephault with it.
    def->u.ld.dephault = dephault;
  };
  switch (index) {
    case kParamInput:
      layer(source, host.deliver_source, PF_LayerDefault_MYSELF);
      break;
    case kParamScreenColor:
      def->param_type = PF_Param_POPUP;
      def->u.pd.value = p.screen_color;
      def->u.pd.num_choices = 3;
      def->u.pd.dephault = 2;
      break;
    case kParamCleanPlate:
      layer(LayerWorld(p.clean_plate_layer), host.deliver_clean_plate, PF_LayerDefault_NONE);
      break;
    case kParamSampleColor:
      def->param_type = PF_Param_COLOR;
      // PF_Pixel8 is ordered alpha, red, green, blue. The default sample of {1, 0, 0, 0} therefore
      // becomes {255, 0, 0, 0}.
      def->u.cd.value = PF_Pixel8{ToByte(p.sample.alphaF), ToByte(p.sample.redF),
                                  ToByte(p.sample.greenF), ToByte(p.sample.blueF)};
      def->u.cd.dephault = PF_Pixel8{255, 0, 0, 0};
      break;
    case kParamLockSample:
      def->param_type = PF_Param_CHECKBOX;
      def->u.bd.value = p.lock_sample ? 1 : 0;
      break;
    default:
      break;
  }
}

AEGP_StreamType Host::Impl::StreamTypeOf(PF_ParamIndex index) const {
  // A type set by the test wins over the built-in answer, so a test can make the host report a
  // type that does not fit the parameter.
  const auto it = host.stream_types.find(index);
  if (it != host.stream_types.end()) return it->second;
  switch (index) {
    case kParamInput:
    case kParamCleanPlate:
      return AEGP_StreamType_LAYER_ID;
    case kParamSampleColor:
      return AEGP_StreamType_COLOR;
    default:
      return AEGP_StreamType_OneD;
  }
}

void Host::Impl::FillStreamValue(PF_ParamIndex index, AEGP_StreamRefH stream,
                                 AEGP_StreamValue2 *value) const {
  const ParamValues &p = host.params_;
  std::memset(value, 0, sizeof(AEGP_StreamValue2));
  value->streamH = stream;
  switch (index) {
    case kParamInput:
      value->val.layer_id = 0;  // the layer the effect is applied to has no id here
      break;
    case kParamScreenColor:
      value->val.one_d = p.screen_color;
      break;
    case kParamCleanPlate:
      value->val.layer_id = p.clean_plate_layer;
      break;
    case kParamSampleColor:
      // Passed on as doubles, so a stream reader gets the full precision that FillParam loses when
      // it rounds the same colour to bytes.
      value->val.color = p.sample;
      break;
    default:
      value->val.one_d = p.lock_sample ? 1.0 : 0.0;
      break;
  }
}

namespace {

// A run of bytes inside PF_ParamDef, counted from the start of the struct.
struct Span {
  std::size_t offset, size;
};

// The null pointer is never dereferenced, since sizeof does not evaluate its operand.
#define SIM_SPAN(member) \
  Span { offsetof(PF_ParamDef, member), sizeof(static_cast<PF_ParamDef *>(nullptr)->member) }

// What the module sets when it adds a parameter: its id, type, name and
// flags, and its type's members of the union.
std::vector<Span> SetByModule(PF_ParamType type) {
  std::vector<Span> spans = {SIM_SPAN(uu.id), SIM_SPAN(param_type), SIM_SPAN(name),
                             SIM_SPAN(flags)};
  switch (type) {
    case PF_Param_LAYER:
      // Only the default is the module's to set; the remaining members of u.ld, the pixel record,
      // are filled by the host.
      spans.push_back(SIM_SPAN(u.ld.dephault));
      break;
    case PF_Param_POPUP:
      spans.insert(spans.end(), {SIM_SPAN(u.pd.value), SIM_SPAN(u.pd.num_choices),
                                 SIM_SPAN(u.pd.dephault), SIM_SPAN(u.pd.u.namesptr)});
      break;
    case PF_Param_COLOR:
      spans.insert(spans.end(), {SIM_SPAN(u.cd.value), SIM_SPAN(u.cd.dephault)});
      break;
    case PF_Param_CHECKBOX:
      spans.insert(spans.end(),
                   {SIM_SPAN(u.bd.value), SIM_SPAN(u.bd.dephault), SIM_SPAN(u.bd.u.nameptr)});
      break;
    case PF_Param_SLIDER:
      spans.insert(spans.end(),
                   {SIM_SPAN(u.sd.value), SIM_SPAN(u.sd.valid_min), SIM_SPAN(u.sd.valid_max),
                    SIM_SPAN(u.sd.slider_min), SIM_SPAN(u.sd.slider_max), SIM_SPAN(u.sd.dephault)});
      break;
    case PF_Param_FLOAT_SLIDER:
      spans.insert(spans.end(), {SIM_SPAN(u.fs_d.value), SIM_SPAN(u.fs_d.valid_min),
                                 SIM_SPAN(u.fs_d.valid_max), SIM_SPAN(u.fs_d.slider_min),
                                 SIM_SPAN(u.fs_d.slider_max), SIM_SPAN(u.fs_d.dephault),
                                 SIM_SPAN(u.fs_d.precision), SIM_SPAN(u.fs_d.display_flags)});
      break;
    // For a type not listed, only the common spans count as set, so any non-zero byte in the union
    // is reported as stray.
    default:
      break;
  }
  return spans;
}

// The top-level field a byte of a PF_ParamDef belongs to, for the report.
std::string FieldAt(std::size_t offset) {
  static const struct {
    const char *name;
    Span span;
  } kFields[] = {{"uu", SIM_SPAN(uu)},
                 {"ui_flags", SIM_SPAN(ui_flags)},
                 {"ui_width", SIM_SPAN(ui_width)},
                 {"ui_height", SIM_SPAN(ui_height)},
                 {"param_type", SIM_SPAN(param_type)},
                 {"name", SIM_SPAN(name)},
                 {"flags", SIM_SPAN(flags)},
                 {"unused", SIM_SPAN(unused)}};
  for (const auto &f : kFields) {
    if (offset >= f.span.offset && offset < f.span.offset + f.span.size) return f.name;
  }
  // The union is left out of the table, so its bytes are named by their distance from its start:
  // the ninth byte of u is "u+8".
  return "u+" + std::to_string(offset - offsetof(PF_ParamDef, u));
}

#undef SIM_SPAN

}  // namespace

// Marks every byte the module may set for the definition's type, then lists the others that are
// not zero, as "byte N (field)" separated by commas. An empty string means nothing stray was
// found.
std::string Host::Impl::StrayParamBytes(const PF_ParamDef &def) {
  bool set[sizeof(PF_ParamDef)] = {};
  for (const Span &s : SetByModule(def.param_type)) {
    for (std::size_t i = 0; i < s.size; ++i) set[s.offset + i] = true;
  }
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&def);
  std::string stray;
  for (std::size_t i = 0; i < sizeof(PF_ParamDef); ++i) {
    // Padding and members of other union types are unmarked too, so a module passes only if it
    // zeroes the whole struct before filling it in.
    if (set[i] || bytes[i] == 0) continue;
    stray += (stray.empty() ? "" : ", ") + std::string("byte ") + std::to_string(i) + " (" +
             FieldAt(i) + ")";
  }
  return stray;
}

// ---- layers and worlds --------------------------------------------------------

void Host::Impl::FillCheckoutResult(PF_ParamIndex index, A_long checkout_id,
                                    PF_CheckoutResult *result) const {
  std::memset(result, 0, sizeof(PF_CheckoutResult));
  // A result scripted by the test replaces the whole record, so none of the defaults below are
  // mixed into it.
  const auto scripted = host.checkout_results.find(checkout_id);
  if (scripted != host.checkout_results.end()) {
    *result = scripted->second;
    return;
  }
  result->par = PF_RationalScale{1, 1};
  // Every index other than the input is answered with the clean plate layer.
  const World *w = index == kParamInput ? source : LayerWorld(host.params_.clean_plate_layer);
  // For a sequence the size comes from the frame requested under this id, so the request must
  // already be in layer_requests_. If none is found, the rectangles stay empty and only the pixel
  // aspect is set.
  if (index == kParamInput && !frames.empty()) w = RequestedFrame(checkout_id);
  if (w != nullptr) {
    result->result_rect = PF_LRect{0, 0, w->pf.width, w->pf.height};
    result->max_result_rect = result->result_rect;
    result->ref_width = w->pf.width;
    result->ref_height = w->pf.height;
  }
}

World *Host::Impl::LayerWorld(AEGP_LayerIDVal id) const {
  // 0 means no layer chosen, so it gives null even if a world was registered under that id.
  if (id == 0) return nullptr;
  const auto it = layers.find(id);
  return it == layers.end() ? nullptr : it->second;
}

// The module checks its layers out under their parameters' indices.
World *Host::Impl::FrameAt(A_long time, A_u_long scale) const {
  const PF_InData &in = host.in_data_;
  // A zero scale or step would make the divisor below zero.
  if (scale == 0 || in.time_scale == 0 || in.time_step <= 0) return nullptr;
  // In the layer's own time scale, exactly: a frame shows from its start.
  const long long num = static_cast<long long>(time) * in.time_scale;
  // Must come before the division, which truncates toward zero: with a time scale of 24 and a step
  // of 1, time -1 at scale 48 would give -24 / 48 = 0 and wrongly show the first frame.
  if (num < 0) return nullptr;
  // With a time scale of 24 and a step of 1, time 3 at scale 48 gives 72 / 48 = 1, so frame 1 is
  // still showing halfway to frame 2.
  const long long k = num / (static_cast<long long>(scale) * in.time_step);
  return k < static_cast<long long>(frames.size()) ? frames[static_cast<std::size_t>(k)] : nullptr;
}

World *Host::Impl::RequestedFrame(A_long checkout_id) const {
  // Searched from the newest request back, so when a checkout id is used again its latest time
  // counts. Requests for other layers under the same id are passed over.
  for (auto it = host.layer_requests_.rbegin(); it != host.layer_requests_.rend(); ++it) {
    if (it->checkout_id == checkout_id && it->index == kParamInput) {
      return FrameAt(it->what_time, it->time_scale);
    }
  }
  return nullptr;
}

World *Host::Impl::CheckedOutWorld(A_long checkout_id) const {
  if (!frames.empty()) {
    // A sequence: the frame the pre-render asked for under this id.
    if (!host.deliver_source) return nullptr;
    World *w = RequestedFrame(checkout_id);
    // Only the clean plate's id may go on to the lookup below when no input frame was requested
    // under it; for any other id a missing frame means a null world.
    if (w != nullptr || checkout_id != kParamCleanPlate) return w;
  }
  // Compares a checkout id with a parameter index, which works because the module uses the index
  // of the parameter as its id.
  if (checkout_id == kParamInput && host.deliver_source) return source;
  if (checkout_id == kParamCleanPlate && host.deliver_clean_plate) {
    return LayerWorld(host.params_.clean_plate_layer);
  }
  return nullptr;
}

const World *Host::Impl::FindWorld(const PF_EffectWorld *pf) const {
  const World *found = nullptr;
  if (pf == nullptr) return nullptr;
  ForEachKnownWorld([&](const World *w) {
    // Identity is the address of the record, not its contents: a copy of a world's pf, such as the
    // one FillParam puts in a layer parameter, is not matched.
    if (&w->pf == pf) found = w;
  });
  return found;
}

std::string Host::Impl::WorldName(const PF_EffectWorld *pf) const {
  if (pf == nullptr) return "null";
  const World *w = FindWorld(pf);
  return w != nullptr ? w->name : "unknown";
}

// ---- the instance's life ------------------------------------------------------

PF_Err Host::Send(PF_Cmd cmd, void *extra, PF_LayerDef *output) {
  // Prepares the records, calls the entry point, then takes over the handles and parameter count
  // the module left, and last runs the accounting. The module's error is returned, but does not
  // stop the steps after the call.
  Impl &im = *impl_;
  im.command = cmd;
  im.in_command = true;
  im.scratch_named = 0;
  // Cleared before the definitions are filled below, so a repeated set-up neither keeps old
  // definitions nor piles up duplicates.
  if (cmd == PF_Cmd_PARAMS_SETUP) added_params_.clear();

  in_data_.inter = Impl::Interact();
  in_data_.utils = &im.utils;
  in_data_.effect_ref = reinterpret_cast<PF_ProgPtr>(&im);
  in_data_.sequence_data = sequence_data_;
  // Remembered so that the pointer can be put back after the call; null_basic_suite then affects
  // only what the module sees during a command.
  SPBasicSuite *basic = in_data_.pica_basicP;
  if (null_basic_suite) in_data_.pica_basicP = nullptr;
  // Refilled each time, so whatever the module wrote into the definitions during an earlier
  // command is discarded.
  for (PF_ParamIndex i = 0; i < im.param_count; ++i) im.FillParam(i, &im.param_defs[i]);

  std::set<const void *> held_before = {sequence_data_, in_data_.global_data};
  // Either handle may be null, and null is not something held.
  held_before.erase(nullptr);
  // out_data_ is never cleared, so a handle in it may date from an earlier command. Comparing with
  // these copies shows whether this command wrote a new one.
  const PF_Handle out_sequence_before = out_data_.sequence_data;
  const PF_Handle out_global_before = out_data_.global_data;

  // Saved rather than assumed null, so a Send made while another host's command is running
  // restores that host afterwards.
  Host *previous = t_current;
  t_current = this;
  PF_Err err = PF_Err_NONE;
  try {
    // Without an entry point the command counts as succeeded and the bookkeeping below still runs.
    err = entry_ != nullptr ? entry_(cmd, &in_data_, &out_data_, im.param_ptrs, output, extra)
                            : PF_Err_NONE;
  } catch (...) {
    im.Problem("an exception left the entry point");
    err = PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  // Reached after an exception as well, because the handler above swallows it.
  t_current = previous;
  if (null_basic_suite) in_data_.pica_basicP = basic;

  // What the host keeps for the instance after the command.
  if (cmd == PF_Cmd_SEQUENCE_SETUP || cmd == PF_Cmd_SEQUENCE_RESETUP) {
    const PF_Handle incoming = sequence_data_;
    const PF_Handle written = out_data_.sequence_data;
    if (written != out_sequence_before && written != nullptr) {
      sequence_data_ = written;
    } else {
      // Nothing new was written: the instance keeps its old handle if that is still alive, and
      // holds none if the module disposed of it.
      sequence_data_ = im.HandleAlive(incoming) ? incoming : nullptr;
    }
  } else if (cmd == PF_Cmd_SEQUENCE_SETDOWN) {
    // Dropped whatever the module returned, so a failed set-down does not leave the handle with
    // the instance.
    sequence_data_ = nullptr;
  }
  if (cmd == PF_Cmd_GLOBAL_SETUP && out_data_.global_data != out_global_before) {
    in_data_.global_data = out_data_.global_data;
  } else if (cmd == PF_Cmd_GLOBAL_SETDOWN) {
    in_data_.global_data = nullptr;
  }
  // Brings the record in line with the choice made above, so a test reading in_data() between
  // commands sees the handle the host now holds.
  in_data_.sequence_data = sequence_data_;

  // A count outside 1 to kMaxParams, or one from a failed set-up, is ignored and the previous
  // count stays. This keeps the fill loop above within the slots InitRecords prepared.
  if (cmd == PF_Cmd_PARAMS_SETUP && err == PF_Err_NONE && out_data_.num_params >= 1 &&
      out_data_.num_params <= kMaxParams) {
    im.param_count = out_data_.num_params;
    in_data_.num_params = out_data_.num_params;
  }

  // Comes after the handles have been settled, so the accounting sees what the host holds now
  // along with what it held before the command.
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

PF_Err Host::Start() {
  // Each step runs only if the one before succeeded. Nothing already set up is undone on failure;
  // that is left to the caller, through Finish.
  PF_Err err = GlobalSetup();
  if (err == PF_Err_NONE) err = ParamsSetup();
  if (err == PF_Err_NONE) err = SequenceSetup();
  return err;
}

PF_Err Host::Finish() {
  // Tear-down runs whole, as a host closing a project does.
  PF_Err err = SequenceSetdown();
  // Sent even when the sequence set-down failed. If both fail, the sequence's error is the one
  // returned.
  const PF_Err global = GlobalSetdown();
  return err != PF_Err_NONE ? err : global;
}

}  // namespace sim
