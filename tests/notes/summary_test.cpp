// The meeting summary against a loopback Messages API: the transcript sent, how the answer is read
// into the note, the second try with the smallest model, and the summary after a processing.
#include <gtest/gtest.h>


#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/foundation/identity.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/notes/processing.h"
#include "app/notes/recording.h"
#include "app/notes/summary.h"
#include "app/speech/models.h"
#include "platform/fake/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
std::string text_answer(const std::string& text) {
  return http_answer(200, Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}.dump());
}

// The Messages API of this program: a model it refuses, and one answer for the others.
struct SummaryWorld {
  test::TempEnv env;
  std::mutex mutex;
  std::string refused_model;
  std::string answer = http_answer(500, "");
  std::vector<std::string> models;  // of every request, in order
  test::RawHttpServer server{[this](const std::string& request) {
    const Json body = Json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false);
    std::lock_guard lock(mutex);
    const std::string model = body.is_object() ? body.value("model", "") : "";
    models.push_back(model);
    if (model == refused_model) return http_answer(404, R"({"error":{"message":"model not found"}})");
    return answer;
  }};
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();

  SummaryWorld() {
    env.set("NUBIX_ANTHROPIC_BASE_URL", server.url("/"));
    env.set("BRAVIK_ANTHROPIC_BASE_URL", std::nullopt);
    set_credential_store(store);
  }
  void reply(std::string raw, std::string refused = "") {
    std::lock_guard lock(mutex);
    answer = std::move(raw);
    refused_model = std::move(refused);
    models.clear();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    return models;
  }
};

SummaryWorld& world() {
  static auto* w = new SummaryWorld();  // the endpoint is decided once per process
  return *w;
}

Note talk(const std::string& id) {
  Note n;
  n.id = id;
  n.title = "Call · 03-07 09:05";
  n.start = 1000;
  n.startLocal = "2025-03-07 09:05";
  n.status = NoteStatus::ready;
  n.speakers = {Speaker{"me", "Me", 0, true}, Speaker{"p2", "Ada", 1, false}};
  n.lines = {Line{"l1", "me", 0, 1, "Shall we ship on Friday?"}, Line{"l2", "p2", 1, 2, "Yes, after the review."},
             Line{"l3", "p9", 2, 3, "I agree."}};
  return n;
}

TEST(SummaryText, PromptAndTranscript) {
  EXPECT_EQ(meeting_summary_prompt().size(), 496u);
  EXPECT_TRUE(meeting_summary_prompt().starts_with("You write the notes of a meeting from its transcript. Each line is \"Name: words\".\n"));
  EXPECT_EQ(summary_transcript(talk("t")), "Me: Shall we ship on Friday?\nAda: Yes, after the review.\np9: I agree.");

  // 400,001 bytes whose last character (two bytes) begins at 399,999: cut before it.
  Note big;
  big.lines = {Line{"l", "x", 0, 1, std::string(399'996, 'a') + "\u00e9"}};
  const std::string text = summary_transcript(big);
  ASSERT_EQ(std::string("x: ").size() + 399'996 + 2, 400'001u);
  EXPECT_EQ(text.size(), 399'999u);
  EXPECT_EQ(text.back(), 'a');
}

TEST(SummaryText, AnswersAreReadIntoTheNote) {
  struct Case {
    const char* what;
    std::string answer;
    bool title_edited;
    std::string summary, title;
    std::vector<std::string> points;
    std::vector<std::string> todos;  // "text|owner|due"
  };
  const std::string object =
      R"({"title":"  Friday release ","summary":" We ship Friday. ","key_points":["review first","",3,"ship"],)"
      R"("todos":["Book the room",{"text":"Review","owner":"NULL","due":"Thursday"},{"owner":"Ada"},{"text":"Tag","owner":"Ada","due":"null"}]})";
  const std::vector<Case> cases = {
      {"words around the object", "Here: " + object + " thanks", false, "We ship Friday.", "Friday release",
       {"review first", "ship"}, {"Book the room||", "Review||Thursday", "Tag|Ada|"}},
      {"a retitled note keeps its title", object, true, "We ship Friday.", "Mine", {"review first", "ship"},
       {"Book the room||", "Review||Thursday", "Tag|Ada|"}},
      {"an object with nothing usable", R"( {"title":"New","summary":"  ","key_points":[1]} )", false,
       R"({"title":"New","summary":"  ","key_points":[1]})", "Mine", {"old point"}, {"old todo||"}},
      {"plain sentences", "\n We talked. Nothing else. \n", false, "We talked. Nothing else.", "Mine", {"old point"},
       {"old todo||"}},
      {"braces the wrong way", "} oops {", false, "} oops {", "Mine", {"old point"}, {"old todo||"}},
  };
  for (const Case& c : cases) {
    Note n;
    n.title = "Mine";
    n.titleEdited = c.title_edited;
    n.keyPoints = {"old point"};
    n.todos = {Todo{"t0", "old todo", std::nullopt, std::nullopt, true}};
    apply_summary_answer(n, c.answer);
    EXPECT_EQ(n.summary, c.summary) << c.what;
    EXPECT_EQ(n.title, c.title) << c.what;
    EXPECT_EQ(n.keyPoints, c.points) << c.what;
    std::vector<std::string> todos;
    for (const Todo& t : n.todos) {
      todos.push_back(t.text + "|" + t.owner.value_or("") + "|" + t.due.value_or(""));
      if (t.id != "t0") {
        EXPECT_FALSE(t.done) << c.what;
        EXPECT_FALSE(t.id.empty()) << c.what;
      }
    }
    EXPECT_EQ(todos, c.todos) << c.what;
  }
}

class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)world();
    (void)world().store->write(kAppIdentifier, "anthropic-api-key", "sk-ant-notes");
    set_event_emitter(events);
    register_pill_control(pill);
  }
  void TearDown() override {
    EXPECT_TRUE(test::eventually([] { return meeting_workers_running() == 0; }, 30s));
    register_pill_control(nullptr);
    set_event_emitter(nullptr);
  }
  Note saved(const std::string& id) const {
    return note_from_text(test::read_file(note_dir(id) / "note.json")).value_or(Note{});
  }
  std::shared_ptr<NoteTaker> taker_with(const Note& n) {
    auto t = std::make_shared<NoteTaker>();
    t->notes = {n};
    return t;
  }

  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<PillControl> pill = std::make_shared<PillControl>(false, PillPorts{});
};

TEST_F(Summary, ARefusedModelIsFollowedByTheSmallestOne) {
  auto taker = taker_with(talk("s1"));
  world().reply(text_answer(R"({"title":"Ship Friday","summary":"We ship.","key_points":[],"todos":[]})"), "claude-opus-5");
  summarize_meeting(taker, "s1");
  EXPECT_EQ(world().asked(), (std::vector<std::string>{"claude-opus-5", "claude-haiku-4-5"}));
  const Json sent = Json::parse(world().server.last_body());
  EXPECT_EQ(sent["system"], meeting_summary_prompt());
  EXPECT_EQ(sent["max_tokens"], 2048);
  EXPECT_EQ(sent["messages"][0]["content"], "<transcript>\n" + summary_transcript(talk("s1")) + "\n</transcript>");
  EXPECT_EQ(saved("s1").title, "Ship Friday");
  EXPECT_EQ(saved("s1").summary, "We ship.");
  EXPECT_EQ(find_note(*taker, "s1"), saved("s1"));
  EXPECT_TRUE(taker->working.empty());
  EXPECT_FALSE(events->named("notes-changed").empty());

  // Both refused: the note is left as it was, and the hub still hears of it.
  world().reply(http_answer(500, R"({"error":{"message":"down"}})"));
  events->clear();
  summarize_meeting(taker, "s1");
  EXPECT_EQ(world().asked().size(), 2u);
  EXPECT_EQ(saved("s1").title, "Ship Friday");
  EXPECT_EQ(events->named("notes-changed").size(), 2u);

  // A note without lines asks nothing.
  Note empty = talk("s2");
  empty.lines.clear();
  auto quiet = taker_with(empty);
  world().reply(http_answer(500, ""));
  summarize_meeting(quiet, "s2");
  EXPECT_TRUE(world().asked().empty());
}

TEST_F(Summary, AProcessedCallIsSummarisedWhenTheUserChoseClaude) {
  const fs::path table = world().env.root() / "models.json";
  ASSERT_TRUE(test::make_tiny_recognizer(model_dir(kRecognizerSet), table));
  world().env.set("NUBIX_MODEL_TABLE", table.string());

  ManagedStates states;
  auto flow = read_flow_state(world().env.local() / "Nubix" / "Flow", now_millis());
  states.manage("flow", flow);
  auto run = [&](const std::string& id) {
    Note n = talk(id);
    n.status = NoteStatus::processing;
    EXPECT_TRUE(save_note(n));
    std::vector<float> loud(24'000);  // noise: the tiny recognizer reads it as "hi there!"
    uint32_t x = 7;
    for (float& v : loud) {
      x = x * 1664525u + 1013904223u;
      v = 0.3f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    std::string bytes;
    for (uint8_t b : wav_header(static_cast<uint32_t>(loud.size() * 2))) bytes += static_cast<char>(b);
    for (float s : loud) {
      const auto v = static_cast<uint16_t>(wav_sample(s));
      bytes += static_cast<char>(v & 0xFF);
      bytes += static_cast<char>(v >> 8);
    }
    test::write_file(note_dir(id) / "mic.wav", bytes);
    auto taker = note_taker(states);
    if (!taker) {
      load_notes(states);
    } else {
      std::lock_guard lock(taker->notes_mutex);
      taker->notes.push_back(n);
    }
    process_meeting(states, id);
  };

  world().reply(text_answer(R"({"title":"Tones","summary":"A tone.","key_points":["hi"],"todos":[]})"));
  run("c1");
  EXPECT_EQ(world().asked(), (std::vector<std::string>{"claude-opus-5"}));
  EXPECT_EQ(saved("c1").title, "Tones");
  EXPECT_EQ(saved("c1").status, NoteStatus::ready);
  EXPECT_EQ(pill->snapshot().announcement->text, "Notes ready: Tones");

  {
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.summaryEngine = SummaryEngine::off;
  }
  world().reply(text_answer(R"({"title":"Never","summary":"No."})"));
  run("c2");
  EXPECT_TRUE(world().asked().empty());
  EXPECT_EQ(saved("c2").title, "Call · 03-07 09:05");
  EXPECT_EQ(pill->snapshot().announcement->text, "Notes ready: Call · 03-07 09:05");
  unload_recognizer();
}

}  // namespace
