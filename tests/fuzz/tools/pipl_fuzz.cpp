// libFuzzer target: the PE/PiPL reader and --info on the bytes of a module
// file. Whatever the bytes, the reader says what is wrong or lists the
// resources, and --info --json writes one document that reads back.
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "failure.h"
#include "fuzz_support.h"
#include "info.h"
#include "pipl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  try {
    for (const mrender::PiplResource &pipl : mrender::ReadPiplResources(file)) {
      for (const mrender::PiplProperty &p : pipl.properties) {
        mrender::PiplKeyLabel(p.key);
        mrender::DescribePiplValue(p);
      }
    }
  } catch (const std::runtime_error &) {
  }
  // A file that is not a PE would be loaded as a native module: never that.
  if (!mrender::LooksLikePe(file)) return 0;
  const std::string path = fuzz_tools::WriteInput("module.aex", data, size);
  for (const bool json : {false, true}) {
    std::ostringstream out;
    try {
      mrender::PrintModuleInfo(path, out, json);
    } catch (const mtool::Failure &) {
      continue;
    }
    if (json && !nlohmann::json::accept(out.str()))
      fuzz_tools::Fault("--info --json wrote a document that does not read back");
  }
  return 0;
}
