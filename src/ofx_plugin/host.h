// The host as this shell sees it: the suites fetched at load, typed
// property access, and the shared error rule on OpenFX status codes.
#pragma once

#include <initializer_list>
#include <string>

#include "../status_chain/status_chain.h"
#include "ofx_core.h"
#include "ofx_image_effect.h"
#include "ofx_memory.h"
#include "ofx_message.h"
#include "ofx_param.h"
#include "ofx_property.h"

namespace morvalen {

namespace ofx {

struct Suites {
  const OfxPropertySuiteV1 *property = nullptr;
  const OfxImageEffectSuiteV1 *effect = nullptr;
  const OfxParameterSuiteV1 *param = nullptr;
  const OfxMessageSuiteV2 *message2 = nullptr;  // persistent messages, when the host has them
  const OfxMessageSuiteV1 *message1 = nullptr;
};

// Set by setHost, before load; read-only afterwards.
void SetHost(OfxHost *host);
// Fetches the suites (kOfxActionLoad); fails when a required one is missing.
OfxStatus LoadSuites();
// Each plug-in of the binary loads and unloads; the suites go with the last.
OfxStatus UnloadSuites();
const Suites &Host();

static_assert(kOfxStatOK == 0, "the chain takes the zero code for success");

// Property access on one set, each call chained on `status`.
class Props {
 public:
  Props(OfxPropertySetHandle set, OfxStatus &status) : set_(set), status_(status) {}

  void SetString(const char *name, const char *value, int index = 0);
  void SetStrings(const char *name, std::initializer_list<const char *> values);
  void SetInt(const char *name, int value, int index = 0);
  void SetDouble(const char *name, double value, int index = 0);
  void SetDoubles(const char *name, std::initializer_list<double> values);
  void SetPointer(const char *name, void *value);

  std::string String(const char *name, int index = 0);
  int Int(const char *name, int index = 0);
  double Double(const char *name, int index = 0);
  void *Pointer(const char *name);
  void Ints(const char *name, int count, int *values);
  void Doubles(const char *name, int count, double *values);

 private:
  OfxPropertySetHandle set_;
  OfxStatus &status_;
};

}  // namespace ofx

}  // namespace morvalen
