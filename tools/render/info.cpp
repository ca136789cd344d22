/*
 * Reports what a module says about itself, as text or as one JSON document. PrintModuleInfo has
 * the file checked and then takes one of two ways: a Windows module is parsed for its PiPL
 * resources without being run, a native one is loaded and called through the simulated host. Both
 * ways fill a text buffer and a JSON object side by side, and one of the two is printed at the
 * end. A failure on the way therefore leaves the caller's stream untouched.
 */
#include "info.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "effect_instance.h"
#include "failure.h"
#include "module_file.h"
#include "pipl.h"
#include "report_json.h"
#include "sim.h"
#include "text.h"

namespace mrender {

namespace {

// Reads in binary mode, since the PiPL parser needs the bytes exactly as they are on disk.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw mtool::Failure(mtool::kExitModule,
                         "cannot load module '" + path + "': it cannot be opened");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes each fact twice, to the text and to the JSON, so a new field belongs in both. The
// parser's runtime_error becomes a Failure that names the module.
void PrintPipl(const std::string &path, const std::vector<uint8_t> &file, std::ostream &out,
               nlohmann::ordered_json *j) {
  std::vector<PiplResource> resources;
  try {
    resources = ReadPiplResources(file);
  } catch (const std::runtime_error &e) {
    throw mtool::Failure(mtool::kExitModule, "module '" + path + "': " + e.what());
  }
  out << "Windows module " << path << "\n";
  (*j)["module"] = path;
  (*j)["kind"] = "windows";
  (*j)["pipl"] = nlohmann::ordered_json::array();
  for (const PiplResource &pipl : resources) {
    // A resource is known by name or by number; the JSON value is a string in the first case and a
    // number in the second.
    nlohmann::ordered_json resource = {
        {"resource", pipl.resource_name.empty() ? nlohmann::ordered_json(pipl.resource_id)
                                                : nlohmann::ordered_json(pipl.resource_name)},
        {"language", pipl.language},
        {"version", pipl.version},
        {"properties", nlohmann::ordered_json::array()}};
    for (const PiplProperty &p : pipl.properties) {
      resource["properties"].push_back({{"key", FourCharCode(p.key)},
                                        {"label", PiplKeyLabel(p.key)},
                                        {"vendor", FourCharCode(p.vendor)},
                                        {"value", DescribePiplValue(p)}});
    }
    (*j)["pipl"].push_back(resource);
    out << "PiPL resource "
        << (pipl.resource_name.empty() ? std::to_string(pipl.resource_id) : pipl.resource_name)
        << ", language " << pipl.language << ", version " << pipl.version << ", "
        << pipl.properties.size() << " properties:\n";
    for (const PiplProperty &p : pipl.properties) {
      std::string label = PiplKeyLabel(p.key);
      // Pads to 26 columns so that the values line up. Taking the larger size keeps a longer label
      // from being cut.
      label.resize(std::max<std::size_t>(label.size(), 26), ' ');
      out << "  " << FourCharCode(p.key) << "  " << label << DescribePiplValue(p);
      // The text mentions the vendor only when it differs from 8BIM; the JSON gives it for each
      // property.
      if (FourCharCode(p.vendor) != "8BIM") out << "  (vendor " << FourCharCode(p.vendor) << ")";
      out << "\n";
    }
  }
  out << "(About text and parameters come from the running module: --info with the native "
         "Morvalen.so)\n";
}

// Lines of a text whose lines end in carriage returns, as the host shows them.
void PrintLines(const std::string &text, const std::string &indent, std::ostream &out) {
  std::size_t start = 0;
  // The test is <= because a start equal to the size is still a valid, empty last line: empty text
  // prints one line holding just the indent. For "a\rb" the first pass prints "a" and moves start
  // to 2, the second finds no further break, prints "b" and leaves.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    out << indent << text.substr(start, end == std::string::npos ? end : end - start) << "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string Quoted(const char *gbk) { return "\"" + mtool::Utf8FromGbk(gbk) + "\""; }

// One line per parameter, used by text and JSON alike. Types without a case of their own are given
// by number.
std::string Describe(const PF_ParamDef &def) {
  switch (def.param_type) {
    case PF_Param_POPUP: {
      std::vector<std::string> choices;
      std::string current;
      // The choices come as one string with bars between them. "Low|Mid|High" with default 2 and a
      // declared count of 3 gives "popup, default 2 (Mid); 3 choices: 1 Low 2 Mid 3 High".
      for (const char *c = def.u.pd.u.namesptr; c != nullptr && *c != '\0'; ++c) {
        if (*c == '|') {
          choices.push_back(current);
          current.clear();
        } else {
          current += *c;
        }
      }
      // The last choice has no bar after it, so it is added here; an empty one is dropped.
      if (!current.empty()) choices.push_back(current);
      std::string text = "popup, default " + std::to_string(def.u.pd.dephault);
      const int d = def.u.pd.dephault;
      // Popup values count from 1, hence the d - 1 below. A default outside the list is printed
      // without a name.
      if (d >= 1 && d <= static_cast<int>(choices.size()))
        text += " (" + mtool::Utf8FromGbk(choices[d - 1]) + ")";
      // The count is the one the module declares, while the list comes from the string, so a
      // disagreement between them shows.
      text += "; " + std::to_string(def.u.pd.num_choices) + " choices:";
      for (std::size_t i = 0; i < choices.size(); ++i) {
        text += " " + std::to_string(i + 1) + " " + mtool::Utf8FromGbk(choices[i]);
      }
      return text;
    }
    case PF_Param_LAYER:
      // Two special values stand for no layer and for the layer itself; others are printed as
      // numbers.
      return std::string("layer, default ") + (def.u.ld.dephault == PF_LayerDefault_NONE ? "none"
                                               : def.u.ld.dephault == PF_LayerDefault_MYSELF
                                                   ? "this layer"
                                                   : std::to_string(def.u.ld.dephault));
    case PF_Param_COLOR: {
      const PF_Pixel8 &c = def.u.cd.dephault;
      // The longest result, with all four values at 255, is 62 characters, well inside the buffer.
      char text[96];
      std::snprintf(text, sizeof text,
                    "colour, default alpha %d red %d green %d blue %d (#%02X%02X%02X)", c.alpha,
                    c.red, c.green, c.blue, c.red, c.green, c.blue);
      return text;
    }
    case PF_Param_CHECKBOX: {
      std::string text = std::string("checkbox, default ") + (def.u.bd.dephault ? "on" : "off");
      const char *label = def.u.bd.u.nameptr;
      // The null test comes before Quoted, which would otherwise be handed a null string.
      text += label == nullptr ? ", no label" : ", label " + Quoted(label);
      return text;
    }
    default:
      return "type " + std::to_string(def.param_type);
  }
}

// Calls the module in the order a host does at start-up: global set-up, About, parameter set-up,
// and tear-down once the parameters are described. An error code from one of these calls ends the
// report.
void PrintNative(const std::string &path, std::ostream &out, nlohmann::ordered_json *j) {
  // Declared before the host, so it is destroyed after it: the host holds the module's entry
  // point.
  std::unique_ptr<sim::Module> module;
  try {
    module = std::make_unique<sim::Module>(path);
  } catch (const std::exception &e) {
    throw mtool::Failure(mtool::kExitModule, "cannot load module '" + path + "': " + e.what());
  }
  sim::Host host(module->entry());
  host.logging = false;
  const auto check = [&](PF_Err err, const char *what) {
    if (err != PF_Err_NONE)
      throw mtool::Failure(mtool::kExitModule, std::string(what) + " failed: " + ErrorText(err));
  };

  check(host.GlobalSetup(), "global set-up");
  // A copy, because the version and flags are printed after further calls have gone through the
  // same host.
  const PF_OutData global = host.out_data();
  // Cleared so that a message left by global set-up cannot be taken for the About text.
  std::memset(host.out_data().return_msg, 0, sizeof host.out_data().return_msg);
  check(host.About(), "About");
  // strnlen bounds the length by the array, so a message that fills it without a terminating zero
  // is still read within it.
  const std::string about(host.out_data().return_msg,
                          strnlen(host.out_data().return_msg, sizeof host.out_data().return_msg));
  check(host.ParamsSetup(), "parameter set-up");
  const PF_OutData params_out = host.out_data();

  // The name leads the About text, up to its comma.
  const std::string name = about.substr(0, about.find(','));
  out << "Module " << path << "\n";
  out << "Global set-up\n";
  out << "  name        " << mtool::Utf8FromGbk(name) << " (from the About text)\n";
  out << "  version     " << DescribeVersion(global.my_version) << "\n";
  out << "  out_flags   " << DescribeOutFlags(static_cast<uint32_t>(global.out_flags)) << "\n";
  out << "  out_flags2  " << DescribeOutFlags2(static_cast<uint32_t>(global.out_flags2)) << "\n";
  out << "  category and match name live in the Windows module's PiPL resource "
         "(--info --module Morvalen.aex)\n";
  out << "About\n";
  PrintLines(mtool::Utf8FromGbk(about), "  ", out);
  out << "Parameters (num_params " << params_out.num_params << ", the host's input layer first)\n";
  out << "  0  input layer (the host's)\n";
  (*j)["module"] = path;
  (*j)["kind"] = "native";
  (*j)["name"] = mtool::Utf8FromGbk(name);
  (*j)["version"] = DescribeVersion(global.my_version);
  (*j)["version_packed"] = global.my_version;
  (*j)["out_flags"] = DescribeOutFlags(static_cast<uint32_t>(global.out_flags));
  (*j)["out_flags2"] = DescribeOutFlags2(static_cast<uint32_t>(global.out_flags2));
  (*j)["about"] = mtool::Utf8FromGbk(about);
  (*j)["num_params"] = params_out.num_params;
  (*j)["parameters"] = nlohmann::ordered_json::array();
  // Starts at 1 because index 0 is the host's input layer. The JSON entry uses the value first and
  // the text line then advances it, so the two must stay in this order.
  int index = 1;
  for (const PF_ParamDef &def : host.added_params()) {
    (*j)["parameters"].push_back({{"index", index},
                                  {"id", def.uu.id},
                                  {"name", mtool::Utf8FromGbk(def.name)},
                                  {"description", Describe(def)}});
    out << "  " << index++ << "  id " << def.uu.id << "  " << Quoted(def.name) << "  "
        << Describe(def) << "\n";
  }
  check(host.GlobalSetdown(), "global tear-down");
  // Looked at after tear-down, so that problems noted during that call count too. The first one is
  // reported.
  if (!host.problems().empty()) {
    throw mtool::Failure(mtool::kExitModule,
                         "the module broke the host's rules: " + host.problems().front());
  }
}

}  // namespace

void PrintModuleInfo(const std::string &module_path, std::ostream &out, bool json) {
  // Comes before loading, so a damaged or foreign file is refused with a message instead of being
  // handed to the loader.
  const ModuleKind kind = CheckModuleFile(module_path);
  std::ostringstream text;
  nlohmann::ordered_json j = {{"tool", "morvalen-render"}};
  if (kind == ModuleKind::kWindows) {
    PrintPipl(module_path, ReadFile(module_path), text, &j);
  } else {
    PrintNative(module_path, text, &j);
  }
  if (json) {  // a name that is not UTF-8 gets its bad bytes replaced, and its bytes beside it
    out << mtool::DumpJson(std::move(j));
  } else {
    out << text.str();
  }
}

}  // namespace mrender
