/*
 * Runs a background loop that checks the pill's monitor, page, stacking and pointer, each on its
 * own share of the passes. start_pill_keeper gives one PillKeeper its own thread, which alone uses
 * the tick, the counters and the remembered pointer state, so these need no lock. PillControl is
 * shared with the rest of the program: it supplies the window host, timings and placement, and
 * carries the stop request that makes pass return false and run end.
 */
#include "app/flow/pill_keeper.h"

#include <mutex>
#include <thread>

#include "app/flow/pill.h"
#include "app/foundation/log.h"

namespace {

struct KeeperThread {
  std::mutex mutex;
  std::shared_ptr<PillControl> pill;
  std::thread thread;
};
// A std::thread that is still joinable when destroyed ends the program, so stop_pill_keeper has to
// run before statics are torn down.
KeeperThread& keeper_thread() {
  static KeeperThread k;
  return k;
}

}  // namespace

PillKeeper::PillKeeper(std::shared_ptr<PillControl> pill) : pill_(std::move(pill)) {}

bool PillKeeper::pass() {
  bool stopped = false;
  // A true result clears what was remembered, so the stacking is checked and the pointer state
  // sent again even if neither changed.
  if (pill_->wait_shown(stopped)) {
    force_topmost_ = true;
    pass_through_.reset();
  }
  if (stopped) return false;
  std::this_thread::sleep_for(pill_->timings().keeper_pass);
  ++tick_;

  if (tick_ % 6 == 0 && !pill_->hovered.load() && pill_->visible()) monitor_check();

  if (tick_ % 30 == 0 && std::chrono::steady_clock::now() - pill_->page_heard_at() > pill_->timings().page_silence)
    reload_pill_page(*pill_, "page silent 15 s while it shows");

  auto host = pill_->ports().host;
  if (!host || !host->has_window(kPillLabel)) return true;
  // Remainder 1 keeps this off the passes that may reload the page (remainder 0). The early return
  // above leaves force_topmost_ set, so a forced check waits until the window exists.
  if (tick_ % 30 == 1 || force_topmost_) topmost_check();
  pointer_check();
  force_topmost_ = false;
  return true;
}

void PillKeeper::run() {
  while (pass()) {
  }
}

void PillKeeper::monitor_check() {
  auto target = pill_target_monitor(*pill_);
  if (!target) return;
  const std::string edge = pill_->snapshot().edge;
  if (pill_->placement() == PillPlacement{target->x, target->y, edge}) return;
  show_pill(*pill_, edge);
  // Parked while it was being placed: back off screen.
  if (!pill_->visible()) {
    if (auto& host = pill_->ports().host) host->set_position(kPillLabel, {kPillParked, kPillParked});
    // With no placement stored, the comparison above fails next time and the pill is placed again,
    // even at the same spot.
    pill_->set_placement(std::nullopt);
  }
}

void PillKeeper::topmost_check() {
  const auto& restack = pill_->ports().restack;
  if (!restack) return;
  const PillRestack r = restack();
  if (r.kind == PillRestack::Kind::clear) return;
  if (r.kind == PillRestack::Kind::put_back) {
    ++put_back_;
  } else {
    ++failed_;
    last_error_ = r.error;
  }
  const auto now = std::chrono::steady_clock::now();
  if (last_report_at_ && now - *last_report_at_ < pill_->timings().report_gap) return;
  last_report_at_ = now;
  std::string line = "flow pill: was under other windows; put back on top " + std::to_string(put_back_) +
                     " time(s), could not " + std::to_string(failed_) + " time(s)";
  if (last_error_) line += "; last error: " + *last_error_;
  app_log(line);
  last_error_.reset();
  put_back_ = 0;
  failed_ = 0;
}

void PillKeeper::pointer_check() {
  auto& host = pill_->ports().host;
  auto view = host->tick_view(kPillLabel);
  if (!view) return;
  const double s = view->scale > 0 ? view->scale : 1.0;
  // Screen pixels become page units: pointer x 1300, window x 1000 and scale 1.5 give u = 200.
  const double u = (view->pointer.x - view->window.x) / s;
  const double v = (view->pointer.y - view->window.y) / s;
  const bool inside = pill_point_inside(pill_->hot_rects(), u, v);
  if (pass_through_ && *pass_through_ == !inside) return;
  host->set_ignore_pointer(kPillLabel, !inside);
  host->emit_all("pill-pointer", inside);
  pass_through_ = !inside;
}

void start_pill_keeper(std::shared_ptr<PillControl> pill) {
  auto& k = keeper_thread();
  std::lock_guard lock(k.mutex);
  if (k.thread.joinable()) return;
  k.pill = pill;
  try {
    k.thread = std::thread([pill] { PillKeeper(pill).run(); });
  } catch (const std::system_error& e) {
    app_log(std::string("flow pill: the keeper could not start: ") + e.what());
  }
}

void stop_pill_keeper() {
  auto& k = keeper_thread();
  std::thread t;
  std::shared_ptr<PillControl> pill;
  {
    std::lock_guard lock(k.mutex);
    t = std::move(k.thread);
    pill = std::move(k.pill);
  }
  // The stop request comes before the join, which would otherwise wait for a loop with no reason
  // to end. Both run outside the lock, so other callers are not held up meanwhile.
  if (pill) pill->stop_keeper();
  if (t.joinable()) t.join();
}
