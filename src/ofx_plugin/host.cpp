/*
 * Fetches the host's function tables by name and version, keeps them in one set for the whole
 * binary and reaches properties through them. SetHost comes first, then LoadSuites; from then on
 * Host() hands out the set, until the last UnloadSuites empties it. Props sends property calls
 * through that set and chains their codes on a status owned by the caller, so a run of calls can
 * be checked once at the end.
 */
#include "host.h"

namespace morvalen {

namespace ofx {

namespace {

OfxHost *g_host = nullptr;
Suites g_suites;
int g_loads = 0;  // plug-ins loaded and not unloaded

// fetchSuite returns an untyped pointer, so the cast checks nothing: Suite must be the struct that
// name and version stand for.
template <typename Suite>
const Suite *Fetch(const char *name, int version) {
  return static_cast<const Suite *>(g_host->fetchSuite(g_host->host, name, version));
}

}  // namespace

void SetHost(OfxHost *host) { g_host = host; }

OfxStatus LoadSuites() {
  if (g_host == nullptr || g_host->fetchSuite == nullptr) return kOfxStatErrMissingHostFeature;
  // Filled in a local copy, so a load that fails leaves g_suites and the count as they were.
  Suites s;
  s.property = Fetch<OfxPropertySuiteV1>(kOfxPropertySuite, 1);
  s.effect = Fetch<OfxImageEffectSuiteV1>(kOfxImageEffectSuite, 1);
  s.param = Fetch<OfxParameterSuiteV1>(kOfxParameterSuite, 1);
  s.message2 = Fetch<OfxMessageSuiteV2>(kOfxMessageSuite, 2);
  // Version 1 is the fallback; having neither message suite does not fail the load.
  if (s.message2 == nullptr) s.message1 = Fetch<OfxMessageSuiteV1>(kOfxMessageSuite, 1);
  if (s.property == nullptr || s.effect == nullptr || s.param == nullptr) {
    return kOfxStatErrMissingHostFeature;
  }
  g_suites = s;
  ++g_loads;
  return kOfxStatOK;
}

OfxStatus UnloadSuites() {
  // With two plug-ins loaded the count goes 2, 1, 0 and the suites are cleared at 0; an extra
  // unload finds 0 and changes nothing.
  if (g_loads > 0 && --g_loads == 0) g_suites = Suites();
  return kOfxStatOK;
}

const Suites &Host() { return g_suites; }

void Props::SetString(const char *name, const char *value, int index) {
  Chain(status_, [&] { return Host().property->propSetString(set_, name, index, value); });
}
void Props::SetStrings(const char *name, std::initializer_list<const char *> values) {
  int i = 0;
  for (const char *v : values) SetString(name, v, i++);
}
void Props::SetInt(const char *name, int value, int index) {
  Chain(status_, [&] { return Host().property->propSetInt(set_, name, index, value); });
}
void Props::SetDouble(const char *name, double value, int index) {
  Chain(status_, [&] { return Host().property->propSetDouble(set_, name, index, value); });
}
void Props::SetDoubles(const char *name, std::initializer_list<double> values) {
  int i = 0;
  for (double v : values) SetDouble(name, v, i++);
}
void Props::SetPointer(const char *name, void *value) {
  Chain(status_, [&] { return Host().property->propSetPointer(set_, name, 0, value); });
}

std::string Props::String(const char *name, int index) {
  char *value = nullptr;
  Chain(status_, [&] { return Host().property->propGetString(set_, name, index, &value); });
  // Copied at once: the host's string lasts only until its next call.
  return status_ == kOfxStatOK && value != nullptr ? std::string(value) : std::string();
}
int Props::Int(const char *name, int index) {
  int value = 0;
  Chain(status_, [&] { return Host().property->propGetInt(set_, name, index, &value); });
  return status_ == kOfxStatOK ? value : 0;
}
double Props::Double(const char *name, int index) {
  double value = 0.0;
  Chain(status_, [&] { return Host().property->propGetDouble(set_, name, index, &value); });
  return status_ == kOfxStatOK ? value : 0.0;
}
void *Props::Pointer(const char *name) {
  void *value = nullptr;
  Chain(status_, [&] { return Host().property->propGetPointer(set_, name, 0, &value); });
  return status_ == kOfxStatOK ? value : nullptr;
}
// On failure the array is not reset as the single getters' results are, so callers fill it
// beforehand and test the status.
void Props::Ints(const char *name, int count, int *values) {
  Chain(status_, [&] { return Host().property->propGetIntN(set_, name, count, values); });
}
void Props::Doubles(const char *name, int count, double *values) {
  Chain(status_, [&] { return Host().property->propGetDoubleN(set_, name, count, values); });
}

}  // namespace ofx

}  // namespace morvalen
