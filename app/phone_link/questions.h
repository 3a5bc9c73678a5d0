#pragma once
// An agent's question (AskUserQuestion) as the phones see it: the record the island publishes, its
// limits, its fingerprint, the "question" line and the answers object a phone's picks become. Pure
// functions; the hub calls them under its lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"

struct OptionIn {
  std::string label;
  std::string description;
};

struct QuestionItemIn {
  std::string question;
  std::vector<OptionIn> options;
  bool multi_select = false;
};

struct QuestionIn {
  std::string request_id;
  std::string session_id;
  std::string pill_id;
  std::vector<QuestionItemIn> questions;
};

struct PendingQuestion {
  std::string request_id;  // never sent to a phone
  std::string fingerprint;
  std::string pill_id;
  std::vector<QuestionItemIn> questions;
  uint64_t published_at = 0;
};

// An answer to a question older than this reaches no one. The hook keeps a question waiting for up
// to 580 s, so the phone may answer for as long.
inline constexpr uint64_t kQuestionMaxAgeMs = 580'000;

// Whether the request keeps every limit: a request id, 1 to 4 questions of at most 500 characters
// that are not blank, 1 to 8 options each with distinct labels that are not blank (at most 120
// characters) and descriptions of at most 300 characters. Texts are kept as they are.
bool question_within_limits(const QuestionIn& question);
// record_fingerprint of pillId, sessionId, "AskUserQuestion", the question texts joined by line
// feeds, requestId.
std::string question_fingerprint(const QuestionIn& question);
PendingQuestion make_pending_question(const QuestionIn& question, uint64_t now);
std::string question_line(const PendingQuestion& question);
// The answers object for the phone's picks (one list per question), or none when they do not fit:
// a wrong number of lists, an empty list, several picks for a single choice, more picks than
// options, an unknown label or a repeated pick. Keys are the question texts in question order.
std::optional<Json> answers_for(const PendingQuestion& question, const std::vector<std::vector<std::string>>& picks);
