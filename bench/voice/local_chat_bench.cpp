// A local server's streamed answer: the time from the server's last byte to the answer in hand
// (the end of the stream, the last visible text handed to the sink, the thinking removed and the
// turn recorded), for answers of a few pieces up to thousands of lines.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/foundation/identity.h"
#include "app/foundation/secrets.h"
#include "app/voice/local_chat.h"
#include "platform/fake/secret_store.h"
#include "tests/support/raw_http_server.h"

namespace {

std::string delta_line(const std::string& piece) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", {{"content", piece}}}}})}}.dump() + "\r\n";
}

void BM_LastByteToReply(benchmark::State& state) {
  set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>());
  const int lines = static_cast<int>(state.range(0));
  std::string body = delta_line("<think>planning the answer</think>");
  for (int i = 0; i < lines; ++i) body += delta_line("word " + std::to_string(i) + " ");
  body += "data: [DONE]\r\n";
  // Chunks of 4 KiB, as a server writing as it goes would send them.
  std::vector<test::RawHttpServer::Piece> pieces{
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n", {}}};
  for (size_t at = 0; at < body.size(); at += 4096) {
    const std::string part = body.substr(at, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    pieces.push_back({std::string(size) + "\r\n" + part + "\r\n", {}});
  }
  pieces.push_back({"0\r\n\r\n", {}});
  test::RawHttpServer server(test::RawHttpServer::PiecesResponder([&](const std::string&) { return pieces; }));
  Settings settings;
  settings.ollamaUrl = "127.0.0.1:" + std::to_string(server.port());
  const LocalServer local = *local_provider_label(settings, "ollama");

  double total_ms = 0;
  size_t emitted = 0;
  for (auto _ : state) {
    Chat chat;
    auto answer = local_chat("Q", std::nullopt, chat, local, "m", [&](const std::string&) { ++emitted; });
    const auto done = std::chrono::steady_clock::now();
    if (!answer) state.SkipWithError(answer.error().c_str());
    total_ms += std::chrono::duration<double, std::milli>(done - server.last_sent()).count();
  }
  state.counters["ms_after_last_byte"] = total_ms / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_LastByteToReply)->Arg(5)->Arg(500)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
