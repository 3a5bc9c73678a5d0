// The model lists of the seven providers and the local server check, against loopback fakes: the
// addresses and headers, the filters and orders, and the failure texts.
#include <gtest/gtest.h>

#include "app/voice/local_chat.h"
#include "app/voice/model_lists.h"
#include "tests/voice/chat_world.h"
#include "tests/voice/fake_local_server.h"

namespace {

using test::chat_world;
using test::http_answer;
using test::models_answer;
using test::plain_answer;

// Fetches model lists from scripted servers and compares them as one string, with failures turned
// into "error: ..." so that success and failure share the same check. Cloud providers are answered
// by the chat world's server, one scripted answer set before each call, while the local providers
// talk to the fixture's own fake at the address in the settings. After a call the tests look at
// the request head to see which path and key were used. SetUp stores the keys again each time,
// because some tests blank them in the shared world.
std::string ids_of(const std::expected<std::vector<ModelChoice>, std::string>& list) {
  if (!list) return "error: " + list.error();
  return model_choices_json(*list).dump();
}

class ModelLists : public ::testing::Test {
 protected:
  void SetUp() override {
    world.key("anthropic-api-key", "sk-ant");
    // Each key contains its provider's id, so a check of the Authorization header also shows that
    // the right secret was read.
    for (const auto& row : cloud_provider_specs()) world.key(std::string(row.secret_name), "key-" + std::string(row.id));
    world.key(std::string(kBoundKeySecret), "");
  }
  test::ChatWorld& world = chat_world();
  test::FakeLocalServer local;
};

TEST_F(ModelLists, Anthropic) {
  // The entry without an id and the bare number are skipped without failing the list, and a
  // missing display name falls back to the id.
  world.server.answer(http_answer(200, R"({"data":[{"id":"claude-opus-5","display_name":"Claude Opus 5"},)"
                                       R"({"id":"claude-x"},{"display_name":"no id"},7],"has_more":false})"));
  EXPECT_EQ(ids_of(chat_models("anthropic", {})),
            R"([{"id":"claude-opus-5","label":"Claude Opus 5"},{"id":"claude-x","label":"claude-x"}])");
  const std::string head = world.server.last_head() + "\r\n";  // each header line ends in CR LF
  EXPECT_TRUE(head.starts_with("GET /v1/models?limit=100 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nx-api-key: sk-ant\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nanthropic-version: 2023-06-01\r\n"), std::string::npos);

  // Here the status and the server's own message are both passed on, unlike the fixed text that
  // OpenAI's 401 gets below.
  world.server.answer(http_answer(401, R"({"error":{"message":"invalid x-api-key"}})"));
  EXPECT_EQ(ids_of(chat_models("anthropic", {})), "error: Claude API 401 Unauthorized: invalid x-api-key");
  world.server.answer(http_answer(200, "<html>"));
  EXPECT_EQ(ids_of(chat_models("anthropic", {})), "error: Unexpected API response.");
  world.key("anthropic-api-key", "");
  EXPECT_EQ(ids_of(chat_models("anthropic", {})), "error: No API key — add it in Settings.");
}

// Google's ids lose their "models/" prefix before use, so "models/" alone becomes empty and is
// dropped, and an id without the prefix passes unchanged. Speech and embedding models are dropped
// as well.
TEST_F(ModelLists, CloudFiltersAndOrders) {
  struct Case {
    std::string provider, answer, path, expected;
  };
  // OpenAI sorts newest first, with ties in the server's order: gpt-5 and gpt-5-mini (300) come
  // before gpt-4o (100). A missing date ranks last, and so does 1e3, which JSON reads as a
  // floating-point number. OpenRouter puts free models first, then sorts by name ignoring case.
  // Free means a ":free" id or both prices zero, so "0.0" counts and a completion price of 0.002
  // does not. " (free)" is added unless the name already says so, and a model whose listed outputs
  // lack text is dropped. The j delimiters are needed because the text contains )".
  const Case cases[] = {
      {"google",
       R"({"data":[{"id":"models/gemini-2.5-pro","name":"Gemini 2.5 Pro"},{"id":"models/"},{"id":"models/text-embedding-004"},)"
       R"({"id":"gemini-flash"}]})",
       "/v1beta/openai/models",
       R"([{"id":"gemini-2.5-pro","label":"Gemini 2.5 Pro"},{"id":"gemini-flash","label":"gemini-flash"}])"},
      {"openai",
       R"({"data":[{"id":"gpt-4o","created":100},{"id":"whisper-1","created":900},{"id":"tts-1","created":900},)"
       R"({"id":"gpt-5","created":300},{"id":"o-old"},{"id":"gpt-5-mini","created":300},{"id":"big","created":1e3}]})",
       "/v1/models",
       R"([{"id":"gpt-5","label":"gpt-5"},{"id":"gpt-5-mini","label":"gpt-5-mini"},{"id":"gpt-4o","label":"gpt-4o"},)"
       R"({"id":"o-old","label":"o-old"},{"id":"big","label":"big"}])"},
      {"openrouter",
       R"({"data":[{"id":"z/paid","name":"Zeta","pricing":{"prompt":"0","completion":"0.002"}},)"
       R"({"id":"a/img","name":"Painter","architecture":{"output_modalities":["image"]}},)"
       R"({"id":"a/none","name":"Empty","architecture":{"output_modalities":[]}},)"
       R"j({"id":"m/llama:free","name":"Llama (Free)"},{"id":"b/gratis","name":"beta","pricing":{"prompt":"0.0","completion":"0"}},)j"
       R"j({"id":"a/paid","name":"alpha","architecture":{"output_modalities":["text","image"]}},{"id":"c/x:free","name":"Gamma"}]})j",
       "/api/v1/models",
       R"j([{"id":"b/gratis","label":"beta (free)"},{"id":"c/x:free","label":"Gamma (free)"},)j"
       R"j({"id":"m/llama:free","label":"Llama (Free)"},{"id":"a/paid","label":"alpha"},{"id":"z/paid","label":"Zeta"}])j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    world.server.answer(http_answer(200, c.answer));
    EXPECT_EQ(ids_of(chat_models(c.provider, {})), c.expected);
    const std::string head = world.server.last_head() + "\r\n";  // each header line ends in CR LF
    EXPECT_TRUE(head.starts_with("GET " + c.path + " HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Bearer key-" + c.provider + "\r\n"), std::string::npos);
  }
  // The body is empty, so this message is built from the provider's label and the status alone.
  world.server.answer(http_answer(401, ""));
  EXPECT_EQ(ids_of(chat_models("openai", {})), "error: OpenAI rejected the API key (401). Check it in Settings.");
  // A blank key counts as no key.
  world.key("google-api-key", "");
  EXPECT_EQ(ids_of(chat_models("google", {})), "error: No API key — add it in Settings.");
  EXPECT_EQ(ids_of(chat_models("x", {})), "error: Unknown chat provider: x");
}

TEST_F(ModelLists, LocalServers) {
  Settings s;
  s.ollamaUrl = "localhost:" + std::to_string(local.port());
  // The embedding models, bge-m3 among them, are filtered by name, and the rest keep the server's
  // order.
  local.on("GET /v1/models", models_answer({"llama3:8b", "nomic-embed-text", "bge-m3", "qwen3"}));
  EXPECT_EQ(ids_of(chat_models("ollama", s)),
            R"([{"id":"llama3:8b","label":"llama3:8b"},{"id":"qwen3","label":"qwen3"}])");
  EXPECT_NE((local.last_head() + "\r\n").find("\r\nAuthorization: Bearer ollama\r\n"), std::string::npos);

  // All four are filtered out, which gives the same error as a server with no models at all.
  local.on("GET /v1/models", models_answer({"nomic-embed-text", "all-MiniLM-L6", "jina-reranker", "clip-vit"}));
  EXPECT_EQ(ids_of(chat_models("ollama", s)), "error: No models yet. Download one in Ollama first.");
  const std::string reach = "error: Cannot reach http://" + local.address() + ". Is the server running?";
  // A 200 that is not JSON or has no "data" list is reported like a server that is down, since
  // something else may be listening on that port.
  const std::pair<std::vector<test::Piece>, std::string> failures[] = {
      {plain_answer(403, ""), "error: The server refused the key. Check it, then connect again."},
      {plain_answer(401, ""), "error: The server refused the key. Check it, then connect again."},
      {plain_answer(500, ""), reach},
      {plain_answer(200, R"({"models":[]})"), reach},
      {plain_answer(200, "not json"), reach},
  };
  for (const auto& [answer, error] : failures) {
    local.on("GET /v1/models", answer);
    EXPECT_EQ(ids_of(chat_models("ollama", s)), error);
  }
  EXPECT_EQ(ids_of(chat_models("lmstudio", s)), "error: Connect LM Studio in Settings → Local models first.");

  // The custom server gets its bound key.
  s.customUrl = local.address();
  // The key is bound to the same address the settings hold. With another one the custom provider
  // would not receive it.
  ASSERT_TRUE(local_set_key(local.address(), "k"));
  local.on("GET /v1/models", models_answer({"mistral"}));
  EXPECT_EQ(ids_of(chat_models("custom", s)), R"([{"id":"mistral","label":"mistral"}])");
  EXPECT_NE((local.last_head() + "\r\n").find("\r\nAuthorization: Bearer k\r\n"), std::string::npos);
}

TEST_F(ModelLists, LocalConnect) {
  local.on("GET /v1/models", models_answer({"qwen3", "text-embedding-3"}));
  auto reply = local_connect("ollama", "localhost:" + std::to_string(local.port()) + "/api/");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"url":"http://)" + local.address() + R"(","models":["qwen3"],"loopback":true})");
  EXPECT_TRUE(local.last_head().starts_with("GET /v1/models HTTP/1.1\r\n"));

  // Connecting succeeds with an empty list, whereas chat_models reports an error when no usable
  // model is left.
  local.on("GET /v1/models", models_answer({"text-embedding-3"}));
  reply = local_connect("custom", "http://" + local.address() + "/");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"url":"http://)" + local.address() + R"(","models":[],"loopback":true})");

  // An empty address: Ollama's from OLLAMA_HOST (no scheme), else the usual ones.
  world.env.set("OLLAMA_HOST", local.address());
  reply = local_connect("ollama", "  ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["url"], "http://" + local.address());
  // The environment belongs to the shared world, so the variable is removed again before the
  // remaining checks.
  world.env.set("OLLAMA_HOST", std::nullopt);
  // A blank address falls back to port 1234 on loopback, so this check needs that port to be
  // unused on the machine running it.
  EXPECT_EQ(local_connect("lmstudio", "  ").error(), "Cannot reach http://127.0.0.1:1234. Is the server running?");
  EXPECT_EQ(local_connect("custom", "").error(), "Enter the server address first.");
  // Neither the custom server nor an unknown provider has a usual address to fall back to, so a
  // blank one is an error.
  EXPECT_EQ(local_connect("other", " ").error(), "Enter the server address first.");
  EXPECT_EQ(local_connect("custom", "ftp://x").error(), "The address must start with http:// or https://.");
}

}  // namespace
