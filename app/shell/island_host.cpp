#include "app/shell/island_host.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/island/island.h"
#include "platform/pointer_probe.h"

namespace {

using platform::WindowShell;

MonitorRecord physical(const platform::Monitor& m) {
  MonitorRecord r;
  if (!m.name.empty()) r.name = m.name;
  r.x = saturate_i32(m.x * m.scale);
  r.y = saturate_i32(m.y * m.scale);
  r.width = physical_size(m.width, m.scale);
  r.height = physical_size(m.height, m.scale);
  r.scale = m.scale;
  if (m.work_area) {
    const auto& a = *m.work_area;
    r.work = WorkArea{saturate_i32(a.x * m.scale), saturate_i32(a.y * m.scale), physical_size(a.width, m.scale),
                      physical_size(a.height, m.scale)};
  }
  return r;
}

// How long a resize may take to show in a configure event before the size is read as it is.
constexpr std::chrono::milliseconds kSizeConfirmLimit{3000};
// How long the landing waits for the window's next frame before it shows the window anyway.
constexpr std::chrono::milliseconds kFrameLimit{250};
// How late the island may follow a pointer that moved without any device's input (a program warped
// it): between device inputs the pointer is read again after this long. Under the island thread's
// longest wait (96 ms), so each tick after such a wait reads it.
constexpr std::chrono::milliseconds kUnannouncedMoveLimit{90};

class ShellIslandHost final : public IslandWindowHost {
 public:
  explicit ShellIslandHost(WindowShell& shell) : shell_(shell) {}
  ~ShellIslandHost() override {
    std::lock_guard lock(facts_->mutex);
    facts_->probe = nullptr;
  }
  ShellIslandHost(const ShellIslandHost&) = delete;
  ShellIslandHost& operator=(const ShellIslandHost&) = delete;

  std::optional<std::vector<MonitorRecord>> monitors() override {
    return on_main<std::optional<std::vector<MonitorRecord>>>([this] {
      std::vector<MonitorRecord> out;
      for (const auto& m : shell_.monitors()) out.push_back(physical(m));
      return std::optional(out);
    });
  }
  std::optional<MonitorRecord> primary_monitor() override {
    return on_main<std::optional<MonitorRecord>>([this]() -> std::optional<MonitorRecord> {
      for (const auto& m : shell_.monitors())
        if (m.primary) return physical(m);
      return std::nullopt;
    });
  }
  std::optional<PhysPoint> pointer() override {
    return on_main<std::optional<PhysPoint>>([this] { return physical_pointer(); });
  }
  // The island thread asks about sixty times a second while the island is open. The window's
  // geometry is what the main thread last read, kept until the window reports a change (or the
  // island itself moves or resizes it); the pointer comes from the probe's own display connection.
  // So a tick under a still pointer wakes no other thread, and asks the display server nothing
  // while no device reports input; only a tick after a change visits the main thread, which reads
  // the geometry afresh.
  std::optional<TickView> tick_view(std::string_view label) override {
    if (!shell_.on_main_thread())
      if (auto view = tick_view_from_cache(label)) return view;
    return on_main<std::optional<TickView>>([=, this, l = std::string(label)]() -> std::optional<TickView> {
      auto facts = remember_facts(l);
      if (!facts) return std::nullopt;
      auto at = physical_pointer();
      if (!at) return std::nullopt;
      return TickView{facts->window, facts->inner, facts->scale, *at};
    });
  }
  bool wait_for_pointer_input(std::string_view label, std::chrono::milliseconds limit) override {
    if (shell_.on_main_thread()) return false;
    {
      std::lock_guard lock(facts_->mutex);
      if (!facts_->known.contains(label)) return false;
    }
    platform::PointerProbe* probe = nullptr;
    {
      std::lock_guard lock(probe_mutex_);
      if (!probe_ || !probe_->hears_input()) return false;
      probe = probe_.get();  // kept for the host's life
    }
    probe->wait_for_input(limit);
    return true;
  }
  void end_pointer_wait() override {
    std::lock_guard lock(probe_mutex_);
    if (probe_) probe_->wake();
  }
  bool left_button_down() override {
    return on_main<bool>([this] { return shell_.left_button_down(); });
  }
  bool has_window(std::string_view label) override {
    return on_main<bool>([=, this, l = std::string(label)] { return shell_.has_window(l); });
  }
  std::optional<PhysPoint> outer_position(std::string_view label) override {
    return on_main<std::optional<PhysPoint>>([=, this, l = std::string(label)]() -> std::optional<PhysPoint> {
      auto p = shell_.outer_position(l);
      auto s = shell_.scale_factor(l);
      if (!p || !s) return std::nullopt;
      return PhysPoint{saturate_i32(p->x * *s), saturate_i32(p->y * *s)};
    });
  }
  std::optional<PhysSize> inner_size(std::string_view label) override {
    return on_main<std::optional<PhysSize>>([=, this, l = std::string(label)]() -> std::optional<PhysSize> {
      auto p = shell_.inner_size(l);
      auto s = shell_.scale_factor(l);
      if (!p || !s) return std::nullopt;
      return PhysSize{physical_size(p->x, *s), physical_size(p->y, *s)};
    });
  }
  std::optional<double> scale_factor(std::string_view label) override {
    return on_main<std::optional<double>>([=, this, l = std::string(label)]() -> std::optional<double> {
      auto s = shell_.scale_factor(l);
      return s ? std::optional(*s) : std::nullopt;
    });
  }
  bool set_size(std::string_view label, PhysSize size) override {
    return ok([=, this, l = std::string(label)] {
      auto s = shell_.scale_factor(l);
      if (!s) return false;
      forget_facts(l);
      return shell_.set_size(l, static_cast<int>(std::lround(size.width / *s)),
                             static_cast<int>(std::lround(size.height / *s)))
          .has_value();
    });
  }
  bool set_position(std::string_view label, PhysPoint pos) override {
    return ok([=, this, l = std::string(label)] {
      auto s = shell_.scale_factor(l);
      if (!s) return false;
      forget_facts(l);
      return shell_.set_position(l, static_cast<int>(std::lround(pos.x / *s)), static_cast<int>(std::lround(pos.y / *s)))
          .has_value();
    });
  }
  bool set_always_on_top(std::string_view label) override {
    return ok([=, this, l = std::string(label)] { return shell_.set_always_on_top(l, true).has_value(); });
  }
  bool set_ignore_pointer(std::string_view label, bool ignore) override {
    return ok([=, this, l = std::string(label)] { return shell_.set_ignore_pointer(l, ignore).has_value(); });
  }
  void check_size(std::string_view label, PhysSize size, std::function<void(PhysSize)> on_mismatch) override {
    shell_.post([this, l = std::string(label), size, on_mismatch = std::move(on_mismatch)] {
      auto s = shell_.scale_factor(l);
      if (!s) return;
      const double scale = *s;
      shell_.when_size_settles(l, static_cast<int>(std::lround(size.width / scale)),
                               static_cast<int>(std::lround(size.height / scale)), kSizeConfirmLimit,
                               [size, scale, on_mismatch](std::optional<platform::Point> got) {
                                 if (!got) return;
                                 const PhysSize now{physical_size(got->x, scale), physical_size(got->y, scale)};
                                 if (now.width != size.width || now.height != size.height) on_mismatch(now);
                               });
    });
  }
  void set_visible_rect(std::string_view label, const std::optional<IslandRect>& r, bool round_ends) override {
    std::optional<platform::Rect> rect;
    if (r) {
      // Rounded outwards, so the drawn island's edge pixels stay inside.
      const int x = static_cast<int>(std::floor(r->x)), y = static_cast<int>(std::floor(r->y));
      rect = platform::Rect{x, y, static_cast<int>(std::ceil(r->x + r->width)) - x,
                            static_cast<int>(std::ceil(r->y + r->height)) - y};
    }
    // The island's style sheet rounds its bottom corners by 14 px, a capsule's ends are half
    // circles: the cut follows them, or the corners show what the window held there (black without
    // a compositor, old frames with one).
    int bottom = label == "island" ? 14 : 0, top = 0;
    if (round_ends && rect) bottom = top = std::min(rect->width, rect->height) / 2;
    on_main<bool>([=, this, l = std::string(label)] { return shell_.set_visible_rect(l, rect, bottom, top).has_value(); });
  }
  std::expected<void, std::string> set_cloak(std::string_view label, bool cloaked) override {
    using Result = std::expected<void, std::string>;
    auto result = on_main<std::optional<Result>>([=, this, l = std::string(label)] {
      return std::optional<Result>(shell_.set_cloaked(l, cloaked));
    });
    if (!result) return std::unexpected(std::string("the main loop did not answer"));
    return *result;
  }
  void after_next_frame(std::string_view label, std::function<void(std::expected<void, std::string>)> done) override {
    auto shared_done = std::make_shared<std::function<void(std::expected<void, std::string>)>>(std::move(done));
    auto run = [this, l = std::string(label), shared_done] { shell_.after_next_frame(l, kFrameLimit, *shared_done); };
    if (shell_.on_main_thread()) return run();
    if (!post_to_main(run)) (*shared_done)(std::unexpected(std::string("the main loop has ended")));
  }
  bool set_zoom(std::string_view label, double zoom) override {
    return ok([=, this, l = std::string(label)] { return shell_.set_zoom(l, zoom).has_value(); });
  }
  bool set_focusable(std::string_view label, bool focusable) override {
    return ok([=, this, l = std::string(label)] { return shell_.set_focusable(l, focusable).has_value(); });
  }
  bool focus(std::string_view label) override {
    return ok([=, this, l = std::string(label)] { return shell_.focus(l).has_value(); });
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    event_emitter()->emit_to(label, event, payload);
  }
  void emit_all(std::string_view event, const Json& payload) override { event_emitter()->emit_all(event, payload); }
  bool post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(calls_->mutex);
      if (calls_->closed) return false;
    }
    shell_.post(std::move(fn));
    return true;
  }
  void close_main_calls() override {
    {
      std::lock_guard lock(calls_->mutex);
      calls_->closed = true;
      calls_->answered.notify_all();
    }
    std::lock_guard lock(facts_->mutex);
    facts_->closed = true;
    facts_->known.clear();
    if (facts_->probe) facts_->probe->wake();
  }

 private:
  bool ok(const std::function<bool()>& f) { return on_main<bool>(f); }

  // The pointer in physical pixels, by the scale of the monitor it is on. Main thread only.
  std::optional<PhysPoint> physical_pointer() {
    auto p = shell_.pointer();
    if (!p) return std::nullopt;
    double scale = 1.0;
    for (const auto& m : shell_.monitors())
      if (p->x >= m.x && p->y >= m.y && p->x < m.x + m.width && p->y < m.y + m.height) scale = m.scale;
    return PhysPoint{saturate_i32(p->x * scale), saturate_i32(p->y * scale)};
  }

  // A window's geometry in physical pixels, as the main thread read it.
  struct Facts {
    PhysPoint window;
    std::optional<PhysSize> inner;
    double scale = 1.0;
  };
  // What the main thread knows of each window, shared with the island thread. An entry is there
  // only while no change has been reported since it was read; the main thread writes and erases
  // entries, so a read and a change report can never cross.
  struct FactsCache {
    std::mutex mutex;
    std::map<std::string, Facts, std::less<>> known;
    bool closed = false;
    std::set<std::string, std::less<>> watched;  // main thread only
    // The island thread's pointer probe, woken from its wait by a change (it then reads the window
    // again); cleared when the host goes.
    platform::PointerProbe* probe = nullptr;
    void forget(std::string_view label) {  // the mutex is held
      if (auto it = known.find(label); it != known.end()) known.erase(it);
      if (probe) probe->wake();
    }
  };

  // Main thread: reads the window's geometry and keeps it until the window reports a change.
  std::optional<Facts> remember_facts(const std::string& label) {
    auto p = shell_.outer_position(label);
    auto s = shell_.scale_factor(label);
    if (!p || !s) return std::nullopt;
    Facts facts{PhysPoint{saturate_i32(p->x * *s), saturate_i32(p->y * *s)}, std::nullopt, *s};
    if (auto inner = shell_.inner_size(label)) facts.inner = PhysSize{physical_size(inner->x, *s), physical_size(inner->y, *s)};
    if (!facts_->watched.contains(label)) {
      // Any event of the window (a configure: moved or resized; a lost page) ends what is known.
      auto added = shell_.add_listener(label, [cache = facts_, label](platform::WindowEvent&) {
        std::lock_guard lock(cache->mutex);
        cache->forget(label);
      });
      if (!added) return facts;
      facts_->watched.insert(label);
    }
    std::lock_guard lock(facts_->mutex);
    if (!facts_->closed) facts_->known.insert_or_assign(label, facts);
    return facts;
  }
  // Main thread, before the island changes the window itself.
  void forget_facts(std::string_view label) {
    std::lock_guard lock(facts_->mutex);
    facts_->forget(label);
  }
  // The tick's view without the main thread; none when the geometry is not known or there is no
  // probe (the caller then asks the main thread).
  std::optional<TickView> tick_view_from_cache(std::string_view label) {
    std::optional<Facts> facts;
    {
      std::lock_guard lock(facts_->mutex);
      if (auto it = facts_->known.find(label); it != facts_->known.end()) facts = it->second;
    }
    if (!facts) return std::nullopt;
    std::lock_guard lock(probe_mutex_);
    if (!probe_tried_) {
      probe_tried_ = true;
      probe_ = platform::open_pointer_probe();
      if (!probe_) app_log("island: no display connection of its own for the pointer; asking the main loop");
      std::lock_guard facts_lock(facts_->mutex);
      facts_->probe = probe_.get();
    }
    if (!probe_) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!pointer_ || probe_->input_since_read() || now - pointer_read_at_ >= kUnannouncedMoveLimit) {
      pointer_ = probe_->read();
      pointer_read_at_ = now;
    }
    if (!pointer_) return std::nullopt;
    return TickView{facts->window, facts->inner, facts->scale, PhysPoint{pointer_->x, pointer_->y}};
  }
  // What waiting callers and the main loop share; it outlives both (a late answer finds it).
  struct Calls {
    std::mutex mutex;
    std::condition_variable answered;
    bool closed = false;
  };

  // Runs f on the main thread and returns its result; T{} (nullopt, false) when the main loop did not
  // answer in time or the calls were closed. f may run after a timed-out caller has gone, so
  // everything it touches is held by value.
  template <typename T, typename F>
  T on_main(F&& f) {
    if (shell_.on_main_thread()) return f();
    struct Slot {
      std::optional<T> result;
    };
    auto slot = std::make_shared<Slot>();
    auto calls = calls_;
    {
      std::lock_guard lock(calls->mutex);
      if (calls->closed) return T{};
    }
    shell_.post([slot, calls, f = std::forward<F>(f)]() mutable {
      T value = f();
      std::lock_guard lock(calls->mutex);
      slot->result = std::move(value);
      calls->answered.notify_all();
    });
    std::unique_lock lock(calls->mutex);
    calls->answered.wait_for(lock, std::chrono::seconds(2), [&] { return slot->result.has_value() || calls->closed; });
    if (!slot->result) return T{};
    return std::move(*slot->result);
  }

  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::shared_ptr<FactsCache> facts_ = std::make_shared<FactsCache>();
  std::mutex probe_mutex_;
  bool probe_tried_ = false;
  std::unique_ptr<platform::PointerProbe> probe_;
  // The pointer as last read, and when: read again once a device reports input, and now and then
  // anyway for a pointer a program moved.
  std::optional<platform::PointerState> pointer_;
  std::chrono::steady_clock::time_point pointer_read_at_;
  WindowShell& shell_;
};

}  // namespace

std::shared_ptr<IslandWindowHost> make_island_host(platform::WindowShell& shell) {
  return std::make_shared<ShellIslandHost>(shell);
}

void plug_island_drag_ports(ShellPorts& ports) {
  ports.land_island = [] { land_island(); };
  ports.clear_island_drag_slot = [] { (void)island_state().drag.take_glide(); };
  ports.take_island_landing = [] { return island_state().drag.take_landing().has_value(); };
  ports.set_island_cloak = [](bool cloaked) {
    auto host = island_state().host;
    if (!host) return;
    if (auto done = host->set_cloak("island", cloaked); !done)
      app_log(std::string("island cloak ") + (cloaked ? "true" : "false") + ": " + done.error());
  };
  ports.begin_island_drag = [](int32_t grab_x, int32_t grab_y) {
    island_state().drag.begin(grab_x, grab_y);
    // The drag's ticks come every 16 ms from its start, even under a pointer that waits to move.
    if (auto host = island_state().host) host->end_pointer_wait();
  };
}
