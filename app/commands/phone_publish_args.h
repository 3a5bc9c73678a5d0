#pragma once
// The records of the island's publish commands read from the page's JSON: what does not read is
// the problem text of the command layer's argument error (see app/commands/record_fields.h).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "app/phone_link/diffs.h"
#include "app/phone_link/questions.h"
#include "app/phone_link/sessions.h"

std::expected<std::vector<SessionIn>, std::string> read_sessions_in(const Json& sessions);
// null reads as no approval.
std::expected<std::optional<ApprovalIn>, std::string> read_approval_in(const Json& approval);
// null reads as no question.
std::expected<std::optional<QuestionIn>, std::string> read_question_in(const Json& question);
// The island's diff for one phone; null is refused like any other type but an object.
std::expected<DiffIn, std::string> read_diff_in(const Json& diff);
