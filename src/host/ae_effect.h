// The host's effect API as the host lays it out on 64-bit Windows (x86-64,
// LLP64): every record the module touches, with all its fields, reserved
// ones included, under the host SDK's names. The host hands the module its
// own records, so each field must sit at the host's offset; a record the
// module allocates and hands to the host must have the host's full size.
// Every field is a fixed-width type or a pointer, so the Linux build has the
// same layout. Declarations only: a build against the host's own SDK
// replaces this folder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- basic types -----------------------------------------------------------

typedef int32_t A_long;
// A native long is 4 bytes on 64-bit Windows but 8 on 64-bit Linux, so the 32-bit names here come
// from stdint.h. Using long would shift the fields after it in the Linux build.
typedef uint32_t A_u_long;
typedef short A_short;
typedef unsigned short A_u_short;
typedef char A_char;
typedef unsigned char A_u_char;
typedef unsigned char A_Boolean;
typedef unsigned long long A_u_longlong;
typedef double A_FpLong;
typedef float A_FpShort;
typedef A_long A_Err;
typedef void *A_Handle;
typedef A_u_longlong A_HandleSize;
typedef A_long A_AppID;

// The time is value / scale seconds, so 48 over 24 is 2 s. Convert value to double or a signed
// 64-bit type before dividing: mixed with the unsigned scale, a negative value becomes a huge
// positive one, and -24 / 24 yields 178956969.
typedef struct A_Time {
  A_long value;
  A_u_long scale;
} A_Time;

typedef A_long PF_Err;
typedef A_long PF_Cmd;  // a command code; the host's enumeration is 4 bytes
typedef A_char PF_Boolean;
// Signed 16.16 fixed point: 1.0 is 65536 and 1.5 is 98304. A product of two such values needs a
// 64-bit intermediate and a shift right by 16.
typedef A_long PF_Fixed;
// The unsigned form doubles the upper range, which sample rates need: 44100 in 16.16 is
// 2890137600, above the signed 32-bit maximum of 2147483647.
typedef A_u_long PF_UFixed;
typedef A_FpLong PF_FpLong;
typedef A_FpShort PF_FpShort;
typedef A_long PF_ParamIndex;
typedef A_long PF_ParamValue;
typedef A_long PF_ParamType;
typedef A_long PF_ParamFlags;
typedef A_long PF_ParamUIFlags;
typedef A_long PF_ChangeFlags;
typedef A_long PF_ChannelMask;
typedef A_long PF_Field;
typedef A_long PF_Quality;
typedef A_long PF_ModeFlags;
typedef A_long PF_InFlags;
typedef A_long PF_OutFlags;
typedef A_long PF_OutFlags2;
typedef A_long PF_WorldFlags;
typedef A_long PF_NewWorldFlags;
typedef A_long PF_PixelFormat;
typedef A_long PF_CallbackID;
typedef A_long PF_PlatDataID;
typedef A_long PF_TransferMode;
typedef PF_TransferMode PF_XferMode;
typedef A_u_long PF_KernelFlags;
typedef A_u_long PF_FSliderFlags;
typedef A_u_long PF_PathID;
typedef A_long PF_GPU_Framework;
typedef A_short PF_Precision;
typedef A_short PF_ValueDisplayFlags;
typedef A_short PF_SoundChannels;
typedef A_short PF_SoundFormat;
typedef A_short PF_SoundSampleSize;
typedef short PF_RenderOutputFlags;
// A handle points to a pointer to the block, not to the block itself. Casting the handle straight
// to the data type would read the master pointer as data; go through host_lock_handle and
// host_unlock_handle.
typedef void **PF_Handle;
typedef PF_Handle PF_ArbitraryH;
typedef void *PF_SndSamplePtr;

// The host's reference to one effect instance; the module only passes it back.
typedef struct _PF_ProgressInfo PF_ProgressInfo;
typedef PF_ProgressInfo *PF_ProgPtr;

// Records only named by callbacks the module never calls.
typedef struct _PF_LayerAudio *PF_LayerAudio;
// These structs stay incomplete, so only pointers to them compile. That is enough to give the
// callback slots their right signatures.
typedef struct PF_SampPB PF_SampPB;
typedef struct PF_CompositeMode PF_CompositeMode;
typedef struct PF_MaskWorld PF_MaskWorld;
typedef struct PF_FloatMatrix PF_FloatMatrix;
typedef struct PF_YouMustCastThisToActualFunctionType PF_YouMustCastThisToActualFunctionType;
// This points to an incomplete struct, not to a function, so it cannot be called until it is cast
// to the signature that belongs to the requested callback.
typedef PF_YouMustCastThisToActualFunctionType *PF_CallbackFunc;

// ---- constants -------------------------------------------------------------

enum {
  // Success is the only zero, so callers can test a result for non-zero and pass it up unchanged.
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  // Cancellation travels as an ordinary non-zero result, so it unwinds through the same cleanup
  // paths as a failure. Returning PF_Err_NONE instead would report a half-finished frame as
  // complete.
  PF_Interrupt_CANCEL = 517,
  PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518
};

// These numbers arrive from the host as the entry point's cmd argument. They are part of the
// binary interface, so the unused and reserved entries must keep their values too.
enum {
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_UNUSED_0 = 2,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_DO_DIALOG = 9,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
  PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_AUDIO_RENDER = 19,
  PF_Cmd_AUDIO_SETUP = 20,
  PF_Cmd_AUDIO_SETDOWN = 21,
  PF_Cmd_ARBITRARY_CALLBACK = 22,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
  PF_Cmd_RESERVED1 = 25,
  PF_Cmd_RESERVED2 = 26,
  PF_Cmd_RESERVED3 = 27,
  PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
  PF_Cmd_TRANSLATE_PARAMS_TO_PREFS = 29,
  PF_Cmd_RESERVED4 = 30,
  PF_Cmd_SMART_RENDER_GPU = 31,
  PF_Cmd_GPU_DEVICE_SETUP = 32,
  PF_Cmd_GPU_DEVICE_SETDOWN = 33,
  // One past the last command, 33. It is a count for bounds checks and not a command to handle.
  PF_Cmd_NUM_CMDS = 34
};

// Single-bit values to be OR-ed into PF_OutData.out_flags. The second set below reuses the same
// bits for other meanings, and both fields are plain 32-bit integers, so the compiler accepts a
// flag stored in the wrong one.
enum {
  PF_OutFlag_NONE = 0,
  PF_OutFlag_KEEP_RESOURCE_OPEN = 1 << 0,
  PF_OutFlag_WIDE_TIME_INPUT = 1 << 1,
  PF_OutFlag_NON_PARAM_VARY = 1 << 2,
  PF_OutFlag_RESERVED6 = 1 << 3,
  PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 1 << 4,
  PF_OutFlag_I_DO_DIALOG = 1 << 5,
  PF_OutFlag_USE_OUTPUT_EXTENT = 1 << 6,
  PF_OutFlag_SEND_DO_DIALOG = 1 << 7,
  // Goes together with PF_OutData.return_msg, which holds the text to show.
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1 << 8,
  PF_OutFlag_I_EXPAND_BUFFER = 1 << 9,
  PF_OutFlag_PIX_INDEPENDENT = 1 << 10,
  PF_OutFlag_I_WRITE_INPUT_BUFFER = 1 << 11,
  PF_OutFlag_I_SHRINK_BUFFER = 1 << 12,
  PF_OutFlag_WORKS_IN_PLACE = 1 << 13,
  PF_OutFlag_RESERVED8 = 1 << 14,
  PF_OutFlag_CUSTOM_UI = 1 << 15,
  PF_OutFlag_RESERVED7 = 1 << 16,
  PF_OutFlag_REFRESH_UI = 1 << 17,
  PF_OutFlag_NOP_RENDER = 1 << 18,
  PF_OutFlag_I_USE_SHUTTER_ANGLE = 1 << 19,
  PF_OutFlag_I_USE_AUDIO = 1 << 20,
  PF_OutFlag_I_AM_OBSOLETE = 1 << 21,
  PF_OutFlag_FORCE_RERENDER = 1 << 22,
  PF_OutFlag_PiPL_OVERRIDES_OUTDATA_OUTFLAGS = 1 << 23,
  PF_OutFlag_I_HAVE_EXTERNAL_DEPENDENCIES = 1 << 24,
  PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
  PF_OutFlag_AUDIO_FLOAT_ONLY = 1 << 27,
  PF_OutFlag_AUDIO_IIR = 1 << 28,
  PF_OutFlag_I_SYNTHESIZE_AUDIO = 1 << 29,
  PF_OutFlag_AUDIO_EFFECT_TOO = 1 << 30,
  // INT32_MIN has just bit 31 set and still fits a signed int. Shifting 1 left by 31 would
  // overflow the signed type in C.
  PF_OutFlag_AUDIO_EFFECT_ONLY = INT32_MIN  // bit 31
};

// These belong in PF_OutData.out_flags2. For example, bit 25 means GPU float rendering here but
// deep colour in out_flags.
enum {
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1 << 0,
  PF_OutFlag2_I_USE_3D_CAMERA = 1 << 1,
  PF_OutFlag2_I_USE_3D_LIGHTS = 1 << 2,
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1 << 3,
  PF_OutFlag2_I_AM_THREADSAFE = 1 << 4,
  PF_OutFlag2_CAN_COMBINE_WITH_DESTINATION = 1 << 5,
  PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS = 1 << 6,
  PF_OutFlag2_REVEALS_ZERO_ALPHA = 1 << 7,
  PF_OutFlag2_PRESERVES_FULLY_OPAQUE_PIXELS = 1 << 8,
  // Bit 9 has no name in this set, so the sequence jumps from 1 << 8 to 1 << 10, which is 1024.
  // Closing the gap would change what the host reads.
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
  PF_OutFlag2_RESERVED9 = 1 << 11,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
  PF_OutFlag2_I_USE_COLORSPACE_ENUMERATION = 1 << 13,
  PF_OutFlag2_I_AM_DEPRECATED = 1 << 14,
  PF_OutFlag2_PPRO_DO_NOT_CLONE_SEQUENCE_DATA_FOR_RENDER = 1 << 15,
  PF_OutFlag2_RESERVED10 = 1 << 16,
  PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT = 1 << 17,
  PF_OutFlag2_I_USE_TIMECODE = 1 << 18,
  PF_OutFlag2_DEPENDS_ON_UNREFERENCED_MASKS = 1 << 19,
  PF_OutFlag2_OUTPUT_IS_WATERMARKED = 1 << 20,
  // Announces that pre-render calls GuidMixInPtr to add its own dependencies to the frame's
  // identity.
  PF_OutFlag2_I_MIX_GUID_DEPENDENCIES = 1 << 21,
  PF_OutFlag2_AE13_5_THREADSAFE = 1 << 22,
  PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA = 1 << 23,
  PF_OutFlag2_CUSTOM_UI_ASYNC_MANAGER = 1 << 24,
  PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1 << 25,
  PF_OutFlag2_RESERVED12 = 1 << 26,
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
  PF_OutFlag2_MUTABLE_RENDER_SEQUENCE_DATA_SLOWER = 1 << 28,
  PF_OutFlag2_SUPPORTS_DIRECTX_RENDERING = 1 << 29
};

enum {
  PF_ParamFlag_NONE = 0,
  PF_ParamFlag_RESERVED1 = 1 << 0,
  PF_ParamFlag_CANNOT_TIME_VARY = 1 << 1,
  PF_ParamFlag_CANNOT_INTERP = 1 << 2,
  PF_ParamFlag_RESERVED2 = 1 << 3,
  PF_ParamFlag_RESERVED3 = 1 << 4,
  PF_ParamFlag_COLLAPSE_TWIRLY = 1 << 5,
  // Another name for bit 5, so OR-ing both names has no extra effect.
  PF_ParamFlag_START_COLLAPSED = PF_ParamFlag_COLLAPSE_TWIRLY,
  PF_ParamFlag_SUPERVISE = 1 << 6,
  PF_ParamFlag_USE_VALUE_FOR_OLD_PROJECTS = 1 << 7,
  // Shares bit 7 with the flag above. Which meaning applies depends on the parameter's type, so
  // look at param_type before testing this bit.
  PF_ParamFlag_LAYER_PARAM_IS_TRACKMATTE = 1 << 7,
  PF_ParamFlag_EXCLUDE_FROM_HAVE_INPUTS_CHANGED = 1 << 8,
  PF_ParamFlag_SKIP_REVEAL_WHEN_UNHIDDEN = 1 << 9,
  PF_ParamFlag_unused1 = 1 << 10,
  PF_ParamFlag_RESERVED4 = 1 << 11
};

// The type stored in PF_ParamDef.param_type decides which member of PF_ParamDefUnion is valid: 1
// goes with sd, 10 with fs_d and 18 with point3d_d. Reading another member reinterprets the same
// bytes.
enum {
  PF_Param_RESERVED = -1,
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_CUSTOM = 8,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_ARBITRARY_DATA = 11,
  PF_Param_PATH = 12,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14,
  PF_Param_BUTTON = 15,
  PF_Param_RESERVED2 = 16,
  PF_Param_RESERVED3 = 17,
  PF_Param_POINT_3D = 18
};

// Values for the dephault field of a layer parameter. Here zero means no layer, so a cleared
// record defaults to none, and the effect's own layer has to be set explicitly.
enum { PF_LayerDefault_MYSELF = -1, PF_LayerDefault_NONE = 0 };

enum {
  PF_ChannelMask_ALPHA = 1,
  PF_ChannelMask_RED = 2,
  PF_ChannelMask_GREEN = 4,
  PF_ChannelMask_BLUE = 8,
  // The OR of the four channel bits, 1 + 2 + 4 + 8. Test individual channels with a bitwise AND,
  // since a request can name a subset.
  PF_ChannelMask_ARGB = 15
};

enum {
  // Marks 16-bit channels. The data pointer has the 8-bit pixel type regardless, so code must pick
  // the pixel type from the depth and cast before stepping along a row.
  PF_WorldFlag_DEEP = 1 << 0,
  PF_WorldFlag_WRITEABLE = 1 << 1,
  PF_WorldFlag_RESERVED0 = 1 << 24,
  PF_WorldFlag_RESERVED1 = 1 << 25,
  PF_WorldFlag_RESERVED2 = 1 << 26,
  PF_WorldFlag_RESERVED3 = 1 << 27,
  PF_WorldFlag_RESERVED4 = 1 << 28,
  PF_WorldFlag_RESERVED5 = 1 << 29,
  PF_WorldFlag_RESERVED6 = 1 << 30,
  PF_WorldFlag_RESERVED = INT32_MIN  // bit 31
};

enum { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };

// Four-character codes, first character in the low byte.
enum {
  // On a little-endian machine the characters lie in memory in reading order: low byte 0x61 is
  // 'a', then 'r', 'g', 'b'. PF_APPL_ID packs the other way round, so it cannot build these codes.
  PF_PixelFormat_ARGB32 = 0x62677261,       // "argb"
  PF_PixelFormat_ARGB64 = 0x36316561,       // "ae16"
  PF_PixelFormat_ARGB128 = 0x32336561,      // "ae32"
  PF_PixelFormat_GPU_BGRA128 = 0x41444340,  // "@CDA"
  PF_PixelFormat_RESERVED = 0x61444340,     // "@CDa"
  PF_PixelFormat_BGRA32 = 0x61726762,       // "bgra"
  PF_PixelFormat_VUYA32 = 0x61797576,       // "vuya"
  PF_PixelFormat_NTSCDV25 = 0x326e7664,     // "dvn2"
  PF_PixelFormat_PALDV25 = 0x32707664,      // "dvp2"
  PF_PixelFormat_INVALID = 0x66646162,      // "badf"
  // Not a format. A negative enumerator beside the large codes gives the enumeration a signed
  // 32-bit range.
  PF_PixelFormat_FORCE_LONG_INT = -1
};

enum {
  // The lengths leave out the terminating zero, and the arrays add one for it: 32 bytes for names
  // and 256 for the message. A name of 32 characters would no longer be terminated.
  PF_MAX_EFFECT_NAME_LEN = 31,
  PF_MAX_EFFECT_CATEGORY_NAME_LEN = 31,
  PF_MAX_EFFECT_PARAM_NAME_LEN = 31,
  PF_MAX_EFFECT_MSG_LEN = 255
};

// Version packing: build in bits 0-8, stage 9-10, bug-fix 11-14,
// sub-version 15-18, version 19-21 with its high bits in 26-29.
#define PF_VERSION(VERS, SUBVERS, BUGVERS, STAGE, BUILD)                     \
  ((((A_u_long)(VERS) >> 3 & 0xFu) << 26) | (((A_u_long)(VERS)&7u) << 19) |  \
   (((A_u_long)(SUBVERS)&0xFu) << 15) | (((A_u_long)(BUGVERS)&0xFu) << 11) | \
   (((A_u_long)(STAGE)&3u) << 9) | ((A_u_long)(BUILD)&0x1FFu))

// The first character goes to the high byte, so 'F','X','T','C' gives 0x46585443. The casts to
// unsigned come before the shifts to avoid signed overflow. Use plain ASCII: a negative char would
// sign-extend and set the bits of the characters above it.
#define PF_APPL_ID(A, B, C, D) \
  ((A_long)(((A_u_long)(A) << 24) | ((A_u_long)(B) << 16) | ((A_u_long)(C) << 8) | (A_u_long)(D)))
// Compare with PF_InData.appl_id to tell the hosts apart.
#define PF_APPL_ID_PREMIERE PF_APPL_ID('P', 'r', 'M', 'r')
#define PF_APPL_ID_AFTER_EFFECTS PF_APPL_ID('F', 'X', 'T', 'C')

// ---- pixels, rectangles and worlds -----------------------------------------

typedef struct PF_Pixel {
  // Alpha is first in memory, ahead of red, green and blue. Loaded as one little-endian 32-bit
  // word, alpha is therefore the low byte and blue the high one.
  A_u_char alpha;
  A_u_char red;
  A_u_char green;
  A_u_char blue;
} PF_Pixel;
typedef PF_Pixel PF_Pixel8;
typedef PF_Pixel PF_UnionablePixel;
typedef PF_Pixel *PF_PixelPtr;

// Eight bytes per pixel. Full intensity is 32768 and not 65535, so scaling from 8 bits is value *
// 32768 / 255 and the result must be clamped to 32768.
typedef struct PF_Pixel16 {
  A_u_short alpha;
  A_u_short red;
  A_u_short green;
  A_u_short blue;
} PF_Pixel16;

// Sixteen bytes per pixel, with 1.0 as nominal full intensity. Colours may lie below 0 or above 1,
// so clamping them loses highlight data.
typedef struct PF_PixelFloat {
  PF_FpShort alpha;
  PF_FpShort red;
  PF_FpShort green;
  PF_FpShort blue;
} PF_PixelFloat;
typedef PF_PixelFloat PF_Pixel32;

// Right and bottom are exclusive: left 10 and right 30 cover 20 columns, 10 to 29. A rectangle
// with right <= left or bottom <= top is empty, and code that loops over or allocates from it
// should check for that first.
typedef struct PF_LRect {
  A_long left;
  A_long top;
  A_long right;
  A_long bottom;
} PF_LRect;
typedef PF_LRect PF_Rect;
typedef PF_Rect PF_UnionableRect;

// Horizontal comes before vertical, which matters in positional initialisers.
typedef struct PF_Point {
  A_long h;
  A_long v;
} PF_Point;

// The factor is num / den. With 1 over 2, a full-size distance of 200 becomes 100 pixels. Integer
// division would truncate 1/2 to 0, and the unsigned den turns a negative num positive, so convert
// to floating point first.
typedef struct PF_RationalScale {
  A_long num;
  A_u_long den;
} PF_RationalScale;

typedef struct PF_SpecVersion {
  A_short major;
  A_short minor;
} PF_SpecVersion;

// A host pixel buffer; rows are rowbytes apart, top row first. As a layer
// parameter's value it also carries the layer's default (dephault).
typedef struct PF_LayerDef {
  void *reserved0;
  void *reserved1;
  PF_WorldFlags world_flags;
  // Typed as 8-bit pixels whatever the real depth. Indexing it directly steps 4 bytes, while
  // 16-bit pixels take 8 and float pixels 16.
  PF_PixelPtr data;
  // Bytes from one row to the next, which can exceed width times the pixel size because of
  // padding. Row y starts at the byte address data + y * rowbytes; do that product in 64 bits,
  // since 30000 rows of 480000 bytes pass the 32-bit limit.
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_UnionableRect extent_hint;
  void *platform_ref;
  A_long reserved_long1;
  void *reserved_long4;
  PF_RationalScale pix_aspect_ratio;
  void *reserved_long2;
  A_long origin_x;
  A_long origin_y;
  A_long reserved_long3;
  A_long dephault;  // layer parameters: PF_LayerDefault_…
} PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;

// ---- parameters ------------------------------------------------------------

typedef struct PF_SliderDef {
  PF_ParamValue value;
  A_char value_str[32];
  A_char value_desc[32];
  // The valid range bounds the values the parameter accepts, while the slider range bounds just
  // what dragging covers. The slider range should lie inside the valid one, and the code must cope
  // with the whole valid range.
  PF_ParamValue valid_min;
  PF_ParamValue valid_max;
  PF_ParamValue slider_min;
  PF_ParamValue slider_max;
  PF_ParamValue dephault;
} PF_SliderDef;

typedef struct PF_FixedSliderDef {
  // Value, limits and default are in 16.16, so an integer 5 has to be stored as 327680. An
  // unscaled 5 would be less than a ten-thousandth.
  PF_Fixed value;
  A_char value_str[32];
  A_char value_desc[32];
  PF_Fixed valid_min;
  PF_Fixed valid_max;
  PF_Fixed slider_min;
  PF_Fixed slider_max;
  PF_Fixed dephault;
  PF_Precision precision;
  PF_ValueDisplayFlags display_flags;
} PF_FixedSliderDef;

typedef struct PF_AngleDef {
  // Degrees in 16.16: 90 degrees is 5898240. The value can hold several turns, so reduce it before
  // using it as a table index.
  PF_Fixed value;
  PF_Fixed dephault;
  PF_Fixed valid_min;
  PF_Fixed valid_max;
} PF_AngleDef;

typedef struct PF_CheckBoxDef {
  PF_ParamValue value;
  PF_Boolean dephault;
  // The reserved fields fill bytes 5 to 7, which puts the pointer below at offset 8.
  A_char reserved;
  A_short reserved1;
  union {
    // Just the address is stored here, so the string must stay alive at least until add_param has
    // returned. A literal meets this.
    const A_char *nameptr;
  } u;
} PF_CheckBoxDef;

typedef struct PF_ColorDef {
  PF_UnionablePixel value;
  PF_UnionablePixel dephault;
} PF_ColorDef;

typedef struct PF_PointDef {
  // Coordinates are 16.16 as well, so 100.5 is stored as 6586368. PF_Point3DDef holds doubles, and
  // code shared by the two must convert.
  PF_Fixed x_value;
  PF_Fixed y_value;
  A_char reserved[3];
  PF_Boolean restrict_bounds;
  PF_Fixed x_dephault;
  PF_Fixed y_dephault;
} PF_PointDef;

typedef struct PF_PopupDef {
  // Choices count from 1: in "A|B|C" a value of 1 is A and 3 is C. Subtract 1 before indexing an
  // array.
  PF_ParamValue value;
  // Must agree with the names string, where the count is the number of bars plus one; "A|B|C" has
  // two bars and three choices.
  A_short num_choices;
  A_short dephault;
  union {
    const A_char *namesptr;  // "A|B|C"
  } u;
} PF_PopupDef;

typedef struct PF_FloatSliderDef {
  PF_FpLong value;
  PF_FpLong phase;
  A_char value_desc[32];
  // The limits are floats while the value is a double. A limit of 0.1 is stored as about
  // 0.1000000015, so a double 0.1 compares below it; convert to the same precision before
  // comparing or clamping.
  PF_FpShort valid_min;
  PF_FpShort valid_max;
  PF_FpShort slider_min;
  PF_FpShort slider_max;
  PF_FpShort dephault;
  PF_Precision precision;
  PF_ValueDisplayFlags display_flags;
  PF_FSliderFlags fs_flags;
  PF_FpShort curve_tolerance;
  // Three bytes of padding follow, since the float after it needs a multiple of 4. Clear the
  // record before filling it so that these bytes are defined.
  PF_Boolean useExponent;
  PF_FpShort exponent;
} PF_FloatSliderDef;

typedef struct PF_ArbitraryDef {
  A_short id;
  A_short pad;
  // Default and current value are two separate handles to opaque data. Copying this struct copies
  // the handles and not the blocks behind them, so both copies then refer to the same data.
  PF_ArbitraryH dephault;
  PF_ArbitraryH value;
  void *refconPV;
} PF_ArbitraryDef;

typedef struct PF_PathDef {
  PF_PathID path_id;
  A_long reserved0;
  A_long dephault;
} PF_PathDef;

typedef struct PF_ButtonDef {
  PF_ParamValue value;
  union {
    const A_char *namesptr;
  } u;
} PF_ButtonDef;

typedef struct PF_Point3DDef {
  // Six doubles and the 16 reserved bytes make 64 bytes.
  PF_FpLong x_value;
  PF_FpLong y_value;
  PF_FpLong z_value;
  PF_FpLong x_dephault;
  PF_FpLong y_dephault;
  PF_FpLong z_dephault;
  char reserved[16];
} PF_Point3DDef;

typedef union PF_ParamDefUnion {
  // The largest member, at 120 bytes, so it sets the union's size. A PF_ParamDef is therefore 176
  // bytes for every parameter type, even a checkbox that needs 16 bytes of the union.
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FixedSliderDef fd;
  PF_AngleDef ad;
  PF_CheckBoxDef bd;
  PF_ColorDef cd;
  PF_PointDef td;
  PF_PopupDef pd;
  PF_FloatSliderDef fs_d;
  PF_ArbitraryDef arb_d;
  PF_PathDef path_d;
  PF_ButtonDef button_d;
  PF_Point3DDef point3d_d;
} PF_ParamDefUnion;

typedef struct PF_ParamDef {
  union {
    // Shares its four bytes with change_flags, so writing one overwrites the other. The id is used
    // when the parameter is added; the change flags are used when the host passes the parameter
    // back.
    A_long id;
    PF_ChangeFlags change_flags;
  } uu;
  PF_ParamUIFlags ui_flags;
  A_short ui_width;
  A_short ui_height;
  PF_ParamType param_type;
  // Room for 31 characters and the terminator; a longer label must be cut before it is copied
  // here.
  A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
  PF_ParamFlags flags;
  A_long unused;
  // Starts at offset 56. Clear the whole record before describing a new parameter: each type fills
  // just part of the union, and leftovers of the previous one would otherwise reach the host as
  // limits, flags or pointers.
  PF_ParamDefUnion u;
} PF_ParamDef;
typedef PF_ParamDef *PF_ParamDefPtr;
// An array of pointers to parameters, not an array of records. Entry 0 is the effect's input
// layer, so the first parameter the module adds is entry 1.
typedef PF_ParamDef **PF_ParamList;

// ---- sound -----------------------------------------------------------------

typedef struct PF_SoundFormatInfo {
  PF_FpLong rateF;
  PF_SoundChannels num_channels;
  PF_SoundFormat format;
  PF_SoundSampleSize sample_size;
} PF_SoundFormatInfo;

typedef struct PF_SoundWorld {
  PF_SoundFormatInfo fi;
  A_long num_samples;
  // An untyped buffer: its element type follows from the format and sample_size in fi, which must
  // be read before casting.
  void *dataP;
} PF_SoundWorld;

// ---- callbacks -------------------------------------------------------------

typedef struct PF_InteractCallbacks {
  // The moment asked for is what_time / time_scale seconds, so 50 with scale 25 means 2 s. The
  // host fills the caller's param record, which must then go back through checkin_param.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                           A_long time_step, A_u_long time_scale, PF_ParamDef *param);
  // Balances one successful checkout_param and takes the same record. Call it on error and cancel
  // paths too, or the host keeps the checked-out data.
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef *param);
  // An index of -1 appends, so the order of the calls fixes the parameter numbers used later in
  // params[].
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
  // A non-zero result asks the render to stop. Release what is checked out and return that value
  // instead of replacing it with success.
  PF_Err (*abort)(PF_ProgPtr effect_ref);
  PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
  PF_Err (*register_ui)(PF_ProgPtr effect_ref, struct _PF_CustomUIInfo *cust_info);
  PF_Err (*checkout_layer_audio)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long start_time,
                                 A_long duration, A_u_long time_scale, PF_UFixed rate,
                                 A_long bytes_per_sample, A_long num_channels, A_long fmt_signed,
                                 PF_LayerAudio *audio);
  PF_Err (*checkin_layer_audio)(PF_ProgPtr effect_ref, PF_LayerAudio audio);
  PF_Err (*get_audio_data)(PF_ProgPtr effect_ref, PF_LayerAudio audio, PF_SndSamplePtr *data0,
                           A_long *num_samples0, PF_UFixed *rate0, A_long *bytes_per_sample0,
                           A_long *num_channels0, A_long *fmt_signed0);
  void *reserved_str[3];
  // The table is 22 pointers long, 176 bytes with these spare slots. PF_InData embeds it at its
  // start, so dropping a slot would move utils and the fields behind it.
  void *reserved[10];
} PF_InteractCallbacks;

typedef struct PF_ANSICallbacksBlock {
  A_FpLong (*atan)(A_FpLong);
  A_FpLong (*atan2)(A_FpLong y, A_FpLong x);
  A_FpLong (*ceil)(A_FpLong);
  A_FpLong (*cos)(A_FpLong);
  A_FpLong (*exp)(A_FpLong);
  A_FpLong (*fabs)(A_FpLong);
  A_FpLong (*floor)(A_FpLong);
  A_FpLong (*fmod)(A_FpLong x, A_FpLong y);
  A_FpLong (*hypot)(A_FpLong x, A_FpLong y);
  A_FpLong (*log)(A_FpLong);
  A_FpLong (*log10)(A_FpLong);
  A_FpLong (*pow)(A_FpLong x, A_FpLong y);
  A_FpLong (*sin)(A_FpLong);
  A_FpLong (*sqrt)(A_FpLong);
  A_FpLong (*tan)(A_FpLong);
  // Takes no buffer size, so the caller must ensure that the result fits its destination, which
  // for return_msg is 256 bytes with the terminator.
  int (*sprintf)(A_char *, const A_char *, ...);
  A_char *(*strcpy)(A_char *, const A_char *);
  A_FpLong (*asin)(A_FpLong);
  A_FpLong (*acos)(A_FpLong);
  // Ends the 19 function pointers. With tail padding the table takes 160 bytes, and
  // PF_UtilCallbacks embeds it by value, so its size fixes the offset of colorCB.
  A_long unused_longA[1];
} PF_ANSICallbacks;

typedef struct PF_ColorCallbacks {
  // The fixed-point argument points to three consecutive values, one per component, so the caller
  // must pass an array of at least three.
  PF_Err (*RGBtoHLS)(PF_ProgPtr effect_ref, PF_Pixel *rgb, PF_Fixed *hls);
  PF_Err (*HLStoRGB)(PF_ProgPtr effect_ref, PF_Fixed *hls, PF_Pixel *rgb);
  PF_Err (*RGBtoYIQ)(PF_ProgPtr effect_ref, PF_Pixel *rgb, PF_Fixed *yiq);
  PF_Err (*YIQtoRGB)(PF_ProgPtr effect_ref, PF_Fixed *yiq, PF_Pixel *rgb);
  PF_Err (*Luminance)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *lum100);
  PF_Err (*Hue)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *hue);
  PF_Err (*Lightness)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *lightness);
  PF_Err (*Saturation)(PF_ProgPtr effect_ref, PF_Pixel *rgb, A_long *saturation);
} PF_ColorCallbacks;

// Declared at file scope before the prototypes that use it. In C, a struct first named inside a
// parameter list would be a separate type, local to that prototype.
struct PF_InData;

// Called once per pixel with the caller's refconP. The host may run it on several threads, so
// treat the shared refconP data as read-only or synchronise it. A non-zero result is passed back
// as an error.
typedef PF_Err (*PF_IteratePixel8Func)(void *refconP, A_long xL, A_long yL, PF_Pixel *inP,
                                       PF_Pixel *outP);
// Same shape as the 8-bit form but with 8-byte pixels. It belongs with the iterate functions
// ending in 16.
typedef PF_Err (*PF_IteratePixel16Func)(void *refconP, A_long xL, A_long yL, PF_Pixel16 *inP,
                                        PF_Pixel16 *outP);

typedef struct _PF_UtilCallbacks {
  // Calls through this table resolve by position, so the order of the slots is binding. Reordering
  // or removing one would compile and then call a different host function with the wrong
  // arguments.
  PF_Err (*begin_sampling)(PF_ProgPtr effect_ref, PF_Quality qual, PF_ModeFlags mf,
                           PF_SampPB *params);
  PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB *params,
                            PF_Pixel *dst_pixel);
  PF_Err (*area_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB *params,
                        PF_Pixel *dst_pixel);
  // A retired entry that still holds the fourth slot, at offset 24, so that end_sampling and those
  // behind it stay in place.
  void *get_batch_func_is_deprecated;
  PF_Err (*end_sampling)(PF_ProgPtr effect_ref, PF_Quality qual, PF_ModeFlags mf,
                         PF_SampPB *params);
  PF_Err (*composite_rect)(PF_ProgPtr effect_ref, PF_Rect *src_rect, A_long src_opacity,
                           PF_EffectWorld *source_wld, A_long dest_x, A_long dest_y,
                           PF_Field field_rdr, PF_XferMode xfer_mode, PF_EffectWorld *dest_wld);
  PF_Err (*blend)(PF_ProgPtr effect_ref, const PF_EffectWorld *src1, const PF_EffectWorld *src2,
                  PF_Fixed ratio, PF_EffectWorld *dst);
  PF_Err (*convolve)(PF_ProgPtr effect_ref, PF_EffectWorld *src, const PF_Rect *area,
                     PF_KernelFlags flags, A_long kernel_size, void *a_kernel, void *r_kernel,
                     void *g_kernel, void *b_kernel, PF_EffectWorld *dst);
  // Null rectangles stand for the whole of each world.
  PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld *src, PF_EffectWorld *dst, PF_Rect *src_r,
                 PF_Rect *dst_r);
  PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel *color, const PF_Rect *dst_rect,
                 PF_EffectWorld *world);
  PF_Err (*gaussian_kernel)(PF_ProgPtr effect_ref, A_FpLong kRadius, PF_KernelFlags flags,
                            A_FpLong multiplier, A_long *diameter, void *kernel);
  // Takes the whole in_data where most others take effect_ref. The two progress values are the
  // part of the overall progress that this pass covers, so a second of two equal passes could run
  // from 50 to 100.
  PF_Err (*iterate)(struct PF_InData *in_data, A_long progress_base, A_long progress_final,
                    PF_EffectWorld *src, const PF_Rect *area, void *refcon,
                    PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
  // A non-zero forward multiplies colour by alpha and zero divides it out again. The work is done
  // in place, so applying the same direction twice darkens or brightens the edges.
  PF_Err (*premultiply)(PF_ProgPtr effect_ref, A_long forward, PF_EffectWorld *dst);
  PF_Err (*premultiply_color)(PF_ProgPtr effect_ref, PF_EffectWorld *src, const PF_Pixel *color,
                              A_long forward, PF_EffectWorld *dst);
  // Allocates pixels for the caller's world record. Each successful call needs one dispose_world,
  // on error paths as well.
  PF_Err (*new_world)(PF_ProgPtr effect_ref, A_long width, A_long height, PF_NewWorldFlags flags,
                      PF_EffectWorld *world);
  PF_Err (*dispose_world)(PF_ProgPtr effect_ref, PF_EffectWorld *world);
  PF_Err (*iterate_origin)(struct PF_InData *in_data, A_long progress_base, A_long progress_final,
                           PF_EffectWorld *src, const PF_Rect *area, const PF_Point *origin,
                           void *refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
  PF_Err (*iterate_lut)(struct PF_InData *in_data, A_long progress_base, A_long progress_final,
                        PF_EffectWorld *src, const PF_Rect *area, A_u_char *a_lut0,
                        A_u_char *r_lut0, A_u_char *g_lut0, A_u_char *b_lut0, PF_EffectWorld *dst);
  PF_Err (*transfer_rect)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags m_flags,
                          PF_Field field, const PF_Rect *src_rec, const PF_EffectWorld *src_world,
                          const PF_CompositeMode *comp_mode, const PF_MaskWorld *mask_world0,
                          A_long dest_x, A_long dest_y, PF_EffectWorld *dst_world);
  PF_Err (*transform_world)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags m_flags,
                            PF_Field field, const PF_EffectWorld *src_world,
                            const PF_CompositeMode *comp_mode, const PF_MaskWorld *mask_world0,
                            const PF_FloatMatrix *matrices, A_long num_matrices,
                            PF_Boolean src2dst_matrix, const PF_Rect *dest_rect,
                            PF_EffectWorld *dst_world);
  // Check the result for null before locking. The life of a block is new, lock, use, unlock,
  // dispose, and it must be released by host_dispose_handle and not by free or delete.
  PF_Handle (*host_new_handle)(A_u_longlong size);
  // Use the returned address just while the handle is locked; fetch it again after the next lock
  // instead of storing it.
  void *(*host_lock_handle)(PF_Handle pf_handle);
  void (*host_unlock_handle)(PF_Handle pf_handle);
  void (*host_dispose_handle)(PF_Handle pf_handle);
  PF_Err (*get_callback_addr)(PF_ProgPtr effect_ref, PF_Quality quality, PF_ModeFlags mode_flags,
                              PF_CallbackID which_callback, PF_CallbackFunc *fn_ptr);
  // Variadic, so the compiler cannot check what follows the selector. Pass exact types: a bare 0
  // is a 4-byte int and not an 8-byte null pointer.
  PF_Err (*app)(PF_ProgPtr, A_long, ...);
  PF_ANSICallbacks ansi;
  PF_ColorCallbacks colorCB;
  PF_Err (*get_platform_data)(PF_ProgPtr effect_ref, PF_PlatDataID which, void *data);
  // Sits apart from the other handle functions because its slot, like theirs, is fixed by the
  // host.
  A_u_longlong (*host_get_handle_size)(PF_Handle pf_handle);
  PF_Err (*iterate_origin_non_clip_src)(struct PF_InData *in_data, A_long progress_base,
                                        A_long progress_final, PF_EffectWorld *src,
                                        const PF_Rect *area, const PF_Point *origin, void *refcon,
                                        PF_IteratePixel8Func pix_fn, PF_EffectWorld *dst);
  // Runs fn_func for i from 0 to iterationsL - 1, possibly in parallel and in no fixed order. Use
  // thread_indexL to select per-thread scratch memory, and let each i write its own part of the
  // output, such as one row.
  PF_Err (*iterate_generic)(A_long iterationsL, void *refconPV,
                            PF_Err (*fn_func)(void *refconPV, A_long thread_indexL, A_long i,
                                              A_long iterationsL));
  // Takes the address of the handle because resizing may replace it. Use the updated handle
  // afterwards and discard data pointers taken before the call.
  PF_Err (*host_resize_handle)(A_u_longlong new_sizeL, PF_Handle *handlePH);
  PF_Err (*subpixel_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                              const PF_SampPB *params, PF_Pixel16 *dst_pixel);
  PF_Err (*area_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB *params,
                          PF_Pixel16 *dst_pixel);
  // The functions ending in 16 expect worlds with 16-bit pixels; handing them an 8-bit world would
  // make them step twice as far along a row.
  PF_Err (*fill16)(PF_ProgPtr effect_ref, const PF_Pixel16 *color, const PF_Rect *dst_rect,
                   PF_EffectWorld *world);
  PF_Err (*premultiply_color16)(PF_ProgPtr effect_ref, PF_EffectWorld *src, const PF_Pixel16 *color,
                                A_long forward, PF_EffectWorld *dst);
  PF_Err (*iterate16)(struct PF_InData *in_data, A_long progress_base, A_long progress_final,
                      PF_EffectWorld *src, const PF_Rect *area, void *refcon,
                      PF_IteratePixel16Func pix_fn, PF_EffectWorld *dst);
  PF_Err (*iterate_origin16)(struct PF_InData *in_data, A_long progress_base, A_long progress_final,
                             PF_EffectWorld *src, const PF_Rect *area, const PF_Point *origin,
                             void *refcon, PF_IteratePixel16Func pix_fn, PF_EffectWorld *dst);
  PF_Err (*iterate_origin_non_clip_src16)(struct PF_InData *in_data, A_long progress_base,
                                          A_long progress_final, PF_EffectWorld *src,
                                          const PF_Rect *area, const PF_Point *origin, void *refcon,
                                          PF_IteratePixel16Func pix_fn, PF_EffectWorld *dst);
  PF_Err (*get_pixel_data8)(PF_EffectWorld *worldP, PF_PixelPtr pixelsP0, PF_Pixel8 **pixPP);
  PF_Err (*get_pixel_data16)(PF_EffectWorld *worldP, PF_PixelPtr pixelsP0, PF_Pixel16 **pixPP);
  A_long reserved[1];
} PF_UtilCallbacks;

struct SPBasicSuite;

typedef struct PF_InData {
  // Embedded by value, while utils is a pointer. That is why the macros below use inter with a dot
  // and utils with an arrow.
  PF_InteractCallbacks inter;
  PF_UtilCallbacks *utils;
  PF_ProgPtr effect_ref;
  PF_Quality quality;
  PF_SpecVersion version;
  A_long serial_num;
  A_AppID appl_id;  // four-character code of the host application
  A_long num_params;
  A_long reserved;
  A_long what_cpu;
  A_long what_fpu;
  // Counted in units of 1 / time_scale seconds, like the step and total times: 60 with scale 30 is
  // 2 s. Divide in floating point to keep fractions of a second.
  A_long current_time;
  A_long time_step;
  A_long total_time;
  A_long local_time_step;
  A_u_long time_scale;
  PF_Field field;
  PF_Fixed shutter_angle;
  // Full-resolution layer size, which can differ from the buffers being rendered. At a downsample
  // of 1/2 a width of 1920 goes with a buffer about 960 wide, so take loop bounds from the
  // PF_LayerDef.
  A_long width;
  A_long height;
  PF_Rect extent_hint;
  A_long output_origin_x;
  A_long output_origin_y;
  // Multiply distances given in full-size pixels by this. A blur radius of 10 at 1/2 becomes 5;
  // without that, a half-resolution preview would look twice as blurred.
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  PF_InFlags in_flags;
  // The handles stored in PF_OutData during setup come back here in later calls, which is how
  // state passes between commands without global variables.
  PF_Handle global_data;
  PF_Handle sequence_data;
  PF_Handle frame_data;
  A_long start_sampL;
  A_long dur_sampL;
  A_long total_sampL;
  PF_SoundWorld src_snd;
  struct SPBasicSuite *pica_basicP;
  A_long pre_effect_source_origin_x;
  A_long pre_effect_source_origin_y;
  PF_Fixed shutter_phase;
} PF_InData;

typedef struct PF_OutData {
  // Built with PF_VERSION: 1, 2, 0, stage 3, build 5 gives 524288 + 65536 + 1536 + 5 = 591365.
  // Fields too large are masked, so build 512 becomes 0. Packed values compare in version order
  // while each part stays in range.
  A_u_long my_version;
  A_char name[PF_MAX_EFFECT_NAME_LEN + 1];
  PF_Handle global_data;
  // Counts the input layer too, so a module that adds three parameters reports 4.
  A_long num_params;
  PF_Handle sequence_data;
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width;
  A_long height;
  PF_Point origin;
  PF_OutFlags out_flags;
  // Text for the user, at most 255 characters plus the terminator.
  A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
  A_long start_sampL;
  A_long dur_sampL;
  PF_SoundWorld dest_snd;
  // Lies at the end of the record, far from out_flags, and has to be set separately.
  PF_OutFlags2 out_flags2;
} PF_OutData;

// IN_DATA is expanded twice here, so pass a plain pointer and not an expression with side effects.
// The value is the callback's result and should be checked.
#define PF_ABORT(IN_DATA) (*(IN_DATA)->inter.abort)((IN_DATA)->effect_ref)
#define PF_PROGRESS(IN_DATA, CURR, TOTAL) \
  (*(IN_DATA)->inter.progress)((IN_DATA)->effect_ref, (CURR), (TOTAL))
#define PF_CHECKOUT_PARAM(IN_DATA, IDX, TIME, STEP, SCALE, PARAM) \
  (*(IN_DATA)->inter.checkout_param)((IN_DATA)->effect_ref, (IDX), (TIME), (STEP), (SCALE), (PARAM))
#define PF_CHECKIN_PARAM(IN_DATA, PARAM) \
  (*(IN_DATA)->inter.checkin_param)((IN_DATA)->effect_ref, (PARAM))
#define PF_ADD_PARAM(IN_DATA, INDEX, DEF) \
  (*(IN_DATA)->inter.add_param)((IN_DATA)->effect_ref, (INDEX), (DEF))
// Reaches the copy function through utils, so both IN_DATA and its utils pointer must be valid.
#define PF_COPY(IN_DATA, SRC, DST, SRC_RECT, DST_RECT) \
  (*(IN_DATA)->utils->copy)((IN_DATA)->effect_ref, (SRC), (DST), (SRC_RECT), (DST_RECT))
// Takes no context argument: it expands to an expression that uses a variable called in_data,
// which must exist under that name wherever the macro is used.
#define PF_SPRINTF (*in_data->utils->ansi.sprintf)
#define PF_STRCPY (*in_data->utils->ansi.strcpy)

// ---- smart rendering -------------------------------------------------------

typedef struct PF_RenderRequest {
  PF_LRect rect;
  PF_Field field;
  // A combination of PF_ChannelMask bits. A layer request derived from the output request should
  // widen it when the effect reads other channels than it writes.
  PF_ChannelMask channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
  // Fills the three bytes behind the one-byte flag, so reserved starts at 28 and the record is 44
  // bytes.
  char unused[3];
  A_long reserved[4];
} PF_RenderRequest;

typedef struct PF_CheckoutResult {
  // The part available for this request, while max_result_rect is the layer's full extent. The
  // first can be smaller than asked for, or empty, so size the work from it and not from the
  // request.
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_RationalScale par;
  PF_Boolean solid;
  PF_Boolean reservedB[3];
  A_long ref_width;
  A_long ref_height;
  A_long reserved[6];
} PF_CheckoutResult;

typedef struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  // Bits per channel: 8, 16 or 32, the last being float. Four channels at 16 bits make 8 bytes per
  // pixel.
  short bitdepth;
  const void *gpu_data;
  PF_GPU_Framework what_gpu;
  A_u_long device_index;
} PF_PreRenderInput;

typedef void (*PF_DeletePreRenderDataFunc)(void *pre_render_data);

typedef struct PF_PreRenderOutput {
  // Must lie inside max_result_rect, which describes the full possible output and should not vary
  // with the requested rectangle.
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_Boolean reserved;
  PF_RenderOutputFlags flags;
  // Carries the module's own data from pre-render to render, where it reappears in
  // PF_SmartRenderInput. Keep it on the heap: a local variable would be gone when the render runs.
  void *pre_render_data;
  // The host calls this to release pre_render_data, so it must match the way that data was
  // allocated. It gets just the pointer and no in_data.
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
} PF_PreRenderOutput;

typedef struct PF_PreRenderCallbacks {
  // Declares which layer area will be needed; the pixels are fetched later by checkout_idL. The
  // module picks the id and it must be unique within the frame, so one layer read at two times
  // needs two ids.
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                           const PF_RenderRequest *req, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_CheckoutResult *checkout_result);
  // Adds raw bytes to the identity under which the frame is cached. Clear structs before filling
  // them, because stray padding bytes would make equal settings look different.
  PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, A_u_long buf_sizeLu, const void *buf);
} PF_PreRenderCallbacks;

typedef struct PF_PreRenderExtra {
  // The entry point receives this record as its untyped extra argument with
  // PF_Cmd_SMART_PRE_RENDER. Cast by command, since the smart-render record has callbacks where
  // this one has its output.
  PF_PreRenderInput *input;
  PF_PreRenderOutput *output;
  PF_PreRenderCallbacks *cb;
} PF_PreRenderExtra;

typedef struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  short bitdepth;
  // This pointer puts gpu_data at offset 56, against 48 in PF_PreRenderInput. The two input
  // records start alike but cannot stand in for each other.
  void *pre_render_data;
  const void *gpu_data;
  PF_GPU_Framework what_gpu;
  A_u_long device_index;
} PF_SmartRenderInput;

typedef struct PF_SmartRenderCallbacks {
  // The id must be one declared through checkout_layer in pre-render. The host lends the world:
  // use it until the check-in and do not dispose of it.
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL,
                                  PF_EffectWorld **pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
  // Lends the world to write to. Its size follows the rectangle reported in pre-render, so offsets
  // between input and output come from the rectangles and not from an assumption that they match.
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld **output);
} PF_SmartRenderCallbacks;

typedef struct PF_SmartRenderExtra {
  // Holds the input and callbacks for PF_Cmd_SMART_RENDER. There is no output record as in
  // pre-render; the result goes into the world from checkout_output.
  PF_SmartRenderInput *input;
  PF_SmartRenderCallbacks *cb;
} PF_SmartRenderExtra;

// ---- the entry point -------------------------------------------------------

typedef PF_Err (*PF_EntryPointFunc)(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data,
                                    PF_ParamDef *params[], PF_LayerDef *output, void *extra);

#ifdef __cplusplus
}
#endif
