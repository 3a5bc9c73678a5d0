#include "hook/answers.h"

#include <set>
#include <vector>

#include "hook/hook_event.h"

namespace hook {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool question_answer_valid(const Json& question, const Json& answers) {
  if (!question.is_object()) return false;
  const auto text = question.find("question");
  if (text == question.end() || !text->is_string()) return false;

  std::vector<std::string> labels;
  if (const auto options = question.find("options"); options != question.end() && options->is_array())
    for (const auto& option : *options)
      if (option.is_object())
        if (const auto label = option.find("label"); label != option.end() && label->is_string())
          labels.push_back(label->get<std::string>());
  const auto is_label = [&](const std::string& s) {
    for (const auto& l : labels)
      if (l == s) return true;
    return false;
  };

  bool multi = false;
  if (const auto m = question.find("multiSelect"); m != question.end() && m->is_boolean()) multi = m->get<bool>();

  const auto answer = answers.find(text->get_ref<const std::string&>());
  if (answer == answers.end()) return false;

  if (answer->is_string()) {
    if (multi) return false;
    const auto& s = answer->get_ref<const std::string&>();
    return is_label(s) || answer_length_ok(s);
  }
  if (answer->is_array()) {
    if (!multi) return false;
    std::set<std::string> seen;
    int outside = 0;
    for (const auto& element : *answer) {
      if (!element.is_string()) continue;
      const auto& s = element.get_ref<const std::string&>();
      if (!seen.insert(s).second) return false;
      if (!is_label(s)) {
        if (++outside > 1 || !answer_length_ok(s)) return false;
      }
    }
    return !seen.empty();
  }
  return false;
}

bool answers_valid(const Json& question_input, const Json& answers) {
  const auto questions = question_input.find("questions");
  if (questions == question_input.end() || !questions->is_array() || questions->empty()) return false;
  if (questions->size() != answers.size()) return false;
  for (const auto& q : *questions)
    if (!question_answer_valid(q, answers)) return false;
  return true;
}

std::optional<std::string> decision_answer(const std::optional<std::string>& reply, std::string_view allow,
                                           std::string_view deny) {
  if (!reply) return std::nullopt;
  const std::string_view r = trim_unicode(*reply);
  if (r == "allow" || r == "always") return std::string(allow);
  if (r == "deny") return std::string(deny);
  return std::nullopt;
}

}  // namespace

bool answer_length_ok(std::string_view text) {
  const std::size_t n = count_scalars(trim_unicode(text));
  return n >= 1 && n <= 4000;
}

std::optional<std::string> claude_permission_answer(std::string_view reply, const std::optional<Json>& question_input) {
  const std::string_view trimmed = trim_unicode(reply);
  if (trimmed.starts_with('{')) {
    const auto parsed = parse_json(reply);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto answers = parsed->find("answers");
    if (answers == parsed->end() || !answers->is_object()) return std::nullopt;
    if (!question_input || !question_input->is_object()) return std::nullopt;
    if (!answers_valid(*question_input, *answers)) return std::nullopt;
    Json updated = *question_input;
    updated["answers"] = *answers;
    Json out;
    out["hookSpecificOutput"]["hookEventName"] = "PermissionRequest";
    out["hookSpecificOutput"]["decision"]["behavior"] = "allow";
    out["hookSpecificOutput"]["decision"]["updatedInput"] = std::move(updated);
    return write_compact(out);
  }
  if (trimmed == "deny") return std::string(kClaudeDeny);
  if (trimmed == "allow" || trimmed == "always") return std::string(kClaudeAllow);
  return std::nullopt;
}

std::optional<std::string> agent_answer(std::string_view agent, std::string_view event,
                                        const std::optional<std::string>& reply,
                                        const std::optional<Json>& question_input) {
  if (event == "PermissionRequest") {
    const std::optional<std::string> used = agent_blocks(agent) ? reply : std::nullopt;
    if (agent.empty()) return used ? claude_permission_answer(*used, question_input) : std::nullopt;
    if (agent == "codex") return used ? claude_permission_answer(*used, std::nullopt) : std::nullopt;
    if (agent == "copilot") return decision_answer(used, kCopilotAllow, kCopilotDeny);
    if (agent == "muse") return decision_answer(used, kDecisionAllow, kDecisionDeny);
    return std::nullopt;
  }
  if (ascii_iequals(agent, "antigravity") && event == "PreToolUse") return std::string(kAntigravityPreTool);
  if (agent == "muse" || agent == "gemini" || agent == "copilot" || agent == "antigravity")
    return std::string(kNeutral);
  return std::nullopt;
}

}  // namespace hook
