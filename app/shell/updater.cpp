/*
 * Keeps the user's update consent and reminder times in memory and in update.json, and answers the
 * pages with a status in which only the consent can vary at run time. The record is read on first
 * use and guarded by one mutex. A change is made on a copy, saved to disk and only then taken
 * over, so a failed save leaves the state in memory as it was. The status takes the same mutex, so
 * a broadcast has to wait until the change has released it.
 */
#include "app/shell/updater.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/foundation/events.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"

#include <boost/asio/post.hpp>
#include "app/foundation/util.h"
#include "app/island/emit.h"
#include "platform/read_file.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

namespace {

struct UpdateState {
  UpdatePrefs prefs;
  // No release is ever known in this build: latest stays none, the phase idle, the check "none".
  bool phase_error = false;
};

std::mutex g_mutex;
// Empty until the first use and again after a reset; that emptiness is what makes state_locked
// read the file.
std::optional<UpdateState> g_state;

fs::path update_file() { return data_dir() / "update.json"; }

// A missing, null or wrongly typed member gives none without spoiling the others: {"consent":
// "yes", "askedAt": 5} loses the consent and keeps askedAt 5.
template <typename T>
std::optional<T> optional_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

UpdatePrefs load_prefs() {
  // A few timestamps; a FIFO, a device or anything large in its place is no file of ours.
  auto text = platform::read_regular_file(update_file(), 64 * 1024);
  if (!text) return {};
  Json j = read_json_or_discarded(*text);
  if (!j.is_object()) return {};
  UpdatePrefs p;
  p.consent = optional_member<bool>(j, "consent");
  p.last_check = optional_member<uint64_t>(j, "lastCheck");
  p.snoozed_version = optional_member<std::string>(j, "snoozedVersion");
  p.snoozed_at = optional_member<uint64_t>(j, "snoozedAt");
  p.asked_at = optional_member<uint64_t>(j, "askedAt");
  return p;
}

// The caller must hold g_mutex for as long as it uses the returned reference, since a reset
// destroys the record behind it.
UpdateState& state_locked() {
  if (!g_state) g_state = UpdateState{load_prefs()};
  return *g_state;
}

template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Called with the lock held. A failure is logged and returned ("could not save update.json: {}").
std::expected<void, std::string> save_update_prefs(const UpdatePrefs& p) {
  const fs::path target = update_file();
  // All five members are written each time, null for none, which the loader reads back as none;
  // any other member of the old file is lost.
  const Json j = {{"consent", or_null(p.consent)},     {"lastCheck", or_null(p.last_check)},
                  {"snoozedVersion", or_null(p.snoozed_version)}, {"snoozedAt", or_null(p.snoozed_at)},
                  {"askedAt", or_null(p.asked_at)}};
  auto fail = [](const std::string& error) -> std::expected<void, std::string> {
    app_log("update: could not save update.json: " + error);
    return std::unexpected("could not save update.json: " + error);
  };
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The user's consent is a choice of theirs: on the disk before it counts.
  if (auto saved = platform::replace_file(target, j.dump(), platform::kPrivateFileMode, platform::Durability::on_disk);
      !saved)
    return fail(saved.error());
  return {};
}

}  // namespace

UpdatePrefs update_prefs() {
  std::lock_guard lock(g_mutex);
  return state_locked().prefs;
}

void reset_update_state() {
  std::lock_guard lock(g_mutex);
  g_state.reset();
}

Json build_update_status() {
  std::optional<bool> consent;
  {
    std::lock_guard lock(g_mutex);
    consent = state_locked().prefs.consent;
  }
  // The doubled braces around "kind" make an object; a single pair would become an array of two
  // strings.
  return Json{{"consent", or_null(consent)}, {"current", NUBIX_VERSION},     {"latest", nullptr},
              {"canInstall", false},         {"phase", {{"kind", "idle"}}}, {"check", "none"},
              {"platform", "linux"}};
}

Json update_status() { return build_update_status(); }

// Locks g_mutex while building the status, so a caller that already holds it would deadlock.
void refresh_update_item() { event_emitter()->emit_all("update-status", build_update_status()); }

void run_update_check() { app_log("update: check skipped in this fork"); }

std::expected<void, std::string> update_set_consent(bool allowed) {
  {
    std::lock_guard lock(g_mutex);
    UpdateState& s = state_locked();
    UpdatePrefs next = s.prefs;
    next.consent = allowed;
    if (auto saved = save_update_prefs(next); !saved) return saved;
    s.prefs = std::move(next);
  }
  refresh_update_item();
  // Posted to the runtime, so the page's answer does not wait for the check.
  if (allowed) asio::post(async_runtime().io(), [] { run_update_check(); });
  return {};
}

Json update_check() {
  run_update_check();
  return build_update_status();
}

std::expected<void, std::string> update_shown(const std::string& kind) {
  std::lock_guard lock(g_mutex);
  // Other kinds succeed without a write; only "ask" stamps askedAt, in Unix seconds.
  if (kind != "ask") return {};
  UpdateState& s = state_locked();
  UpdatePrefs next = s.prefs;
  next.asked_at = unix_now_secs();
  if (auto saved = save_update_prefs(next); !saved) return saved;
  s.prefs = std::move(next);
  return {};
}

void update_show() { emit_island("update-offer", "show"); }

namespace {
void back_to_idle() {
  {
    std::lock_guard lock(g_mutex);
    state_locked().phase_error = false;
  }
  refresh_update_item();
}
}  // namespace

void update_later() { back_to_idle(); }
void update_dismiss() { back_to_idle(); }
void update_install() { app_log("update: install refused in this fork"); }
void update_open_page() { app_log("update: no release page to open"); }

std::vector<uint8_t> tint_update_icon(const std::vector<uint8_t>& rgba) {
  static constexpr double kAccent[3] = {59, 130, 246};
  std::vector<uint8_t> out(rgba);
  for (size_t i = 0; i + 3 < out.size(); i += 4) {
    const double r = rgba[i], g = rgba[i + 1], b = rgba[i + 2];
    // The weights add up to 1, so lum runs from 0 to 1. Pixels at 0.35 or darker get t = 0 and
    // stay unchanged; white gets t = 1 and becomes the accent itself. Grey 128 has lum 0.502, t
    // 0.234 and shade 0.900, and comes out as 110, 125, 150. Alpha and an incomplete last pixel
    // are copied as they are.
    const double lum = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    const double t = std::clamp((lum - 0.35) / 0.65, 0.0, 1.0);
    const double shade = 0.2 * lum + 0.8;
    for (int c = 0; c < 3; ++c) {
      const double v = std::round(kAccent[c] * shade * t + rgba[i + c] * (1 - t));
      out[i + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return out;
}

