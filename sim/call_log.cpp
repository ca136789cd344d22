// The call log and the fault plan: every host call is counted, failed when
// the plan says so, and recorded with its arguments and result.
#include <algorithm>

#include "host_impl.h"

namespace sim {

// Finds the running host through a thread-local pointer, names commands for messages and picks the
// host calls that are to fail. The wrappers in Impl call Enter first, act on its answer, then log
// the call with its result through Record. The counters advance even with logging off, so a fault
// plan picks the same call either way, and ClearLog resets them together with the log.
thread_local Host *t_current = nullptr;

std::string CmdName(PF_Cmd cmd) {
  switch (cmd) {
    case PF_Cmd_ABOUT:
      return "ABOUT";
    case PF_Cmd_GLOBAL_SETUP:
      return "GLOBAL_SETUP";
    case PF_Cmd_GLOBAL_SETDOWN:
      return "GLOBAL_SETDOWN";
    case PF_Cmd_PARAMS_SETUP:
      return "PARAMS_SETUP";
    case PF_Cmd_SEQUENCE_SETUP:
      return "SEQUENCE_SETUP";
    case PF_Cmd_SEQUENCE_RESETUP:
      return "SEQUENCE_RESETUP";
    case PF_Cmd_SEQUENCE_FLATTEN:
      return "SEQUENCE_FLATTEN";
    case PF_Cmd_SEQUENCE_SETDOWN:
      return "SEQUENCE_SETDOWN";
    case PF_Cmd_RENDER:
      return "RENDER";
    case PF_Cmd_USER_CHANGED_PARAM:
      return "USER_CHANGED_PARAM";
    case PF_Cmd_UPDATE_PARAMS_UI:
      return "UPDATE_PARAMS_UI";
    case PF_Cmd_SMART_PRE_RENDER:
      return "SMART_PRE_RENDER";
    case PF_Cmd_SMART_RENDER:
      return "SMART_RENDER";
    default:
      return "command " + std::to_string(cmd);
  }
}

Host::Impl *Host::Impl::Cur() { return t_current != nullptr ? t_current->impl_.get() : nullptr; }

// Counting comes before both tests, so numbers start at 1: fail_nth 3 fails the third call since
// ClearLog, and 0 turns that rule off. The name rule works beside it, on the count of that name.
bool Host::Impl::Enter(const std::string &name) {
  ++total_calls;
  const int nth_of_name = ++name_counts[name];
  const FaultPlan &plan = host.faults;
  if (plan.fail_nth > 0 && plan.fail_nth == total_calls) return true;
  return !plan.fail_name.empty() && plan.fail_name == name && plan.fail_occurrence == nth_of_name;
}

int Host::Impl::CallsOf(const std::string &name) const {
  const auto it = name_counts.find(name);
  return it == name_counts.end() ? 0 : it->second;
}

void Host::Impl::Trapped(const char *name, const char *where) noexcept {
  try {
    Impl *im = Cur();
    if (im == nullptr) return;
    // Counted like a served call, so it shifts the numbers of later ones; the plan's answer is
    // dropped, as the call is recorded as an error anyway.
    im->Enter(name);
    im->Problem(std::string(name) + " of " + where +
                " called, a slot the module has no business calling");
    im->Record(
        name, [&] { return std::string(where); }, PF_Err_INVALID_CALLBACK);
  } catch (...) {
    // Nothing crosses into the module.
  }
}

std::vector<std::string> Host::CallNames() const {
  std::vector<std::string> names;
  names.reserve(log_.size());
  for (const Call &c : log_) names.push_back(c.name);
  return names;
}

// Counts log entries, so calls made with logging off are missing here, unlike in CallsOf.
int Host::CountCalls(const std::string &name) const {
  return static_cast<int>(
      std::count_if(log_.begin(), log_.end(), [&](const Call &c) { return c.name == name; }));
}

void Host::ClearLog() {
  log_.clear();
  impl_->total_calls = 0;
  impl_->name_counts.clear();
}

}  // namespace sim
