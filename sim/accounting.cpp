// The accounting of everything the module obtains from the host: suites,
// handles, AEGP effect, stream and world handles, parameter and layer
// checkouts; and, at the end of each command, what was not given back and
// which guard bands were touched.
#include <cstring>

#include "host_impl.h"

namespace sim {

namespace {

// Turns misuse of what the host handed out into lines of text, so that a run goes on after a
// fault. A handle is looked up by the address of its record's block pointer; effects, streams and
// scratch worlds by a token that carries their kind. Lookups give null for an unknown value but
// still find disposed entries, so a caller must test live itself. Account comes last in a command:
// it reports from these tables and empties the per-command ones, so the next command starts clear.
int BytesOfWorldType(AEGP_WorldType type) {
  switch (type) {
    case AEGP_WorldType_8:
      return 4;
    case AEGP_WorldType_16:
      return 8;
    case AEGP_WorldType_32:
      return 16;
    default:
      return 0;
  }
}

constexpr uint8_t kScratchByte = 0xCD;

}  // namespace

void Host::Impl::Problem(const std::string &text) {
  host.problems_.push_back(in_command ? CmdName(command) + ": " + text : text);
}

// The ref is compared and not dereferenced, so a wild pointer gives a problem line and an error.
// Checkouts stop on that error, checkins still take the thing back.
PF_Err Host::Impl::CheckRef(PF_ProgPtr ref, const char *what) {
  if (ref == reinterpret_cast<PF_ProgPtr>(this)) return PF_Err_NONE;
  Problem(std::string(what) + " called with an effect_ref that is not the host's");
  return PF_Err_BAD_CALLBACK_PARAM;
}

void Host::Impl::CheckPlugin(AEGP_PluginID id, const char *what) {
  if (id != 0) Problem(std::string(what) + " called with plug-in id " + std::to_string(id));
}

// ---- handles ------------------------------------------------------------------

Host::Impl::HandleRec *Host::Impl::FindHandle(const void *h) const {
  const auto it = handle_index.find(h);
  return it == handle_index.end() ? nullptr : it->second;
}

std::string Host::Impl::HandleName(const void *h) const {
  const HandleRec *rec = FindHandle(h);
  return rec != nullptr ? rec->name : "unknown";
}

Host::Impl::HandleRec *Host::Impl::NewHandle(std::size_t size, std::string name) {
  auto rec = std::make_unique<HandleRec>();
  // A size of 0 still allocates one byte for block to point at. The bytes are not initialised.
  rec->data.reset(new uint8_t[size > 0 ? size : 1]);
  rec->size = size;
  rec->block = rec->data.get();
  rec->name = std::move(name);
  HandleRec *raw = rec.get();
  handles.push_back(std::move(rec));
  // The record is on the heap and the vector holds its owner, so this address stays good when
  // handles grows.
  handle_index[&raw->block] = raw;
  return raw;
}

// Frees the bytes but keeps the record and its index entry, so a later lookup still finds the name
// and sees that the handle is dead.
void Host::Impl::KillHandle(HandleRec *rec) {
  rec->live = false;
  rec->locks = 0;
  rec->data.reset();
  rec->block = nullptr;  // a module that reads through it afterwards crashes, not lies
}

bool Host::Impl::HandleAlive(PF_Handle h) const {
  const HandleRec *rec = FindHandle(h);
  return rec != nullptr && rec->live;
}

// ---- AEGP handles -------------------------------------------------------------

AEGP_EffectRefH Host::Impl::NewEffect() {
  // The kind sits from bit 24 up and one counter serves the kinds: a first effect gets 0x1000001,
  // a stream made next 0x2000002.
  const uintptr_t token = (static_cast<uintptr_t>(kEffect) << 24) | next_token++;
  effects[token] = EffectRec{};
  return reinterpret_cast<AEGP_EffectRefH>(token);
}

AEGP_StreamRefH Host::Impl::NewStream(PF_ParamIndex index) {
  const uintptr_t token = (static_cast<uintptr_t>(kStream) << 24) | next_token++;
  StreamRec rec;
  rec.index = index;
  streams[token] = rec;
  return reinterpret_cast<AEGP_StreamRefH>(token);
}

AEGP_WorldH Host::Impl::NewScratch(AEGP_WorldType type, A_long width, A_long height, PF_Err *err) {
  const int bpp = BytesOfWorldType(type);
  // The sign test must come before the cast below, which would turn -1 into a huge size. A width
  // of 0 passes and gives guard bytes alone.
  if (bpp == 0 || width < 0 || height < 0) {
    *err = PF_Err_BAD_CALLBACK_PARAM;
    return nullptr;
  }
  const uint64_t bytes =
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(bpp);
  // Beyond what any frame needs: refuse as out of memory.
  if (bytes > (uint64_t(1) << 40)) {
    *err = PF_Err_OUT_OF_MEMORY;
    return nullptr;
  }
  // Left uninitialised unless asked: a 4K float map is 130 MB, and
  // benchmarks must not pay for touching it.
  std::unique_ptr<uint8_t[]> memory(new (std::nothrow)
                                        uint8_t[static_cast<std::size_t>(bytes) + 2 * kGuardBytes]);
  if (!memory) {
    *err = PF_Err_OUT_OF_MEMORY;
    return nullptr;
  }
  auto s = std::make_unique<Scratch>();
  s->type = type;
  s->width = width;
  s->height = height;
  s->bytes = static_cast<std::size_t>(bytes);
  s->memory = std::move(memory);
  s->name = "scratch" + std::to_string(++scratch_named);
  for (std::size_t i = 0; i < kGuardBytes; ++i) {
    s->memory[i] = GuardByte(i);
    // GuardByte takes the offset from the start of memory: 10 by 10 pixels of 4 bytes put the
    // second band at kGuardBytes + 400. GuardsIntact must compute j the same way.
    const std::size_t j = kGuardBytes + s->bytes + i;
    s->memory[j] = GuardByte(j);
  }
  if (host.fill_scratch) std::memset(s->pixels(), kScratchByte, s->bytes);
  const uintptr_t token = (static_cast<uintptr_t>(kWorld) << 24) | next_token++;
  scratch[token] = std::move(s);
  return reinterpret_cast<AEGP_WorldH>(token);
}

Host::Impl::EffectRec *Host::Impl::FindEffect(AEGP_EffectRefH effect) {
  const auto it = effects.find(TokenOf(effect));
  return it == effects.end() ? nullptr : &it->second;
}

Host::Impl::StreamRec *Host::Impl::FindStream(AEGP_StreamRefH s) {
  const auto it = streams.find(TokenOf(s));
  return it == streams.end() ? nullptr : &it->second;
}

std::string Host::Impl::StreamIndex(AEGP_StreamRefH s) {
  const StreamRec *rec = FindStream(s);
  return rec != nullptr ? std::to_string(rec->index) : "unknown";
}

Host::Impl::Scratch *Host::Impl::FindScratch(AEGP_WorldH world) {
  const auto it = scratch.find(TokenOf(world));
  return it == scratch.end() ? nullptr : it->second.get();
}

std::string Host::Impl::ScratchName(AEGP_WorldH world) {
  const Scratch *s = FindScratch(world);
  return s != nullptr ? s->name : "unknown";
}

bool Host::Impl::Scratch::GuardsIntact() const {
  for (std::size_t i = 0; i < kGuardBytes; ++i) {
    if (memory[i] != GuardByte(i)) return false;
    const std::size_t j = kGuardBytes + bytes + i;
    if (memory[j] != GuardByte(j)) return false;
  }
  return true;
}

void Host::Impl::CheckScratchGuards(const Scratch &s) {
  if (!s.GuardsIntact()) Problem("guard band of " + s.name + " overwritten");
}

// ---- the end of a command -----------------------------------------------------

void Host::Impl::Account(const std::set<const void *> &held_before) {
  // The count is not tested against 0 here, so whatever releases a suite must erase its entry at
  // 0, or the suite would be reported as held.
  for (const auto &entry : suites_held) {
    Problem("suite " + entry.first + " acquired and not released" +
            (entry.second > 1 ? " (" + std::to_string(entry.second) + " times)" : ""));
  }
  suites_held.clear();

  for (auto &entry : scratch) {
    Scratch &s = *entry.second;
    if (!s.live) continue;
    Problem("scratch world " + s.name + " not disposed");
    CheckScratchGuards(s);
  }
  scratch.clear();

  for (const auto &entry : effects) {
    if (entry.second.live) Problem("effect handle not disposed");
  }
  effects.clear();
  for (const auto &entry : streams) {
    const StreamRec &s = entry.second;
    if (s.live) Problem("stream of parameter " + std::to_string(s.index) + " not disposed");
    // Tested apart from live: a stream disposed with two values outstanding still gets one line
    // here.
    if (s.values > 0) {
      Problem("stream value of parameter " + std::to_string(s.index) + " not disposed");
    }
  }
  streams.clear();

  for (const ParamCheckout &c : param_checkouts) {
    Problem("parameter " + std::to_string(c.index) + " checked out and not checked in");
  }
  param_checkouts.clear();
  for (const auto &entry : layer_checkouts) {
    // Checkins leave an entry at 0 behind, so being in the map does not mean being checked out.
    if (entry.second > 0) {
      Problem("layer " + std::to_string(entry.first) + " checked out and not checked in");
    }
  }
  layer_checkouts.clear();

  // Handles: what the host holds now is sequence and global data.
  std::set<const void *> held_now = {host.sequence_data_, host.in_data_.global_data};
  // An empty slot puts null in the set, which would be reported as an unknown handle.
  held_now.erase(nullptr);
  for (const void *h : held_now) {
    const HandleRec *rec = FindHandle(h);
    if (rec == nullptr) {
      Problem("the host holds an unknown handle");
    } else if (!rec->live) {
      Problem("the host holds handle " + rec->name + ", which is disposed");
    }
  }
  for (const auto &owned : handles) {
    HandleRec *rec = owned.get();
    if (!rec->live) continue;
    if (rec->locks > 0) {
      Problem("handle " + rec->name + " left locked");
      rec->locks = 0;
    }
    // The command answers for handles it created and for those the host held before it. If it
    // clears sequence_data without disposing the handle, that handle is in held_before, missing
    // from held_now and still live, so it is reported as leaked, once.
    const bool ours = created_this_command.count(rec) > 0 || held_before.count(&rec->block) > 0;
    if (ours && held_now.count(&rec->block) == 0 && !rec->leak_reported) {
      Problem("handle " + rec->name + " (" + std::to_string(rec->size) + " bytes) leaked");
      rec->leak_reported = true;
    }
  }
  created_this_command.clear();

  if (!host.check_guards) return;
  ForEachKnownWorld([&](const World *w) {
    // The insert must stay behind the guard test: it runs for a damaged world and succeeds the
    // first time, so later commands do not repeat the line.
    if (!w->GuardsIntact() && guard_reported.insert(w).second) {
      Problem("guard band of world " + w->name + " overwritten");
    }
  });
}

std::string Host::ProblemsText() const {
  std::string text;
  for (const std::string &p : problems_) {
    if (!text.empty()) text += "\n";
    text += p;
  }
  return text;
}

}  // namespace sim
