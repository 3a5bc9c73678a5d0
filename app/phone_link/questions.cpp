/*
 * Turns an agent's question into a fingerprinted record, that record into the line sent to phones,
 * and a phone's picks into the answers object. The limits are tested only by
 * question_within_limits; the other functions take the question as given. answers_for checks picks
 * against the stored record, so only labels that were offered can come back.
 */
#include "app/phone_link/questions.h"

#include <algorithm>

#include "app/phone_link/text_limits.h"

namespace {

bool text_within(const std::string& text, std::size_t max_chars) { return !is_blank(text) && char_count(text) <= max_chars; }

bool item_within_limits(const QuestionItemIn& item) {
  if (!text_within(item.question, 500)) return false;
  if (item.options.empty() || item.options.size() > 8) return false;
  for (std::size_t i = 0; i < item.options.size(); ++i) {
    const OptionIn& option = item.options[i];
    // A description may be empty; a label may not, since it is what identifies the option.
    if (!text_within(option.label, 120) || char_count(option.description) > 300) return false;
    // A pick names its option by label alone, so two equal labels could not be told apart. Eight
    // options need at most 28 comparisons.
    for (std::size_t k = 0; k < i; ++k)
      if (item.options[k].label == option.label) return false;
  }
  return true;
}

}  // namespace

bool question_within_limits(const QuestionIn& q) {
  if (q.request_id.empty() || q.questions.empty() || q.questions.size() > 4) return false;
  return std::ranges::all_of(q.questions, item_within_limits);
}

// Options and descriptions do not enter the fingerprint. Two requests that differ only in those
// are told apart by their request ids.
std::string question_fingerprint(const QuestionIn& q) {
  std::string texts;
  for (std::size_t i = 0; i < q.questions.size(); ++i) {
    if (i > 0) texts += '\n';
    texts += q.questions[i].question;
  }
  return record_fingerprint(q.pill_id, q.session_id, "AskUserQuestion", texts, q.request_id);
}

PendingQuestion make_pending_question(const QuestionIn& q, uint64_t now) {
  return PendingQuestion{q.request_id, question_fingerprint(q), q.pill_id, q.questions, now};
}

std::string question_line(const PendingQuestion& q) {
  Json questions = Json::array();
  for (const QuestionItemIn& item : q.questions) {
    Json options = Json::array();
    for (const OptionIn& option : item.options) {
      Json o = Json::object();
      o["label"] = option.label;
      o["description"] = option.description;
      options.push_back(std::move(o));
    }
    Json entry = Json::object();
    entry["question"] = item.question;
    entry["multiSelect"] = item.multi_select;
    entry["options"] = std::move(options);
    questions.push_back(std::move(entry));
  }
  Json line = Json::object();
  line["type"] = "question";
  line["pillId"] = q.pill_id;
  line["fingerprint"] = q.fingerprint;
  line["createdAt"] = q.published_at;
  line["questions"] = std::move(questions);
  // dump() without indentation escapes line feeds inside texts, so the record stays on one line of
  // the protocol.
  return line.dump();
}

// For a single choice and a multiple choice, the picks [["A"],["X","Y"]] become {"first
// question":"A","second question":["X","Y"]}. One bad list rejects the whole answer.
std::optional<Json> answers_for(const PendingQuestion& q, const std::vector<std::vector<std::string>>& picks) {
  if (picks.size() != q.questions.size()) return std::nullopt;
  Json answers = Json::object();
  for (std::size_t i = 0; i < picks.size(); ++i) {
    const QuestionItemIn& item = q.questions[i];
    const std::vector<std::string>& list = picks[i];
    // Rejecting an empty list here is also what makes list.front() valid below.
    if (list.empty() || list.size() > item.options.size()) return std::nullopt;
    if (!item.multi_select && list.size() != 1) return std::nullopt;
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (std::ranges::find(item.options, list[k], &OptionIn::label) == item.options.end()) return std::nullopt;
      // Searches only the picks before k: in ["X","Y","X"], k = 2 finds "X" at position 0 and the
      // answer is refused.
      if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k), list[k]) != list.begin() + static_cast<std::ptrdiff_t>(k))
        return std::nullopt;
    }
    // A repeated question text: the later value wins, the key keeps its first place.
    answers[item.question] = item.multi_select ? Json(list) : Json(list.front());
  }
  return answers;
}
