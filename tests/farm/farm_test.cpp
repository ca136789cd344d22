// morvalen-farm against a real Slurm cluster booted for the run: the shot
// split over two nodes, the plate made once, retries after a killed task and
// a node gone down, a corrupt frame, and a cancelled shot finished.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cluster.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using farmtest::Command;
using farmtest::Output;
using nlohmann::json;

namespace {

// The cluster's folder lies inside g_root, so the cluster must be destroyed first; TearDown keeps
// that order.
std::unique_ptr<support::TempDir> g_root;
std::unique_ptr<farmtest::Cluster> g_cluster;

// Finds a tool beside the running test binary, whatever the working directory is.
std::string Bin(const std::string &tool) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / tool).string();
}

class ClusterEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, so all tests share one cluster and a test that changes a node
  // must put it back.
  void SetUp() override {
    g_root = std::make_unique<support::TempDir>("morvalen-farm-test");
    // submit notes each shot here, not in the home folder.
    setenv("XDG_STATE_HOME", (*g_root / "xdg").c_str(), 1);
    // Ports are free when chosen but another program may take one before
    // the daemons bind it: a second boot on new ports, then the reason.
    std::string why;
    // Each boot gets a folder of its own, so the second starts without state left by the first.
    // The loop ends as soon as a cluster stands.
    for (int boot = 1; boot <= 2 && !g_cluster; ++boot) {
      try {
        g_cluster =
            std::make_unique<farmtest::Cluster>(*g_root / ("cluster-" + std::to_string(boot)));
      } catch (const std::exception &e) {
        why += e.what() + std::string("\n");
      }
    }
    // Holds the reasons of both failed boots. A fatal failure here makes googletest skip the
    // tests.
    if (!g_cluster) FAIL() << why;
  }
  void TearDown() override {
    // Stops the daemons while the folder they write to still exists.
    g_cluster.reset();
    // MORVALEN_FARM_TEST_KEEP=1 keeps the shots, state folders and daemon logs to look at.
    if (std::getenv("MORVALEN_FARM_TEST_KEEP")) {
      std::cout << "kept " << g_root->path() << "\n";
      // release() gives up the pointer without destroying the TempDir, so its destructor does not
      // run and the reset below finds nothing.
      g_root.release();
    }
    g_root.reset();
  }
};

// Initialized before main, which registers the environment in time for the run; googletest takes
// ownership of the object.
const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// A file that cannot be opened reads as an empty string; ExpectSameFrames relies on that to detect
// a missing frame.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A 40-frame walk (the bundled six frames over and over) in a folder whose
// name a shell would trip over, so that every command the farm writes must
// quote it.
struct Shot {
  explicit Shot(const std::string &name) : folder(*g_root / (name + " \"take\" it's $HOME `x`")) {
    fs::create_directories(folder + "/src");
    // Maps 40 frames onto six samples: 1007 copies sample 1001 again, and 1040 copies 1004, since
    // 39 % 6 is 3.
    for (int f = 1001; f <= 1040; ++f)
      fs::copy_file(
          std::string(MORVALEN_SAMPLES) + "/walk." + std::to_string(1001 + (f - 1001) % 6) + ".png",
          Source(f));
  }
  // Source and Out name one frame's file; the lower-case source and out give the #### pattern the
  // tools take.
  std::string Source(int f) const { return folder + "/src/walk." + std::to_string(f) + ".png"; }
  std::string Out(int f) const { return folder + "/out/even." + std::to_string(f) + ".png"; }
  std::string source() const { return folder + "/src/walk.####.png"; }
  std::string out() const { return folder + "/out/even.####.png"; }
  std::string folder;
};

// Takes the arguments by value, as the program's path is put in front of them.
Output Farm(std::vector<std::string> args) {
  args.insert(args.begin(), Bin("morvalen-farm"));
  return Command(args);
}

json Submit(const Shot &shot, const std::vector<std::string> &extra) {
  // Forty frames in chunks of 5 make 8 tasks. The callers' arguments go last, and some repeat
  // --frames or --chunk, counting on the later value to win.
  std::vector<std::string> args = {"submit",    shot.source(), "-o", shot.out(), "--frames",
                                   "1001-1040", "--chunk",     "5",  "--mkdir",  "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const Output o = Farm(args);
  EXPECT_EQ(o.code, 0) << o.err;
  // The false argument makes a parse error return a discarded value instead of throwing, so the
  // output can be shown in the failure.
  const json ids = json::parse(o.out, nullptr, false);
  if (ids.is_discarded()) ADD_FAILURE() << "submit printed no JSON: " << o.out << o.err;
  return ids;
}

// Output that is not JSON becomes an empty object, on which value() still gives its defaults, so
// the caller's expectations fail instead of an exception ending the test.
json Report(const json &ids) {
  const Output o = Farm({"report", ids.value("job", "")});
  EXPECT_EQ(o.code, 0) << o.err;
  const json r = json::parse(o.out, nullptr, false);
  return r.is_discarded() ? json::object() : r;
}

// Every temporary file anywhere under `folder`: none may outlive a run.
std::vector<std::string> Partials(const std::string &folder) {
  // Returns the paths instead of a count, so a failed comparison with an empty list prints what
  // was left behind.
  std::vector<std::string> found;
  for (const auto &e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().find(".partial-") != std::string::npos)
      found.push_back(e.path());
  return found;
}

// One local morvalen-render of the whole range, the result every farm run must equal.
std::string LocalRender(const Shot &shot, const std::string &into,
                        const std::vector<std::string> &plate, double *seconds = nullptr) {
  // This command line has no --mkdir, so the output folder must exist beforehand.
  fs::create_directories(shot.folder + "/" + into);
  std::vector<std::string> argv = {Bin("morvalen-render"),
                                   shot.source(),
                                   "--frames",
                                   "1001-1040",
                                   "-o",
                                   shot.folder + "/" + into + "/even.####.png",
                                   "--jobs",
                                   "2",
                                   "--quiet"};
  argv.insert(argv.end(), plate.begin(), plate.end());
  const auto start = std::chrono::steady_clock::now();
  const Output o = Command(argv);
  // Times the command alone, without the folder's creation.
  if (seconds) *seconds = Seconds(start);
  EXPECT_EQ(o.code, 0) << o.err;
  return shot.folder + "/" + into;
}

// The reference renders, one per plate, made once for the whole run.
std::string Reference(const std::string &plate) {
  // Keyed by the --clean-plate argument, either "auto" or a path. One reference serves several
  // tests because each Shot starts from the same source frames.
  static std::map<std::string, std::string> made;
  if (!made.count(plate)) {
    static std::vector<std::unique_ptr<Shot>> shots;
    // made.size() numbers the shots, so each plate's reference gets its own folder: "reference 0",
    // then "reference 1".
    shots.push_back(std::make_unique<Shot>("reference " + std::to_string(made.size())));
    made[plate] = LocalRender(*shots.back(), "local", {"--clean-plate", plate});
  }
  return made[plate];
}

// Compares byte for byte. `skip` names one frame to leave out; the default 0 skips none, as frames
// start at 1001.
void ExpectSameFrames(const Shot &shot, const std::string &local, int skip = 0) {
  for (int f = 1001; f <= 1040; ++f) {
    if (f == skip) continue;
    const std::string mine = ReadFile(shot.Out(f));
    // Two missing files would both read as empty and compare equal, so emptiness is checked on its
    // own.
    EXPECT_FALSE(mine.empty()) << "frame " << f << " missing";
    // EXPECT_TRUE on the comparison keeps the images' raw bytes out of the failure message, where
    // EXPECT_EQ would print them.
    EXPECT_TRUE(mine == ReadFile(local + "/even." + std::to_string(f) + ".png"))
        << "frame " << f << " differs";
  }
}

std::set<std::string> Nodes(const json &report) {
  std::set<std::string> nodes;
  // A frame without a node adds an empty name, which makes a comparison with the expected set
  // fail.
  for (const json &f : report.value("frames", json::array())) nodes.insert(f.value("node", ""));
  return nodes;
}

TEST(FarmCluster, FortyFramesOverTwoNodesEqualOneLocalRender) {
  const Shot shot("forty");
  const std::string plate = std::string(MORVALEN_SAMPLES) + "/clean_plate.png";
  double local_seconds = 0;
  // Ends before the farm run starts, so the two timings do not compete for the same CPUs.
  const std::string local = LocalRender(shot, "local", {"--clean-plate", plate}, &local_seconds);

  const auto start = std::chrono::steady_clock::now();
  const json ids = Submit(shot, {"--clean-plate", plate});
  const Output waited = Farm({"wait", ids.value("job", "")});
  const double farm_seconds = Seconds(start);
  ASSERT_EQ(waited.code, 0) << waited.out << waited.err;
  EXPECT_TRUE(ids["plate"].is_null()) << "a plate file given: no plate job";

  ExpectSameFrames(shot, local);
  const json report = Report(ids);
  EXPECT_EQ(report.value("frames_done", 0), 40);
  ASSERT_EQ(report["frames"].size(), 40u);
  for (const json &f : report["frames"]) {
    EXPECT_EQ(f.value("status", ""), "done") << f.dump();
    EXPECT_EQ(f.value("render_status", ""), "rendered") << f.dump();
    EXPECT_TRUE(f.contains("sample_hex")) << f.dump();
  }
  // Equality, not inclusion: both nodes must have rendered something, and no frame may lack its
  // node.
  EXPECT_EQ(Nodes(report), (std::set<std::string>{"n1", "n2"}));
  EXPECT_TRUE(Partials(shot.folder).empty());
  // The render itself: from the first task's start to the last one's end.
  double first = 1e300, last = 0;
  for (const auto &e : fs::recursive_directory_iterator(ids.value("state", "") + "/tasks")) {
    // Folders and anything else that is not a JSON object are passed over.
    const json a = json::parse(ReadFile(e.path()), nullptr, false);
    if (a.is_discarded() || !a.is_object()) continue;
    // The defaults are neutral: a record without "started" or "ended" moves neither end of the
    // span.
    first = std::min(first, a.value("started", 1e300));
    last = std::max(last, a.value("ended", 0.0));
  }
  std::cout << "40 frames: chunks rendered in " << last - first << " s on the farm\n";
  std::cout << "40 frames: farm " << farm_seconds
            << " s (submit to wait, 2 nodes x 2 CPUs), one local "
            << "morvalen-render --jobs 2 " << local_seconds << " s\n";
  const Output status = Farm({"status", ids.value("job", "")});
  EXPECT_NE(status.out.find("40 of 40 frames done"), std::string::npos) << status.out;
}

TEST(FarmCluster, AutoPlateIsMadeOnceAndUsedByEveryChunk) {
  const Shot shot("plate");
  // A plate made locally from the same frames, to be compared byte for byte with the one the farm
  // makes.
  const Output made = Command({Bin("morvalen-plate"), shot.source(), "--frames", "1001-1040", "-o",
                               shot.folder + "/local_plate.png", "--quiet"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string local = Reference("auto");

  const json ids = Submit(shot, {"--clean-plate", "auto"});
  ASSERT_FALSE(ids["plate"].is_null());
  const Output waited = Farm({"wait", ids.value("job", "")});
  ASSERT_EQ(waited.code, 0) << waited.out << waited.err;

  const std::string plate = shot.folder + "/out/even.plate.png";
  EXPECT_TRUE(ReadFile(plate) == ReadFile(shot.folder + "/local_plate.png"));
  const json report = Report(ids);
  // Each frame must name the one shared file, which a chunk making a plate of its own would not.
  for (const json &f : report["frames"]) EXPECT_EQ(f.value("clean_plate", ""), plate) << f.dump();
  EXPECT_EQ(report["plate"].value("attempts", 0), 1);
  ExpectSameFrames(shot, local);
}

// The first morvalen-render of the shot is killed outright while it writes.
TEST(FarmCluster, TaskKilledMidFrameIsRetried) {
  const Shot shot("killed");
  const std::string local = Reference(std::string(MORVALEN_SAMPLES) + "/clean_plate.png");
  // Shared with the killer thread, hence atomic. `killed` holds the victim's process id and, once
  // nonzero, also ends the search.
  std::atomic<bool> stop{false};
  std::atomic<long> killed{0};
  std::thread killer([&] {
    const std::string marker = shot.folder + "/out/";
    while (!stop && killed == 0) {
      std::error_code ec;
      for (const auto &proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename();
        // Only the all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments in cmdline are separated by NUL bytes; std::string keeps them, so find
        // still searches the whole line. The marker limits the match to renders writing to this
        // shot's out folder.
        const std::string cmdline = ReadFile(proc.path() / "cmdline");
        if (cmdline.find("morvalen-render") == std::string::npos ||
            cmdline.find(marker) == std::string::npos)
          continue;
        // Only once it has an output under way, so the kill lands mid-frame.
        bool writing = false;
        // The out folder may not exist yet; with ec the iterator is then already at its end and
        // `writing` stays false.
        for (const auto &e : fs::directory_iterator(marker, ec))
          writing = writing || e.path().filename().string().find(".partial-" + name + "-") !=
                                   std::string::npos;
        if (!writing) continue;
        // Recorded only if the signal was sent; a render that ended in the meantime leaves
        // `killed` at 0 and the search goes on.
        if (kill(std::stol(name), SIGKILL) == 0) killed = std::stol(name);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const json ids = Submit(
      shot,
      {"--clean-plate", std::string(MORVALEN_SAMPLES) + "/clean_plate.png", "--retries", "2"});
  const Output waited = Farm({"wait", ids.value("job", "")});
  // Must be set before the join, or a thread that caught nothing would loop for ever. Both come
  // before the first ASSERT, because returning with the thread still joinable would terminate the
  // program.
  stop = true;
  killer.join();
  ASSERT_NE(killed, 0) << "no render was caught writing";
  ASSERT_EQ(waited.code, 0) << waited.out << waited.err;
  ExpectSameFrames(shot, local);
  EXPECT_EQ(Partials(shot.folder), std::vector<std::string>{});

  int retried = 0;
  const json killed_report = Report(ids);
  for (const json &t : killed_report["tasks"]) retried += t.value("retried", false) ? 1 : 0;
  // Exactly one task was run again; at 5 frames a chunk, that is the "5 retried" expected of
  // status below.
  EXPECT_EQ(retried, 1);
  const Output status = Farm({"status", ids.value("job", "")});
  EXPECT_NE(status.out.find("5 retried"), std::string::npos) << status.out;
}

TEST(FarmCluster, NodeSetDownMidRunHasItsTasksRunElsewhere) {
  const Shot shot("node down");
  const std::string plate = std::string(MORVALEN_SAMPLES) + "/clean_plate.png";
  const std::string local = Reference(plate);
  // Two long tasks, so that one is surely still running on n1 when it goes.
  std::vector<std::string> args = {"--clean-plate", plate, "--chunk", "20"};
  // The later --chunk 20 overrides Submit's 5, giving 1001-1020 and 1021-1040.
  const json ids = Submit(shot, args);
  bool downed = false;
  // Polls for at least 30 s; if no task is seen on n1, `downed` stays false and the test fails
  // further down.
  for (int i = 0; i < 3000 && !downed; ++i) {
    // Prints state and node for the chunk jobs alone, so another job running on n1 is not mistaken
    // for a render.
    const Output q =
        Command({"squeue", "--noheader", "--jobs=" + ids.value("chunks", ""), "--format=%T %N"});
    if (q.out.find("RUNNING n1") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into its frames
      g_cluster->Scontrol({"update", "nodename=n1", "state=down", "reason=farm test"});
      downed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Output waited = Farm({"wait", ids.value("job", "")});
  // The node may be back by itself (it re-registers); resume it if not.
  if (g_cluster->NodeState("n1") != "idle")
    Command({"scontrol", "update", "nodename=n1", "state=resume"});
  // Allows at least 20 s for n1 to return. This comes before the ASSERTs, which could leave the
  // test early and hand the next one a cluster short of a node.
  for (int i = 0; i < 100 && g_cluster->NodeState("n1") != "idle"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(downed) << "no task ran on n1";
  ASSERT_EQ(waited.code, 0) << waited.out << waited.err;
  ExpectSameFrames(shot, local);
  EXPECT_EQ(Partials(shot.folder), std::vector<std::string>{});
  const json report = Report(ids);
  bool rerun_on_n2 = false;
  // The first run is attempt 0, so a frame with a higher attempt on n2 comes from a task that was
  // run again there.
  for (const json &f : report["frames"])
    rerun_on_n2 = rerun_on_n2 || (f.value("attempt", 0) > 0 && f.value("node", "") == "n2");
  EXPECT_TRUE(rerun_on_n2) << report["tasks"].dump();
}

TEST(FarmCluster, CorruptSourceFrameIsNamedAndTheRestRendered) {
  const Shot shot("corrupt");
  const std::string plate = std::string(MORVALEN_SAMPLES) + "/clean_plate.png";
  const std::string local = Reference(plate);
  const std::string whole = ReadFile(shot.Source(1017));
  // Keeps the first third, so the file begins as before but ends early. The temporary stream
  // closes at the end of the statement, so the cut file is complete before submit runs.
  std::ofstream(shot.Source(1017), std::ios::binary | std::ios::trunc)
      << whole.substr(0, whole.size() / 3);

  const json ids = Submit(shot, {"--clean-plate", plate, "--retries", "1"});
  const Output waited = Farm({"wait", ids.value("job", "")});
  EXPECT_EQ(waited.code, 1) << waited.out << waited.err;
  EXPECT_NE(waited.err.find("frame 1017 failed"), std::string::npos) << waited.err;
  ExpectSameFrames(shot, local, 1017);
  // The failed frame must leave no output at all, not even a partial image under its final name.
  EXPECT_FALSE(fs::exists(shot.Out(1017)));

  const json report = Report(ids);
  EXPECT_EQ(report.value("exit_code", 0), 1);
  // Only 1017 is lost: the other four frames of its chunk still count as done.
  EXPECT_EQ(report.value("frames_done", 0), 39);
  ASSERT_EQ(report["failures"].size(), 1u) << report["failures"].dump();
  EXPECT_EQ(report["failures"][0].value("frame", 0), 1017);
  EXPECT_EQ(report["failures"][0].value("exit_code", 0), 3);
  // Frames 1016-1020: the first run and one retry, no more.
  EXPECT_EQ(report["tasks"][3].value("attempts", 0), 2) << report["tasks"].dump();
  const Output status = Farm({"status", ids.value("job", "")});
  EXPECT_NE(status.out.find("1 failed"), std::string::npos) << status.out;
}

TEST(FarmCluster, CancelledShotResubmittedRendersOnlyWhatIsMissing) {
  const Shot shot("cancelled");
  const std::string local = Reference("auto");
  // One running chunk at a time slows the shot down, so the cancel below can arrive while frames
  // are still missing.
  const std::vector<std::string> args = {"--clean-plate", "auto", "--max-running", "1"};
  const json first = Submit(shot, args);
  std::vector<std::string> again = {"submit",   shot.source(), "-o",       shot.out(),
                                    "--frames", "1001-1040",   "--dry-run"};
  again.insert(again.end(), args.begin(), args.end());
  // A dry run made while the first submission is still queued: it has to warn about that job on
  // stderr without adding another.
  const Output twice = Farm(again);
  EXPECT_NE(
      twice.err.find("an earlier run of this shot is still queued (job " + first.value("job", "")),
      std::string::npos)
      << twice.err;
  // Waits up to about 30 s. Frame 1008 is the third of its chunk, 1006-1010, so the cancel is
  // aimed at a chunk partly done.
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(shot.Out(1008))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A submission consists of several jobs, so the plate, chunk and gather ids are all cancelled.
  Command(
      {"scancel", first.value("plate", ""), first.value("chunks", ""), first.value("gather", "")});
  // Frames may only be counted once nothing runs any more; a task still ending could change the
  // number.
  ASSERT_TRUE(g_cluster->WaitForEmptyQueue(30));
  const Output cancelled = Farm({"wait", first.value("job", "")});
  EXPECT_EQ(cancelled.code, 1);
  EXPECT_NE(cancelled.err.find("ended without a report"), std::string::npos) << cancelled.err;
  EXPECT_EQ(Partials(shot.folder + "/out"), std::vector<std::string>{});
  int present = 0;
  for (int f = 1001; f <= 1040; ++f) present += fs::exists(shot.Out(f)) ? 1 : 0;
  // With none or all of the frames present, the count at the end could not tell a resumed shot
  // from a full or an empty one.
  ASSERT_GT(present, 0);
  ASSERT_LT(present, 40) << "the shot finished before it was cancelled";
  // Compared again after the second run, to show that the plate was reused and not rewritten.
  const auto plate_time = fs::last_write_time(shot.folder + "/out/even.plate.png");

  const json second = Submit(shot, args);
  EXPECT_TRUE(second["plate"].is_null()) << "the plate is there: no second plate job";
  const Output waited = Farm({"wait", second.value("job", "")});
  ASSERT_EQ(waited.code, 0) << waited.out << waited.err;
  EXPECT_EQ(fs::last_write_time(shot.folder + "/out/even.plate.png"), plate_time);
  ExpectSameFrames(shot, local);
  int rendered = 0;
  const json report = Report(second);
  for (const json &f : report["frames"]) rendered += f.value("render_status", "") == "rendered";
  // The second run reports all frames but marks as rendered only those it made: with 8 present,
  // 32.
  EXPECT_EQ(rendered, 40 - present);
}

// A plate that cannot be made ends the shot, named, instead of leaving the
// chunks waiting for it for ever.
TEST(FarmCluster, PlateThatCannotBeMadeEndsTheShotNamingIt) {
  const Shot shot("no plate");
  // The shot has frames 1001-1040 only, so a plate from 2001-2003 has no source to be made from;
  // with no retries it fails at once.
  const json ids =
      Submit(shot, {"--clean-plate", "auto", "--plate-frames", "2001-2003", "--retries", "0"});
  const Output waited = Farm({"wait", ids.value("job", "")});
  EXPECT_EQ(waited.code, 1) << waited.out << waited.err;
  EXPECT_NE(waited.err.find("was not made: morvalen-plate: exit 3"), std::string::npos)
      << waited.err;
  const json report = Report(ids);
  // The default of -1 keeps a report without the field from passing as zero frames done.
  EXPECT_EQ(report.value("frames_done", -1), 0);
  EXPECT_EQ(report["missing"].size(), 40u);
  ASSERT_FALSE(report["warnings"].empty());
  EXPECT_NE(report["warnings"].back().get<std::string>().find("was not made"), std::string::npos)
      << report["warnings"].dump();
  // Chunks that wait for the failed plate job must leave the queue too, or they would linger into
  // the next test.
  EXPECT_TRUE(g_cluster->WaitForEmptyQueue(10)) << "jobs left pending";
}

// The jobs run with the environment submit had: here a module path that
// does not exist, which every render on the nodes must then name.
TEST(FarmCluster, JobsInheritTheSubmittingEnvironment) {
  const Shot shot("environment");
  // Set only around Submit. Clearing it straight afterwards keeps it from later commands, while
  // the jobs must still carry the value they were submitted with.
  setenv("MORVALEN_MODULE", "/nonexistent/farm-test/Morvalen.so", 1);
  // The later --frames overrides Submit's range: one chunk of 5 frames, hence the five failures
  // expected below.
  const json ids = Submit(shot, {"--frames", "1001-1005", "--retries", "0"});
  unsetenv("MORVALEN_MODULE");
  const Output waited = Farm({"wait", ids.value("job", "")});
  EXPECT_EQ(waited.code, 1);
  const json report = Report(ids);
  ASSERT_EQ(report["failures"].size(), 5u) << report.dump();
  for (const json &f : report["failures"]) {
    EXPECT_EQ(f.value("exit_code", 0), 7) << f.dump();
    EXPECT_NE(f.value("message", "").find("/nonexistent/farm-test/Morvalen.so"), std::string::npos)
        << f.dump();
  }
}

// --dry-run's chunk lines run as they are under another manager: through a shell.
TEST(FarmCluster, DryRunChunkLinesRunThroughAShell) {
  const Shot shot("dry run");
  const std::string plate = std::string(MORVALEN_SAMPLES) + "/clean_plate.png";
  const std::string local = Reference(plate);
  // The submit line has no --mkdir, so the folder must be there before the printed commands write
  // to it.
  fs::create_directories(shot.folder + "/out");
  const Output dry = Farm({"submit", shot.source(), "-o", shot.out(), "--frames", "1001-1040",
                           "--chunk", "5", "--clean-plate", plate, "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  std::istringstream lines(dry.out);
  std::string line;
  int chunks = 0;
  while (std::getline(lines, line)) {
    // Blank lines and those starting with # are not commands.
    if (line.empty() || line[0] == '#') continue;
    ++chunks;
    // The shell parses the line again, so the quotes, $HOME and backticks in the shot's folder
    // name survive only if the farm quoted them. The chunks run here one after another, outside
    // the cluster.
    const Output o = Command({"/bin/sh", "-c", line});
    EXPECT_EQ(o.code, 0) << line << "\n" << o.err;
  }
  // 40 frames at 5 a chunk.
  EXPECT_EQ(chunks, 8);
  ExpectSameFrames(shot, local);
  EXPECT_TRUE(g_cluster->WaitForEmptyQueue(1)) << "--dry-run submitted something";
}

}  // namespace
