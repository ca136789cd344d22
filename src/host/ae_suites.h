// The host suites the module acquires by name and version through the
// host's SPBasicSuite, each reduced to the operations the module calls.
#pragma once

#include "ae_effect.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SPErr;

typedef struct SPBasicSuite {
  SPErr (*AcquireSuite)(const char *name, int32_t version, const void **suite);
  SPErr (*ReleaseSuite)(const char *name, int32_t version);
} SPBasicSuite;

// ---- PF suites -------------------------------------------------------------

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
typedef struct {
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld *worldP, PF_PixelFormat *pixel_formatP);
} PF_WorldSuite2;

#define kPFANSISuite "PF ANSI Suite"
#define kPFANSISuiteVersion1 1
typedef struct {
  A_long (*sprintf)(A_char *buffer, const A_char *format, ...);
} PF_ANSISuite1;

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
typedef struct {
  PF_Handle (*host_new_handle)(A_HandleSize size);
  void *(*host_lock_handle)(PF_Handle pf_handle);
  void (*host_unlock_handle)(PF_Handle pf_handle);
  void (*host_dispose_handle)(PF_Handle pf_handle);
} PF_HandleSuite2;

// ---- AEGP suites -----------------------------------------------------------

typedef A_long AEGP_PluginID;
typedef struct _AEGP_EffectRef *AEGP_EffectRefH;
typedef struct _AEGP_StreamRef *AEGP_StreamRefH;
typedef struct _AEGP_World *AEGP_WorldH;
typedef A_long AEGP_LayerIDVal;

typedef A_long AEGP_StreamType;
enum {
  AEGP_StreamType_NO_DATA = 0,
  AEGP_StreamType_OneD = 5,
  AEGP_StreamType_COLOR = 6,
  AEGP_StreamType_LAYER_ID = 9
};

typedef A_long AEGP_LTimeMode;
enum { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 1 };

typedef A_long AEGP_WorldType;
enum {
  AEGP_WorldType_NONE = 0,
  AEGP_WorldType_8 = 1,
  AEGP_WorldType_16 = 2,
  AEGP_WorldType_32 = 3
};

typedef struct {
  A_FpLong alpha, red, green, blue;
} AEGP_ColorVal;

typedef union {
  AEGP_ColorVal color;
  A_FpLong one_d;
  AEGP_LayerIDVal layer_id;
} AEGP_StreamVal2;

typedef struct {
  AEGP_StreamRefH streamH;
  AEGP_StreamVal2 val;
} AEGP_StreamValue2;

#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1
typedef struct {
  A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID aegp_plugin_id, PF_ProgPtr effect_ref,
                                      AEGP_EffectRefH *effectPH);
} AEGP_PFInterfaceSuite1;

#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion9 9
typedef struct {
  A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID aegp_plugin_id, AEGP_EffectRefH effectH,
                                          PF_ParamIndex param_index, AEGP_StreamRefH *streamPH);
  A_Err (*AEGP_GetStreamType)(AEGP_StreamRefH streamH, AEGP_StreamType *stream_typeP);
  A_Err (*AEGP_GetNewStreamValue)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                                  AEGP_LTimeMode time_mode, const A_Time *timePT,
                                  A_Boolean pre_expressionB, AEGP_StreamValue2 *valueP);
  A_Err (*AEGP_SetStreamValue)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                               AEGP_StreamValue2 *valueP);
  A_Err (*AEGP_DisposeStreamValue)(AEGP_StreamValue2 *valueP);
  A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH streamH);
} AEGP_StreamSuite9;

#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion2 2
typedef struct {
  A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effectH);
} AEGP_EffectSuite2;

#define kAEGPWorldSuite "AEGP World Suite"
#define kAEGPWorldSuiteVersion2 2
#define kAEGPWorldSuiteVersion3 3
typedef struct {
  A_Err (*AEGP_New)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long widthL, A_long heightL,
                    AEGP_WorldH *worldPH);
  A_Err (*AEGP_Dispose)(AEGP_WorldH worldH);
  A_Err (*AEGP_GetBaseAddr8)(AEGP_WorldH worldH, PF_Pixel8 **base_addrP);
  A_Err (*AEGP_GetBaseAddr16)(AEGP_WorldH worldH, PF_Pixel16 **base_addrP);
  A_Err (*AEGP_GetBaseAddr32)(AEGP_WorldH worldH, PF_PixelFloat **base_addrP);
} AEGP_WorldSuite3;
typedef AEGP_WorldSuite3 AEGP_WorldSuite2;

#ifdef __cplusplus
}
#endif
