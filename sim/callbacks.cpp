// The callbacks the host hands the module in in_data (interaction, utility,
// ANSI and colour callbacks) and with the render commands (pre-render and
// smart-render callbacks). Every slot is filled: the ones the module calls
// are served, the rest trapped.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host_impl.h"
#include "traps.h"

namespace sim {

// Serves the calls the module makes through its function tables. A served slot is a static
// function that hands Serve or TakeBack two lambdas: a body, which checks the arguments and
// changes the host's state, and the argument text for the log. Serve skips the body when the fault
// plan fails the call; TakeBack, used for the checkins, runs it regardless. Checkouts of
// parameters and layer pixels leave entries in Impl that the checkins remove, and what remains is
// reported when the command ends. The functions below the struct build the tables that point at
// these functions and at the traps.
struct Host::Impl::Callbacks {
  // ---- interaction callbacks ----

  static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time,
                              A_long time_step, A_u_long time_scale, PF_ParamDef *def) {
    return Serve(
        "checkout_param", [&](Impl &) { return Join(index, what_time, time_step, time_scale); },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err err = im.CheckRef(ref, "checkout_param")) return err;
          if (def == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          if (index < 0 || index >= im.param_count) return PF_Err_INVALID_INDEX;
          im.FillParam(index, def);
          // Recorded last, so a refused checkout leaves nothing to check in. The address finds the
          // entry again at checkin, the index when the module passes a copy.
          im.param_checkouts.push_back(ParamCheckout{def, index});
          return PF_Err_NONE;
        });
  }

  static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef *def) {
    // The body runs before the log text is taken and sets this, so the log shows the real index,
    // or "?" if nothing matched.
    std::string index = "?";
    return TakeBack(
        "checkin_param", [&](Impl &) { return index; },
        [&](Impl &im) -> PF_Err {
          // A wrong ref is kept for the result but does not stop the release, else the parameter
          // would also be reported at the end of the command.
          PF_Err err = im.CheckRef(ref, "checkin_param");
          // The record checked out, else one of the same id (a module may copy it).
          auto &outs = im.param_checkouts;
          auto it = std::find_if(outs.begin(), outs.end(),
                                 [&](const ParamCheckout &c) { return c.def == def; });
          if (it == outs.end() && def != nullptr) {
            // With parameter 2 checked out twice, a copy releases the earlier entry; one still
            // remains for the second checkin.
            it = std::find_if(outs.begin(), outs.end(),
                              [&](const ParamCheckout &c) { return c.index == def->uu.id; });
          }
          if (it != outs.end()) {
            index = std::to_string(it->index);
            outs.erase(it);
          } else {
            im.Problem("checkin_param of a parameter that is not checked out (double release)");
            if (err == PF_Err_NONE) err = PF_Err_BAD_CALLBACK_PARAM;
          }
          return err;
        });
  }

  static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    return Serve(
        "add_param",
        [&](Impl &) {
          // The text is also built when the body refused a null def or the fault plan skipped it,
          // so def needs its own test here.
          return def != nullptr ? Join(index, def->param_type, def->uu.id) : Join(index);
        },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err err = im.CheckRef(ref, "add_param")) return err;
          if (def == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          // Only -1, which appends, is accepted: added_params_ is kept in the order of the calls.
          if (index != -1) return PF_Err_INVALID_INDEX;
          // The host reads the whole record: what the module does not set stays zero.
          const std::string stray = StrayParamBytes(*def);
          // Stray bytes are reported, but the parameter is still added and the call succeeds.
          if (!stray.empty()) {
            im.Problem("add_param of parameter " + std::to_string(def->uu.id) +
                       " left bytes set that must be zero: " + stray);
          }
          im.host.added_params_.push_back(*def);
          return PF_Err_NONE;
        });
  }

  // A poll's number is its count among the calls of its name since ClearLog().
  static PF_Err Abort(PF_ProgPtr ref) {
    return Serve(
        "abort", [](Impl &) { return std::string(); },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err err = im.CheckRef(ref, "abort")) return err;
          const auto &answer = im.host.faults.abort;
          // Enter has already counted this poll, so the first one passes 1: an answer that fails
          // at 3 lets two polls through. With no answer set, the module is told to go on.
          return answer ? answer(im.CallsOf("abort")) : PF_Err_NONE;
        });
  }

  static PF_Err Progress(PF_ProgPtr ref, A_long current, A_long total) {
    return Serve(
        "progress", [&](Impl &) { return std::to_string(current) + "/" + std::to_string(total); },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err err = im.CheckRef(ref, "progress")) return err;
          const auto &answer = im.host.faults.progress;
          return answer ? answer(im.CallsOf("progress"), current, total) : PF_Err_NONE;
        });
  }

  // ---- utility callbacks ----

  static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *src_r,
                     PF_Rect *dst_r) {
    return Serve(
        "copy", [&](Impl &im) { return Join(im.WorldName(src), im.WorldName(dst)); },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err err = im.CheckRef(ref, "copy")) return err;
          const World *from = im.FindWorld(src);
          const World *to = im.FindWorld(dst);
          // Whole worlds only: rectangles are not part of what this host offers.
          if (from == nullptr || to == nullptr || src_r != nullptr || dst_r != nullptr ||
              from->depth != to->depth) {
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          // The overlap from the top-left corner: a 100 by 50 source into an 80 by 60 target
          // copies 80 by 50 and leaves the last ten rows alone.
          const A_long w = std::min(from->pf.width, to->pf.width);
          const A_long h = std::min(from->pf.height, to->pf.height);
          // A negative width cast to size_t below would become a huge length.
          if (w <= 0 || h <= 0) return PF_Err_NONE;
          const std::size_t bytes =
              static_cast<std::size_t>(w) * static_cast<std::size_t>(BytesPerPixel(from->depth));
          // Each world steps by its own rowbytes, and just the pixels of a row are moved, so
          // padding between rows keeps its bytes. ptrdiff_t keeps the offset signed and wide;
          // memmove allows source and target to be the same world.
          for (A_long y = 0; y < h; ++y) {
            std::memmove(reinterpret_cast<uint8_t *>(to->pf.data) +
                             static_cast<std::ptrdiff_t>(y) * to->pf.rowbytes,
                         reinterpret_cast<const uint8_t *>(from->pf.data) +
                             static_cast<std::ptrdiff_t>(y) * from->pf.rowbytes,
                         bytes);
          }
          return PF_Err_NONE;
        });
  }

  static int AnsiSprintf(A_char *buffer, const A_char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = ServeSprintf("ansi.sprintf", buffer, format, args);
    va_end(args);
    return result;
  }

  static A_char *AnsiStrcpy(A_char *dest, const A_char *src) {
    // The caller gets a pointer and no error code, so null is how a refused or failed copy shows;
    // the code itself goes to the log.
    A_char *result = nullptr;
    Serve(
        "ansi.strcpy", [&](Impl &) { return std::string(src != nullptr ? src : "null"); },
        [&](Impl &im) -> PF_Err {
          if (dest == nullptr || src == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          A_char *msg = im.host.out_data_.return_msg;
          const std::size_t msg_size = sizeof im.host.out_data_.return_msg;
          const std::size_t length = std::strlen(src);
          // A target inside return_msg is bounded, because its end is known. From byte 250 of 256,
          // room is 6, which takes 5 characters and the terminator; a text of 6 is cut and
          // reported.
          if (dest >= msg && dest < msg + msg_size) {
            const std::size_t room = static_cast<std::size_t>(msg + msg_size - dest);
            const std::size_t n = std::min(length, room - 1);
            std::memmove(dest, src, n);
            dest[n] = '\0';
            if (length >= room) im.Problem("ansi.strcpy overran return_msg");
          } else {
            // The size of another buffer is unknown here, so the module must have made room for
            // length + 1 bytes.
            std::memmove(dest, src, length + 1);
          }
          result = dest;
          return PF_Err_NONE;
        });
    return result;
  }

  // ---- pre-render and smart-render callbacks ----

  static PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                              const PF_RenderRequest *req, A_long what_time, A_long time_step,
                              A_u_long time_scale, PF_CheckoutResult *result) {
    return Serve(
        "checkout_layer",
        [&](Impl &) { return Join(index, checkout_id, what_time, time_step, time_scale); },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err err = im.CheckRef(ref, "checkout_layer")) return err;
          if (req == nullptr || result == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          if (index != kParamInput && index != kParamCleanPlate) return PF_Err_INVALID_INDEX;
          // Times are tested for a source given as frames; a single world is accepted at whatever
          // time is asked.
          if (index == kParamInput && !im.frames.empty() &&
              im.FrameAt(what_time, time_scale) == nullptr) {
            im.Problem("checkout_layer of the input at time " + Join(what_time) + "/" +
                       Join(time_scale) + ", outside the layer");
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          // Kept by value for the smart render, where checkout_layer_pixels looks its checkout_id
          // up in this list. PreRender empties it first.
          im.host.layer_requests_.push_back(
              LayerRequest{index, checkout_id, *req, what_time, time_step, time_scale});
          im.FillCheckoutResult(index, checkout_id, result);
          return PF_Err_NONE;
        });
  }

  static PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld **pixels) {
    // Set by the body, then read by both the log text and the final write. It stays null when the
    // body is skipped or refuses, so *pixels does not keep an old value.
    PF_EffectWorld *world = nullptr;
    const PF_Err err = Serve(
        "checkout_layer_pixels", [&](Impl &im) { return Join(checkout_id, im.WorldName(world)); },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err e = im.CheckRef(ref, "checkout_layer_pixels")) return e;
          if (pixels == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          const bool requested =
              std::any_of(im.host.layer_requests_.begin(), im.host.layer_requests_.end(),
                          [&](const LayerRequest &r) { return r.checkout_id == checkout_id; });
          // Morvalen's two ids are always known; a sequence's, once asked for.
          if (checkout_id != kParamInput && checkout_id != kParamCleanPlate &&
              (im.frames.empty() || !requested)) {
            return PF_Err_BAD_CALLBACK_PARAM;
          }
          World *w = im.CheckedOutWorld(checkout_id);
          // A missing world is not an error: the module gets null with PF_Err_NONE and still owes
          // a checkin, as the count goes up all the same.
          world = w != nullptr ? &w->pf : nullptr;
          ++im.layer_checkouts[checkout_id];
          return PF_Err_NONE;
        });
    if (pixels != nullptr) *pixels = world;  // null when refused
    return err;
  }

  static PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long checkout_id) {
    bool was_out = false;
    return TakeBack(
        "checkin_layer_pixels",
        [&](Impl &) { return was_out ? Join(checkout_id) : Join(checkout_id, "not checked out"); },
        [&](Impl &im) -> PF_Err {
          const PF_Err err = im.CheckRef(ref, "checkin_layer_pixels");
          int &count = im.layer_checkouts[checkout_id];
          was_out = count > 0;
          // The count does not go below 0. An extra checkin shows in the log text but, unlike in
          // checkin_param, adds no problem line.
          if (was_out) --count;
          return err;
        });
  }

  static PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld **out) {
    PF_EffectWorld *world = nullptr;
    const PF_Err err = Serve(
        "checkout_output", [&](Impl &im) { return im.WorldName(world); },
        [&](Impl &im) -> PF_Err {
          if (const PF_Err e = im.CheckRef(ref, "checkout_output")) return e;
          if (out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
          // Without an output the call succeeds with null, so the module must test the pointer as
          // well as the code. No checkout is recorded for the output.
          if (im.host.deliver_output && im.output != nullptr) world = &im.output->pf;
          return PF_Err_NONE;
        });
    if (out != nullptr) *out = world;  // null when refused
    return err;
  }
};

// sprintf into return_msg is bounded to its 256 bytes; a longer text is a
// fault of the module (a real host would overrun the record).
int Host::Impl::ServeSprintf(const char *name, A_char *buffer, const A_char *format, va_list args) {
  // Stays -1, a failure to callers of sprintf, when the body is skipped or refuses. The log gets
  // the format as passed, not the finished text.
  int result = -1;
  Serve(
      name, [&](Impl &) { return std::string(format != nullptr ? format : "null"); },
      [&](Impl &im) -> PF_Err {
        if (buffer == nullptr || format == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        A_char *msg = im.host.out_data_.return_msg;
        const std::size_t msg_size = sizeof im.host.out_data_.return_msg;
        if (buffer >= msg && buffer < msg + msg_size) {
          const std::size_t room = static_cast<std::size_t>(msg + msg_size - buffer);
          result = std::vsnprintf(buffer, room, format, args);
          // vsnprintf returns the length the whole text needs, without the terminator, so 256
          // characters into a room of 256 are one too many. The module is given that full length,
          // as from sprintf.
          if (result >= 0 && static_cast<std::size_t>(result) >= room) {
            im.Problem(std::string(name) + " wrote " + std::to_string(result) +
                       " characters into return_msg, which holds " + std::to_string(msg_size - 1));
          }
        } else {
          // No bound is known for this buffer, so the module must have made room. args is used up
          // by one formatting call, which is why each branch makes just one.
          result = std::vsprintf(buffer, format, args);
        }
        return PF_Err_NONE;
      });
  return result;
}

// ---- the tables ---------------------------------------------------------------

const PF_InteractCallbacks &Host::Impl::Interact() {
  // Built once, on first use, and shared by the hosts in the process. That works because the
  // functions hold no host and find theirs through Cur().
  static const PF_InteractCallbacks table = [] {
    // Starts zeroed, so a slot given neither a trap nor a function would be null and crash when
    // called instead of being reported.
    PF_InteractCallbacks t = {};
    SIM_TRAP("inter", t, register_ui);
    SIM_TRAP("inter", t, checkout_layer_audio);
    SIM_TRAP("inter", t, checkin_layer_audio);
    SIM_TRAP("inter", t, get_audio_data);
    for (void *&p : t.reserved_str) SIM_TRAP_POINTER("inter", "reserved_str", p);
    for (void *&p : t.reserved) SIM_TRAP_POINTER("inter", "reserved", p);
    t.checkout_param = &Callbacks::CheckoutParam;
    t.checkin_param = &Callbacks::CheckinParam;
    t.add_param = &Callbacks::AddParam;
    t.abort = &Callbacks::Abort;
    t.progress = &Callbacks::Progress;
    return t;
  }();
  return table;
}

const PF_UtilCallbacks &Host::Impl::Utils() {
  static const PF_UtilCallbacks table = [] {
    PF_UtilCallbacks t = {};
    SIM_TRAP("utils", t, begin_sampling);
    SIM_TRAP("utils", t, subpixel_sample);
    SIM_TRAP("utils", t, area_sample);
    SIM_TRAP_POINTER("utils", "get_batch_func_is_deprecated", t.get_batch_func_is_deprecated);
    SIM_TRAP("utils", t, end_sampling);
    SIM_TRAP("utils", t, composite_rect);
    SIM_TRAP("utils", t, blend);
    SIM_TRAP("utils", t, convolve);
    SIM_TRAP("utils", t, fill);
    SIM_TRAP("utils", t, gaussian_kernel);
    SIM_TRAP("utils", t, iterate);
    SIM_TRAP("utils", t, premultiply);
    SIM_TRAP("utils", t, premultiply_color);
    SIM_TRAP("utils", t, new_world);
    SIM_TRAP("utils", t, dispose_world);
    SIM_TRAP("utils", t, iterate_origin);
    SIM_TRAP("utils", t, iterate_lut);
    SIM_TRAP("utils", t, transfer_rect);
    SIM_TRAP("utils", t, transform_world);
    // The module takes its handles from the handle suite.
    SIM_TRAP("utils", t, host_new_handle);
    SIM_TRAP("utils", t, host_lock_handle);
    SIM_TRAP("utils", t, host_unlock_handle);
    SIM_TRAP("utils", t, host_dispose_handle);
    SIM_TRAP("utils", t, get_callback_addr);
    SIM_TRAP("utils", t, app);
    // ansi and colorCB are tables inside this one, so their slots are trapped by name here as
    // well.
    SIM_TRAP("utils", t, ansi.atan);
    SIM_TRAP("utils", t, ansi.atan2);
    SIM_TRAP("utils", t, ansi.ceil);
    SIM_TRAP("utils", t, ansi.cos);
    SIM_TRAP("utils", t, ansi.exp);
    SIM_TRAP("utils", t, ansi.fabs);
    SIM_TRAP("utils", t, ansi.floor);
    SIM_TRAP("utils", t, ansi.fmod);
    SIM_TRAP("utils", t, ansi.hypot);
    SIM_TRAP("utils", t, ansi.log);
    SIM_TRAP("utils", t, ansi.log10);
    SIM_TRAP("utils", t, ansi.pow);
    SIM_TRAP("utils", t, ansi.sin);
    SIM_TRAP("utils", t, ansi.sqrt);
    SIM_TRAP("utils", t, ansi.tan);
    SIM_TRAP("utils", t, ansi.asin);
    SIM_TRAP("utils", t, ansi.acos);
    SIM_TRAP("utils", t, colorCB.RGBtoHLS);
    SIM_TRAP("utils", t, colorCB.HLStoRGB);
    SIM_TRAP("utils", t, colorCB.RGBtoYIQ);
    SIM_TRAP("utils", t, colorCB.YIQtoRGB);
    SIM_TRAP("utils", t, colorCB.Luminance);
    SIM_TRAP("utils", t, colorCB.Hue);
    SIM_TRAP("utils", t, colorCB.Lightness);
    SIM_TRAP("utils", t, colorCB.Saturation);
    SIM_TRAP("utils", t, get_platform_data);
    SIM_TRAP("utils", t, host_get_handle_size);
    SIM_TRAP("utils", t, iterate_origin_non_clip_src);
    SIM_TRAP("utils", t, iterate_generic);
    SIM_TRAP("utils", t, host_resize_handle);
    SIM_TRAP("utils", t, subpixel_sample16);
    SIM_TRAP("utils", t, area_sample16);
    SIM_TRAP("utils", t, fill16);
    SIM_TRAP("utils", t, premultiply_color16);
    SIM_TRAP("utils", t, iterate16);
    SIM_TRAP("utils", t, iterate_origin16);
    SIM_TRAP("utils", t, iterate_origin_non_clip_src16);
    SIM_TRAP("utils", t, get_pixel_data8);
    SIM_TRAP("utils", t, get_pixel_data16);
    t.copy = &Callbacks::Copy;
    t.ansi.sprintf = &Callbacks::AnsiSprintf;
    t.ansi.strcpy = &Callbacks::AnsiStrcpy;
    return t;
  }();
  return table;
}

PF_PreRenderCallbacks Host::Impl::PreRenderCallbacks() {
  // Returned by value: PreRender holds the table on its stack and passes its address, so it lasts
  // for that one command.
  PF_PreRenderCallbacks t = {};
  SIM_TRAP("pre-render callbacks", t, GuidMixInPtr);
  t.checkout_layer = &Callbacks::CheckoutLayer;
  return t;
}

PF_SmartRenderCallbacks Host::Impl::SmartRenderCallbacks() {
  PF_SmartRenderCallbacks t = {};
  t.checkout_layer_pixels = &Callbacks::CheckoutLayerPixels;
  t.checkin_layer_pixels = &Callbacks::CheckinLayerPixels;
  t.checkout_output = &Callbacks::CheckoutOutput;
  return t;
}

}  // namespace sim
