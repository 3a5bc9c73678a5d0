// The speech model commands through the dispatcher: one download at a time, removal of the folders.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "tests/speech/model_hub.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;

namespace {

using speech_test::Hub;

// Holds the first encoder request open, so that the download is certainly still running when the
// second command arrives, then lets it finish and removes the models.
TEST(SpeechModels, CommandsStartOneDownloadAndRemoveTheFolders) {
  Hub hub;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> encoder_requests{0};
  hub.on_request = [&](const std::string& path) {
    // The counter moves only for the encoder path, and only its first request waits; a repeated
    // one would pass through and show up in the count.
    if (path == "/encoder.int8.onnx" && encoder_requests++ == 0) released.wait();
  };
  auto states = std::make_shared<ManagedStates>();
  // Posted work runs at once on the calling thread, as the test has no main loop.
  Dispatcher d(DispatcherEnv{.post_to_main = [](std::function<void()> f) { f(); }, .states = states});
  register_speech_commands(d);
  auto call = [&](const char* name) {
    std::optional<CommandReply> reply;
    d.dispatch({.window = "settings", .name = name}, [&](CommandReply r) { reply = std::move(r); });
    // The reply may come later from another thread, so it is awaited.
    EXPECT_TRUE(test::eventually([&] { return reply.has_value(); }));
    return reply ? reply->json : "";
  };
  EXPECT_EQ(call("flow_models_download"), "null");
  // Once this request is held, the fraction is known to be 0.0.
  EXPECT_TRUE(test::eventually([&] { return encoder_requests.load() == 1; }));
  EXPECT_EQ(speech_models_status()["parakeet"]["state"], "downloading");
  EXPECT_EQ(speech_models_status()["parakeet"]["fraction"], 0.0);
  EXPECT_EQ(call("flow_models_download"), "null");  // ignored while one runs
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return speech_models_status()["parakeet"]["state"] == "ready"; }, std::chrono::seconds(30)));
  // Still one, so the second command started no download of its own.
  EXPECT_EQ(encoder_requests.load(), 1);
  EXPECT_EQ(hub.emitter->named("speech-models").front().payload.dump(),
            R"({"parakeet":{"state":"downloading","fraction":0.0},"downloadMb":700})");

  EXPECT_EQ(call("flow_models_remove"), "null");
  EXPECT_FALSE(fs::exists(model_dir(kRecognizerSet)));
  EXPECT_FALSE(fs::exists(model_dir(kDiarizerSet)));
  // The last event must report the removal, so that windows need not ask again.
  EXPECT_EQ(hub.emitter->named("speech-models").back().payload.dump(), R"({"parakeet":{"state":"missing"},"downloadMb":700})");
}

}  // namespace
