// The public host: its worlds and layers, the handles it holds for the
// instance, and the commands of a frame as a host sends them.
#include <cstring>

#include "host_impl.h"

namespace sim {

// Sets up a frame and sends its two commands to the module. Worlds and handles made here belong to
// Impl, while the source, frames, layers and output are kept as plain pointers and must outlive
// their use. PreRender stores what the module returned in last_pre_render_output; SmartRender
// passes the data in it back, so it must come second. RenderFrame runs both and then has that data
// freed.
Host::Host(PF_EntryPointFunc entry) : impl_(std::make_unique<Impl>(*this)), entry_(entry) {
  impl_->InitRecords();
}

// Defined here because deleting Impl needs its full type, which host_impl.h supplies.
Host::~Host() = default;

Host *Host::Current() { return t_current; }

SPBasicSuite *Host::basic_suite() { return Impl::Basic(); }

PF_Handle Host::NewHostHandle(const std::vector<uint8_t> &bytes) {
  Impl::HandleRec *rec =
      impl_->NewHandle(bytes.size(), "host" + std::to_string(++impl_->host_handles));
  if (!bytes.empty()) std::memcpy(rec->data.get(), bytes.data(), bytes.size());
  return &rec->block;
}

std::vector<uint8_t> Host::HandleBytes(PF_Handle h) const {
  const Impl::HandleRec *rec = impl_->FindHandle(h);
  // An empty result can also mean a live handle of size 0.
  if (rec == nullptr || !rec->live) return {};
  return std::vector<uint8_t>(rec->data.get(), rec->data.get() + rec->size);
}

World *Host::NewWorld(Depth depth, int width, int height, int rowbytes, const std::string &name) {
  impl_->owned_worlds.push_back(std::make_unique<World>(depth, width, height, rowbytes, name));
  return impl_->owned_worlds.back().get();
}

void Host::SetSource(World *w) {
  impl_->source = w;
  // A null source leaves the sizes of the one before it in in_data_.
  if (w != nullptr) {
    in_data_.width = w->pf.width;
    in_data_.height = w->pf.height;
    in_data_.extent_hint = PF_LRect{0, 0, w->pf.width, w->pf.height};
  }
}

void Host::SetSourceFrames(const std::vector<World *> &frames) {
  impl_->frames = frames;
  // Worked out now, so time_step must be set first: 10 frames at a step of 100 give 1000.
  in_data_.total_time = static_cast<A_long>(frames.size()) * in_data_.time_step;
  SetSource(frames.empty() ? nullptr : frames.front());
}

void Host::AddLayer(AEGP_LayerIDVal id, World *w) { impl_->layers[id] = w; }

void Host::SetOutput(World *w) {
  impl_->output = w;
  if (w != nullptr) w->pf.world_flags |= PF_WorldFlag_WRITEABLE;
}

namespace {

A_short BitDepth(const World *w) {
  if (w == nullptr) return 8;
  switch (w->depth) {
    case Depth::k16:
      return 16;
    case Depth::k32:
      return 32;
    default:
      return 8;
  }
}

bool AllZero(const PF_RenderRequest &r) {
  static const PF_RenderRequest kZero = {};
  return std::memcmp(&r, &kZero, sizeof r) == 0;
}

// What the host asks of the frame: by default the source's area, every channel.
PF_RenderRequest RequestFor(const PF_RenderRequest &asked, const World *source) {
  // One nonzero byte is enough for the request to be taken whole, so a caller who sets rect must
  // set channel_mask too.
  if (!AllZero(asked)) return asked;
  PF_RenderRequest request = {};
  if (source != nullptr) request.rect = PF_LRect{0, 0, source->pf.width, source->pf.height};
  request.channel_mask = PF_ChannelMask_ARGB;
  return request;
}

}  // namespace

PF_Err Host::PreRender() {
  layer_requests_.clear();
  PF_PreRenderInput input = {};
  input.output_request = RequestFor(output_request, impl_->source);
  input.bitdepth = BitDepth(impl_->source);
  PF_PreRenderOutput out = pre_render_output;
  PF_PreRenderCallbacks callbacks = Impl::PreRenderCallbacks();
  PF_PreRenderExtra extra = {&input, &out, &callbacks};
  const PF_Err err = Send(PF_Cmd_SMART_PRE_RENDER, &extra);
  // Stored on failure too, so that RenderFrame can still free data left by a pre-render that
  // failed.
  last_pre_render_output = out;
  return err;
}

PF_Err Host::SmartRender() {
  PF_SmartRenderInput input = {};
  input.output_request = RequestFor(output_request, impl_->source);
  input.bitdepth = BitDepth(impl_->source);
  input.pre_render_data = last_pre_render_output.pre_render_data;
  PF_SmartRenderCallbacks callbacks = Impl::SmartRenderCallbacks();
  PF_SmartRenderExtra extra = {&input, &callbacks};
  return Send(PF_Cmd_SMART_RENDER, &extra);
}

PF_Err Host::RenderFrame() {
  PF_Err err = PreRender();
  if (err == PF_Err_NONE) err = SmartRender();
  // The frame is done: the host frees what the pre-render left for it.
  PF_PreRenderOutput &out = last_pre_render_output;
  if (out.delete_pre_render_data_func != nullptr && out.pre_render_data != nullptr) {
    Host *previous = t_current;
    // The delete function is called directly, not through Send, so the host is made current for
    // host calls it may make. The previous one is put back even after an exception.
    t_current = this;
    try {
      out.delete_pre_render_data_func(out.pre_render_data);
    } catch (...) {
      problems_.push_back("an exception left delete_pre_render_data_func");
    }
    t_current = previous;
    // Cleared so that another smart render is not given freed data.
    out.pre_render_data = nullptr;
  }
  return err;
}

}  // namespace sim
