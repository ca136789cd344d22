// The OpenFX core API as plug-in and host share it: handles, status codes,
// the host and plug-in records, the generic actions and properties. A plain
// C ABI with one record layout on Linux x86-64 and Windows x64.
// Declarations only.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The struct is never defined here, so a handle can only be stored and passed back to its owner,
// while the distinct pointer type still lets the compiler reject a mix-up with other handles.
typedef struct OfxPropertySetStruct *OfxPropertySetHandle;
typedef int OfxStatus;
typedef double OfxTime;

// The host field is the first argument to fetchSuite. The result is untyped, so the caller must
// cast it to the struct that fits both name and version: kOfxImageEffectSuite at version 1 is an
// OfxImageEffectSuiteV1.
typedef struct OfxHost {
  OfxPropertySetHandle host;
  const void *(*fetchSuite)(OfxPropertySetHandle host, const char *suiteName, int suiteVersion);
} OfxHost;

// This names a function type, not a pointer, hence the star on mainEntry below. The action is a
// string to be compared by content, and the handle is void because its real type depends on the
// action.
typedef OfxStatus(OfxPluginEntryPoint)(const char *action, const void *handle,
                                       OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

// Both sides read this record by offset, so the order and types of the fields are part of the ABI.
// The host calls setHost before the first mainEntry call.
typedef struct OfxPlugin {
  const char *pluginApi;
  int apiVersion;
  const char *pluginIdentifier;
  unsigned int pluginVersionMajor;
  unsigned int pluginVersionMinor;
  void (*setHost)(OfxHost *host);
  OfxPluginEntryPoint *mainEntry;
} OfxPlugin;

typedef struct OfxPointD {
  double x, y;
} OfxPointD;
typedef struct OfxPointI {
  int x, y;
} OfxPointI;
typedef struct OfxRangeD {
  double min, max;
} OfxRangeD;
typedef struct OfxRangeI {
  int min, max;
} OfxRangeI;
typedef struct OfxRectD {
  double x1, y1, x2, y2;
} OfxRectD;
// The upper edges lie outside the rectangle: x1 = 10 and x2 = 30 cover 20 columns, 10 to 29, and
// x1 == x2 is empty.
typedef struct OfxRectI {
  int x1, y1, x2, y2;
} OfxRectI;

// The two functions a binary exports; every other call goes through suites.
#if defined(_WIN32)
#define OfxExport extern __declspec(dllexport)
#else
// Default visibility keeps the two entry points exported even when the binary is built with hidden
// symbols.
#define OfxExport extern __attribute__((visibility("default")))
#endif
OfxExport int OfxGetNumberOfPlugins(void);
// nth counts from 0 to OfxGetNumberOfPlugins() - 1.
OfxExport OfxPlugin *OfxGetPlugin(int nth);

// Written as a subtraction because 2147483648 does not fit an int, so negating that literal would
// give a wider type.
#define kOfxFlagInfiniteMin (-2147483647 - 1)
#define kOfxFlagInfiniteMax 2147483647

// ---- status codes ----------------------------------------------------------

#define kOfxStatOK 0
#define kOfxStatFailed 1
#define kOfxStatErrFatal 2
#define kOfxStatErrUnknown 3
#define kOfxStatErrMissingHostFeature 4
#define kOfxStatErrUnsupported 5
#define kOfxStatErrExists 6
#define kOfxStatErrFormat 7
#define kOfxStatErrMemory 8
#define kOfxStatErrBadHandle 9
#define kOfxStatErrBadIndex 10
#define kOfxStatErrValue 11
// Nonzero does not always mean failure: the three replies answer an action, and
// kOfxStatReplyDefault tells the host to apply its default behaviour.
#define kOfxStatReplyYes 12
#define kOfxStatReplyNo 13
#define kOfxStatReplyDefault 14
#define kOfxStatErrImageFormat 1000

// ---- generic actions -------------------------------------------------------

#define kOfxActionLoad "OfxActionLoad"
#define kOfxActionDescribe "OfxActionDescribe"
#define kOfxActionUnload "OfxActionUnload"
#define kOfxActionPurgeCaches "OfxActionPurgeCaches"
#define kOfxActionSyncPrivateData "OfxActionSyncPrivateData"
#define kOfxActionCreateInstance "OfxActionCreateInstance"
#define kOfxActionDestroyInstance "OfxActionDestroyInstance"
#define kOfxActionInstanceChanged "OfxActionInstanceChanged"
// Begin and end bracket a group of kOfxActionInstanceChanged calls, so work common to several
// changes can wait for the end.
#define kOfxActionBeginInstanceChanged "OfxActionBeginInstanceChanged"
#define kOfxActionEndInstanceChanged "OfxActionEndInstanceChanged"
#define kOfxActionBeginInstanceEdit "OfxActionBeginInstanceEdit"
#define kOfxActionEndInstanceEdit "OfxActionEndInstanceEdit"

// ---- generic properties and values -----------------------------------------

#define kOfxPropAPIVersion "OfxPropAPIVersion"
#define kOfxPropType "OfxPropType"
#define kOfxPropName "OfxPropName"
#define kOfxPropVersion "OfxPropVersion"
#define kOfxPropVersionLabel "OfxPropVersionLabel"
#define kOfxPropPluginDescription "OfxPropPluginDescription"
#define kOfxPropLabel "OfxPropLabel"
#define kOfxPropShortLabel "OfxPropShortLabel"
#define kOfxPropLongLabel "OfxPropLongLabel"
// Takes one of the three kOfxChange values below.
#define kOfxPropChangeReason "OfxPropChangeReason"
#define kOfxPropEffectInstance "OfxPropEffectInstance"
#define kOfxPropHostOSHandle "OfxPropHostOSHandle"
#define kOfxPropTime "OfxPropTime"
#define kOfxPropIsInteractive "OfxPropIsInteractive"
#define kOfxPropInstanceData "OfxPropInstanceData"
#define kOfxPluginPropFilePath "OfxPluginPropFilePath"

#define kOfxChangeUserEdited "OfxChangeUserEdited"
#define kOfxChangePluginEdited "OfxChangePluginEdited"
#define kOfxChangeTime "OfxChangeTime"

#define kOfxTypeImageEffectHost "OfxTypeImageEffectHost"
#define kOfxTypeImageEffect "OfxTypeImageEffect"
#define kOfxTypeImageEffectInstance "OfxTypeImageEffectInstance"
#define kOfxTypeClip "OfxTypeClip"
#define kOfxTypeImage "OfxTypeImage"
#define kOfxTypeParameter "OfxTypeParameter"
#define kOfxTypeParameterInstance "OfxTypeParameterInstance"

#ifdef __cplusplus
}
#endif
