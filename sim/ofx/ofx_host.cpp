/*
 * Plays the host side of the OpenFX image effect API for one loaded plug-in and records breaches
 * of the API's rules instead of stopping at them. A caller loads the library with Binary, hands an
 * OfxPlugin to Host::Start, runs RenderFrame or PushButton, and ends with Stop while the library
 * is still loaded. Actions go out through Host::Call, and during one the plug-in calls back into
 * the suite tables, whose plain functions find the host through g_host. Handles are the addresses
 * of the host's own objects, so these must stay where they are while the plug-in can hold them.
 * The name of the running action is the shared state that decides which suite calls are allowed.
 */
#include "ofx_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "layout.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace ofxsim {

namespace {

// Suite calls carry no pointer to their host, so the functions look here. Host's constructor sets
// it, which means that building a second Host redirects the callbacks of a plug-in still running
// under the first.
Host *g_host = nullptr;  // the host the suites serve; one at a time
// Bytes kept before the first and after the last pixel row in an image buffer. CheckOutput
// compares the whole buffer, so writes that stray this far still land in memory the host owns and
// get reported.
constexpr size_t kGuard = 64;
// GetImage fills the whole buffer with this value before it copies any picture in, so guards, row
// padding and the pixels of an output image all start out with it.
constexpr uint8_t kGuardByte = 0xA5;

// ---- binary -----------------------------------------------------------------

}  // namespace

// Loads the library and looks up the two functions through which an OpenFX binary lists its
// plug-ins. The constructor either leaves both pointers set or throws std::runtime_error, so code
// that holds a Binary can call them without a null test.
Binary::Binary(const std::string &path) {
#ifdef _WIN32
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) throw std::runtime_error("cannot load " + path);
  handle_ = module;
  // The detour through a plain void function pointer keeps compilers from warning about a cast
  // between unrelated function types.
  get_number = reinterpret_cast<int (*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "OfxGetNumberOfPlugins")));
  get_plugin = reinterpret_cast<OfxPlugin *(*)(int)>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "OfxGetPlugin")));
#else
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of a
  // later action. RTLD_LOCAL keeps the plug-in's symbols from being used to resolve those of
  // libraries loaded afterwards.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror gives the pending message once and may return null, so it is read into a variable
    // and tested before it is joined to a string.
    const char *why = dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (why ? why : "?"));
  }
  get_number = reinterpret_cast<int (*)()>(dlsym(handle_, "OfxGetNumberOfPlugins"));
  get_plugin = reinterpret_cast<OfxPlugin *(*)(int)>(dlsym(handle_, "OfxGetPlugin"));
#endif
  if (get_number == nullptr || get_plugin == nullptr) {
    throw std::runtime_error(path + " lacks OfxGetNumberOfPlugins or OfxGetPlugin");
  }
}

// The entry points and the OfxPlugin structures they return live inside the library. A Host that
// uses them has to be stopped before this runs, or its next action would jump into unmapped code.
Binary::~Binary() {
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

// Picks the binary to load: the environment variable if it is set and not empty, otherwise the
// bundle beside the commands folder, with the subfolder that OpenFX bundles use for the platform.
// Nothing here tests that the file exists; a wrong path shows up as the exception from Binary.
std::string Binary::DefaultPath() {
  const char *env = std::getenv("MORVALEN_OFX_BINARY");
  if (env != nullptr && env[0] != '\0') return env;
  // Beside the command the user ran, also for the program behind a launcher.
  const std::string folder = mlayout::CommandsFolder(mlayout::ExecutableFolder());
#ifdef _WIN32
  return folder + "\\Morvalen.ofx.bundle\\Contents\\Win64\\Morvalen.ofx";
#else
  return folder + "/Morvalen.ofx.bundle/Contents/Linux-x86-64/Morvalen.ofx";
#endif
}

// Bytes in one channel. Whatever is neither byte nor short counts as float, so an unknown depth
// string also gives 4. An RGBA pixel of shorts thus takes 2 * 4 = 8 bytes.
int ChannelBytes(const std::string &depth) {
  if (depth == kOfxBitDepthByte) return 1;
  if (depth == kOfxBitDepthShort) return 2;
  return 4;
}

// ---- property sets ------------------------------------------------------------

void PropertySet::Declare(const std::string &name, Type type, int dimension, bool writable) {
  // An existing entry is reused and only its schema fields change, so values stored earlier
  // survive a second Declare. A dimension of 0 means no fixed upper limit, since Access compares
  // the index with the dimension only when that is above 0.
  Property &p = properties[name];
  p.type = type;
  p.dimension = dimension;
  p.writable = writable;
}
// The host's own setters go round the checks in Access, so they can fill properties that are
// read-only to the plug-in. Each replaces the whole list of values. They don't compare types: the
// property has to be declared with the matching type, because CountOf looks only at the list that
// the declared type selects.
void PropertySet::SetString(const std::string &name, std::vector<std::string> values) {
  properties[name].strings = std::move(values);
}
void PropertySet::SetInt(const std::string &name, std::vector<int> values) {
  properties[name].ints = std::move(values);
}
void PropertySet::SetDouble(const std::string &name, std::vector<double> values) {
  properties[name].doubles = std::move(values);
}
// A null value still makes a list of one element. That is what lets a plug-in read index 0 of its
// instance data before it has stored anything there.
void PropertySet::SetPointer(const std::string &name, void *value) {
  properties[name].pointers = {value};
}
// Null means the property was not declared on this set. Callers that use the result without a test
// depend on a schema function or a Declare having run first.
const Property *PropertySet::Find(const std::string &name) const {
  const auto it = properties.find(name);
  return it == properties.end() ? nullptr : &it->second;
}

namespace {

const char *TypeName(Type t) {
  switch (t) {
    case Type::kInt:
      return "int";
    case Type::kDouble:
      return "double";
    case Type::kString:
      return "string";
    default:
      return "pointer";
  }
}

// The number of values stored now, not the declared dimension. A property that was declared but
// not filled counts 0, so even a read at index 0 is refused by Access as a bad index.
size_t CountOf(const Property &p) {
  switch (p.type) {
    case Type::kInt:
      return p.ints.size();
    case Type::kDouble:
      return p.doubles.size();
    case Type::kString:
      return p.strings.size();
    default:
      return p.pointers.size();
  }
}

// Turns a handle back into the property set whose address it is. Known is asked before the cast,
// so a stale or invented handle becomes a violation and is not dereferenced. Null tells the caller
// to return a bad-handle status.
PropertySet *SetOf(OfxPropertySetHandle h, const char *call) {
  Host *host = g_host;
  if (h == nullptr || !host->Known(h)) {
    host->Violation(std::string(call) + " on a property set the host never gave");
    return nullptr;
  }
  return reinterpret_cast<PropertySet *>(h);
}

// The checks every access makes; the property, or null with *status set.
Property *Access(OfxPropertySetHandle h, const char *name, Type type, int index, bool write,
                 const char *call, OfxStatus *status) {
  Host *host = g_host;
  // Counting comes before all checks, so a call that is refused further down still takes a number.
  // The numbering that fail_call refers to would shift otherwise.
  if (host->Fail(call)) {
    *status = Host::kFault;
    return nullptr;
  }
  PropertySet *set = SetOf(h, call);
  if (set == nullptr || name == nullptr) {
    *status = kOfxStatErrBadHandle;
    return nullptr;
  }
  const auto it = set->properties.find(name);
  if (it == set->properties.end()) {
    // Reading a property a host lacks is how a plug-in asks; writing one is an error.
    if (write)
      host->Violation(std::string(call) + " of unknown property " + name + " on " + set->kind);
    *status = kOfxStatErrUnknown;
    return nullptr;
  }
  Property &p = it->second;
  // Types have to match exactly; nothing is converted. Reading an int property as a double is
  // reported, not answered with a rounded or widened value.
  if (p.type != type) {
    host->Violation(std::string(call) + " of " + name + " (" + TypeName(p.type) + ") as " +
                    TypeName(type));
    *status = kOfxStatErrValue;
    return nullptr;
  }
  if (write && !p.writable) {
    host->Violation(std::string(call) + " of read-only " + name + " on " + set->kind);
    *status = kOfxStatErrValue;
    return nullptr;
  }
  // The word in kind covers effect, clip and parameter descriptors. It also matches the host
  // descriptor, but everything declared there is read-only and was refused by the test before this
  // one. Instances don't match, so their writable properties can be set in other actions too.
  if (write && set->kind.find("descriptor") != std::string::npos && !host->in_describe()) {
    host->Violation(std::string(call) + " of descriptor property " + name + " outside describe");
    *status = kOfxStatErrValue;
    return nullptr;
  }
  // A write may go one past the stored values, which appends, while a read may not. With dimension
  // 3 and two values stored, writing index 2 is accepted, reading index 2 is refused, and writing
  // index 3 is refused by the dimension. The test for a negative index stands first so that the
  // casts to size_t never see one.
  const bool bad_index = index < 0 || (p.dimension > 0 && index >= p.dimension) ||
                         (!write && static_cast<size_t>(index) >= CountOf(p)) ||
                         (write && static_cast<size_t>(index) > CountOf(p));
  if (bad_index) {
    host->Violation(std::string(call) + " of " + name + " at index " + std::to_string(index));
    *status = kOfxStatErrBadIndex;
    return nullptr;
  }
  *status = kOfxStatOK;
  return &p;
}

// Relies on Access having limited the index to at most the current size: an index equal to the
// size appends, a smaller one overwrites. Called without that check, a larger index would write
// outside the vector.
template <typename T>
void Store(std::vector<T> &v, int index, T value) {
  if (static_cast<size_t>(index) == v.size()) {
    v.push_back(value);
  } else {
    v[static_cast<size_t>(index)] = value;
  }
}

// Access sets the status on each of its return paths, so s can be returned without an initial
// value. The other single-value setters and getters share this pattern: a null property means the
// status already holds the reason.
OfxStatus PropSetPointer(OfxPropertySetHandle h, const char *n, int i, void *v) {
  OfxStatus s;
  if (Property *p = Access(h, n, Type::kPointer, i, true, "propSetPointer", &s))
    Store(p->pointers, i, v);
  return s;
}
OfxStatus PropSetString(OfxPropertySetHandle h, const char *n, int i, const char *v) {
  OfxStatus s;
  // Turned away ahead of Access because a std::string can't be built from null. Such a call is not
  // counted by Fail and leaves no violation, only the status.
  if (v == nullptr) return kOfxStatErrValue;
  if (Property *p = Access(h, n, Type::kString, i, true, "propSetString", &s)) {
    // The text is copied, so the plug-in may reuse or free its buffer as soon as the call returns.
    Store(p->strings, i, std::string(v));
  }
  return s;
}
OfxStatus PropSetDouble(OfxPropertySetHandle h, const char *n, int i, double v) {
  OfxStatus s;
  if (Property *p = Access(h, n, Type::kDouble, i, true, "propSetDouble", &s))
    Store(p->doubles, i, v);
  return s;
}
OfxStatus PropSetInt(OfxPropertySetHandle h, const char *n, int i, int v) {
  OfxStatus s;
  if (Property *p = Access(h, n, Type::kInt, i, true, "propSetInt", &s)) Store(p->ints, i, v);
  return s;
}
// Stores the values one at a time through the single setter, so each element passes all of Access
// and takes its own number in Fail: setting three doubles counts as three calls. An error at one
// element leaves the earlier ones stored. Elements beyond count stay as they were; writing two
// strings over three keeps the third.
template <typename T, typename Set>
OfxStatus SetN(OfxPropertySetHandle h, const char *n, int count, const T *v, Set set) {
  if (count <= 0 || v == nullptr) return kOfxStatErrValue;
  for (int i = 0; i < count; ++i) {
    // kOfxStatOK is zero, so any other status ends the loop and goes back to the plug-in.
    if (const OfxStatus s = set(h, n, i, v[i])) return s;
  }
  return kOfxStatOK;
}
OfxStatus PropSetPointerN(OfxPropertySetHandle h, const char *n, int c, void *const *v) {
  return SetN(h, n, c, v, PropSetPointer);
}
OfxStatus PropSetStringN(OfxPropertySetHandle h, const char *n, int c, const char *const *v) {
  return SetN(h, n, c, v, PropSetString);
}
OfxStatus PropSetDoubleN(OfxPropertySetHandle h, const char *n, int c, const double *v) {
  return SetN(h, n, c, v, PropSetDouble);
}
OfxStatus PropSetIntN(OfxPropertySetHandle h, const char *n, int c, const int *v) {
  return SetN(h, n, c, v, PropSetInt);
}
OfxStatus PropGetPointer(OfxPropertySetHandle h, const char *n, int i, void **v) {
  OfxStatus s;
  if (v == nullptr) return kOfxStatErrValue;
  if (Property *p = Access(h, n, Type::kPointer, i, false, "propGetPointer", &s))
    *v = p->pointers[i];
  return s;
}
// Hands out the buffer of the stored string itself, without a copy. The pointer lasts only until
// that value is changed or its property set goes away, and the plug-in must not write through it
// although the API's type lacks const.
OfxStatus PropGetString(OfxPropertySetHandle h, const char *n, int i, char **v) {
  OfxStatus s;
  if (v == nullptr) return kOfxStatErrValue;
  if (Property *p = Access(h, n, Type::kString, i, false, "propGetString", &s)) {
    *v = const_cast<char *>(p->strings[i].c_str());
  }
  return s;
}
OfxStatus PropGetDouble(OfxPropertySetHandle h, const char *n, int i, double *v) {
  OfxStatus s;
  if (v == nullptr) return kOfxStatErrValue;
  if (Property *p = Access(h, n, Type::kDouble, i, false, "propGetDouble", &s)) *v = p->doubles[i];
  return s;
}
OfxStatus PropGetInt(OfxPropertySetHandle h, const char *n, int i, int *v) {
  OfxStatus s;
  if (v == nullptr) return kOfxStatErrValue;
  if (Property *p = Access(h, n, Type::kInt, i, false, "propGetInt", &s)) *v = p->ints[i];
  return s;
}
// Reads element by element through the single getter, so asking for more values than are stored is
// an error and not a short read. A count of 4 on a property with two values fills v[0] and v[1],
// then returns the bad-index status for index 2.
template <typename T, typename Get>
OfxStatus GetN(OfxPropertySetHandle h, const char *n, int count, T *v, Get get) {
  if (count <= 0 || v == nullptr) return kOfxStatErrValue;
  for (int i = 0; i < count; ++i) {
    if (const OfxStatus s = get(h, n, i, &v[i])) return s;
  }
  return kOfxStatOK;
}
OfxStatus PropGetPointerN(OfxPropertySetHandle h, const char *n, int c, void **v) {
  return GetN(h, n, c, v, PropGetPointer);
}
OfxStatus PropGetStringN(OfxPropertySetHandle h, const char *n, int c, char **v) {
  return GetN(h, n, c, v, PropGetString);
}
OfxStatus PropGetDoubleN(OfxPropertySetHandle h, const char *n, int c, double *v) {
  return GetN(h, n, c, v, PropGetDouble);
}
OfxStatus PropGetIntN(OfxPropertySetHandle h, const char *n, int c, int *v) {
  return GetN(h, n, c, v, PropGetInt);
}
// The suite structure has a slot for every call in the API. Calls this host doesn't offer get a
// stub that reports and refuses, since a null slot would crash the plug-in with nothing recorded.
OfxStatus PropReset(OfxPropertySetHandle, const char *) {
  g_host->Violation("propReset is not used by this plug-in");
  return kOfxStatErrUnsupported;
}
// Goes to the property directly and not through Access, because a caller may ask for the count
// without knowing the type. An unknown name only returns a status, in the same way as a read of an
// unknown property.
OfxStatus PropGetDimension(OfxPropertySetHandle h, const char *n, int *count) {
  if (g_host->Fail(__func__)) return Host::kFault;
  PropertySet *set = SetOf(h, "propGetDimension");
  if (set == nullptr || count == nullptr) return kOfxStatErrBadHandle;
  const Property *p = set->Find(n);
  if (p == nullptr) return kOfxStatErrUnknown;
  *count = static_cast<int>(CountOf(*p));
  return kOfxStatOK;
}

// Filled by position, so the order has to follow the members of OfxPropertySuiteV1. The plug-in
// receives a pointer to this table from FetchSuite.
const OfxPropertySuiteV1 kPropertySuite = {
    PropSetPointer, PropSetString,  PropSetDouble,   PropSetInt,     PropSetPointerN,
    PropSetStringN, PropSetDoubleN, PropSetIntN,     PropGetPointer, PropGetString,
    PropGetDouble,  PropGetInt,     PropGetPointerN, PropGetStringN, PropGetDoubleN,
    PropGetIntN,    PropReset,      PropGetDimension};

// ---- schemas --------------------------------------------------------------------

void DeclareLabels(PropertySet &s, bool writable) {
  // Labels are declared without a value, so reading one before it has been written is an index
  // error and not an empty text.
  s.Declare(kOfxPropLabel, Type::kString, 1, writable);
  s.Declare(kOfxPropShortLabel, Type::kString, 1, writable);
  s.Declare(kOfxPropLongLabel, Type::kString, 1, writable);
}

// Lays out what a plug-in can see and set on its effect descriptor. A property that isn't declared
// here is refused as unknown, so supporting a further one starts with a Declare in this function.
// Most entries have no default, which lets Start tell whether describe filled in the contexts and
// pixel depths.
void EffectDescriptorSchema(PropertySet &s) {
  s.kind = "effect descriptor";
  s.Declare(kOfxPropType, Type::kString, 1, false);
  s.SetString(kOfxPropType, {kOfxTypeImageEffect});
  DeclareLabels(s, true);
  s.Declare(kOfxImageEffectPluginPropGrouping, Type::kString, 1, true);
  s.Declare(kOfxPropPluginDescription, Type::kString, 1, true);
  s.Declare(kOfxPropVersion, Type::kInt, 0, true);
  s.Declare(kOfxPropVersionLabel, Type::kString, 1, true);
  s.Declare(kOfxPluginPropFilePath, Type::kString, 1, false);
  // A fixed text, not the path Binary loaded. A plug-in that looks for files beside its bundle
  // through this property won't find any.
  s.SetString(kOfxPluginPropFilePath, {"/nowhere/Morvalen.ofx.bundle"});
  s.Declare(kOfxImageEffectPropSupportedContexts, Type::kString, 0, true);
  s.Declare(kOfxImageEffectPropSupportedPixelDepths, Type::kString, 0, true);
  for (const char *b :
       {kOfxImageEffectPropSupportsTiles, kOfxImageEffectPropSupportsMultiResolution,
        kOfxImageEffectPropTemporalClipAccess, kOfxImageEffectPropSupportsMultipleClipDepths,
        kOfxImageEffectPropSupportsMultipleClipPARs, kOfxImageEffectPluginPropSingleInstance,
        kOfxImageEffectPluginPropHostFrameThreading,
        kOfxImageEffectPluginPropFieldRenderTwiceAlways}) {
    s.Declare(b, Type::kInt, 1, true);
  }
  s.Declare(kOfxImageEffectPluginRenderThreadSafety, Type::kString, 1, true);
  s.SetString(kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe});
}

// Builds the property set of a parameter, either for its descriptor or for its instance.
// ParamDefine calls it for the former; BuildInstance calls it for the latter, then copies the
// descriptor's values over while it keeps the writable flags chosen here.
void ParamSchema(PropertySet &s, const std::string &type, bool descriptor) {
  s.kind = descriptor ? "parameter descriptor" : "parameter instance";
  s.Declare(kOfxPropType, Type::kString, 1, false);
  s.SetString(kOfxPropType, {descriptor ? kOfxTypeParameter : kOfxTypeParameterInstance});
  s.Declare(kOfxPropName, Type::kString, 1, false);
  s.Declare(kOfxParamPropType, Type::kString, 1, false);
  s.SetString(kOfxParamPropType, {type});
  DeclareLabels(s, true);
  s.Declare(kOfxParamPropHint, Type::kString, 1, true);
  s.Declare(kOfxParamPropEnabled, Type::kInt, 1, true);
  s.Declare(kOfxParamPropSecret, Type::kInt, 1, true);
  s.Declare(kOfxParamPropEvaluateOnChange, Type::kInt, 1, true);
  for (const char *b : {kOfxParamPropScriptName, kOfxParamPropParent}) {
    // Passing descriptor as the writable flag means these can be set while the plug-in describes
    // itself and are fixed once the instance exists. The labels, hint, enabled and secret
    // properties stay writable in both.
    s.Declare(b, Type::kString, 1, descriptor);
  }
  for (const char *b : {kOfxParamPropAnimates, kOfxParamPropPersistant, kOfxParamPropCanUndo}) {
    s.Declare(b, Type::kInt, 1, descriptor);
  }
  if (type == kOfxParamTypeChoice) {
    // Dimension 0 lets the plug-in append as many options as it likes; the default that goes with
    // them is the index of an option.
    s.Declare(kOfxParamPropChoiceOption, Type::kString, 0, true);
    s.Declare(kOfxParamPropDefault, Type::kInt, 1, true);
  } else if (type == kOfxParamTypeBoolean) {
    s.Declare(kOfxParamPropDefault, Type::kInt, 1, true);
  } else if (type == kOfxParamTypeInteger) {
    for (const char *d : {kOfxParamPropDefault, kOfxParamPropMin, kOfxParamPropMax,
                          kOfxParamPropDisplayMin, kOfxParamPropDisplayMax}) {
      s.Declare(d, Type::kInt, 1, true);
    }
    // A default is stored even if the plug-in sets none, because BuildInstance copies it into the
    // parameter's current value and GetValues reads element 0 of that.
    s.SetInt(kOfxParamPropDefault, {0});
  } else if (type == kOfxParamTypeRGB || type == kOfxParamTypeDouble) {
    // The same five properties serve both types, with three doubles for a colour and one for a
    // plain number. Only the default gets values; the limits stay empty until the plug-in writes
    // them.
    const int n = type == kOfxParamTypeRGB ? 3 : 1;
    for (const char *d : {kOfxParamPropDefault, kOfxParamPropMin, kOfxParamPropMax,
                          kOfxParamPropDisplayMin, kOfxParamPropDisplayMax}) {
      s.Declare(d, Type::kDouble, n, true);
    }
    s.SetDouble(kOfxParamPropDefault, std::vector<double>(static_cast<size_t>(n), 0.0));
  }
  // Choices and booleans start at 0 for the same reason as integers. A push button gets no default
  // at all, which fits that it has no value to read.
  if (type == kOfxParamTypeChoice || type == kOfxParamTypeBoolean)
    s.SetInt(kOfxParamPropDefault, {0});
}

// ---- image effect suite ------------------------------------------------------------

bool IsEffect(const void *h) {
  return h == &g_host->effect_descriptor || h == &g_host->effect_instance;
}

// Because an effect handle already is the address of a property set, the same pointer goes back
// under the other handle type once it has been recognised.
OfxStatus GetPropertySet(OfxImageEffectHandle e, OfxPropertySetHandle *out) {
  if (g_host->Fail(__func__)) return Host::kFault;
  if (!IsEffect(e) || out == nullptr) {
    g_host->Violation("getPropertySet on a handle that is no effect");
    return kOfxStatErrBadHandle;
  }
  *out = reinterpret_cast<OfxPropertySetHandle>(e);
  return kOfxStatOK;
}
// Descriptor and instance share one parameter set. Whether paramDefine or paramGetHandle is
// allowed on it depends on the running action, not on the handle.
OfxStatus GetParamSet(OfxImageEffectHandle e, OfxParamSetHandle *out) {
  if (g_host->Fail(__func__)) return Host::kFault;
  if (!IsEffect(e) || out == nullptr) {
    g_host->Violation("getParamSet on a handle that is no effect");
    return kOfxStatErrBadHandle;
  }
  *out = reinterpret_cast<OfxParamSetHandle>(&g_host->param_set_props);
  return kOfxStatOK;
}
// Sets up the descriptor of a clip and hands it to the plug-in for filling in. It works only on
// the effect descriptor and only while describe-in-context runs; BuildInstance later derives the
// clip's instance properties from what is stored here.
OfxStatus ClipDefine(OfxImageEffectHandle e, const char *name, OfxPropertySetHandle *out) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (e != reinterpret_cast<OfxImageEffectHandle>(&h->effect_descriptor) ||
      h->action != kOfxImageEffectActionDescribeInContext || name == nullptr || out == nullptr) {
    h->Violation("clipDefine outside describe-in-context or on an instance");
    return kOfxStatErrBadHandle;
  }
  // The entry may exist already, with a picture and a connected flag given beforehand. It is then
  // reused, and only its descriptor is filled in here.
  ClipState &c = h->clips[name];
  PropertySet &d = c.descriptor;
  d.host = h;
  d.kind = "clip descriptor";
  d.Declare(kOfxPropType, Type::kString, 1, false);
  d.SetString(kOfxPropType, {kOfxTypeClip});
  d.Declare(kOfxPropName, Type::kString, 1, false);
  d.SetString(kOfxPropName, {name});
  DeclareLabels(d, true);
  d.Declare(kOfxImageEffectPropSupportedComponents, Type::kString, 0, true);
  for (const char *b : {kOfxImageEffectPropSupportsTiles, kOfxImageEffectPropTemporalClipAccess,
                        kOfxImageClipPropOptional, kOfxImageClipPropIsMask}) {
    d.Declare(b, Type::kInt, 1, true);
    d.SetInt(b, {0});
  }
  // Overrides the 0 that the loop has just stored: tile support is the one flag of the four that
  // starts at 1.
  d.SetInt(kOfxImageEffectPropSupportsTiles, {1});
  d.Declare(kOfxImageClipPropFieldExtraction, Type::kString, 1, true);
  d.SetString(kOfxImageClipPropFieldExtraction, {kOfxImageFieldDoubled});
  // Without this the handle about to be returned would be refused by SetOf at its first use.
  h->Adopt(&d);
  *out = reinterpret_cast<OfxPropertySetHandle>(&d);
  return kOfxStatOK;
}
// Compares the handle with the address of each clip the host holds, so an unknown handle is never
// dereferenced. It reports nothing itself; the callers do that on null.
ClipState *ClipOf(OfxImageClipHandle clip) {
  for (auto &entry : g_host->clips) {
    if (reinterpret_cast<OfxImageClipHandle>(&entry.second) == clip) return &entry.second;
  }
  return nullptr;
}
// Looks up a clip by name on the instance. An unknown name gives a status without a violation, so
// a plug-in can use this call to find out whether a clip exists.
OfxStatus ClipGetHandle(OfxImageEffectHandle e, const char *name, OfxImageClipHandle *clip,
                        OfxPropertySetHandle *props) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (e != reinterpret_cast<OfxImageEffectHandle>(&h->effect_instance) || name == nullptr ||
      clip == nullptr) {
    h->Violation("clipGetHandle on a handle that is no instance");
    return kOfxStatErrBadHandle;
  }
  const auto it = h->clips.find(name);
  if (it == h->clips.end()) return kOfxStatErrUnknown;
  *clip = reinterpret_cast<OfxImageClipHandle>(&it->second);
  // The plug-in gets the instance properties here, not the descriptor it filled in: those copies
  // are read-only and include the connection state, components and depth.
  if (props != nullptr) *props = reinterpret_cast<OfxPropertySetHandle>(&it->second.instance);
  return kOfxStatOK;
}
OfxStatus ClipGetPropertySet(OfxImageClipHandle clip, OfxPropertySetHandle *props) {
  if (g_host->Fail(__func__)) return Host::kFault;
  ClipState *c = ClipOf(clip);
  if (c == nullptr || props == nullptr) {
    g_host->Violation("clipGetPropertySet on an unknown clip");
    return kOfxStatErrBadHandle;
  }
  *props = reinterpret_cast<OfxPropertySetHandle>(&c->instance);
  return kOfxStatOK;
}
// Decides whether the plug-in may have an image now, then leaves the building of it to
// Host::GetImage. The requested region is ignored and the whole image is handed out, which fits a
// host that says it doesn't support tiles.
OfxStatus ClipGetImage(OfxImageClipHandle clip, OfxTime time, const OfxRectD *,
                       OfxPropertySetHandle *out) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  ClipState *c = ClipOf(clip);
  if (c == nullptr || out == nullptr) {
    h->Violation("clipGetImage on an unknown clip");
    return kOfxStatErrBadHandle;
  }
  // Images are given out while rendering, or in an instance-changed action that stems from the
  // user. PushButton sets user_edit just around that action, so the flag is false at other times.
  const bool allowed = h->action == kOfxImageEffectActionRender ||
                       (h->action == kOfxActionInstanceChanged && h->user_edit);
  if (!allowed) {
    h->Violation("clipGetImage in " + h->action);
    return kOfxStatErrValue;
  }
  // Time 0 is the frame being rendered and needs no further permission. Another time requires that
  // temporal access is declared on both the effect and the clip, and that the frames-needed action
  // named it: if the plug-in asked for the range 0 to 1, a request at time 2 is a violation.
  if (time != 0.0) {
    const Property *effect = h->effect_descriptor.Find(kOfxImageEffectPropTemporalClipAccess);
    const Property *clip = c->descriptor.Find(kOfxImageEffectPropTemporalClipAccess);
    if (effect->ints.empty() || effect->ints[0] != 1 || clip->ints.empty() || clip->ints[0] != 1) {
      h->Violation("clipGetImage at another time without temporal clip access declared");
      return kOfxStatErrValue;
    }
    if (h->frames_needed.count(time) == 0) {
      h->Violation("clipGetImage at a time the frames-needed action did not ask for");
      return kOfxStatErrValue;
    }
  }
  return h->GetImage(*c, time, out);
}
// A release or an edit's end that fails still counts as done: the plug-in
// has given the image (or the edit) back; only the result is the fault's.
OfxStatus ClipReleaseImage(OfxPropertySetHandle image) {
  Host *h = g_host;
  const bool fault = h->Fail(__func__);
  // Released images stay in this list. A second release therefore still finds its image and is
  // reported by ReleaseImage as a double release, not as a handle the host never gave.
  for (auto &i : h->images) {
    if (reinterpret_cast<OfxPropertySetHandle>(&i->props) == image) {
      const OfxStatus s = h->ReleaseImage(i.get());
      return fault ? Host::kFault : s;
    }
  }
  h->Violation("clipReleaseImage of an image the host never gave");
  return kOfxStatErrBadHandle;
}
OfxStatus ClipGetRegionOfDefinition(OfxImageClipHandle clip, OfxTime, OfxRectD *bounds) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  ClipState *c = ClipOf(clip);
  if (c == nullptr || bounds == nullptr) {
    h->Violation("clipGetRegionOfDefinition on an unknown clip");
    return kOfxStatErrBadHandle;
  }
  // The layout and the pictures are measured in pixels at the render scale, while this call
  // answers in canonical coordinates, hence the division. With an origin of 10, a width of 100 and
  // a scale of 0.5, x runs from 20 to 220.
  const double s = h->render_scale;
  const ClipState &pictured = c->connected ? *c : h->clips["Source"];
  *bounds = {h->layout.origin_x / s, h->layout.origin_y / s,
             (h->layout.origin_x + pictured.picture.width) / s,
             (h->layout.origin_y + pictured.picture.height) / s};
  // An unconnected clip has no extent. The bounds computed above are replaced by an empty
  // rectangle, and the status is still OK.
  if (!c->connected) *bounds = {0, 0, 0, 0};
  return kOfxStatOK;
}
// This call has no status to return, so an injected failure shows up as a request to abort.
// Without one the host never asks the plug-in to stop.
int Abort(OfxImageEffectHandle) { return g_host->Fail(__func__) ? 1 : 0; }
OfxStatus ImageMemoryAlloc(OfxImageEffectHandle, size_t, OfxImageMemoryHandle *) {
  g_host->Violation("image memory is not used by this plug-in");
  return kOfxStatErrUnsupported;
}
OfxStatus ImageMemoryOther(OfxImageMemoryHandle) {
  g_host->Violation("image memory is not used by this plug-in");
  return kOfxStatErrUnsupported;
}
OfxStatus ImageMemoryLock(OfxImageMemoryHandle, void **) {
  g_host->Violation("image memory is not used by this plug-in");
  return kOfxStatErrUnsupported;
}

// The order follows OfxImageEffectSuiteV1. ImageMemoryOther stands in two slots, for freeing and
// for unlocking, because both take just the memory handle.
const OfxImageEffectSuiteV1 kEffectSuite = {GetPropertySet,
                                            GetParamSet,
                                            ClipDefine,
                                            ClipGetHandle,
                                            ClipGetPropertySet,
                                            ClipGetImage,
                                            ClipReleaseImage,
                                            ClipGetRegionOfDefinition,
                                            Abort,
                                            ImageMemoryAlloc,
                                            ImageMemoryOther,
                                            ImageMemoryLock,
                                            ImageMemoryOther};

// ---- parameter suite ------------------------------------------------------------------

Param *ParamOf(OfxParamHandle handle) {
  for (auto &entry : g_host->params) {
    if (reinterpret_cast<OfxParamHandle>(&entry.second) == handle) return &entry.second;
  }
  g_host->Violation("a parameter handle the host never gave");
  return nullptr;
}
// Reports a wrong handle itself. Callers test it first in their conditions, so a foreign set is
// recorded even if another argument is null as well.
bool IsParamSet(OfxParamSetHandle set) {
  if (set == reinterpret_cast<OfxParamSetHandle>(&g_host->param_set_props)) return true;
  g_host->Violation("a parameter set handle the host never gave");
  return false;
}

// Creates a parameter during describe-in-context and returns its descriptor for the plug-in to
// fill in. The tests run from handle to action to type to name, and nothing is stored until all
// have passed, so a refused call leaves the list of parameters as it was.
OfxStatus ParamDefine(OfxParamSetHandle set, const char *type, const char *name,
                      OfxPropertySetHandle *props) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (!IsParamSet(set) || type == nullptr || name == nullptr) return kOfxStatErrBadHandle;
  if (h->action != kOfxImageEffectActionDescribeInContext) {
    h->Violation("paramDefine outside describe-in-context");
    return kOfxStatErrValue;
  }
  const std::string t = type;
  if (t != kOfxParamTypeChoice && t != kOfxParamTypeBoolean && t != kOfxParamTypeRGB &&
      t != kOfxParamTypeDouble && t != kOfxParamTypeInteger && t != kOfxParamTypePushButton) {
    h->Violation("paramDefine of a type this host does not offer: " + t);
    return kOfxStatErrUnknown;
  }
  // A second definition under the same name is refused by status alone. The first one keeps its
  // type and everything set on it.
  if (h->params.count(name) != 0) return kOfxStatErrExists;
  Param &p = h->params[name];
  p.type = t;
  p.descriptor.host = h;
  ParamSchema(p.descriptor, t, true);
  p.descriptor.SetString(kOfxPropName, {name});
  h->Adopt(&p.descriptor);
  if (props != nullptr) *props = reinterpret_cast<OfxPropertySetHandle>(&p.descriptor);
  return kOfxStatOK;
}
// Finds a parameter by name and gives out its instance properties. Asking in a describe action is
// recorded, yet the call goes on and answers, so the plug-in runs further and later breaches show
// up in the same run. An unknown name is only a status.
OfxStatus ParamGetHandle(OfxParamSetHandle set, const char *name, OfxParamHandle *param,
                         OfxPropertySetHandle *props) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (!IsParamSet(set) || name == nullptr || param == nullptr) return kOfxStatErrBadHandle;
  if (h->in_describe()) h->Violation("paramGetHandle in a describe action");
  const auto it = h->params.find(name);
  if (it == h->params.end()) return kOfxStatErrUnknown;
  *param = reinterpret_cast<OfxParamHandle>(&it->second);
  if (props != nullptr) *props = reinterpret_cast<OfxPropertySetHandle>(&it->second.instance);
  return kOfxStatOK;
}
OfxStatus ParamSetGetPropertySet(OfxParamSetHandle set, OfxPropertySetHandle *props) {
  if (g_host->Fail(__func__)) return Host::kFault;
  if (!IsParamSet(set) || props == nullptr) return kOfxStatErrBadHandle;
  *props = reinterpret_cast<OfxPropertySetHandle>(&g_host->param_set_props);
  return kOfxStatOK;
}
OfxStatus ParamGetPropertySet(OfxParamHandle param, OfxPropertySetHandle *props) {
  if (g_host->Fail(__func__)) return Host::kFault;
  Param *p = ParamOf(param);
  if (p == nullptr || props == nullptr) return kOfxStatErrBadHandle;
  *props = reinterpret_cast<OfxPropertySetHandle>(&p->instance);
  return kOfxStatOK;
}
// Writes the current value through the pointers the plug-in passed. How many it takes from the
// argument list follows from the stored value: three double pointers for a colour, one for a
// double, and one int pointer for an integer, boolean or choice. A plug-in that passes fewer or
// others causes undefined behaviour, since variable arguments can't be checked.
OfxStatus GetValues(Param *p, va_list args) {
  if (p->type == kOfxParamTypeRGB || p->type == kOfxParamTypeDouble) {
    for (double v : p->doubles) *va_arg(args, double *) = v;
  } else if (p->type == kOfxParamTypePushButton) {
    g_host->Violation("a value asked of a push button");
    return kOfxStatErrBadHandle;
  } else {
    *va_arg(args, int *) = p->ints.at(0);
  }
  return kOfxStatOK;
}
OfxStatus ParamGetValue(OfxParamHandle param, ...) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  Param *p = ParamOf(param);
  if (p == nullptr) return kOfxStatErrBadHandle;
  // Only recorded, not refused: the value is still returned. In other actions, such as render, the
  // plug-in is held to the call that names a time.
  if (h->action != kOfxActionInstanceChanged) h->Violation("paramGetValue in " + h->action);
  va_list args;
  va_start(args, param);
  const OfxStatus s = GetValues(p, args);
  va_end(args);
  return s;
}
// The time has no effect on the result, because the host keeps a single value per parameter and no
// keyframes. Unlike paramGetValue, this call is accepted in any action.
OfxStatus ParamGetValueAtTime(OfxParamHandle param, OfxTime time, ...) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  Param *p = ParamOf(param);
  if (p == nullptr) return kOfxStatErrBadHandle;
  va_list args;
  va_start(args, time);
  const OfxStatus s = GetValues(p, args);
  va_end(args);
  return s;
}
// Overwrites the stored value and does nothing more: no instance-changed action follows from it.
// Outside the listed actions the call is refused and the value stays, in contrast to
// paramGetValue, which records the breach and goes on.
OfxStatus ParamSetValue(OfxParamHandle param, ...) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  Param *p = ParamOf(param);
  if (p == nullptr) return kOfxStatErrBadHandle;
  const bool allowed =
      h->action == kOfxActionInstanceChanged || h->action == kOfxActionCreateInstance ||
      h->action == kOfxActionBeginInstanceChanged || h->action == kOfxActionEndInstanceChanged ||
      h->action == kOfxActionSyncPrivateData;
  if (!allowed) {
    h->Violation("paramSetValue in " + h->action);
    return kOfxStatErrValue;
  }
  va_list args;
  va_start(args, param);
  if (p->type == kOfxParamTypeRGB || p->type == kOfxParamTypeDouble) {
    // Floating arguments travel through a variable argument list as double, and the number taken
    // equals the number of stored values: three for a colour, one for a double.
    for (double &v : p->doubles) v = va_arg(args, double);
  } else if (p->type != kOfxParamTypePushButton) {
    p->ints.at(0) = va_arg(args, int);
  }
  va_end(args);
  return kOfxStatOK;
}
// Common end of the stubs that follow. The animation calls and paramCopy lead here, since the host
// stores no keys.
OfxStatus Unsupported() {
  g_host->Violation("a parameter call this plug-in has no need of");
  return kOfxStatErrUnsupported;
}
OfxStatus ParamUnused1(OfxParamHandle, OfxTime, ...) { return Unsupported(); }
OfxStatus ParamIntegral(OfxParamHandle, OfxTime, OfxTime, ...) { return Unsupported(); }
OfxStatus ParamNumKeys(OfxParamHandle, unsigned int *) { return Unsupported(); }
OfxStatus ParamKeyTime(OfxParamHandle, unsigned int, OfxTime *) { return Unsupported(); }
OfxStatus ParamKeyIndex(OfxParamHandle, OfxTime, int, int *) { return Unsupported(); }
OfxStatus ParamDeleteKey(OfxParamHandle, OfxTime) { return Unsupported(); }
OfxStatus ParamDeleteAll(OfxParamHandle) { return Unsupported(); }
OfxStatus ParamCopy(OfxParamHandle, OfxParamHandle, OfxTime, const OfxRangeD *) {
  return Unsupported();
}
// How many edits are open. Host's constructor resets it, because it lives outside the object and
// would otherwise carry over from an earlier host; Stop reports it if it isn't back at 0.
int g_edits = 0;
// An injected failure returns before the count goes up, so a failed begin opens no edit. A plug-in
// that then calls paramEditEnd with no other edit open is reported.
OfxStatus ParamEditBegin(OfxParamSetHandle set, const char *name) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (!IsParamSet(set) || name == nullptr) return kOfxStatErrBadHandle;
  if (h->action != kOfxActionInstanceChanged) h->Violation("paramEditBegin in " + h->action);
  ++g_edits;
  return kOfxStatOK;
}
OfxStatus ParamEditEnd(OfxParamSetHandle set) {
  Host *h = g_host;
  const bool fault = h->Fail(__func__);
  if (!IsParamSet(set)) return kOfxStatErrBadHandle;
  if (g_edits == 0) h->Violation("paramEditEnd without paramEditBegin");
  --g_edits;
  return fault ? Host::kFault : kOfxStatOK;
}

// The order follows OfxParameterSuiteV1. ParamUnused1 fills two slots, the derivative and the
// setting of a value at a time, which have the same signature.
const OfxParameterSuiteV1 kParamSuite = {
    ParamDefine,    ParamGetHandle,      ParamSetGetPropertySet, ParamGetPropertySet,
    ParamGetValue,  ParamGetValueAtTime, ParamUnused1,           ParamIntegral,
    ParamSetValue,  ParamUnused1,        ParamNumKeys,           ParamKeyTime,
    ParamKeyIndex,  ParamDeleteKey,      ParamDeleteAll,         ParamCopy,
    ParamEditBegin, ParamEditEnd};

// ---- message suite -----------------------------------------------------------------------

std::string Format(const char *format, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}
// Keeps the message as type, colon and text in the order of arrival, so a test can look at it
// afterwards. The effect handle may be null here, but if one is given it has to be the descriptor
// or the instance.
OfxStatus Message(void *handle, const char *type, const char *, const char *format, ...) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (handle != nullptr && !IsEffect(handle)) h->Violation("message on a handle that is no effect");
  if (type == nullptr || format == nullptr) return kOfxStatErrValue;
  va_list args;
  va_start(args, format);
  h->messages.push_back(std::string(type) + ": " + Format(format, args));
  va_end(args);
  return kOfxStatOK;
}
// There is one slot for a persistent message, and a new text replaces the old one. It stays across
// actions until clearPersistentMessage empties it. A wrong handle is recorded, but the message is
// stored all the same.
OfxStatus SetPersistentMessage(void *handle, const char *type, const char *, const char *format,
                               ...) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (handle != &h->effect_instance) h->Violation("a persistent message needs the instance");
  if (type == nullptr || format == nullptr) return kOfxStatErrValue;
  va_list args;
  va_start(args, format);
  h->persistent_message = Format(format, args);
  va_end(args);
  return kOfxStatOK;
}
OfxStatus ClearPersistentMessage(void *handle) {
  Host *h = g_host;
  if (h->Fail(__func__)) return Host::kFault;
  if (handle != &h->effect_instance) h->Violation("a persistent message needs the instance");
  h->persistent_message.clear();
  return kOfxStatOK;
}
const OfxMessageSuiteV2 kMessageSuite = {Message, SetPersistentMessage, ClearPersistentMessage};

// Gives the plug-in a function table by name and version; it is the one callback that OfxHost
// itself carries. Null stands for an injected failure, a wrong host handle, or a suite or version
// this host lacks, and only the wrong handle counts as a violation among these.
const void *FetchSuite(OfxPropertySetHandle host, const char *name, int version) {
  Host *h = g_host;
  if (h->Fail(__func__)) return nullptr;
  if (host != reinterpret_cast<OfxPropertySetHandle>(&h->host_props)) {
    h->Violation("fetchSuite without the host's own handle");
    return nullptr;
  }
  // Asking outside the load action is recorded, but the suite is still handed out so that the run
  // can go on.
  if (h->action != kOfxActionLoad) h->Violation(std::string("fetchSuite in ") + h->action);
  // A null name can't be turned into a std::string, so it is replaced first; the comparisons below
  // then match no suite.
  const std::string n = name == nullptr ? "" : name;
  if (n == kOfxPropertySuite && version == 1) return &kPropertySuite;
  if (n == kOfxImageEffectSuite && version == 1) return &kEffectSuite;
  if (n == kOfxParameterSuite && version == 1) return &kParamSuite;
  // Version 2 of this suite begins with the one function that makes up version 1, so the same
  // table can answer for both.
  if (n == kOfxMessageSuite && (version == 1 || version == 2)) return &kMessageSuite;
  return nullptr;
}

}  // namespace

// ---- the host -------------------------------------------------------------------

Host::Host() {
  g_host = this;
  g_edits = 0;
  host_props.host = this;
  host_props.kind = "host descriptor";
  PropertySet &h = host_props;
  h.Declare(kOfxPropType, Type::kString, 1, false);
  h.SetString(kOfxPropType, {kOfxTypeImageEffectHost});
  h.Declare(kOfxPropName, Type::kString, 1, false);
  h.SetString(kOfxPropName, {"com.zorvik.StrictTestHost"});
  DeclareLabels(h, false);
  h.Declare(kOfxPropAPIVersion, Type::kInt, 0, false);
  h.SetInt(kOfxPropAPIVersion, {1, 4});
  h.Declare(kOfxImageEffectHostPropIsBackground, Type::kInt, 1, false);
  h.SetInt(kOfxImageEffectHostPropIsBackground, {1});
  // The host says it offers none of these. A plug-in that adapts to its host will then work on
  // whole images of one size and depth at the current time.
  for (const char *b :
       {kOfxImageEffectPropSupportsMultiResolution, kOfxImageEffectPropSupportsTiles,
        kOfxImageEffectPropTemporalClipAccess, kOfxImageEffectPropSupportsMultipleClipDepths,
        kOfxImageEffectPropSupportsMultipleClipPARs}) {
    h.Declare(b, Type::kInt, 1, false);
    h.SetInt(b, {0});
  }
  h.Declare(kOfxImageEffectPropSupportedComponents, Type::kString, 0, false);
  h.SetString(kOfxImageEffectPropSupportedComponents,
              {kOfxImageComponentRGBA, kOfxImageComponentRGB});
  h.Declare(kOfxImageEffectPropSupportedContexts, Type::kString, 0, false);
  h.SetString(kOfxImageEffectPropSupportedContexts,
              {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
  h.Declare(kOfxImageEffectPropSupportedPixelDepths, Type::kString, 0, false);
  h.SetString(kOfxImageEffectPropSupportedPixelDepths,
              {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat});
  // Each set is registered before the plug-in can get hold of its handle; SetOf refuses any that
  // Known doesn't recognise.
  Adopt(&host_props);
  param_set_props.host = this;
  param_set_props.kind = "parameter set";
  param_set_props.Declare(kOfxPluginPropParamPageOrder, Type::kString, 0, true);
  Adopt(&param_set_props);
  effect_descriptor.host = this;
  EffectDescriptorSchema(effect_descriptor);
  Adopt(&effect_descriptor);
  ofx_host.host = reinterpret_cast<OfxPropertySetHandle>(&host_props);
  ofx_host.fetchSuite = FetchSuite;
}

// Clears the global only if it still points here, so destroying an older host doesn't cut off a
// newer one. No action is sent from here: Stop has to be called before, while the plug-in's
// library is loaded.
Host::~Host() {
  if (g_host == this) g_host = nullptr;
}

// Puts the running action in front of the text. Between actions that name is empty, so a breach
// found by the host itself at such a moment starts with the colon.
void Host::Violation(const std::string &what) { violations.push_back(action + ": " + what); }

// Injects one failure into a run. Each call is counted, and the one whose number equals fail_call
// is reported as failed: with fail_call at 5 the fifth fails, and the sixth succeeds again. At 0
// nothing fails but counting goes on, so a plain run shows how many calls there are to try. What
// failed, and in which action, is kept for the caller.
bool Host::Fail(const char *call) {
  ++calls;
  if (fail_call != 0 && calls == fail_call) {
    faulted = true;
    faulted_call = call;
    faulted_action = action;
    return true;
  }
  return false;
}

bool Host::in_describe() const {
  return action == kOfxActionDescribe || action == kOfxImageEffectActionDescribeInContext;
}

// Sends one action to the plug-in and frames it for the suites. The argument sets are named and
// registered for just this call, then images left open are dealt with. The return value is the
// plug-in's own status; callers decide whether a default reply counts as success.
OfxStatus Host::Call(const char *name, const void *handle, PropertySet *in, PropertySet *out) {
  // Must be set before mainEntry runs, because the suite functions test it to decide what the
  // plug-in may do at this moment.
  action = name;
  if (in != nullptr) {
    in->host = this;
    in->kind = std::string("in-args of ") + name;
    Adopt(in);
  }
  if (out != nullptr) {
    out->host = this;
    out->kind = std::string("out-args of ") + name;
    Adopt(out);
  }
  const OfxStatus status =
      plugin_->mainEntry(name, handle, reinterpret_cast<OfxPropertySetHandle>(in),
                         reinterpret_cast<OfxPropertySetHandle>(out));
  // The argument sets are usually locals of the caller and soon gone. Once forgotten, a handle the
  // plug-in has kept is reported as unknown at its next use and not followed into dead memory.
  if (in != nullptr) Forget(in);
  if (out != nullptr) Forget(out);
  // Comes before the action name is cleared, so that the violation tells which action left an
  // image open.
  CheckAllReleased();
  action = "";
  return status;
}

void Host::CheckAllReleased() {
  for (auto &image : images) {
    if (!image->released) {
      Violation("an image not released before the action returned");
      // The image is closed on the plug-in's behalf, so it is reported once and not again after
      // each later action. Its memory stays in the list, where RenderFrame can still compare it.
      image->released = true;
      Forget(&image->props);
      --images_out;
    }
  }
}

// Takes the plug-in from its entry structure to a live instance: set the host, load, describe,
// describe in context, create the instance. It stops at the first failure, leaves the reason in
// failure and returns false; the flags set on the way tell Stop what there is to undo. Violations
// don't make it fail.
bool Host::Start(OfxPlugin *plugin, const std::string &context) {
  plugin_ = plugin;
  if (plugin == nullptr || std::strcmp(plugin->pluginApi, kOfxImageEffectPluginApi) != 0 ||
      plugin->apiVersion != 1) {
    failure = "not an image effect of API version 1";
    return false;
  }
  // Has to come before load, since the plug-in fetches its suites from this structure while it
  // handles that action.
  plugin->setHost(&ofx_host);
  OfxStatus s = Call(kOfxActionLoad, nullptr, nullptr, nullptr);
  // A default reply means that the plug-in has nothing to do for this action, which is fine for
  // load and for creating an instance. The two describe actions must answer OK, because without
  // them there is no effect to run.
  if (s != kOfxStatOK && s != kOfxStatReplyDefault) {
    failure = "load failed: " + std::to_string(s);
    return false;
  }
  loaded_ = true;
  s = Call(kOfxActionDescribe, &effect_descriptor, nullptr, nullptr);
  if (s != kOfxStatOK) {
    failure = "describe failed: " + std::to_string(s);
    return false;
  }
  // Both properties start out without values, so an empty list shows that the plug-in wrote
  // nothing. Find can't return null here, as the schema declared both in the constructor.
  if (effect_descriptor.Find(kOfxImageEffectPropSupportedContexts)->strings.empty() ||
      effect_descriptor.Find(kOfxImageEffectPropSupportedPixelDepths)->strings.empty()) {
    Violation("describe set no contexts or no pixel depths");
  }
  // Declared only after the general describe. A plug-in that asks the descriptor for its context
  // too early gets the answer for an unknown property.
  effect_descriptor.Declare(kOfxImageEffectPropContext, Type::kString, 1, false);
  effect_descriptor.SetString(kOfxImageEffectPropContext, {context});
  PropertySet in;
  in.Declare(kOfxImageEffectPropContext, Type::kString, 1, false);
  in.SetString(kOfxImageEffectPropContext, {context});
  s = Call(kOfxImageEffectActionDescribeInContext, &effect_descriptor, &in, nullptr);
  if (s != kOfxStatOK) {
    failure = "describe in context failed: " + std::to_string(s);
    return false;
  }
  for (const char *mandatory :
       {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName}) {
    // A clip can be in the list only because a picture was given for it. The kind of its
    // descriptor is written by ClipDefine alone, so an empty kind means that the plug-in never
    // defined the clip.
    if (clips.count(mandatory) == 0 || clips[mandatory].descriptor.kind.empty()) {
      Violation(std::string("the context's clip ") + mandatory + " is not defined");
    }
  }
  // Needs the clips and parameters defined in the action before, and has to be done before the
  // next one, in which the plug-in may ask for handles to their instances.
  BuildInstance();
  s = Call(kOfxActionCreateInstance, &effect_instance, nullptr, nullptr);
  if (s != kOfxStatOK && s != kOfxStatReplyDefault) {
    failure = "create instance failed: " + std::to_string(s);
    return false;
  }
  created_ = true;
  return true;
}

// Derives the instance of the effect, its clips and its parameters from what the plug-in
// described, and gives parameters their default as current value. Clip properties become
// read-only, while parameter properties follow the flags for instances in ParamSchema.
void Host::BuildInstance() {
  PropertySet &e = effect_instance;
  e.host = this;
  e.kind = "effect instance";
  e.Declare(kOfxPropType, Type::kString, 1, false);
  e.SetString(kOfxPropType, {kOfxTypeImageEffectInstance});
  e.Declare(kOfxImageEffectPropContext, Type::kString, 1, false);
  e.SetString(kOfxImageEffectPropContext,
              effect_descriptor.Find(kOfxImageEffectPropContext)->strings);
  // The one slot on the effect that belongs to the plug-in: it may keep a pointer to its own data
  // here, and the host doesn't touch it after this.
  e.Declare(kOfxPropInstanceData, Type::kPointer, 1, true);
  e.SetPointer(kOfxPropInstanceData, nullptr);
  e.Declare(kOfxPropIsInteractive, Type::kInt, 1, false);
  e.SetInt(kOfxPropIsInteractive, {0});
  e.Declare(kOfxImageEffectPropSupportsTiles, Type::kInt, 1, true);
  e.SetInt(kOfxImageEffectPropSupportsTiles, {0});
  Adopt(&e);
  for (auto &[name, clip] : clips) {
    PropertySet &c = clip.instance;
    c.host = this;
    c.kind = "clip instance " + name;
    // Everything from the descriptor is copied first, so that the declarations after it can
    // replace or add what is particular to the instance.
    for (const auto &[key, p] : clip.descriptor.properties) {
      c.properties[key] = p;
      c.properties[key].writable = false;
    }
    // The output counts as connected whatever the caller set. Other clips keep the flag they were
    // given, and the result is written back so that later tests need only look at connected.
    const bool output = name == kOfxImageEffectOutputClipName;
    const bool connected = output || clip.connected;
    clip.connected = connected;
    c.Declare(kOfxImageClipPropConnected, Type::kInt, 1, false);
    c.SetInt(kOfxImageClipPropConnected, {connected ? 1 : 0});
    // The output has no picture of its own to go by, so until clip preferences are asked for it
    // takes over whether the source has alpha.
    const bool alpha = output ? clips["Source"].picture.alpha : clip.picture.alpha;
    c.Declare(kOfxImageEffectPropComponents, Type::kString, 1, false);
    c.SetString(kOfxImageEffectPropComponents, {!connected ? kOfxImageComponentNone
                                                : alpha    ? kOfxImageComponentRGBA
                                                           : kOfxImageComponentRGB});
    c.Declare(kOfxImageEffectPropPixelDepth, Type::kString, 1, false);
    c.SetString(kOfxImageEffectPropPixelDepth, {connected ? depth : kOfxBitDepthNone});
    c.Declare(kOfxImageEffectPropPreMultiplication, Type::kString, 1, false);
    c.SetString(kOfxImageEffectPropPreMultiplication, {kOfxImageUnPreMultiplied});
    c.Declare(kOfxImagePropPixelAspectRatio, Type::kDouble, 1, false);
    c.SetDouble(kOfxImagePropPixelAspectRatio, {1.0});
    c.Declare(kOfxImageEffectPropFrameRate, Type::kDouble, 1, false);
    c.SetDouble(kOfxImageEffectPropFrameRate, {24.0});
    c.Declare(kOfxImageEffectPropFrameRange, Type::kDouble, 2, false);
    // The range starts at 0, the time of the clip's main picture, and ends at the last extra
    // frame. Extra frames at -1 and 2 give 0 to 2; a single one at -1 gives 0 to 0, since max
    // keeps the end from falling below the start.
    c.SetDouble(kOfxImageEffectPropFrameRange,
                {0.0, clip.frames.empty() ? 0.0 : std::max(0.0, clip.frames.rbegin()->first)});
    Adopt(&c);
  }
  for (auto &[name, param] : params) {
    param.instance.host = this;
    ParamSchema(param.instance, param.type, false);
    for (const auto &[key, p] : param.descriptor.properties) {
      Property &q = param.instance.properties[key];
      // The descriptor's entry is copied whole, including its writable flag. The flag that
      // ParamSchema chose for the instance is put aside and restored, or parent and script name
      // would stay writable.
      const bool writable = q.writable;
      q = p;
      q.writable = writable;
    }
    // A push button has no default, so its value lists stay untouched; the getters and setters
    // don't read them for that type.
    if (const Property *d = param.descriptor.Find(kOfxParamPropDefault)) {
      param.ints = d->ints;
      param.doubles = d->doubles;
    }
    Adopt(&param.instance);
  }
}

// Undoes Start in reverse order: destroy the instance, then unload. Each step runs only if its
// counterpart succeeded, so this also fits after a Start that failed halfway. An earlier failure
// text is kept, since the first one usually explains those after it.
void Host::Stop() {
  if (created_) {
    const OfxStatus s = Call(kOfxActionDestroyInstance, &effect_instance, nullptr, nullptr);
    if (s != kOfxStatOK && s != kOfxStatReplyDefault && failure.empty()) {
      failure = "destroy instance failed: " + std::to_string(s);
    }
    created_ = false;
  }
  if (loaded_) {
    const OfxStatus s = Call(kOfxActionUnload, nullptr, nullptr, nullptr);
    if (s != kOfxStatOK && s != kOfxStatReplyDefault && failure.empty()) {
      failure = "unload failed: " + std::to_string(s);
    }
    loaded_ = false;
  }
  if (images_out != 0) Violation(std::to_string(images_out) + " images never released");
  if (g_edits != 0) Violation("an edit left open");
}

// Builds a new image for each request, filled from the clip's picture or, for the output, left
// with the guard pattern. The buffer holds a guard, the rows with their padding, and another
// guard. The host keeps ownership, and the plug-in gets only the handle of the image's property
// set.
OfxStatus Host::GetImage(ClipState &clip, OfxTime time, OfxPropertySetHandle *out) {
  const bool output_clip = &clip == &clips[kOfxImageEffectOutputClipName];
  // No violation: the plug-in may ask for an unconnected clip and has to cope with the failed
  // status.
  if (!clip.connected) return kOfxStatFailed;
  if (time != 0.0 && clip.frames.count(time) == 0) return kOfxStatFailed;  // no frame there
  // The output has the size of the source's picture. For the other clips, time 0 stands for the
  // main picture and other times for an extra frame, whose presence was tested just before.
  const Picture &pic = output_clip   ? clips["Source"].picture
                       : time != 0.0 ? clip.frames[time]
                                     : clip.picture;
  // For the output this is what the plug-in asked for in its clip preferences, which RenderFrame
  // has stored, so the channel count can differ from the source's.
  const bool alpha = output_clip ? output.alpha : pic.alpha;
  auto image = std::make_unique<Image>();
  Image &im = *image;
  im.pixel_bytes = ChannelBytes(depth) * (alpha ? 4 : 3);
  im.bounds = {layout.origin_x, layout.origin_y, layout.origin_x + pic.width,
               layout.origin_y + pic.height};
  // Distance from one row to the next, padding included. Ten RGB float pixels take 10 * 12 = 120
  // bytes, and with a padding of 8 the pitch is 128.
  const size_t pitch = static_cast<size_t>(pic.width) * im.pixel_bytes + layout.padding;
  im.memory.assign(2 * kGuard + pitch * static_cast<size_t>(pic.height), kGuardByte);
  // OpenFX points at the bottom row and steps upwards by the row bytes. With negative rows the
  // bottom row is the last one in memory: four rows at a pitch of 128 put it at 64 + 3 * 128 =
  // 448, with a step of -128. The height test keeps an empty picture from giving a negative
  // offset.
  im.first = kGuard + (layout.negative_rows && pic.height > 0 ? pitch * (pic.height - 1) : 0);
  im.row_bytes = layout.negative_rows ? -static_cast<int>(pitch) : static_cast<int>(pitch);
  // Only inputs are filled in. The output keeps the pattern, so that a plug-in reading it finds no
  // picture there and CheckOutput can tell which bytes were written.
  if (!output_clip) {
    const int cb = ChannelBytes(depth);
    for (int y = 0; y < pic.height; ++y) {
      uint8_t *row = im.At(im.bounds.x1, im.bounds.y2 - 1 - y);  // pictures are top row first
      for (int x = 0; x < pic.width; ++x) {
        for (int c = 0; c < (alpha ? 4 : 3); ++c) {
          uint8_t *d = row + static_cast<size_t>(x) * im.pixel_bytes + c * cb;
          const double v = pic.At(x, y, c);
          // Picture values are already in the units of the pixel depth, so they are stored without
          // scaling. The integer casts drop the fraction, turning 254.9 into 254, and a value has
          // to lie in the range of the type.
          if (cb == 1) {
            *d = static_cast<uint8_t>(v);
          } else if (cb == 2) {
            const uint16_t s = static_cast<uint16_t>(v);
            // memcpy and not a typed store, because the padding may leave a row at an address that
            // isn't aligned for the type.
            std::memcpy(d, &s, 2);
          } else {
            const float f = static_cast<float>(v);
            std::memcpy(d, &f, 4);
          }
        }
      }
    }
  }
  PropertySet &p = im.props;
  p.host = this;
  p.kind = "image";
  p.Declare(kOfxPropType, Type::kString, 1, false);
  p.SetString(kOfxPropType, {kOfxTypeImage});
  p.Declare(kOfxImagePropData, Type::kPointer, 1, false);
  p.SetPointer(kOfxImagePropData, im.memory.data() + im.first);
  p.Declare(kOfxImagePropBounds, Type::kInt, 4, false);
  p.SetInt(kOfxImagePropBounds, {im.bounds.x1, im.bounds.y1, im.bounds.x2, im.bounds.y2});
  p.Declare(kOfxImagePropRegionOfDefinition, Type::kInt, 4, false);
  p.SetInt(kOfxImagePropRegionOfDefinition,
           {im.bounds.x1, im.bounds.y1, im.bounds.x2, im.bounds.y2});
  p.Declare(kOfxImagePropRowBytes, Type::kInt, 1, false);
  // With lying_rows the plug-in is told a third of the true row length, for instance 128 in place
  // of 384, which is too short for the pixels of a row. im.row_bytes itself keeps the true value.
  p.SetInt(kOfxImagePropRowBytes, {layout.lying_rows ? im.row_bytes / 3 : im.row_bytes});
  p.Declare(kOfxImageEffectPropPixelDepth, Type::kString, 1, false);
  p.SetString(kOfxImageEffectPropPixelDepth, {depth});
  p.Declare(kOfxImageEffectPropComponents, Type::kString, 1, false);
  p.SetString(kOfxImageEffectPropComponents,
              {alpha ? kOfxImageComponentRGBA : kOfxImageComponentRGB});
  p.Declare(kOfxImageEffectPropPreMultiplication, Type::kString, 1, false);
  p.SetString(kOfxImageEffectPropPreMultiplication, {kOfxImageUnPreMultiplied});
  p.Declare(kOfxImagePropPixelAspectRatio, Type::kDouble, 1, false);
  p.SetDouble(kOfxImagePropPixelAspectRatio, {1.0});
  p.Declare(kOfxImageEffectPropRenderScale, Type::kDouble, 2, false);
  p.SetDouble(kOfxImageEffectPropRenderScale, {render_scale, render_scale});
  p.Declare(kOfxImagePropField, Type::kString, 1, false);
  p.SetString(kOfxImagePropField, {kOfxImageFieldNone});
  p.Declare(kOfxImagePropUniqueIdentifier, Type::kString, 1, false);
  // The index this image is about to take in the list, which sets it apart from those handed out
  // before it.
  p.SetString(kOfxImagePropUniqueIdentifier, {std::to_string(images.size())});
  Adopt(&p);
  im.clip = clip.descriptor.Find(kOfxPropName)->strings.at(0);
  // Snapshot taken after filling and before the plug-in sees the image. RenderFrame and
  // CheckOutput compare against it to find out what was written.
  im.original = im.memory;
  ++images_out;
  *out = reinterpret_cast<OfxPropertySetHandle>(&p);
  // Moving the unique_ptr doesn't move the Image it owns, so the handle just given out and the
  // data pointer in its properties stay valid as the list grows.
  images.push_back(std::move(image));
  return kOfxStatOK;
}

// Ends the plug-in's access to an image but keeps its memory, because RenderFrame examines the
// buffers only after the render action has returned. The handle is forgotten, so reading its
// properties from now on is a violation.
OfxStatus Host::ReleaseImage(Image *image) {
  if (image->released) {
    Violation("an image released twice");
    return kOfxStatErrBadHandle;
  }
  image->released = true;
  Forget(&image->props);
  --images_out;
  return kOfxStatOK;
}

// Runs one frame at time 0 through the actions in the order a host sends them: clip preferences,
// begin sequence, region of definition, regions of interest, frames needed, identity, render, end
// sequence. Start must have succeeded. A null window means the whole source. The result is left in
// output, while identity and output_written tell how it came about.
OfxStatus Host::RenderFrame(const OfxRectI *window_asked, double scale) {
  render_scale = scale;
  identity = false;
  const std::string source_components =
      clips["Source"].picture.alpha ? kOfxImageComponentRGBA : kOfxImageComponentRGB;

  // Clip preferences: the output's components may follow what the plug-in asks.
  {
    // The out arguments are filled with the host's own choice beforehand. A plug-in that answers
    // with the default reply, or changes only some of them, therefore still leaves a complete set
    // to read.
    PropertySet out;
    for (const auto &[name, clip] : clips) {
      // Unconnected clips get no entries, so a plug-in that sets a preference for one of them is
      // reported for writing an unknown property.
      if (!clip.connected) continue;
      out.Declare(std::string("OfxImageClipPropComponents_") + name, Type::kString, 1, true);
      out.SetString(std::string("OfxImageClipPropComponents_") + name,
                    {name == kOfxImageEffectOutputClipName ? source_components
                     : clip.picture.alpha                  ? kOfxImageComponentRGBA
                                                           : kOfxImageComponentRGB});
      out.Declare(std::string("OfxImageClipPropDepth_") + name, Type::kString, 1, true);
      out.SetString(std::string("OfxImageClipPropDepth_") + name, {depth});
      out.Declare(std::string("OfxImageClipPropPAR_") + name, Type::kDouble, 1, true);
      out.SetDouble(std::string("OfxImageClipPropPAR_") + name, {1.0});
    }
    for (const char *n : {kOfxImageEffectPropFrameRate}) out.Declare(n, Type::kDouble, 1, true);
    out.SetDouble(kOfxImageEffectPropFrameRate, {24.0});
    out.Declare(kOfxImageClipPropFieldOrder, Type::kString, 1, true);
    out.SetString(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
    out.Declare(kOfxImageEffectPropPreMultiplication, Type::kString, 1, true);
    out.SetString(kOfxImageEffectPropPreMultiplication, {kOfxImageUnPreMultiplied});
    for (const char *n : {kOfxImageClipPropContinuousSamples, kOfxImageEffectFrameVarying}) {
      out.Declare(n, Type::kInt, 1, true);
      out.SetInt(n, {0});
    }
    const OfxStatus s =
        Call(kOfxImageEffectActionGetClipPreferences, &effect_instance, nullptr, &out);
    if (s != kOfxStatOK && s != kOfxStatReplyDefault) return s;
    const std::string oc =
        out.Find(std::string("OfxImageClipPropComponents_") + kOfxImageEffectOutputClipName)
            ->strings.at(0);
    // GetImage and ReadOutput go by this flag. If the plug-in asks for RGB on an RGBA source, the
    // output image has three channels per pixel, not four.
    output.alpha = oc == kOfxImageComponentRGBA;
  }
  PropertySet seq;
  seq.Declare(kOfxImageEffectPropFrameRange, Type::kDouble, 2, false);
  seq.SetDouble(kOfxImageEffectPropFrameRange, {0.0, 0.0});
  seq.Declare(kOfxImageEffectPropFrameStep, Type::kDouble, 1, false);
  seq.SetDouble(kOfxImageEffectPropFrameStep, {1.0});
  seq.Declare(kOfxPropIsInteractive, Type::kInt, 1, false);
  seq.SetInt(kOfxPropIsInteractive, {0});
  seq.Declare(kOfxImageEffectPropRenderScale, Type::kDouble, 2, false);
  seq.SetDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  for (const char *n :
       {kOfxImageEffectPropSequentialRenderStatus, kOfxImageEffectPropInteractiveRenderStatus}) {
    seq.Declare(n, Type::kInt, 1, false);
    seq.SetInt(n, {0});
  }
  OfxStatus s = Call(kOfxImageEffectActionBeginSequenceRender, &effect_instance, &seq, nullptr);
  if (s != kOfxStatOK && s != kOfxStatReplyDefault) return s;

  PropertySet frame;
  frame.Declare(kOfxPropTime, Type::kDouble, 1, false);
  frame.SetDouble(kOfxPropTime, {0.0});
  frame.Declare(kOfxImageEffectPropRenderScale, Type::kDouble, 2, false);
  frame.SetDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  const Picture &src = clips["Source"].picture;
  // The region handed to the plug-in is in canonical coordinates, the window below in pixels. A
  // source 100 pixels wide at origin 0 and scale 0.5 is 200 units wide here.
  const double rod_default[4] = {layout.origin_x / scale, layout.origin_y / scale,
                                 (layout.origin_x + src.width) / scale,
                                 (layout.origin_y + src.height) / scale};
  OfxRectI window = {layout.origin_x, layout.origin_y, layout.origin_x + src.width,
                     layout.origin_y + src.height};
  {
    PropertySet out;
    out.Declare(kOfxImageEffectPropRegionOfDefinition, Type::kDouble, 4, true);
    out.SetDouble(kOfxImageEffectPropRegionOfDefinition,
                  {rod_default[0], rod_default[1], rod_default[2], rod_default[3]});
    s = Call(kOfxImageEffectActionGetRegionOfDefinition, &effect_instance, &frame, &out);
    if (s != kOfxStatOK && s != kOfxStatReplyDefault) return s;
    const auto &r = out.Find(kOfxImageEffectPropRegionOfDefinition)->doubles;
    const OfxRectI rod = {static_cast<int>(r[0] * scale), static_cast<int>(r[1] * scale),
                          static_cast<int>(r[2] * scale), static_cast<int>(r[3] * scale)};
    // The effect is expected to cover exactly its source, so the answer, turned back into pixels,
    // must equal the full window. This is compared before a narrower window is put in place, as
    // that has no bearing on the region of definition.
    if (rod.x1 != window.x1 || rod.y1 != window.y1 || rod.x2 != window.x2 || rod.y2 != window.y2) {
      Violation("the region of definition is not the source's");
    }
  }
  if (window_asked != nullptr) window = *window_asked;
  last_window = window;
  {
    // A copy, so that the region of interest added here doesn't turn up among the arguments of the
    // later actions that also start from frame.
    PropertySet in = frame;
    in.Declare(kOfxImageEffectPropRegionOfInterest, Type::kDouble, 4, false);
    in.SetDouble(kOfxImageEffectPropRegionOfInterest,
                 {window.x1 / scale, window.y1 / scale, window.x2 / scale, window.y2 / scale});
    PropertySet out;
    for (const auto &[name, clip] : clips) {
      if (name == kOfxImageEffectOutputClipName) continue;
      out.Declare(std::string(kOfxImageClipPropRoI_) + name, Type::kDouble, 4, true);
      // The default for each input is just the render window. An effect that needs more of a clip
      // has to widen its entry.
      out.SetDouble(std::string(kOfxImageClipPropRoI_) + name,
                    {window.x1 / scale, window.y1 / scale, window.x2 / scale, window.y2 / scale});
    }
    s = Call(kOfxImageEffectActionGetRegionsOfInterest, &effect_instance, &in, &out);
    if (s != kOfxStatOK && s != kOfxStatReplyDefault) return s;
    if (clips.count("CleanPlate") != 0 && clips["CleanPlate"].connected) {
      const auto &r = out.Find(std::string(kOfxImageClipPropRoI_) + "CleanPlate")->doubles;
      const Picture &p = clips["CleanPlate"].picture;
      // The plate has to be asked for in full whatever the window is. For a plate from 0 to 100
      // and a window from 10 to 20 at scale 1, the default left unchanged starts at 10, which is
      // greater than 0, and is reported.
      if (r[0] * scale > layout.origin_x || r[1] * scale > layout.origin_y ||
          r[2] * scale < layout.origin_x + p.width || r[3] * scale < layout.origin_y + p.height) {
        Violation("the plate's region of interest is not the whole plate");
      }
    }
  }
  // The current frame is always among those that may be fetched. The set is rebuilt for each
  // render, so times allowed for an earlier one don't carry over.
  frames_needed = {0.0};
  const Property *temporal = effect_descriptor.Find(kOfxImageEffectPropTemporalClipAccess);
  // The question is put only to a plug-in that declared temporal access on its descriptor; for
  // others the set stays at time 0.
  if (!temporal->ints.empty() && temporal->ints[0] == 1) {
    PropertySet out;
    for (const auto &[name, clip] : clips) {
      if (name == kOfxImageEffectOutputClipName) continue;
      out.Declare(std::string("OfxImageClipPropFrameRange_") + name, Type::kDouble, 0, true);
      out.SetDouble(std::string("OfxImageClipPropFrameRange_") + name, {0.0, 0.0});
    }
    s = Call(kOfxImageEffectActionGetFramesNeeded, &effect_instance, &frame, &out);
    if (s != kOfxStatOK && s != kOfxStatReplyDefault) return s;
    const auto &r = out.Find("OfxImageClipPropFrameRange_Source")->doubles;
    if (r.size() % 2 != 0) Violation("frames needed are not pairs");
    // The values are pairs of first and last time, and several ranges may follow each other. The
    // pair -1 and 1 adds -1, 0 and 1. A last value without a partner was reported above and is
    // left out by the loop's condition.
    for (size_t i = 0; i + 1 < r.size(); i += 2) {
      for (double t = r[i]; t <= r[i + 1]; t += 1.0) frames_needed.insert(t);
    }
  }
  PropertySet render = frame;
  render.Declare(kOfxImageEffectPropFieldToRender, Type::kString, 1, false);
  render.SetString(kOfxImageEffectPropFieldToRender, {kOfxImageFieldNone});
  render.Declare(kOfxImageEffectPropRenderWindow, Type::kInt, 4, false);
  render.SetInt(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2});
  {
    PropertySet out;
    out.Declare(kOfxPropName, Type::kString, 1, true);
    out.SetString(kOfxPropName, {""});
    out.Declare(kOfxPropTime, Type::kDouble, 1, true);
    out.SetDouble(kOfxPropTime, {0.0});
    s = Call(kOfxImageEffectActionIsIdentity, &effect_instance, &render, &out);
    // For this action OK means that the effect would change nothing and names the clip to pass
    // through, while the default reply means that it has to be rendered. On identity the named
    // clip's picture becomes the output and no render action is sent.
    if (s == kOfxStatOK) {
      identity = true;
      const std::string from = out.Find(kOfxPropName)->strings.at(0);
      if (clips.count(from) == 0) {
        Violation("identity names no clip: " + from);
        return kOfxStatErrValue;
      }
      const Picture &p = clips[from].picture;
      output = p;
      output.alpha = p.alpha;
    } else if (s != kOfxStatReplyDefault) {
      return s;
    }
  }
  OfxStatus result = kOfxStatOK;
  if (!identity) {
    for (const char *n :
         {kOfxImageEffectPropSequentialRenderStatus, kOfxImageEffectPropInteractiveRenderStatus}) {
      render.Declare(n, Type::kInt, 1, false);
      render.SetInt(n, {0});
    }
    // Marks where this render's images will begin, so that buffers from earlier frames or button
    // presses aren't examined again.
    const size_t before = images.size();
    output_written = false;
    // The result is held back and not returned at once: the buffers are examined even after a
    // failed render, and the sequence still has to be ended.
    result = Call(kOfxImageEffectActionRender, &effect_instance, &render, nullptr);
    // Whatever the result: inputs untouched, nothing written outside the window.
    for (size_t i = before; i < images.size(); ++i) {
      Image &im = *images[i];
      if (im.clip != kOfxImageEffectOutputClipName) {
        // Compares the entire buffer, so a write into an input's padding or guards is found as
        // well as one into its pixels.
        if (im.memory != im.original) Violation("the " + im.clip + " image was written");
        continue;
      }
      CheckOutput(im, window);
      if (im.memory != im.original) output_written = true;
      // The pixels are read back only after success; after a failure output isn't updated from the
      // image.
      if (result == kOfxStatOK) ReadOutput(im);
    }
  }
  s = Call(kOfxImageEffectActionEndSequenceRender, &effect_instance, &seq, nullptr);
  // A failed render takes precedence over whatever ending the sequence returned, so the caller
  // sees the cause that came first.
  if (result == kOfxStatOK && s != kOfxStatOK && s != kOfxStatReplyDefault) result = s;
  return result;
}

// Every byte outside the window's pixels still holds the guard pattern.
void Host::CheckOutput(Image &im, const OfxRectI &window) {
  // Starts from the untouched buffer and copies in what the plug-in left in the window's pixels.
  // The two can then differ only where something was written elsewhere. With a window from x 2 to
  // 4 and 4-byte pixels, 8 bytes per row are accepted, and a change in the pixel at x 4 shows up.
  std::vector<uint8_t> expect = im.original;
  for (int y = window.y1; y < window.y2; ++y) {
    // The window may reach beyond the image. Rows and columns outside the bounds have no pixels in
    // the buffer and are skipped, as their address would lie in the guards or past them.
    if (y < im.bounds.y1 || y >= im.bounds.y2) continue;
    for (int x = std::max(window.x1, im.bounds.x1); x < std::min(window.x2, im.bounds.x2); ++x) {
      // An offset from the start of the buffer, so it works in both copies and for rows that run
      // backwards in memory.
      const size_t at = static_cast<size_t>(im.At(x, y) - im.memory.data());
      std::memcpy(expect.data() + at, im.memory.data() + at, static_cast<size_t>(im.pixel_bytes));
    }
  }
  if (expect != im.memory) Violation("bytes written outside the render window's pixels");
}

// The reverse of the filling loop in GetImage: it brings the bottom-up image back into a picture
// with the top row first. The whole image is read, so pixels outside a narrower render window come
// back as the guard pattern.
void Host::ReadOutput(Image &im) {
  const int w = im.bounds.x2 - im.bounds.x1, h = im.bounds.y2 - im.bounds.y1;
  output.width = w;
  output.height = h;
  // Four values per pixel are kept even for RGB, where the fourth stays at 0 because the loop
  // below reads only three channels.
  output.values.assign(static_cast<size_t>(w) * h * 4, 0.0);
  const int cb = ChannelBytes(depth);
  const int channels = output.alpha ? 4 : 3;
  for (int y = 0; y < h; ++y) {
    const uint8_t *row = im.At(im.bounds.x1, im.bounds.y2 - 1 - y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const uint8_t *d = row + static_cast<size_t>(x) * im.pixel_bytes + c * cb;
        if (cb == 1) {
          output.At(x, y, c) = *d;
        } else if (cb == 2) {
          uint16_t v;
          std::memcpy(&v, d, 2);
          output.At(x, y, c) = v;
        } else {
          float v;
          std::memcpy(&v, d, 4);
          output.At(x, y, c) = v;
        }
      }
    }
  }
}

// Acts out a user pressing a button: begin, instance changed, end, all with the user-edited
// reason. The time is fixed at 0 and the render scale at 1, whatever the last RenderFrame used.
OfxStatus Host::PushButton(const std::string &name) {
  PropertySet in;
  in.Declare(kOfxPropType, Type::kString, 1, false);
  in.SetString(kOfxPropType, {kOfxTypeParameter});
  in.Declare(kOfxPropName, Type::kString, 1, false);
  in.SetString(kOfxPropName, {name});
  in.Declare(kOfxPropChangeReason, Type::kString, 1, false);
  in.SetString(kOfxPropChangeReason, {kOfxChangeUserEdited});
  in.Declare(kOfxPropTime, Type::kDouble, 1, false);
  in.SetDouble(kOfxPropTime, {0.0});
  in.Declare(kOfxImageEffectPropRenderScale, Type::kDouble, 2, false);
  in.SetDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
  PropertySet begin;
  begin.Declare(kOfxPropChangeReason, Type::kString, 1, false);
  begin.SetString(kOfxPropChangeReason, {kOfxChangeUserEdited});
  OfxStatus s = Call(kOfxActionBeginInstanceChanged, &effect_instance, &begin, nullptr);
  if (s != kOfxStatOK && s != kOfxStatReplyDefault) return s;
  // Lets ClipGetImage hand out images during the next action. It is cleared straight after, so
  // that the end action can't fetch any.
  user_edit = true;
  const OfxStatus result = Call(kOfxActionInstanceChanged, &effect_instance, &in, nullptr);
  user_edit = false;
  s = Call(kOfxActionEndInstanceChanged, &effect_instance, &begin, nullptr);
  // The end action is sent even if the change failed, to keep begin and end paired, and the
  // change's status wins. A default reply to the change itself is passed on as it is, so a button
  // that the plug-in ignores can be told from one it handled; a default reply to the end counts as
  // OK.
  return result != kOfxStatOK ? result : (s == kOfxStatReplyDefault ? kOfxStatOK : s);
}

}  // namespace ofxsim
