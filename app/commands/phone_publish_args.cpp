/*
 * Turns the page's JSON into the typed records that the publish commands hand to the hub. Each
 * object reader checks the type, then the plain fields, then any nested list, and stops with the
 * text of the first problem; the record is a local, so a caller never receives a half-filled one.
 * The command bodies dereference a second read without checking it, so the outcome must depend on
 * the argument alone.
 */
#include "app/commands/phone_publish_args.h"

#include "app/shell/command_args.h"
#include "app/commands/record_fields.h"

namespace rf = record_fields;

namespace {

template <class T>
using Read = std::expected<T, std::string>;

Read<FileIn> read_file_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct FileIn")) return std::unexpected(*problem);
  FileIn f;
  // The braces run all the readers from left to right before first_problem picks, so when both id
  // and added are wrong the page hears about id. A field that is absent keeps the value FileIn
  // starts with.
  if (auto problem = rf::first_problem({rf::u64(v, "id", f.id), rf::text(v, "name", f.name, false),
                                    rf::u32(v, "added", f.added), rf::u32(v, "removed", f.removed),
                                    rf::boolean(v, "tooLarge", f.too_large), rf::boolean(v, "isNew", f.is_new)}))
    return std::unexpected(*problem);
  return f;
}

Read<SessionIn> read_session_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct SessionIn")) return std::unexpected(*problem);
  SessionIn s;
  // For finalLine, project and color, null counts the same as absent and leaves the optional as it
  // was. For the other fields null is a type error.
  if (auto problem = rf::first_problem(
          {rf::text(v, "pillId", s.pill_id, false), rf::text(v, "agent", s.agent, false),
           rf::text(v, "state", s.state, false), rf::text(v, "statusText", s.status_text, false),
           rf::u32(v, "stepIndex", s.step_index), rf::u32(v, "stepCount", s.step_count), rf::texts(v, "steps", s.steps),
           rf::text_or_null(v, "finalLine", s.final_line), rf::text_or_null(v, "project", s.project),
           rf::text_or_null(v, "color", s.color)}))
    return std::unexpected(*problem);
  auto files = rf::list<FileIn>(v, "files", false, read_file_in);
  if (!files) return std::unexpected(std::move(files.error()));
  s.files = std::move(*files);
  return s;
}

Read<OptionIn> read_option_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct OptionIn")) return std::unexpected(*problem);
  OptionIn o;
  // An option may come without a description but not without a label; an empty label still passes,
  // since only presence and type are checked.
  if (auto problem = rf::first_problem({rf::text(v, "label", o.label, true), rf::text(v, "description", o.description, false)}))
    return std::unexpected(*problem);
  return o;
}

Read<QuestionItemIn> read_question_item_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct QuestionItemIn")) return std::unexpected(*problem);
  QuestionItemIn q;
  if (auto problem = rf::first_problem({rf::text(v, "question", q.question, true), rf::boolean(v, "multiSelect", q.multi_select)}))
    return std::unexpected(*problem);
  auto options = rf::list<OptionIn>(v, "options", true, read_option_in);
  if (!options) return std::unexpected(std::move(options.error()));
  q.options = std::move(*options);
  return q;
}

}  // namespace

Read<std::vector<SessionIn>> read_sessions_in(const Json& sessions) {
  return rf::each<SessionIn>(sessions, read_session_in);
}

Read<std::optional<ApprovalIn>> read_approval_in(const Json& v) {
  // Success has two forms here: null gives an empty optional, an object a filled one. Callers have
  // to test the expected for an error before they look at the optional inside it.
  if (v.is_null()) return std::optional<ApprovalIn>{};
  if (auto problem = rf::need_object(v, "struct ApprovalIn")) return std::unexpected(*problem);
  ApprovalIn a;
  // All five must be present: an object holding only requestId is refused with "missing field
  // `sessionId`", the next one in the list.
  if (auto problem = rf::first_problem({rf::text(v, "requestId", a.request_id, true), rf::text(v, "sessionId", a.session_id, true),
                                    rf::text(v, "pillId", a.pill_id, true), rf::text(v, "tool", a.tool, true),
                                    rf::text(v, "command", a.command, true)}))
    return std::unexpected(*problem);
  return a;
}

Read<std::optional<QuestionIn>> read_question_in(const Json& v) {
  if (v.is_null()) return std::optional<QuestionIn>{};
  if (auto problem = rf::need_object(v, "struct QuestionIn")) return std::unexpected(*problem);
  QuestionIn q;
  if (auto problem = rf::first_problem({rf::text(v, "requestId", q.request_id, true), rf::text(v, "sessionId", q.session_id, true),
                                    rf::text(v, "pillId", q.pill_id, true)}))
    return std::unexpected(*problem);
  // Read after the ids, so a bad question item is reported only once all three ids have passed.
  auto questions = rf::list<QuestionItemIn>(v, "questions", true, read_question_item_in);
  if (!questions) return std::unexpected(std::move(questions.error()));
  q.questions = std::move(*questions);
  return q;
}

Read<DiffIn> read_diff_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct DiffIn")) return std::unexpected(*problem);
  DiffIn d;
  if (auto problem = rf::first_problem({rf::text(v, "pillId", d.pill_id, false), rf::u64(v, "fileId", d.file_id),
                                    rf::text(v, "name", d.name, false), rf::u32(v, "added", d.added),
                                    rf::u32(v, "removed", d.removed), rf::boolean(v, "tooLarge", d.too_large),
                                    rf::boolean(v, "gone", d.gone)}))
    return std::unexpected(*problem);
  auto lines = rf::list<std::array<std::string, 2>>(v, "lines", false, [](const Json& pair) -> Read<std::array<std::string, 2>> {
    // A line is exactly two strings: ["a", "b"] reads, ["a"] is refused as a whole, and ["a", 1]
    // is refused with the problem naming the 1. The size is checked first, which makes the two
    // index reads below valid.
    if (!pair.is_array() || pair.size() != 2) return std::unexpected(invalid_type(pair, "a tuple of size 2"));
    for (const Json& part : pair)
      if (!part.is_string()) return std::unexpected(invalid_type(part, "a string"));
    return std::array<std::string, 2>{pair[0].get<std::string>(), pair[1].get<std::string>()};
  });
  if (!lines) return std::unexpected(std::move(lines.error()));
  d.lines = std::move(*lines);
  return d;
}
