/*
 * Turns a session id and a project path into port calls and keeps no state between calls. The
 * path's last segment becomes a title search in focus_host_window(), whose result is held back
 * while an id that passes is_bridge_session_id() also goes to the bridge. A "feito" of true ends
 * the call; otherwise a raised window counts as success, and the folder is opened only as the last
 * resort or when there is no id. is_phone_id() and debug_quoted() stand apart from this path.
 */
#include "app/bridge/open_session.h"

#include <cctype>
#include <cstdio>

#include "app/foundation/json.h"
#include "app/foundation/log.h"

// "C:\proj\" gives "proj"; "/" gives an empty name, which makes focus_host_window() skip its title
// search.
std::string session_folder_name(std::string_view path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool is_bridge_session_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (const char c : id)
    if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_phone_id(std::string_view id) {
  for (const char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

namespace {

bool focus_host_window(const std::string& session_id, const std::string& folder, const OpenSessionPorts& ports) {
  const auto hosts = ports.session_hosts(session_id);
  if (hosts.empty()) return false;
  std::vector<TopWindow> kept;
  for (auto& w : ports.windows())
    if (w.pid == hosts.front()) kept.push_back(std::move(w));
  if (kept.empty()) return false;
  // The topmost window of the first host is the fallback when no title contains the folder name.
  const TopWindow* chosen = &kept.front();
  if (!folder.empty()) {
    const std::string wanted = ports.lower(folder);
    for (const auto& w : kept)
      if (ports.lower(w.title).find(wanted) != std::string::npos) {
        chosen = &w;
        break;
      }
  }
  return ports.bring_to_front(chosen->handle);
}

}  // namespace

bool open_session(const std::optional<std::string>& session_id, const std::optional<std::string>& path,
                  const OpenSessionPorts& ports) {
  if (!session_id) return ports.open_folder_in_code(path);
  const std::string folder = path ? session_folder_name(*path) : std::string();
  const bool focused = focus_host_window(*session_id, folder, ports);
  // Asked even when a window was raised, because that alone selects no tab. The form check also
  // lets the id go into the query unescaped.
  if (is_bridge_session_id(*session_id)) {
    auto answer = ports.ask_bridge("/local/abrir?sessao=" + *session_id);
    if (!answer) {
      app_log("open terminal: " + answer.error());
    } else {
      // Parsing without exceptions: a malformed answer fails is_object() and is logged as it came.
      const Json body = Json::parse(*answer, nullptr, false);
      if (body.is_object() && body.contains("feito") && body["feito"].is_boolean() && body["feito"].get<bool>())
        return true;
      const bool has_reason = body.is_object() && body.contains("motivo") && body["motivo"].is_string();
      app_log("open terminal: no tab for " + *session_id + ": " +
              (has_reason ? body["motivo"].get<std::string>() : *answer));
    }
  }
  if (focused) return true;
  return ports.open_folder_in_code(path);
}
