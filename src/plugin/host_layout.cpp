// The host lays out its records and suite tables its own way and never reads
// our declarations; these pin, at compile time and on every build, the size
// of each record the module touches and the offset of each field and suite
// function it reads, writes or calls, to the host's 64-bit Windows layout.
#include <cstddef>

#include "ae_effect.h"
#include "ae_suites.h"

// Compiles to nothing but checks, so it adds no code or data to the module, and a mismatch stops
// the build with a message naming the record and member. HOST_SIZE pins whole records, HOST_AT
// single fields in bytes and HOST_SLOT suite functions by position. The offsets catch pinned
// fields that shift or swap; the sizes can catch members gained or lost behind the last pinned
// one. A field that changes type but keeps its size and place still passes.
#define HOST_SIZE(T, size) static_assert(sizeof(T) == (size), "size of " #T)
#define HOST_AT(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "." #field)
// A suite function's slot: its offset in the table, in pointers.
#define HOST_SLOT(T, fn, slot) static_assert(offsetof(T, fn) == (slot)*8, #T "::" #fn)

// HOST_SLOT counts 8 bytes to a pointer, so a build with 4-byte pointers fails here.
HOST_SIZE(void *, 8);
// On 64-bit Linux and macOS a plain long takes 8 bytes, so A_long cannot be one there.
HOST_SIZE(A_long, 4);
HOST_SIZE(PF_Boolean, 1);
HOST_SIZE(A_Boolean, 1);
HOST_SIZE(AEGP_LTimeMode, 2);
HOST_SIZE(A_HandleSize, 8);

HOST_SIZE(A_Time, 8);
HOST_AT(A_Time, value, 0);
HOST_AT(A_Time, scale, 4);

// Alpha leads at all three depths; the channels step by 1, 2 and 4 bytes.
HOST_SIZE(PF_Pixel8, 4);
HOST_AT(PF_Pixel8, alpha, 0);
HOST_AT(PF_Pixel8, red, 1);
HOST_AT(PF_Pixel8, green, 2);
HOST_AT(PF_Pixel8, blue, 3);
HOST_SIZE(PF_Pixel16, 8);
HOST_AT(PF_Pixel16, alpha, 0);
HOST_AT(PF_Pixel16, red, 2);
HOST_AT(PF_Pixel16, green, 4);
HOST_AT(PF_Pixel16, blue, 6);
HOST_SIZE(PF_PixelFloat, 16);
HOST_AT(PF_PixelFloat, alpha, 0);
HOST_AT(PF_PixelFloat, red, 4);
HOST_AT(PF_PixelFloat, green, 8);
HOST_AT(PF_PixelFloat, blue, 12);

HOST_SIZE(PF_LRect, 16);
HOST_AT(PF_LRect, left, 0);
HOST_AT(PF_LRect, top, 4);
HOST_AT(PF_LRect, right, 8);
HOST_AT(PF_LRect, bottom, 12);

HOST_SIZE(PF_LayerDef, 120);
HOST_AT(PF_LayerDef, world_flags, 16);
HOST_AT(PF_LayerDef, data, 24);
HOST_AT(PF_LayerDef, rowbytes, 32);
HOST_AT(PF_LayerDef, width, 36);
HOST_AT(PF_LayerDef, height, 40);
HOST_AT(PF_LayerDef, dephault, 116);

HOST_SIZE(PF_PopupDef, 16);
HOST_AT(PF_PopupDef, value, 0);
HOST_AT(PF_PopupDef, num_choices, 4);
// Two 2-byte fields at 4 and 6 end at 8, so the pointer follows without a gap.
HOST_AT(PF_PopupDef, dephault, 6);
HOST_AT(PF_PopupDef, u.namesptr, 8);
HOST_SIZE(PF_CheckBoxDef, 16);
HOST_AT(PF_CheckBoxDef, value, 0);
// One byte long, yet the pointer behind it starts only at 8, the next multiple of its own size.
HOST_AT(PF_CheckBoxDef, dephault, 4);
HOST_AT(PF_CheckBoxDef, u.nameptr, 8);
HOST_SIZE(PF_ColorDef, 8);
HOST_AT(PF_ColorDef, value, 0);
HOST_AT(PF_ColorDef, dephault, 4);
HOST_SIZE(PF_ParamDefUnion, 120);

// The host writes all of it into the module's record at checkout_param.
HOST_SIZE(PF_ParamDef, 176);
HOST_AT(PF_ParamDef, uu.id, 0);
HOST_AT(PF_ParamDef, param_type, 12);
// The distance to flags leaves 32 bytes, so an unbounded strcpy of more than 31 characters would
// run into flags.
HOST_AT(PF_ParamDef, name, 16);
HOST_AT(PF_ParamDef, flags, 48);
// The union closes the record: 56 + 120 = 176.
HOST_AT(PF_ParamDef, u, 56);

HOST_SIZE(PF_InteractCallbacks, 176);
HOST_AT(PF_InteractCallbacks, checkout_param, 0);
HOST_AT(PF_InteractCallbacks, checkin_param, 8);
HOST_AT(PF_InteractCallbacks, add_param, 16);
HOST_AT(PF_InteractCallbacks, abort, 24);
HOST_AT(PF_InteractCallbacks, progress, 32);

HOST_SIZE(PF_ANSICallbacks, 160);
HOST_AT(PF_ANSICallbacks, sprintf, 120);
HOST_AT(PF_ANSICallbacks, strcpy, 128);
HOST_SIZE(PF_UtilCallbacks, 552);
HOST_AT(PF_UtilCallbacks, copy, 64);
// Embedded, not pointed to: utils->ansi.strcpy is found at 208 + 128 = 336 in this record.
HOST_AT(PF_UtilCallbacks, ansi, 208);

HOST_SIZE(PF_InData, 408);
HOST_AT(PF_InData, inter, 0);
HOST_AT(PF_InData, utils, 176);
HOST_AT(PF_InData, effect_ref, 184);
HOST_AT(PF_InData, appl_id, 204);
HOST_AT(PF_InData, current_time, 224);
HOST_AT(PF_InData, time_step, 228);
HOST_AT(PF_InData, time_scale, 240);
HOST_AT(PF_InData, global_data, 312);
HOST_AT(PF_InData, sequence_data, 320);
HOST_AT(PF_InData, pica_basicP, 384);

HOST_SIZE(PF_OutData, 408);
HOST_AT(PF_OutData, my_version, 0);
HOST_AT(PF_OutData, num_params, 48);
// PF_InData has a field of the same name at 320, so the handle sits at different places on the way
// in and out.
HOST_AT(PF_OutData, sequence_data, 56);
HOST_AT(PF_OutData, out_flags, 96);
// A text of 255 bytes with its terminator ends at 100 + 256 = 356; a much longer one would reach
// out_flags2.
HOST_AT(PF_OutData, return_msg, 100);
HOST_AT(PF_OutData, out_flags2, 400);

HOST_SIZE(PF_RenderRequest, 44);
HOST_AT(PF_RenderRequest, rect, 0);
HOST_AT(PF_RenderRequest, channel_mask, 20);
// The host writes all of it into the module's record at checkout_layer.
HOST_SIZE(PF_CheckoutResult, 76);
HOST_AT(PF_CheckoutResult, result_rect, 0);
HOST_AT(PF_CheckoutResult, max_result_rect, 16);
HOST_SIZE(PF_PreRenderInput, 64);
HOST_AT(PF_PreRenderInput, output_request, 0);
HOST_SIZE(PF_PreRenderOutput, 56);
HOST_AT(PF_PreRenderOutput, result_rect, 0);
HOST_AT(PF_PreRenderOutput, max_result_rect, 16);
HOST_SIZE(PF_PreRenderCallbacks, 16);
HOST_AT(PF_PreRenderCallbacks, checkout_layer, 0);
HOST_SIZE(PF_PreRenderExtra, 24);
HOST_AT(PF_PreRenderExtra, input, 0);
HOST_AT(PF_PreRenderExtra, output, 8);
HOST_AT(PF_PreRenderExtra, cb, 16);
HOST_SIZE(PF_SmartRenderCallbacks, 24);
HOST_AT(PF_SmartRenderCallbacks, checkout_layer_pixels, 0);
HOST_AT(PF_SmartRenderCallbacks, checkin_layer_pixels, 8);
HOST_AT(PF_SmartRenderCallbacks, checkout_output, 16);
HOST_SIZE(PF_SmartRenderExtra, 16);
HOST_AT(PF_SmartRenderExtra, cb, 8);

HOST_SIZE(AEGP_ColorVal, 32);
HOST_AT(AEGP_ColorVal, alphaF, 0);
HOST_AT(AEGP_ColorVal, redF, 8);
HOST_AT(AEGP_ColorVal, greenF, 16);
HOST_AT(AEGP_ColorVal, blueF, 24);
HOST_SIZE(AEGP_StreamVal2, 32);
// The host writes all of it into the module's record at AEGP_GetNewStreamValue.
HOST_SIZE(AEGP_StreamValue2, 40);
HOST_AT(AEGP_StreamValue2, val, 8);
// Shares offset 8 with color because val is a union; the stream's type tells which member holds
// the value.
HOST_AT(AEGP_StreamValue2, val.layer_id, 8);
HOST_AT(AEGP_StreamValue2, val.color, 8);

HOST_SIZE(SPBasicSuite, 7 * 8);
HOST_SLOT(SPBasicSuite, AcquireSuite, 0);
HOST_SLOT(SPBasicSuite, ReleaseSuite, 1);
HOST_SIZE(PF_WorldSuite2, 3 * 8);
HOST_SLOT(PF_WorldSuite2, PF_GetPixelFormat, 2);
HOST_SIZE(PF_ANSICallbacksSuite1, 19 * 8);
// Slot 15 is byte 120, the offset sprintf also has in PF_ANSICallbacks.
HOST_SLOT(PF_ANSICallbacksSuite1, sprintf, 15);
HOST_SIZE(PF_HandleSuite1, 6 * 8);
HOST_SLOT(PF_HandleSuite1, host_new_handle, 0);
HOST_SLOT(PF_HandleSuite1, host_lock_handle, 1);
HOST_SLOT(PF_HandleSuite1, host_unlock_handle, 2);
HOST_SLOT(PF_HandleSuite1, host_dispose_handle, 3);
HOST_SIZE(AEGP_PFInterfaceSuite1, 5 * 8);
HOST_SLOT(AEGP_PFInterfaceSuite1, AEGP_GetNewEffectForEffect, 1);
HOST_SIZE(AEGP_StreamSuite4, 22 * 8);
HOST_SLOT(AEGP_StreamSuite4, AEGP_GetNewEffectStreamByIndex, 5);
HOST_SLOT(AEGP_StreamSuite4, AEGP_DisposeStream, 7);
HOST_SLOT(AEGP_StreamSuite4, AEGP_GetStreamType, 12);
// Reading, disposing of and setting a value are neighbours at 13, 14 and 15, so a table off by one
// would run the wrong operation.
HOST_SLOT(AEGP_StreamSuite4, AEGP_GetNewStreamValue, 13);
HOST_SLOT(AEGP_StreamSuite4, AEGP_DisposeStreamValue, 14);
HOST_SLOT(AEGP_StreamSuite4, AEGP_SetStreamValue, 15);
HOST_SIZE(AEGP_EffectSuite2, 17 * 8);
HOST_SLOT(AEGP_EffectSuite2, AEGP_DisposeEffect, 8);
HOST_SIZE(AEGP_WorldSuite2, 12 * 8);
HOST_SLOT(AEGP_WorldSuite2, AEGP_New, 0);
HOST_SIZE(AEGP_WorldSuite3, 13 * 8);
HOST_SLOT(AEGP_WorldSuite3, AEGP_New, 0);
HOST_SLOT(AEGP_WorldSuite3, AEGP_Dispose, 1);
// One slot per depth, 5 to 7; a shift by one would ask for the base address of another pixel type.
HOST_SLOT(AEGP_WorldSuite3, AEGP_GetBaseAddr8, 5);
HOST_SLOT(AEGP_WorldSuite3, AEGP_GetBaseAddr16, 6);
HOST_SLOT(AEGP_WorldSuite3, AEGP_GetBaseAddr32, 7);
