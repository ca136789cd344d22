// The commands in bin/: under a memory limit too low to load a tool's
// libraries each ends in the tool's own words (exit 8, its JSON), never in
// an abort before main; otherwise it becomes the tool, which behaves as if
// run directly.
#include "launch.h"

#include <nlohmann/json.hpp>

#include "layout.h"
#include "report_json.h"
#include "tool_support.h"

namespace tool_test {
namespace {

using nlohmann::json;

const std::string kRender = MORVALEN_RENDER_TOOL, kPlate = MORVALEN_PLATE_TOOL,
                  kFarm = MORVALEN_FARM_TOOL;

json ParseJson(const Result &r) {
  json j = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << Describe(r);
  return j;
}

void WriteTinyFrame(const std::string &path) {
  std::vector<float> pixels(8 * 8 * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = 0.1f;
    pixels[i + 1] = 0.8f;
    pixels[i + 2] = 0.2f;
  }
  WriteImage(path, 8, 8, 3, OIIO::TypeDesc::UINT8, pixels.data(), OIIO::TypeDesc::FLOAT);
}

// Each tool on a tiny frame, with and without its JSON, from a limit far
// too low to load anything to one above what loading needs: an exit 8 in
// the tool's words or the tool's own result, never a signal, never the
// dynamic loader's 127.
TEST(Launch, EveryLimitEndsInTheToolsOwnWords) {
  TempDir dir;
  WriteTinyFrame(dir / "s.png");
  struct Tool {
    std::string path, name;
    std::vector<std::string> args;
    bool has_json;
  };
  const Tool tools[] = {
      {kRender,
       "morvalen-render",
       {dir / "s.png", "--clean-plate", dir / "s.png", "-o", dir / "r.png"},
       true},
      {kPlate, "morvalen-plate", {dir / "s.png", "-o", dir / "p.png"}, true},
      {kFarm, "morvalen-farm", {"--version"}, false},
  };
  for (const Tool &tool : tools) {
    for (const rlim_t kb : {200000, 350000, 420000, 500000, 700000, 900000, 1300000}) {
      for (const bool with_json : {false, true}) {
        if (with_json && !tool.has_json) continue;
        SCOPED_TRACE(tool.name + " under " + std::to_string(kb) + " KB" +
                     (with_json ? " --json" : ""));
        Launch limited;
        limited.address_space = kb << 10;
        std::vector<std::string> args = tool.args;
        if (with_json) args.push_back("--json");
        const Result r = RunToolWith(dir, args, limited, tool.path);
        ASSERT_TRUE(r.code == 0 || r.code == 8) << Describe(r);
        if (kb <= 700000) {  // below what loading needs, at any count of processors
          EXPECT_EQ(r.code, 8) << Describe(r);
          EXPECT_EQ(r.err.rfind(tool.name + ": not enough memory: the address-space limit (", 0),
                    0u)
              << r.err;
          EXPECT_NE(r.err.find("raise it (ulimit -v)"), std::string::npos) << r.err;
        }
        if (kb == 1300000) {
          EXPECT_EQ(r.code, 0) << Describe(r);
        }
        if (with_json) {
          const json j = ParseJson(r);
          EXPECT_EQ(j["tool"], tool.name);
          EXPECT_EQ(j["version"], MORVALEN_RENDER_VERSION);
          EXPECT_EQ(j["exit_code"], r.code);
          if (r.code == 8) {
            EXPECT_EQ(j["failure"]["exit_code"], 8);
            EXPECT_EQ(j["command_line"], json(args));
          }
        } else if (tool.has_json) {
          EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
        }
      }
    }
  }
}

TEST(Launch, ADataLimitTooLowIsRefusedToo) {
  TempDir dir;
  WriteTinyFrame(dir / "s.png");
  for (const std::string &tool : {kRender, kPlate, kFarm}) {
    SCOPED_TRACE(tool);
    Launch limited;
    limited.data = rlim_t{150} << 20;
    const Result r = RunToolWith(dir, {"--version"}, limited, tool);
    EXPECT_EQ(r.code, 8) << Describe(r);
    EXPECT_NE(r.err.find("the data-size limit (150 MB)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(ulimit -d)"), std::string::npos) << r.err;
  }
}

// The refusal's document is the tools' own for a run that ends before it
// starts, text for text, names that are not UTF-8 included.
TEST(Launch, TheRefusalsDocumentIsTheToolsOwn) {
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"shot.png", "-o", "out.png", "--json"},
      {"take\xff\xfe.png", "--json", "quote\" back\\slash\ttab\x01", "\xe6\x97\xa5.png"},
  };
  for (const auto &args : command_lines) {
    const std::string message = "not enough memory: the address-space limit (10 MB) leaves";
    const std::string ours =
        mlaunch::FailureDocument("morvalen-plate", mtool::ToolVersion(), args, 8, message);
    const std::string tools =
        mtool::EarlyFailureJson("morvalen-plate", args, mtool::Failure(8, message));
    EXPECT_EQ(ours, tools);
  }
}

TEST(Launch, WhatLoadingNeeds) {
  // The image library's pool: its own variable when it is a count, else the processors.
  const struct {
    const char *variable;
    unsigned processors;
    int threads;
  } pools[] = {{nullptr, 15, 14}, {"", 64, 63}, {"4", 64, 3}, {"1", 64, 0},
               {"0", 8, 7},       {"-3", 8, 7}, {"4x", 8, 7}, {nullptr, 0, 0}};
  for (const auto &p : pools)
    EXPECT_EQ(mlaunch::ImageLibraryThreads(p.variable, p.processors), p.threads)
        << (p.variable ? p.variable : "unset") << " " << p.processors;

  EXPECT_EQ(mlaunch::ThreadStackBytes(8u << 20, false), (8u << 20) + 4096);
  EXPECT_EQ(mlaunch::ThreadStackBytes(0, true), (2u << 20) + 4096);
  EXPECT_EQ(mlaunch::ThreadStackBytes(1000, false), 4096u + 4096);

  const mlaunch::Limits need = mlaunch::NeedWithMargin({400u << 20, 80u << 20, 10}, 8u << 20);
  EXPECT_EQ(*need.address_space, (480ull << 20) * 5 / 4);
  EXPECT_EQ(*need.data, (160ull << 20) * 5 / 4);

  // Each limit against its own need; an unlimited one never refuses.
  const mlaunch::Limits unlimited{std::nullopt, std::nullopt};
  EXPECT_FALSE(mlaunch::MemoryRefusal(unlimited, need));
  EXPECT_FALSE(mlaunch::MemoryRefusal({*need.address_space, *need.data}, need));
  const auto as = mlaunch::MemoryRefusal({*need.address_space - 1, std::nullopt}, need);
  ASSERT_TRUE(as);
  EXPECT_EQ(*as,
            "not enough memory: the address-space limit (600 MB) leaves too little to load the "
            "image libraries, which need about 600 MB; raise it (ulimit -v)");
  const auto data = mlaunch::MemoryRefusal({std::nullopt, 100u << 20}, need);
  ASSERT_TRUE(data);
  EXPECT_NE(data->find("the data-size limit (100 MB)"), std::string::npos) << *data;
}

// Copies of a command in folders of their own, with the program behind it
// missing, not runnable, or only on PATH.
TEST(Launch, AProgramThatCannotRunIsExit7) {
  TempDir dir;
  for (const std::string &name : {std::string("morvalen-render"), std::string("morvalen-plate")}) {
    SCOPED_TRACE(name);
    const fs::path bin = dir.path() / name / "bin";
    const fs::path programs = dir.path() / name / "libexec" / "morvalen";
    fs::create_directories(bin);
    const fs::path command = bin / name;
    fs::copy_file(name == "morvalen-render" ? kRender : kPlate, command);
    Launch path;  // the real program on PATH and beside the command is never taken
    path.env = {{"PATH", fs::path(kRender).parent_path().parent_path().string() +
                             "/libexec/morvalen:" + std::getenv("PATH")}};
    Result r = RunToolWith(dir, {"--version", "--json"}, path, command);
    EXPECT_EQ(r.code, 7) << Describe(r);
    EXPECT_NE(r.err.find(name + ": cannot run " + programs.string() + "/" + name + ": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ParseJson(r)["exit_code"], 7);

    fs::create_directories(programs);
    { std::ofstream(programs / name) << "not a program\n"; }
    fs::permissions(programs / name, fs::perms::owner_read | fs::perms::owner_write);
    r = RunToolWith(dir, {"--version"}, Launch{}, command);
    EXPECT_EQ(r.code, 7) << Describe(r);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  }
}

// The command becomes the program: its output, exit codes and arguments as
// the program's own, whatever they hold.
TEST(Launch, ArgumentsOutputAndExitCodesPassThrough) {
  TempDir dir;
  WriteTinyFrame(dir / "s.png");
  Result r = RunTool(dir, {"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("morvalen-render ") + MORVALEN_RENDER_VERSION + "\n");
  r = RunToolWith(dir, {"--no-such-flag"}, Launch{}, kPlate);
  EXPECT_EQ(r.code, 2) << Describe(r);
  EXPECT_EQ(r.err.rfind("morvalen-plate: ", 0), 0u) << r.err;
  r = RunToolWith(dir, {"status", "no-such-shot"}, Launch{}, kFarm);
  EXPECT_EQ(r.code, 4) << Describe(r);
  // An argument with spaces, quotes and a byte that is not UTF-8 reaches the program whole.
  const std::string odd = "a b\"c\xff.png";
  r = RunTool(dir, {dir / odd, "--json"});
  EXPECT_EQ(r.code, 3) << Describe(r);
  EXPECT_TRUE(ParseJson(r).contains("command_line_bytes")) << r.out;
  EXPECT_NE(r.err.find("c\xff.png"), std::string::npos) << r.err;
  // The environment too: the module the program loads is named there.
  Launch missing;
  missing.env = {{"MORVALEN_MODULE", dir / "none.so"}};
  r = RunToolWith(dir, {dir / "s.png", "--clean-plate", dir / "s.png", "-o", dir / "o.png"},
                  missing);
  EXPECT_EQ(r.code, 7) << Describe(r);
  EXPECT_NE(r.err.find("none.so"), std::string::npos) << r.err;
}

// The program behind a command finds the modules beside the command, and
// the command that started it.
TEST(Launch, TheProgramFindsWhatIsBesideTheCommand) {
  const std::string bin = fs::path(kRender).parent_path().string();
  EXPECT_EQ(mlayout::CommandsFolder(fs::path(bin).parent_path().string() + "/libexec/morvalen"),
            bin);
  EXPECT_EQ(mlayout::CommandsFolder("/opt/morvalen/libexec/morvalen"), "/opt/morvalen/bin");
  EXPECT_EQ(mlayout::CommandsFolder("/opt/morvalen/bin"), "/opt/morvalen/bin");
  EXPECT_EQ(mlayout::CommandsFolder("/opt/libexec/morvalen2"), "/opt/libexec/morvalen2");
  EXPECT_EQ(mlayout::ProgramBehind("/opt/morvalen/bin/morvalen-plate", "morvalen-plate"),
            "/opt/morvalen/libexec/morvalen/morvalen-plate");
  TempDir dir;
  WriteTinyFrame(dir / "s.png");
  const Result r =
      RunToolWith(dir, {dir / "s.png", "--effect", "-o", dir / "p.png"}, Launch{}, kPlate);
  EXPECT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("made by " + bin + "/MorvalenPlate.so"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tool_test
