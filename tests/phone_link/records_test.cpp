// The pure parts of what the island publishes to the phones: text limits, fingerprints, the
// cleaning of sessions and files, the four variants of the sessions line with their size budget,
// and the limits, line and answers of a question.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "app/foundation/util.h"
#include "app/phone_link/questions.h"
#include "app/phone_link/sessions.h"
#include "app/phone_link/text_limits.h"

namespace {

// Expected fingerprints are hashed here from the exact joined bytes, so a test spells out what
// goes into the hash and in which order. A 32-byte digest gives 64 hex characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The unit may be several bytes long, so n counts units: repeat("\xC3\xA9", 500) is 500 characters
// but 1000 bytes. The limit tests rely on this to tell a character count from a byte count.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TextLimits, CutCharsCountsCharactersNotBytes) {
  // 30 characters, so the limits 24, 30 and 40 in the table fall below, exactly at and above the
  // length. A limit past the end returns the whole text.
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  const struct {
    std::string text;
    std::size_t n;
    std::string cut;
  } cases[] = {
      {thirty, 24, thirty.substr(0, 24)},
      {thirty, 30, thirty},
      {thirty, 40, thirty},
      {"abc\xF0\x9F\x98\x80" "def", 4, "abc\xF0\x9F\x98\x80"},  // the emoji at the cut is one character
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"  a  ", 3, "  a"},  // nothing trimmed
      {"", 5, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.n), c.cut) << c.text << " " << c.n;
}

// The table pins the order of the three steps. "ab   cd" with a limit of 4 is cut to "ab" and two
// spaces, then trimmed to "ab"; trimming first would change nothing there and leave the two spaces
// at the end. Control characters are removed, not replaced by a space, so "a\tb" becomes "ab".
TEST(TextLimits, CleanTextDropsControlsCutsThenTrims) {
  const struct {
    std::string text;
    std::size_t n;
    std::string cleaned;
  } cases[] = {
      {" \n \r\n  \t", 60, ""},
      {" a\tb ", 60, "ab"},
      {"\xC2\xA0x\xE3\x80\x80", 60, "x"},  // no-break and ideographic spaces are white space
      {"ab   cd", 4, "ab"},                // the cut comes before the trim
      {"a\x7F\xC2\x85\xC2\x9F" "b\xC2\xA0", 60, "ab"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.text, c.n), c.cleaned) << c.text;
}

// Both slashes and backslashes separate folders, and separators at the end are ignored. A path
// whose last part is ".", ".." or blank gives no label, even when a usable folder stands before
// it, as in "/home/..".
TEST(TextLimits, ProjectLabelIsTheLastFolderName) {
  // Longer than the 64 characters a label may have. The trim comes before the cut here, the
  // reverse of clean_text: 63 q, a space and a z are 65 characters, and the cut to 64 leaves the
  // space at the end.
  const std::string seventy = repeat("p", 70);
  const struct {
    std::string text;
    // Having no label is a result of its own, kept apart from an empty text.
    std::optional<std::string> label;
  } cases[] = {
      {"C:\\Users\\me\\shop\\", "shop"},
      {"/home/me/shop///", "shop"},
      {"/home/me/shop", "shop"},
      {"shop", "shop"},
      {"a\\b/c", "c"},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"/home/..", std::nullopt},
      {"////", std::nullopt},
      {"", std::nullopt},
      {"/x/  \t ", std::nullopt},
      {"/x/" + seventy, seventy.substr(0, 64)},
      {"/x/ my\tshop ", "myshop"},
      {"/x/" + repeat("q", 63) + " z", repeat("q", 63) + " "},  // cut after the trim may end in a space
  };
  for (const auto& c : cases) EXPECT_EQ(project_label(c.text), c.label) << c.text;
}

TEST(TextLimits, RecordFingerprintHashesTheFiveTextsJoinedByUnitSeparators) {
  // Empty texts still leave their four separators in the hashed bytes, so the position of each
  // field counts even when nothing is in it.
  EXPECT_EQ(record_fingerprint("", "", "", "", ""), sha256_hex("\x1f\x1f\x1f\x1f"));
  // The order of the arguments is pill, session, tool, command, request id. The incoming requests
  // name the session before the pill, so take care when passing their fields on.
  const std::string f = record_fingerprint("P", "S", "Bash", "ls", "r-1");
  // The literal is split before "Bash" because B is a hex digit and would otherwise be read as
  // part of the \x1f escape.
  EXPECT_EQ(f, sha256_hex("P\x1fS\x1f" "Bash\x1fls\x1fr-1"));
  EXPECT_EQ(f.size(), 64u);
  // Swapping two neighbouring texts must change the hash, in the pill and session pair here and in
  // the tool and command pair below.
  EXPECT_NE(record_fingerprint("S", "P", "Bash", "ls", "r-1"), f);
  EXPECT_NE(record_fingerprint("P", "S", "ls", "Bash", "r-1"), f);
  EXPECT_EQ(record_fingerprint("P", "S", "Bash", "ls", "r-1"), f);
}

// The name is trimmed before control characters are removed, and not trimmed again. In "x/\x01 a"
// the control character shields the space from the trim, so the result is " a", while "x/ a\x01 b
// " loses its outer spaces first and becomes "a b".
TEST(SessionRecords, FileNamesKeepTheirLastComponent) {
  // Longer than the 80 characters a file name may have.
  const std::string hundred = repeat("n", 100);
  const struct {
    std::string name;
    std::optional<std::string> kept;
  } cases[] = {
      {"docs/notes/plan.txt", "plan.txt"},
      {"dir/sub/", "sub"},
      {"a\\b", "b"},
      {"///", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"x/\x01\x02", std::nullopt},
      {hundred, hundred.substr(0, 80)},
      {"x/ a\x01 b ", "a b"},
      {"x/a\x01 ", "a"},
      {"x/\x01 a", " a"},  // white space uncovered by the removal stays
  };
  for (const auto& c : cases) {
    const auto record = clean_file({.id = 9, .name = c.name, .added = 3, .removed = 4, .is_new = true});
    // This has to stop the test on a mismatch: the comparison below reads c.kept and may do so
    // only when both sides hold a value.
    ASSERT_EQ(record.has_value(), c.kept.has_value()) << c.name;
    if (!record) continue;
    // The fifth value is the too-large flag, which the input left unset, and the sixth is the
    // new-file flag. Id and line counts pass through unchanged.
    EXPECT_EQ(*record, (FileRecord{*c.kept, 9, 3, 4, false, true}));
  }
  std::vector<FileIn> files;
  for (int i = 0; i < 25; ++i) files.push_back({.id = static_cast<uint64_t>(i), .name = "f" + std::to_string(i)});
  // A name without a usable component drops the whole file. Placed among the later entries, it
  // shows that cleaning comes before the limit of 20: from 25 good files the last 20 are f5 to
  // f24. Taking the last 20 of the 26 inputs first would start at f6 and leave 19.
  files.insert(files.begin() + 10, FileIn{.name = "//"});
  const auto kept = clean_files(files);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().name, "f5");
  EXPECT_EQ(kept.back().name, "f24");
}

TEST(SessionRecords, NormalizeSessionCleansEveryField) {
  SessionIn in;
  // The pill id is the key by which a session is found again, and it passes through untouched,
  // spaces included.
  in.pill_id = " p1 ";
  in.agent = repeat("a", 70);
  // State names are compared with their case, so this one is unknown and falls back to "idle".
  in.state = "Working";
  in.status_text = repeat("s", 210);
  // Blank steps are removed rather than sent as empty entries, so only "a" and "b" remain.
  in.steps = {"a", "  ", "", "b"};
  in.final_line = " \t";
  in.project = "/home/me/shop/";
  in.color = "#aBcDeF";
  // An index beyond the count is not clamped: 7 of 2 comes out as it went in.
  in.step_index = 7;
  in.step_count = 2;
  // 500 is the current time. With no earlier records to compare with, it becomes the time of the
  // update.
  const SessionRecord r = normalize_session(in, 500, {});
  EXPECT_EQ(r.pill_id, " p1 ");
  EXPECT_EQ(r.agent, repeat("a", 64));
  EXPECT_EQ(r.state, "idle");
  EXPECT_EQ(r.status_text, repeat("s", 200));
  EXPECT_EQ(r.steps, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.final_line);
  EXPECT_EQ(r.project, "shop");
  EXPECT_EQ(r.color, "#aBcDeF");
  EXPECT_EQ(r.step_index, 7u);
  EXPECT_EQ(r.step_count, 2u);
  EXPECT_EQ(r.updated_at, 500u);

  // Each known state must come back unchanged. A state added to the program but not to the
  // accepted list would reach the phones as "idle".
  for (const char* state : {"idle", "working", "thinking", "searching", "approval", "question", "error", "finished",
                            "ratelimit", "sleeping", "dizzy"})
    EXPECT_EQ(normalize_session({.pill_id = "p", .state = state}, 1, {}).state, state);
  // A color is a # and exactly six hex digits. The table has five digits, seven digits, no #, a
  // letter past f, and a two-byte character in the place of the sixth digit. A wrong color is left
  // out, not replaced.
  for (const char* color : {"#abcde", "#abcdef0", "abcdefa", "#abcdeg", "#ABCDE\xC3\xA9"})
    EXPECT_FALSE(normalize_session({.pill_id = "p", .color = color}, 1, {}).color) << color;
  EXPECT_FALSE(normalize_session({.pill_id = "p", .project = ".."}, 1, {}).project);
  EXPECT_EQ(normalize_session({.pill_id = "p", .final_line = repeat("f", 250)}, 1, {}).final_line, repeat("f", 200));

  SessionIn many{.pill_id = "p"};
  // 25 steps, each well over 200 characters, exercise both limits at once: the last 20 steps stay,
  // so the first one kept is number 5, and each is cut to 200 characters.
  for (int i = 0; i < 25; ++i) many.steps.push_back("step " + std::to_string(i) + " " + repeat("x", 300));
  const auto steps = normalize_session(many, 1, {}).steps;
  ASSERT_EQ(steps.size(), 20u);
  EXPECT_EQ(steps.front(), cut_chars("step 5 " + repeat("x", 300), 200));
}

TEST(SessionRecords, AnUnchangedSessionKeepsItsTime) {
  const SessionIn in{.pill_id = "p", .agent = "claude", .status_text = "reading"};
  const SessionRecord first = normalize_session(in, 100, {});
  // The session looked for stands second, behind another pill, so the earlier record must be found
  // by its pill id and not by its position.
  const std::vector<SessionRecord> previous{normalize_session({.pill_id = "q"}, 50, {}), first};
  // The time passed in is 900, but nothing else differs from the earlier record, so its time of
  // 100 is carried over. The comparison must therefore leave the time itself out.
  EXPECT_EQ(normalize_session(in, 900, previous).updated_at, 100u);
  SessionIn changed = in;
  changed.status_text = "writing";
  EXPECT_EQ(normalize_session(changed, 900, previous).updated_at, 900u);
}

// Builds a record directly, without normalize_session, so texts may be longer than a cleaned
// session could hold. Each step starts with its index, which lets a test tell which steps were
// kept. File i is marked too large when i is even and new when i is a multiple of 3.
SessionRecord record(std::string pill, std::size_t steps = 0, std::size_t files = 0, std::size_t step_chars = 10) {
  SessionRecord r;
  r.pill_id = std::move(pill);
  r.agent = "claude";
  r.state = "working";
  r.status_text = "s";
  r.updated_at = 42;
  for (std::size_t i = 0; i < steps; ++i) r.steps.push_back(std::to_string(i) + repeat("x", step_chars));
  for (std::size_t i = 0; i < files; ++i) r.files.push_back({"file" + std::to_string(i) + repeat("y", 70), i, 1, 2, i % 2 == 0, i % 3 == 0});
  return r;
}

TEST(SessionsLine, TheFourVariantsWriteTheirKeysInOrder) {
  // Of the two files, number 0 has both flags set and number 1 has neither, so the expected text
  // shows that a flag is written when true and left out when false.
  SessionRecord full = record("p", 2, 2);
  full.final_line = "done";
  full.project = "shop";
  full.color = "#ffffff";
  full.files[0].name = "a.txt";
  full.files[1].name = "b.txt";
  const std::vector<SessionRecord> snapshot{full, record("q")};
  // The closing brace is missing on purpose: the optional keys are appended to this text and the
  // line lambda closes the object. The second session has no optional values, so its object is
  // complete and the same in each variant.
  const std::string base_p = R"({"pillId":"p","agent":"claude","state":"working","statusText":"s","stepIndex":0,"stepCount":0,"updatedAt":42)";
  const std::string base_q = R"({"pillId":"q","agent":"claude","state":"working","statusText":"s","stepIndex":0,"stepCount":0,"updatedAt":42})";
  const std::string details = R"(,"steps":["0xxxxxxxxxx","1xxxxxxxxxx"],"finalLine":"done","project":"shop","color":"#ffffff")";
  const std::string files =
      R"(,"files":[{"id":0,"name":"a.txt","added":1,"removed":2,"tooLarge":true,"isNew":true},{"id":1,"name":"b.txt","added":1,"removed":2}])";
  const auto line = [&](const std::string& extra) { return R"({"type":"sessions","sessions":[)" + base_p + extra + "}," + base_q + "]}"; };
  // The first flag adds the details (steps, final line, project, color), the second adds the
  // files. With both, the details come first.
  EXPECT_EQ(sessions_line(snapshot, false, false), line(""));
  EXPECT_EQ(sessions_line(snapshot, true, false), line(details));
  EXPECT_EQ(sessions_line(snapshot, false, true), line(files));
  EXPECT_EQ(sessions_line(snapshot, true, true), line(details + files));
  EXPECT_EQ(sessions_line({}, true, true), R"({"type":"sessions","sessions":[]})");

  // The new-file flag is set without the too-large flag, which shows that they are written
  // independently. Line counts of 0 are still written, unlike flags that are false.
  SessionRecord is_new_only = record("n", 0, 0);
  is_new_only.files.push_back({"c", 5, 0, 0, false, true});
  EXPECT_EQ(sessions_line({is_new_only}, false, true),
            R"({"type":"sessions","sessions":[)"
            R"({"pillId":"n","agent":"claude","state":"working","statusText":"s","stepIndex":0,"stepCount":0,"updatedAt":42,)"
            R"("files":[{"id":5,"name":"c","added":0,"removed":0,"isNew":true}]}]})");
}

// Reads the first session only, and counts a missing key as 0, so "no steps key" and "an empty
// list" look alike to the callers.
std::size_t steps_sent(const std::string& line) {
  const Json parsed = Json::parse(line);
  return parsed["sessions"][0].contains("steps") ? parsed["sessions"][0]["steps"].size() : 0;
}
std::size_t files_sent(const std::string& line) {
  const Json parsed = Json::parse(line);
  return parsed["sessions"][0].contains("files") ? parsed["sessions"][0]["files"].size() : 0;
}

// The step count falls in jumps, not one by one. In the third case 15 steps per session would make
// about 51 KB, less than the second case, which goes out whole, yet 10 are sent. At 594 characters
// a step, 10 steps would still make about 96 KB, so 5 are sent.
TEST(SessionsLine, ALongLineSendsFewerStepsThenFewerFiles) {
  const struct {
    std::size_t sessions, step_chars;
    std::size_t steps;
  } cases[] = {
      {16, 10, 20},   // small: all 20
      {16, 160, 20},  // about 56 KB: still all
      {16, 200, 10},  // about 68 KB at 20 steps
      {16, 198 * 3, 5},
  };
  for (const auto& c : cases) {
    std::vector<SessionRecord> snapshot;
    for (std::size_t i = 0; i < c.sessions; ++i) snapshot.push_back(record("p" + std::to_string(i), 20, 0, c.step_chars));
    const std::string line = sessions_line(snapshot, true, false);
    EXPECT_EQ(steps_sent(line), c.steps) << c.step_chars;
    EXPECT_LE(line.size(), kSessionsLineTarget);
    // Steps are dropped from the front, so the newest survive.
    EXPECT_EQ(Json::parse(line)["sessions"][0]["steps"].back(), snapshot[0].steps.back()) << "the last ones are kept";
    // Without details the budget changes nothing.
    EXPECT_EQ(steps_sent(sessions_line(snapshot, false, false)), 0u);
  }

  // 16 sessions with 20 steps of 200 four-byte characters and 20 files of 80: with details alone
  // two steps fit...
  std::vector<SessionRecord> heavy;
  // Counted in bytes, this is 16 x 20 x 800 = 256,000 for the steps and 16 x 20 x 320 = 102,400
  // for the file names. The files alone are already too much, which is what forces the second
  // stage below.
  for (int i = 0; i < 16; ++i) {
    SessionRecord r = record("p" + std::to_string(i), 20, 20);
    for (auto& step : r.steps) step = repeat("\xF0\x9F\x98\x80", 200);
    for (auto& file : r.files) file.name = repeat("\xF0\x9F\x98\x80", 80);
    heavy.push_back(std::move(r));
  }
  const std::string details_only = sessions_line(heavy, true, false);
  // Five steps would need 16 x 5 x 800 = 64,000 bytes before quotes and keys, which is over the
  // budget; two need 25,600.
  EXPECT_EQ(steps_sent(details_only), 2u);
  // ...with diffs even no steps are not enough, and the files follow the same budget until it fits.
  const std::string both = sessions_line(heavy, true, true);
  // Steps go first, down to none, and only then are files given up. The files shrink but must not
  // vanish.
  EXPECT_EQ(steps_sent(both), 0u);
  EXPECT_LT(files_sent(both), 20u);
  EXPECT_GT(files_sent(both), 0u);
  EXPECT_LE(both.size(), kSessionsLineTarget);
  EXPECT_EQ(Json::parse(both)["sessions"][0]["files"].back()["id"], 19) << "the last ones are kept";
  // The budget also holds when no details were asked for and there are no steps to give up first.
  const std::string files_only = sessions_line(heavy, false, true);
  EXPECT_LE(files_only.size(), kSessionsLineTarget);
  // No details and no diffs: the line goes out whatever its length.
  EXPECT_EQ(Json::parse(sessions_line(heavy, false, false))["sessions"].size(), 16u);
}

TEST(Approvals, TheCommandIsCutAt500CharactersAndTheFingerprintNamesIt) {
  // The fields are request id, session, pill, tool and command. The fingerprint below starts with
  // the pill instead.
  const ApprovalIn in{"r-1", "S", "P", "Bash", "ls"};
  const PendingApproval a = make_pending_approval(in, 77);
  EXPECT_EQ(a.fingerprint, sha256_hex("P\x1fS\x1f" "Bash\x1fls\x1fr-1"));
  EXPECT_EQ(approval_line(a), R"({"type":"approval","pillId":"P","fingerprint":")" + a.fingerprint +
                                  R"(","tool":"Bash","command":"ls","truncated":false,"createdAt":77})");
  EXPECT_EQ(approval_resolved_line(a.fingerprint), R"({"type":"approvalResolved","fingerprint":")" + a.fingerprint + "\"}");

  // 500 characters in 1000 bytes. A command of exactly this length is not truncated; one more
  // character sets the flag.
  const std::string c500 = repeat("\xC3\xA9", 500);
  EXPECT_FALSE(make_pending_approval({"r", "S", "P", "Bash", c500}, 1).truncated);
  const PendingApproval long_one = make_pending_approval({"r", "S", "P", repeat("t", 70), c500 + "x"}, 1);
  EXPECT_TRUE(long_one.truncated);
  EXPECT_EQ(long_one.command, c500);
  EXPECT_EQ(long_one.tool, repeat("t", 64));
  // The fingerprint is taken from the cut tool and command, that is, from the texts the phone is
  // shown, and not from the full originals.
  EXPECT_EQ(long_one.fingerprint, record_fingerprint("P", "S", repeat("t", 64), c500, "r"));
}

// A valid request that the tests change: request id, session and pill, then one question with two
// options, the second without a description.
QuestionIn one_question(bool multi = false) {
  return {"r-2", "S", "P", {{"Which db?", {{"A", "first"}, {"B", ""}}, multi}}};
}

TEST(Questions, RequestsOutsideTheLimitsCountAsNone) {
  // Each case changes a fresh copy of the valid request, so a refusal can come only from that one
  // change.
  const auto with = [](auto change) {
    QuestionIn q = one_question();
    change(q);
    return question_within_limits(q);
  };
  EXPECT_TRUE(with([](QuestionIn&) {}));
  const struct {
    const char* name;
    bool valid;
    std::function<void(QuestionIn&)> change;
  } cases[] = {
      {"white space request id", true, [](QuestionIn& q) { q.request_id = " "; }},
      {"empty request id", false, [](QuestionIn& q) { q.request_id = ""; }},
      {"empty session and pill", true, [](QuestionIn& q) { q.session_id = q.pill_id = ""; }},
      {"no questions", false, [](QuestionIn& q) { q.questions.clear(); }},
      {"four questions", true, [](QuestionIn& q) { q.questions.resize(4, q.questions[0]); }},
      {"five questions", false, [](QuestionIn& q) { q.questions.resize(5, q.questions[0]); }},
      {"blank question", false, [](QuestionIn& q) { q.questions[0].question = " \xE3\x80\x80"; }},
      {"500-character question", true, [](QuestionIn& q) { q.questions[0].question = repeat("\xC3\xA9", 500); }},
      {"501-character question", false, [](QuestionIn& q) { q.questions[0].question = repeat("q", 501); }},
      {"120-character label", true, [](QuestionIn& q) { q.questions[0].options[0].label = repeat("l", 120); }},
      {"121-character label", false, [](QuestionIn& q) { q.questions[0].options[0].label = repeat("l", 121); }},
      {"blank label", false, [](QuestionIn& q) { q.questions[0].options[0].label = "  "; }},
      {"300-character description", true, [](QuestionIn& q) { q.questions[0].options[0].description = repeat("d", 300); }},
      {"301-character description", false, [](QuestionIn& q) { q.questions[0].options[0].description = repeat("d", 301); }},
      {"no options", false, [](QuestionIn& q) { q.questions[0].options.clear(); }},
      {"eight options", true, [](QuestionIn& q) {
         // The request already has two options, so six more make eight, the most allowed. The next
         // case adds seven and reaches nine.
         for (int i = 0; i < 6; ++i) q.questions[0].options.push_back({"o" + std::to_string(i), ""});
       }},
      {"nine options", false, [](QuestionIn& q) {
         for (int i = 0; i < 7; ++i) q.questions[0].options.push_back({"o" + std::to_string(i), ""});
       }},
      {"equal labels", false, [](QuestionIn& q) { q.questions[0].options[1].label = "A"; }},
      {"labels apart by a leading space", true, [](QuestionIn& q) { q.questions[0].options[1].label = " A"; }},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.valid) << c.name;
}

TEST(Questions, FingerprintLineAndAnswers) {
  QuestionIn two = one_question();
  two.questions.push_back({"Which port?", {{"80", ""}, {"443", ""}}, true});
  const PendingQuestion q = make_pending_question(two, 1234);
  // A question fills the five fields of a fingerprint with a fixed tool name and, in the place of
  // the command, its question texts joined by line breaks.
  EXPECT_EQ(q.fingerprint, sha256_hex("P\x1fS\x1f" "AskUserQuestion\x1fWhich db?\nWhich port?\x1fr-2"));
  // Option labels are not part of the fingerprint, so a new label keeps it. A change in the
  // question text, even of case alone, gives another one.
  QuestionIn relabelled = two;
  relabelled.questions[0].options[0].label = "Z";
  EXPECT_EQ(question_fingerprint(relabelled), q.fingerprint);
  relabelled.questions[0].question = "Which DB?";
  EXPECT_NE(question_fingerprint(relabelled), q.fingerprint);

  EXPECT_EQ(question_line(q), R"({"type":"question","pillId":"P","fingerprint":")" + q.fingerprint +
                                  R"(","createdAt":1234,"questions":[)"
                                  R"({"question":"Which db?","multiSelect":false,"options":[{"label":"A","description":"first"},{"label":"B","description":""}]},)"
                                  R"({"question":"Which port?","multiSelect":true,"options":[{"label":"80","description":""},{"label":"443","description":""}]}]})");

  using Picks = std::vector<std::vector<std::string>>;
  // A single-choice answer is a plain string, a multiple-choice answer a list. The list keeps the
  // order of the picks: 443 stays before 80 although the options name 80 first.
  EXPECT_EQ(answers_for(q, Picks{{"B"}, {"443", "80"}})->dump(), R"({"Which db?":"B","Which port?":["443","80"]})");
  // One pick on a multiple-choice question still gives a list.
  EXPECT_EQ(answers_for(make_pending_question(one_question(true), 0), Picks{{"A"}})->dump(), R"({"Which db?":["A"]})");
  // Refused in turn: two picks for a single choice, the same pick twice, an unknown label, no
  // pick, too few answer lists, too many, and labels that differ by a space or by case. One wrong
  // list refuses the whole answer.
  for (const Picks& wrong : {Picks{{"A", "B"}, {"80"}}, Picks{{"A"}, {"80", "80"}}, Picks{{"C"}, {"80"}}, Picks{{}, {"80"}},
                             Picks{{"A"}}, Picks{{"A"}, {"80"}, {"80"}}, Picks{{" A"}, {"80"}}, Picks{{"a"}, {"80"}}})
    EXPECT_FALSE(answers_for(q, wrong)) << Json(wrong).dump();

  // The same question text twice: the later value in the first key's place.
  QuestionIn twice = one_question();
  twice.questions.push_back({"Other?", {{"X", ""}}, false});
  twice.questions.push_back(twice.questions[0]);
  // Answers are matched to questions by position, then stored under the question text. The third
  // pick B replaces A, and the key stays ahead of "Other?".
  EXPECT_EQ(answers_for(make_pending_question(twice, 0), Picks{{"A"}, {"X"}, {"B"}})->dump(), R"({"Which db?":"B","Other?":"X"})");
}

}  // namespace
