// A strict OpenFX host, written from the published facts alone:
// it loads a plug-in binary, runs the actions in the order a host does and
// refuses what the standard forbids: unknown properties written, a property
// read or written with the wrong type or index, read-only properties
// written, handles it never gave, images fetched outside the actions that may
// fetch them or never released, parameters set during a render. Every
// refusal is also kept as a violation for the test to show. Images come with
// negative row bytes and bounds away from 0,0 when asked, inside guard bytes
// that must stay untouched; any host call can be made to fail in turn.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ofx_core.h"
#include "ofx_image_effect.h"
#include "ofx_memory.h"
#include "ofx_message.h"
#include "ofx_param.h"
#include "ofx_property.h"

namespace ofxsim {

// The plug-in binary loaded as a host loads it (dlopen or LoadLibrary).
class Binary {
 public:
  explicit Binary(const std::string &path);  // throws std::runtime_error
  ~Binary();
  Binary(const Binary &) = delete;
  Binary &operator=(const Binary &) = delete;
  int (*get_number)() = nullptr;
  OfxPlugin *(*get_plugin)(int) = nullptr;
  // MORVALEN_OFX_BINARY, else the bundle's binary for this platform beside the executable.
  static std::string DefaultPath();

 private:
  void *handle_ = nullptr;
};

enum class Type { kInt, kDouble, kString, kPointer };

struct Property {
  Type type = Type::kInt;
  int dimension = 1;  // 0: any number
  bool writable = false;
  std::vector<int> ints;
  std::vector<double> doubles;
  std::vector<std::string> strings;
  std::vector<void *> pointers;
};

class Host;

struct PropertySet {
  Host *host = nullptr;
  std::string kind;  // what it is, for messages
  std::map<std::string, Property> properties;

  // Host-side access, unchecked.
  void Declare(const std::string &name, Type type, int dimension, bool writable);
  void SetString(const std::string &name, std::vector<std::string> values);
  void SetInt(const std::string &name, std::vector<int> values);
  void SetDouble(const std::string &name, std::vector<double> values);
  void SetPointer(const std::string &name, void *value);
  const Property *Find(const std::string &name) const;
};

// An image the host hands out: pixels inside guard bytes.
struct Image {
  PropertySet props;
  std::vector<uint8_t> memory;
  size_t first = 0;  // offset of pixel (x1, y1)
  int row_bytes = 0;
  OfxRectI bounds = {0, 0, 0, 0};
  int pixel_bytes = 0;
  bool released = false;
  std::string clip;
  std::vector<uint8_t> original;  // as handed out
  uint8_t *At(int x, int y) {
    return memory.data() + first + static_cast<std::ptrdiff_t>(y - bounds.y1) * row_bytes +
           static_cast<std::ptrdiff_t>(x - bounds.x1) * pixel_bytes;
  }
};

// What a clip holds for a test: its pixels, top row first, as channel
// values of the depth (0-255, 0-65535 or float), R, G, B, A per pixel.
struct Picture {
  int width = 0, height = 0;
  bool alpha = true;
  std::vector<double> values;  // 4 per pixel, alpha ignored for RGB
  double &At(int x, int y, int c) { return values[(static_cast<size_t>(y) * width + x) * 4 + c]; }
  double At(int x, int y, int c) const {
    return values[(static_cast<size_t>(y) * width + x) * 4 + c];
  }
};

struct ClipState {
  PropertySet descriptor;
  PropertySet instance;
  bool connected = false;
  Picture picture;                   // at time 0
  std::map<double, Picture> frames;  // at other times (temporal access)
  OfxRectI offset = {0, 0, 0, 0};    // bounds origin (x1, y1)
};

struct Param {
  std::string type;
  PropertySet descriptor;
  PropertySet instance;
  std::vector<double> doubles;  // the value, components in order
  std::vector<int> ints;
};

struct Layout {
  bool negative_rows = false;
  int origin_x = 0, origin_y = 0;  // bounds of every image start here
  int padding = 0;                 // bytes past each row's pixels
  bool lying_rows = false;         // row bytes too small for the bounds (a broken host)
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // ---- the run -------------------------------------------------------------
  // Loads, describes, describes in context and creates an instance; false
  // (with `failure`) when any step fails.
  bool Start(OfxPlugin *plugin, const std::string &context);
  // Destroys the instance and unloads; what fails is kept in `failure`.
  void Stop();
  // Clip preferences, begin sequence, RoD, RoI, is identity, render, end
  // sequence, for one frame at time 0. The result is the render's status
  // (or kOfxStatOK for an identity, which the host copies itself).
  OfxStatus RenderFrame(const OfxRectI *window, double scale);
  OfxStatus PushButton(const std::string &name);

  // ---- what the test sets up --------------------------------------------
  std::string depth = kOfxBitDepthByte;
  Layout layout;
  std::map<std::string, ClipState> clips;
  std::map<std::string, Param> params;
  // The output written by the last render, top row first.
  Picture output;
  bool identity = false;
  bool output_written = false;  // by the last render, anywhere
  OfxRectI last_window = {0, 0, 0, 0};

  // ---- what the host saw --------------------------------------------------
  std::vector<std::string> violations;
  std::string failure;
  std::string persistent_message;
  std::vector<std::string> messages;
  int images_out = 0;  // fetched and not released
  long calls = 0;      // host calls made by the plug-in
  long fail_call = 0;  // this call (1-based) fails with kFault; 0 none
  static constexpr OfxStatus kFault = kOfxStatErrMemory;
  bool faulted = false;  // the failing call was reached
  std::string faulted_call, faulted_action;

  // ---- used by the suites --------------------------------------------------
  void Violation(const std::string &what);
  bool Fail(const char *call);  // counts a call; true when this one is to fail
  bool Known(const void *handle) const { return handles_.count(handle) != 0; }
  void Adopt(const void *handle) { handles_.insert(handle); }
  void Forget(const void *handle) { handles_.erase(handle); }
  std::string action;  // the action running
  bool in_describe() const;
  OfxStatus GetImage(ClipState &clip, OfxTime time, OfxPropertySetHandle *out);
  std::set<double> frames_needed;  // by the last frames-needed action
  OfxStatus ReleaseImage(Image *image);
  PropertySet host_props, effect_descriptor, effect_instance, param_set_props;
  std::map<std::string, std::unique_ptr<Image>> live_images;
  std::vector<std::unique_ptr<Image>> images;
  bool user_edit = false;
  OfxHost ofx_host = {};
  double render_scale = 1.0;

 private:
  OfxStatus Call(const char *action, const void *handle, PropertySet *in, PropertySet *out);
  void BuildInstance();
  void CheckAllReleased();
  void CheckOutput(Image &image, const OfxRectI &window);
  void ReadOutput(Image &image);

  OfxPlugin *plugin_ = nullptr;
  std::set<const void *> handles_;
  bool loaded_ = false, created_ = false;
};

// The channel values the host writes for a depth, as the pixel buffers hold them.
int ChannelBytes(const std::string &depth);

}  // namespace ofxsim
