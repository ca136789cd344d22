/*
 * Renders the plan's tasks on several threads and hands back the first failure. Each thread builds
 * its own effect instance and draws task indexes from a shared atomic counter until none are left
 * or something throws. The calling thread meanwhile waits for running_ to reach 0 and polls for a
 * hard stop. A recorded failure also raises the stop flag, so the other workers quit at their next
 * check.
 */
#include "workers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "image_io.h"
#include "stop.h"

namespace mrender {

namespace {

class Workers {
 public:
  Workers(sim::Module &module, const EffectSettings &settings, FrameContext &context,
          ProgressBar &bar)
      : module_(module),
        settings_(settings),
        c_(context),
        bar_(bar),
        running_(context.plan.workers) {}

  void Start() {
    const mtool::StopSignalsHeld held;  // the workers start with them held
    for (int w = 0; w < c_.plan.workers; ++w) {
      try {
        threads_.emplace_back([this, w] { Work(w); });
      } catch (const std::system_error &e) {
        // No thread, no room for its stack: the ones started stop after their frame.
        Record(mtool::Failure(mtool::kExitMemory,
                              std::string("not enough memory to start worker ") +
                                  std::to_string(w + 1) + " of " + std::to_string(c_.plan.workers) +
                                  " (" + e.what() + "); " + NeedText(c_.plan.tasks.size())));
        std::lock_guard<std::mutex> lock(mutex_);
        // Workers that never started cannot count themselves out: of 8, a failure at w = 5 takes
        // off 3, and Wait waits for the 5 running.
        running_ -= c_.plan.workers - w;
        break;
      }
    }
  }

  // Waits for the workers; on a second signal, no waiting: nothing of
  // theirs is left behind, and the process ends.
  void Wait(const std::function<void(const mtool::Failure &)> &hard_stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ > 0) {
      // Only a finishing worker notifies, so the timeout is what lets a hard stop be seen within
      // about 20 ms during a long frame.
      done_.wait_for(lock, std::chrono::milliseconds(20));
      if (const int hard = c_.stop.hard.load()) {
        mtool::TempFiles::RemoveAll();
        // A reason of 0 or -1 is no signal number, so hard supplies the exit code instead.
        const int first = c_.stop.reason.load() > 0 ? c_.stop.reason.load() : hard;
        lock.unlock();
        const mtool::Failure f(128 + first, mtool::SignalWord(first));
        hard_stop(f);
        _exit(f.code);
      }
    }
    lock.unlock();
    for (std::thread &t : threads_) t.join();
  }

  // Read without the lock, so call it only after Wait has joined the threads.
  std::optional<mtool::Failure> failure() const { return failure_; }

 private:
  void Record(mtool::Failure f) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the flag goes up, so a worker that quits because of the flag finds failure_
    // taken and its own message is dropped.
    if (!failure_) failure_ = std::move(f);
    // Only 0 is replaced: a signal already recorded keeps its number.
    int expected = 0;
    const_cast<mtool::StopFlag &>(c_.stop).reason.compare_exchange_strong(
        expected, mtool::StopFlag::kStopForFailure);
  }

  // What frame `index` needs, which may be more than the first frame did.
  std::string NeedText(std::size_t index) const {
    const Plan &plan = c_.plan;
    MemoryNeed need = plan.memory;
    // An index past the end means no particular frame, and the plan's estimate stands, as it does
    // when the header cannot be read.
    if (index < plan.tasks.size()) {
      try {
        const mtool::InputImage header =
            mtool::OpenImage(plan.tasks[index].source, "source", c_.options.part);
        need = EstimateMemory(header.width(), header.height(), plan.depth, plan.workers,
                              !c_.options.compare.empty(), plan.plate_mode == PlateMode::kAveraged);
      } catch (...) {
      }
    }
    return MemoryText(need, plan.depth, plan.workers);
  }

  void Work(int w) {
    const Plan &plan = c_.plan;
    std::optional<int> frame;
    std::size_t index = plan.tasks.size();
    try {
      // One instance for all the frames this worker renders, as in the host.
      EffectInstance effect(
          module_.entry(), settings_, c_.stop,
          [this, w](A_long current, A_long total) { bar_.Rows(w, current, total); });
      // next_++ hands each index to one worker, so a slow frame does not hold up the others.
      for (std::size_t i = next_++; i < plan.tasks.size(); i = next_++) {
        frame = plan.tasks[i].number;
        index = i;
        c_.stop.ThrowIfRaised();
        bar_.FrameStarted(w);
        const FrameRecord record =
            RenderFrame(effect, c_, plan.tasks[i], static_cast<int>(i), bar_, w);
        bar_.FrameDone(w);
        c_.report.Done(i, record);
      }
      // Finish belongs to no frame, so a failure there must not carry the last one's number.
      frame.reset();
      index = plan.tasks.size();
      effect.Finish();
    } catch (mtool::Failure &f) {
      if (f.code == mtool::kExitMemory)
        f = mtool::Failure(f.code, f.what() + ("; " + NeedText(index)));
      f.frame = frame;
      Record(f);
    } catch (const std::bad_alloc &) {
      mtool::Failure f(mtool::kExitMemory,
                       FramePrefix(index < plan.tasks.size() ? plan.tasks[index] : FrameTask{}) +
                           "not enough memory: " + NeedText(index));
      f.frame = frame;
      Record(f);
    } catch (const std::system_error &e) {  // a library's thread that could not start
      mtool::Failure f(mtool::kExitMemory,
                       FramePrefix(index < plan.tasks.size() ? plan.tasks[index] : FrameTask{}) +
                           "not enough memory (" + e.what() + "): " + NeedText(index));
      f.frame = frame;
      Record(f);
    }
    // Reached after the caught failures too; Wait would otherwise never see 0.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    done_.notify_all();
  }

  sim::Module &module_;
  const EffectSettings &settings_;
  FrameContext &c_;
  ProgressBar &bar_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  int running_;
  std::optional<mtool::Failure> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::optional<mtool::Failure> RenderAll(
    sim::Module &module, const EffectSettings &settings, FrameContext &context, ProgressBar &bar,
    const std::function<void(const mtool::Failure &)> &hard_stop) {
  // Wait has to run before workers is destroyed: the threads use its members, and destroying a
  // joinable std::thread terminates the process.
  Workers workers(module, settings, context, bar);
  workers.Start();
  workers.Wait(hard_stop);
  return workers.failure();
}

}  // namespace mrender
