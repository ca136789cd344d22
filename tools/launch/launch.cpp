/*
 * Works out whether a tool's libraries would fit under the memory limits, and words the refusal
 * when they would not. A thread count and a stack size go into NeedWithMargin, MemoryRefusal
 * compares the result with the limits, and FailureDocument wraps a message as JSON. The functions
 * keep no state between calls and read no environment themselves; the caller passes in the limits,
 * the variable's text and the processor count.
 */
#include "launch.h"

#include <cstdlib>
#include <cstring>

#include "utf8.h"

namespace mlaunch {

int ImageLibraryThreads(const char *openimageio_threads, unsigned processors) {
  if (openimageio_threads != nullptr && *openimageio_threads != '\0') {
    char *end = nullptr;
    const long n = std::strtol(openimageio_threads, &end, 10);
    // The whole text must be a number from 1 to 99999: "8" gives 7, while "8x", "0" and "-2" fall
    // through to the processor count. A value too big for long comes back as LONG_MAX and fails
    // the upper bound.
    if (*end == '\0' && n > 0 && n < 100000) return static_cast<int>(n) - 1;
  }
  // A count of 0, which hardware_concurrency gives when it cannot tell, must not become -1: cast
  // to unsigned in NeedWithMargin, that would be an enormous need.
  return processors > 1 ? static_cast<int>(processors) - 1 : 0;
}

std::uint64_t ThreadStackBytes(std::uint64_t stack_soft_limit, bool unlimited) {
  // One page on top of each stack: a limit of 10000 bytes rounds up to 12288 and gives 16384.
  const std::uint64_t guard = 4096;
  if (unlimited) return (std::uint64_t{2} << 20) + guard;
  // Rounded up to whole pages, as the C library maps it.
  return (stack_soft_limit + 4095) / 4096 * 4096 + guard;
}

Limits NeedWithMargin(const LoadNeed &need, std::uint64_t stack_bytes) {
  const auto with_margin = [&](std::uint64_t fixed) {
    const std::uint64_t bytes = fixed + static_cast<std::uint64_t>(need.threads) * stack_bytes;
    // 300 MB fixed and 4 threads of 25 MB make 400 MB, so 500 MB is asked for.
    return bytes + bytes / 4;
  };
  return {with_margin(need.fixed_address_space), with_margin(need.fixed_data)};
}

std::string Megabytes(std::uint64_t bytes) {
  // Half a megabyte is added before the shift, so this rounds to the nearest: 1.5 MB prints as "2
  // MB".
  return std::to_string((bytes + (std::uint64_t{1} << 19)) >> 20) + " MB";
}

std::optional<std::string> MemoryRefusal(const Limits &limits, const Limits &need) {
  const auto refuse = [](const char *what, std::uint64_t limit, std::uint64_t needed,
                         const char *flag) {
    return std::string("not enough memory: the ") + what + " (" + Megabytes(limit) +
           ") leaves too little to load the image libraries, which need about " +
           Megabytes(needed) + "; raise it (" + flag + ")";
  };
  // An absent value on either side skips the test, and a limit equal to the need passes. When both
  // limits are short, this one is named.
  if (limits.address_space && need.address_space && *limits.address_space < *need.address_space)
    return refuse("address-space limit", *limits.address_space, *need.address_space, "ulimit -v");
  if (limits.data && need.data && *limits.data < *need.data)
    return refuse("data-size limit", *limits.data, *need.data, "ulimit -d");
  return std::nullopt;
}

bool AsksForJson(const std::vector<std::string> &args) {
  for (const std::string &a : args) {
    if (a == "--json") return true;
  }
  return false;
}

namespace {

// A JSON string of `s`, each bad byte as U+FFFD; `bad` says whether there was one.
std::string Quoted(const std::string &s, bool *bad) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = mtool::Utf8Length(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // One replacement per bad byte, then the next byte is judged afresh. The flag is set here but
    // never cleared, so the caller starts it at false.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      *bad = true;
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

std::string Hex(const std::string &s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from turning into negative indexes.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

std::string FailureDocument(const std::string &tool, const std::string &version,
                            const std::vector<std::string> &args, int exit_code,
                            const std::string &message) {
  bool ignored = false;
  std::string line = "  \"command_line\": [";
  std::string bytes;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool bad = false;
    line += std::string(i ? "," : "") + "\n    " + Quoted(args[i], &bad);
    // Keyed by the argument's place in command_line: if the second of two arguments is the single
    // byte ff, the entry is "1": "ff".
    if (bad)
      bytes += std::string(bytes.empty() ? "" : ",") + "\n    \"" + std::to_string(i) + "\": \"" +
               Hex(args[i]) + "\"";
  }
  line += args.empty() ? "]" : "\n  ]";
  const std::string code = std::to_string(exit_code);
  return "{\n  \"tool\": " + Quoted(tool, &ignored) +
         ",\n  \"version\": " + Quoted(version, &ignored) + ",\n" + line +
         ",\n  \"frames\": [],\n  \"warnings\": [],\n  \"failure\": {\n    \"exit_code\": " + code +
         ",\n    \"message\": " + Quoted(message, &ignored) +
         ",\n    \"frame\": null\n  },\n  \"exit_code\": " + code +
         (bytes.empty() ? std::string() : ",\n  \"command_line_bytes\": {" + bytes + "\n  }") +
         "\n}\n";
}

}  // namespace mlaunch
