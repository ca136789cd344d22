// The host suites the module acquires by name and version through the
// host's SPBasicSuite. Each is the host's whole table of functions in slot
// order: the host fills every slot, and the module must call each function
// through its own slot of its own version's table.
#pragma once

#include "ae_effect.h"

#ifdef __cplusplus
extern "C" {
#endif

// These declarations lay out tables of C function pointers through which the module calls its
// host, together with the handles and values those calls exchange. AcquireSuite in the basic suite
// takes a name and version from the defines here and hands back an untyped pointer, which the
// caller casts to the matching struct. From an effect's PF_ProgPtr, the PF interface suite yields
// layer and effect handles, which the effect and stream suites then take. Results mostly come back
// through pointer arguments with an error code as the return value, so the code must be checked
// before the result is read. References and values obtained from "New" calls go back through the
// matching dispose call.
typedef int32_t SPErr;
typedef int32_t SPBoolean;

#define kSPBasicSuite "SP Basic Suite"
#define kSPBasicSuiteVersion 4
typedef struct SPBasicSuite {
  // The table comes back as a bare const void pointer, so the compiler cannot check the cast. If
  // version 3 of the world suite is read as AEGP_WorldSuite2, a call to AEGP_FillOutPFEffectWorld
  // lands on AEGP_GetBaseAddr32, as both sit at slot 7 counted from zero.
  SPErr (*AcquireSuite)(const char *name, int32_t version, const void **suite);
  // Release is by name and version, not by table pointer, so the caller must pass the same pair it
  // acquired, once for each successful acquire.
  SPErr (*ReleaseSuite)(const char *name, int32_t version);
  // The result is a truth value and not an SPErr, so nonzero must not be handled as a failure.
  SPBoolean (*IsEqual)(const char *token1, const char *token2);
  SPErr (*AllocateBlock)(size_t size, void **block);
  SPErr (*FreeBlock)(void *block);
  // The resized block may lie at a new address, returned through newblock. After success the old
  // pointer must no longer be used or freed.
  SPErr (*ReallocateBlock)(void *block, size_t newSize, void **newblock);
  SPErr (*Undefined)(void);
} SPBasicSuite;

// ---- PF suites -------------------------------------------------------------

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
typedef struct PF_WorldSuite2 {
  // The caller supplies the PF_EffectWorld struct and the host fills it in and allocates its
  // pixels. With clear_pixB false the pixels start with undefined contents, so each one must be
  // written before it is read. A world made here is given back with PF_DisposeWorld.
  PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, A_long widthL, A_long heightL, PF_Boolean clear_pixB,
                        PF_PixelFormat pixel_format, PF_EffectWorld *worldP);
  PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld *worldP);
  // Ask for the format before casting the pixel pointer: an ARGB pixel takes 4 bytes at 8 bits per
  // channel, 8 bytes at 16 bits and 16 bytes in float.
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld *worldP, PF_PixelFormat *pixel_formatP);
} PF_WorldSuite2;

#define kPFANSISuite "PF ANSI Suite"
#define kPFANSISuiteVersion1 1
// The slots run alphabetically from atan to tan, but asin and acos come last, at slots 17 and 18
// counted from zero. Sorting them in with the others would shift the slots after them. These
// functions return plain results, with no host error code to test.
typedef struct PF_ANSICallbacksSuite1 {
  A_FpLong (*atan)(A_FpLong);
  // The vertical component comes first: atan2(1, 0) is about 1.5708, while atan2(0, 1) is 0.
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
  // No buffer length is passed, so the destination must have room for the whole text and its
  // terminating zero. The arguments after the format are not type-checked by this prototype and
  // must match it.
  int (*sprintf)(A_char *, const A_char *, ...);
  A_char *(*strcpy)(A_char *, const A_char *);
  A_FpLong (*asin)(A_FpLong);
  A_FpLong (*acos)(A_FpLong);
} PF_ANSICallbacksSuite1;

// Version 2 of the suite keeps the table of version 1.
#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
typedef struct PF_HandleSuite1 {
  PF_Handle (*host_new_handle)(A_HandleSize size);
  void *(*host_lock_handle)(PF_Handle pf_handle);
  void (*host_unlock_handle)(PF_Handle pf_handle);
  void (*host_dispose_handle)(PF_Handle pf_handle);
  A_HandleSize (*host_get_handle_size)(PF_Handle pf_handle);
  // The size comes first and the handle is passed by address, so the host can replace it.
  // Afterwards use the updated variable, not an earlier copy, and lock again to get the data
  // address.
  PF_Err (*host_resize_handle)(A_HandleSize new_sizeL, PF_Handle *handlePH);
} PF_HandleSuite1;

// ---- AEGP types ------------------------------------------------------------

typedef A_long AEGP_PluginID;
// This alias and the others of A_long are one type to the compiler, so an effect index passed
// where an installed effect key belongs compiles without complaint.
typedef A_long AEGP_EffectIndex;
typedef A_long AEGP_EffectFlags;
typedef A_long AEGP_InstalledEffectKey;
typedef A_long AEGP_KeyInterpolationMask;
typedef A_long AEGP_LayerStream;
typedef A_long AEGP_MaskStream;
typedef A_long AEGP_StreamFlags;
typedef A_long AEGP_LayerIDVal;
typedef A_long AEGP_MaskIDVal;
typedef A_short AEGP_LTimeMode;  // two bytes in the host's calls
// The handles from here on point to structs with no fields declared here, so the module just
// stores them and passes them back. Their distinct tags still let the compiler tell a layer handle
// from a mask handle.
typedef struct _AEGP_Effect **AEGP_EffectRefH;
typedef struct _AEGP_Layer **AEGP_LayerH;
typedef struct _AEGP_Mask **AEGP_MaskRefH;
typedef struct _AEGPp_Stream **AEGP_StreamRefH;
typedef struct _AEGP_World **AEGP_WorldH;
typedef struct _AEGP_PlatformWorld **AEGP_PlatformWorldH;
typedef struct _AEGP_MaskOutline **AEGP_MaskOutlineValH;
typedef struct _AEGP_TextDocument **AEGP_TextDocumentH;
typedef struct _Up_OpaqueMem **AEGP_MemHandle;
typedef struct _AEGP_MarkerVal *AEGP_MarkerValP;
typedef struct A_Matrix4 A_Matrix4;

typedef A_long AEGP_StreamType;
// The stream type tells which member of AEGP_StreamVal2 holds the value. Spatial and plain
// variants share a member: types 1 and 2 both use three_d, and types 3 and 4 both use two_d. With
// NO_DATA there is no member to read.
enum {
  AEGP_StreamType_NO_DATA = 0,
  AEGP_StreamType_ThreeD_SPATIAL = 1,
  AEGP_StreamType_ThreeD = 2,
  AEGP_StreamType_TwoD_SPATIAL = 3,
  AEGP_StreamType_TwoD = 4,
  AEGP_StreamType_OneD = 5,
  AEGP_StreamType_COLOR = 6,
  AEGP_StreamType_ARB = 7,
  AEGP_StreamType_MARKER = 8,
  AEGP_StreamType_LAYER_ID = 9,
  AEGP_StreamType_MASK_ID = 10,
  AEGP_StreamType_MASK = 11,
  AEGP_StreamType_TEXT_DOCUMENT = 12
};

// The mode says which clock an accompanying A_Time is measured on. For an unstretched layer that
// starts 2 seconds into its composition, composition time 5 seconds is layer time 3 seconds.
enum { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 1 };

typedef A_long AEGP_WorldType;
// These are codes, not bit depths or byte counts. For the three real depths the size of an ARGB
// pixel is 2 << type: 4, 8 and 16 bytes. NONE does not fit that formula and needs its own check.
enum {
  AEGP_WorldType_NONE = 0,
  AEGP_WorldType_8 = 1,
  AEGP_WorldType_16 = 2,
  AEGP_WorldType_32 = 3
};

typedef A_FpLong AEGP_OneDVal;
typedef A_Handle AEGP_ArbBlockVal;
typedef A_FpLong AEGP_FourDVal[4];

typedef struct AEGP_TwoDVal {
  A_FpLong x;
  A_FpLong y;
} AEGP_TwoDVal;

typedef struct AEGP_ThreeDVal {
  A_FpLong x;
  A_FpLong y;
  A_FpLong z;
} AEGP_ThreeDVal;

// Alpha comes first, so the same bytes seen through four_d have alpha at index 0 and red at index
// 1. Code that assumes RGBA order would mix up the channels.
typedef struct AEGP_ColorVal {
  A_FpLong alphaF;
  A_FpLong redF;
  A_FpLong greenF;
  A_FpLong blueF;
} AEGP_ColorVal;

// The union carries no tag of its own, so the type must come from AEGP_GetStreamType or from the
// stream_typeP0 result of AEGP_GetLayerStreamValue. Reading another member merely reinterprets the
// bytes.
typedef union AEGP_StreamVal2 {
  AEGP_FourDVal four_d;
  AEGP_ThreeDVal three_d;
  AEGP_TwoDVal two_d;
  AEGP_OneDVal one_d;
  AEGP_ColorVal color;
  AEGP_ArbBlockVal arbH;
  AEGP_MarkerValP markerP;
  AEGP_LayerIDVal layer_id;
  AEGP_MaskIDVal mask_id;
  AEGP_MaskOutlineValH mask;
  AEGP_TextDocumentH text_documentH;
} AEGP_StreamVal2;

// Some members of val are handles or pointers to host data. Copying this struct copies just those
// pointers, so the value must be disposed of once, and no copy may be used afterwards.
typedef struct AEGP_StreamValue2 {
  AEGP_StreamRefH streamH;
  AEGP_StreamVal2 val;
} AEGP_StreamValue2;

// ---- AEGP suites -----------------------------------------------------------

#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1
typedef struct AEGP_PFInterfaceSuite1 {
  A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_pp_ref, AEGP_LayerH *layerPH);
  // The returned effect reference belongs to the caller and must be given to AEGP_DisposeEffect
  // when done.
  A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID aegp_plugin_id, PF_ProgPtr effect_pp_ref,
                                      AEGP_EffectRefH *effect_refPH);
  // The effect's time is what_timeL divided by time_scaleLu: 48 at scale 24 is 2 seconds. The
  // camera calls below expect composition time, so convert first; an effect time passed directly
  // is off whenever the layer does not start at zero.
  A_Err (*AEGP_ConvertEffectToCompTime)(PF_ProgPtr effect_pp_ref, A_long what_timeL,
                                        A_u_long time_scaleLu, A_Time *comp_timePT);
  A_Err (*AEGP_GetEffectCamera)(PF_ProgPtr effect_pp_ref, const A_Time *comp_timePT,
                                AEGP_LayerH *camera_layerPH);
  // The image plane sizes are written as A_short in spite of their PL suffix. Pointing them at
  // A_long variables would leave part of each variable unwritten.
  A_Err (*AEGP_GetEffectCameraMatrix)(PF_ProgPtr effect_pp_ref, const A_Time *comp_timePT,
                                      A_Matrix4 *camera_matrixP, A_FpLong *dist_to_image_planePF,
                                      A_short *image_plane_widthPL, A_short *image_plane_heightPL);
} AEGP_PFInterfaceSuite1;

// The host serves version 9 of the suite with this table.
#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion9 9
// A usual read gets a stream reference, fetches a value from it, uses that value, then disposes of
// the value and finally the stream. Error paths need the same cleanup for whatever was already
// obtained.
typedef struct AEGP_StreamSuite4 {
  A_Err (*AEGP_IsStreamLegal)(AEGP_LayerH layerH, AEGP_LayerStream which_stream,
                              A_Boolean *is_legalP);
  A_Err (*AEGP_CanVaryOverTime)(AEGP_StreamRefH streamH, A_Boolean *can_varyPB);
  A_Err (*AEGP_GetValidInterpolations)(AEGP_StreamRefH streamH,
                                       AEGP_KeyInterpolationMask *valid_interpolationsP);
  A_Err (*AEGP_GetNewLayerStream)(AEGP_PluginID aegp_plugin_id, AEGP_LayerH layerH,
                                  AEGP_LayerStream which_stream, AEGP_StreamRefH *streamPH);
  A_Err (*AEGP_GetEffectNumParamStreams)(AEGP_EffectRefH effect_refH, A_long *num_paramsPL);
  // Indexes run from 0 to one less than the count from AEGP_GetEffectNumParamStreams, and 0 is the
  // effect's input layer. With a count of 5 the last valid index is 4.
  A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID aegp_plugin_id, AEGP_EffectRefH effect_refH,
                                          PF_ParamIndex param_index, AEGP_StreamRefH *streamPH);
  A_Err (*AEGP_GetNewMaskStream)(AEGP_PluginID aegp_plugin_id, AEGP_MaskRefH mask_refH,
                                 AEGP_MaskStream which_stream, AEGP_StreamRefH *mask_streamPH);
  A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH streamH);
  A_Err (*AEGP_GetStreamName)(AEGP_PluginID pluginID, AEGP_StreamRefH streamH,
                              A_Boolean force_englishB, AEGP_MemHandle *utf_stream_namePH);
  A_Err (*AEGP_GetStreamUnitsText)(AEGP_StreamRefH streamH, A_Boolean force_englishB,
                                   A_char *unitsZ);
  A_Err (*AEGP_GetStreamProperties)(AEGP_StreamRefH streamH, AEGP_StreamFlags *flagsP,
                                    A_FpLong *minP0, A_FpLong *maxP0);
  A_Err (*AEGP_IsStreamTimevarying)(AEGP_StreamRefH streamH, A_Boolean *is_timevaryingPB);
  A_Err (*AEGP_GetStreamType)(AEGP_StreamRefH streamH, AEGP_StreamType *stream_typeP);
  // pre_expressionB picks the value before or after the expression is applied. If the keyframes
  // give 50 and the expression doubles it, true yields 50 and false yields 100.
  A_Err (*AEGP_GetNewStreamValue)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                                  AEGP_LTimeMode time_mode, const A_Time *timePT,
                                  A_Boolean pre_expressionB, AEGP_StreamValue2 *valueP);
  A_Err (*AEGP_DisposeStreamValue)(AEGP_StreamValue2 *valueP);
  // There is no time argument, so this call cannot set a value at a chosen moment of an animated
  // stream.
  A_Err (*AEGP_SetStreamValue)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                               AEGP_StreamValue2 *valueP);
  // This reads a layer value without a stream reference and fills a bare AEGP_StreamVal2, which is
  // not the struct that AEGP_DisposeStreamValue accepts.
  A_Err (*AEGP_GetLayerStreamValue)(AEGP_LayerH layerH, AEGP_LayerStream which_stream,
                                    AEGP_LTimeMode time_mode, const A_Time *timePT,
                                    A_Boolean pre_expressionB, AEGP_StreamVal2 *stream_valP,
                                    AEGP_StreamType *stream_typeP0);
  A_Err (*AEGP_GetExpressionState)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                                   A_Boolean *enabledPB);
  A_Err (*AEGP_SetExpressionState)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                                   A_Boolean enabledB);
  A_Err (*AEGP_GetExpression)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                              AEGP_MemHandle *expressionHZ);
  // The expression goes in as plain characters, whereas AEGP_GetExpression returns a memory
  // handle, so text read from one stream cannot be passed on without first getting at the
  // characters.
  A_Err (*AEGP_SetExpression)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                              const A_char *expressionP);
  A_Err (*AEGP_DuplicateStreamRef)(AEGP_PluginID aegp_plugin_id, AEGP_StreamRefH streamH,
                                   AEGP_StreamRefH *dup_streamPH);
} AEGP_StreamSuite4;

#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion2 2
typedef struct AEGP_EffectSuite2 {
  A_Err (*AEGP_GetLayerNumEffects)(AEGP_LayerH layerH, A_long *num_effectsPL);
  A_Err (*AEGP_GetLayerEffectByIndex)(AEGP_PluginID aegp_plugin_id, AEGP_LayerH layerH,
                                      AEGP_EffectIndex layer_effect_indexL,
                                      AEGP_EffectRefH *effectPH);
  A_Err (*AEGP_GetInstalledKeyFromLayerEffect)(AEGP_EffectRefH effect_refH,
                                               AEGP_InstalledEffectKey *installed_effect_keyP);
  // The union is meaningful only together with the type returned beside it. It describes the
  // parameter; the current value should be read through the stream suite.
  A_Err (*AEGP_GetEffectParamUnionByIndex)(AEGP_PluginID aegp_plugin_id,
                                           AEGP_EffectRefH effect_refH, PF_ParamIndex param_index,
                                           PF_ParamType *param_typeP, PF_ParamDefUnion *uP0);
  A_Err (*AEGP_GetEffectFlags)(AEGP_EffectRefH effect_refH, AEGP_EffectFlags *effect_flagsP);
  // The mask selects which bits change and effect_flags gives their new state. With flags 0101,
  // mask 0011 and new flags 0010, the result is 0110.
  A_Err (*AEGP_SetEffectFlags)(AEGP_EffectRefH effect_refH, AEGP_EffectFlags effect_flags_set_mask,
                               AEGP_EffectFlags effect_flags);
  A_Err (*AEGP_ReorderEffect)(AEGP_EffectRefH effect_refH, A_long effect_indexL);
  A_Err (*AEGP_EffectCallGeneric)(AEGP_PluginID aegp_plugin_id, AEGP_EffectRefH effect_refH,
                                  const A_Time *timePT, void *effect_extraPV);
  // This gives up the caller's reference and leaves the effect on its layer;
  // AEGP_DeleteLayerEffect is the call that removes the effect itself.
  A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect_refH);
  A_Err (*AEGP_ApplyEffect)(AEGP_PluginID aegp_plugin_id, AEGP_LayerH layerH,
                            AEGP_InstalledEffectKey installed_effect_key,
                            AEGP_EffectRefH *effect_refPH);
  A_Err (*AEGP_DeleteLayerEffect)(AEGP_EffectRefH effect_refH);
  A_Err (*AEGP_GetNumInstalledEffects)(A_long *num_installed_effectsPL);
  // Walk the installed effects by passing each returned key back in to get the next one.
  A_Err (*AEGP_GetNextInstalledEffect)(AEGP_InstalledEffectKey installed_effect_key,
                                       AEGP_InstalledEffectKey *next_effectPH);
  A_Err (*AEGP_GetEffectName)(AEGP_InstalledEffectKey installed_effect_key, A_char *nameZ);
  // The match name identifies an effect regardless of the host's language, so compare this one,
  // not the display name from AEGP_GetEffectName.
  A_Err (*AEGP_GetEffectMatchName)(AEGP_InstalledEffectKey installed_effect_key,
                                   A_char *match_nameZ);
  A_Err (*AEGP_GetEffectCategory)(AEGP_InstalledEffectKey installed_effect_key, A_char *categoryZ);
  A_Err (*AEGP_DuplicateEffect)(AEGP_EffectRefH original_effect_refH,
                                AEGP_EffectRefH *duplicate_effect_refPH);
} AEGP_EffectSuite2;

// Versions 2 and 3 are two tables: version 3 inserts AEGP_GetBaseAddr32 at
// slot 7, so every later function moves by one slot.
#define kAEGPWorldSuite "AEGP World Suite"
#define kAEGPWorldSuiteVersion2 2
#define kAEGPWorldSuiteVersion3 3
typedef struct AEGP_WorldSuite2 {
  A_Err (*AEGP_New)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long widthL, A_long heightL,
                    AEGP_WorldH *worldPH);
  A_Err (*AEGP_Dispose)(AEGP_WorldH worldH);
  A_Err (*AEGP_GetType)(AEGP_WorldH worldH, AEGP_WorldType *typeP);
  A_Err (*AEGP_GetSize)(AEGP_WorldH worldH, A_long *widthPL, A_long *heightPL);
  // Step from row to row by this byte count, not by width times pixel size, since rows may be
  // padded. At 8 bits a row of 100 pixels uses 400 bytes but may occupy more.
  A_Err (*AEGP_GetRowBytes)(AEGP_WorldH worldH, A_u_long *row_bytesPL);
  A_Err (*AEGP_GetBaseAddr8)(AEGP_WorldH worldH, PF_Pixel8 **base_addrP);
  A_Err (*AEGP_GetBaseAddr16)(AEGP_WorldH worldH, PF_Pixel16 **base_addrP);
  // The filled-in PF_EffectWorld refers to the pixels of worldH and does not own them, so it must
  // not be used after AEGP_Dispose on that handle.
  A_Err (*AEGP_FillOutPFEffectWorld)(AEGP_WorldH worldH, PF_EffectWorld *pf_worldP);
  A_Err (*AEGP_FastBlur)(A_FpLong radiusF, PF_ModeFlags mode, PF_Quality quality,
                         AEGP_WorldH worldH);
  A_Err (*AEGP_NewPlatformWorld)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long widthL,
                                 A_long heightL, AEGP_PlatformWorldH *worldPH);
  A_Err (*AEGP_DisposePlatformWorld)(AEGP_PlatformWorldH worldH);
  A_Err (*AEGP_NewReferenceFromPlatformWorld)(AEGP_PluginID plugin_id,
                                              AEGP_PlatformWorldH platform_worldH,
                                              AEGP_WorldH *worldPH);
} AEGP_WorldSuite2;

typedef struct AEGP_WorldSuite3 {
  A_Err (*AEGP_New)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long widthL, A_long heightL,
                    AEGP_WorldH *worldPH);
  A_Err (*AEGP_Dispose)(AEGP_WorldH worldH);
  A_Err (*AEGP_GetType)(AEGP_WorldH worldH, AEGP_WorldType *typeP);
  A_Err (*AEGP_GetSize)(AEGP_WorldH worldH, A_long *widthPL, A_long *heightPL);
  A_Err (*AEGP_GetRowBytes)(AEGP_WorldH worldH, A_u_long *row_bytesPL);
  A_Err (*AEGP_GetBaseAddr8)(AEGP_WorldH worldH, PF_Pixel8 **base_addrP);
  A_Err (*AEGP_GetBaseAddr16)(AEGP_WorldH worldH, PF_Pixel16 **base_addrP);
  // Choose among the three base address calls by the result of AEGP_GetType; this one is for
  // AEGP_WorldType_32.
  A_Err (*AEGP_GetBaseAddr32)(AEGP_WorldH worldH, PF_PixelFloat **base_addrP);
  A_Err (*AEGP_FillOutPFEffectWorld)(AEGP_WorldH worldH, PF_EffectWorld *pf_worldP);
  A_Err (*AEGP_FastBlur)(A_FpLong radiusF, PF_ModeFlags mode, PF_Quality quality,
                         AEGP_WorldH worldH);
  A_Err (*AEGP_NewPlatformWorld)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long widthL,
                                 A_long heightL, AEGP_PlatformWorldH *worldPH);
  A_Err (*AEGP_DisposePlatformWorld)(AEGP_PlatformWorldH worldH);
  // The new handle refers to the platform world's existing pixels and is not a separate copy, so
  // writes through it change the platform world too.
  A_Err (*AEGP_NewReferenceFromPlatformWorld)(AEGP_PluginID plugin_id,
                                              AEGP_PlatformWorldH platform_worldH,
                                              AEGP_WorldH *worldPH);
} AEGP_WorldSuite3;

#ifdef __cplusplus
}
#endif
