// The model download against local stand-ins of the model hub: which files are fetched, how a
// failed or wrong transfer ends, which redirects are followed and what the "speech-models" status
// says.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/foundation/paths.h"
#include "app/speech/models.h"
#include "tests/speech/model_hub.h"
#include "tests/support/program.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/speech_assets.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

using speech_test::Hub;
using speech_test::HttpsHub;
using speech_test::ok_response;
using speech_test::request_path;

// What a download left in a folder besides finished files: names of the file with a suffix.
std::vector<std::string> temporaries_of(const fs::path& folder, const std::string& file) {
  // The error_code forms keep a missing folder from throwing: the loop does not run and the list
  // stays empty, which callers read as nothing left over.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The added dot leaves out the finished file: for "tokens.txt", the name "tokens.txt.part" is
    // listed and "tokens.txt" is not.
    if (name.starts_with(file + ".")) out.push_back(name);
  }
  return out;
}

TEST(SpeechModels, NothingOnDiskIsMissing) {
  Hub hub;
  // The whole text is compared, so an extra "error" key or another key order fails too. The 700
  // stands although the hub serves tiny files, so it is not the sum of the table in use.
  EXPECT_EQ(speech_models_status().dump(), R"({"parakeet":{"state":"missing"},"downloadMb":700})");
  EXPECT_FALSE(models_present(model_set(kRecognizerSet)));
}

TEST(SpeechModels, DownloadFetchesEveryFileInOrderAndVerifiesIt) {
  Hub hub;
  download_speech_models();
  // Comparing the full list of requests proves the order, the recognizer's files before the
  // diarizer's, and also that no file was asked for twice.
  EXPECT_EQ(hub.paths(), (std::vector<std::string>{"/encoder.int8.onnx", "/decoder.int8.onnx", "/joiner.int8.onnx", "/tokens.txt",
                                                   "/segmentation.int8.onnx", "/embedding.onnx"}));
  for (const auto& set : model_sets())
    for (const auto& file : set.files) {
      EXPECT_EQ(test::read_file(model_dir(set.name) / file.name), test::read_file(hub.files / file.name)) << file.name;
      EXPECT_EQ(temporaries_of(model_dir(set.name), file.name), std::vector<std::string>{}) << file.name;
    }
  EXPECT_EQ(speech_models_status()["parakeet"]["state"], "ready");
  EXPECT_NE(hub.log().find("speech models downloaded"), std::string::npos);
  const auto events = hub.emitter->named("speech-models");
  // back() on an empty list is undefined, so the test has to stop here when no event came.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().label, "*");
  EXPECT_EQ(events.back().payload["parakeet"]["state"], "ready");
}

// Each downloaded file is on the disk before its name counts, and its folder after the rename.
TEST(SpeechModelsOrder, EveryFileIsFlushedBeforeItsRename) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is not installed";
  test::TempEnv env;
  // Runs the download test above under strace, choosing it by its name: renaming that test means
  // changing this text as well.
  auto lines = test::trace_test("SpeechModels.DownloadFetchesEveryFileInOrderAndVerifiesIt", env.root() / "trace");
  ASSERT_TRUE(lines) << test::read_file(env.root() / "trace.out");
  for (const auto& set : model_sets())
    for (const auto& file : set.files) {
      // The second and third searches start at the line the one before found, so the positions
      // prove the order: file flush, rename, folder flush. A result equal to lines->size() means
      // that no such line was found.
      const size_t flush = test::find_line(*lines, {"fsync(", "/" + file.name + ".bravik-"});
      // The closing quote right after the file name picks the final name; the temporary one goes
      // on with ".bravik-".
      const size_t rename = test::find_line(*lines, {"rename", "/" + file.name + "\"" }, flush);
      EXPECT_LT(flush, lines->size()) << file.name;
      EXPECT_LT(rename, lines->size()) << file.name;
      // strace can print a descriptor's path in angle brackets. The ">" straight after the set's
      // name makes this the flush of the folder itself, not of a file inside it.
      EXPECT_LT(test::find_line(*lines, {"fsync(", "/" + set.name + ">"}, rename), lines->size()) << file.name;
    }
}

TEST(SpeechModels, FilesAlreadyThereAreNotFetchedAgainUnlessTheirBytesAreWrong) {
  Hub hub;
  for (const auto& set : model_sets())
    for (const auto& file : set.files) test::write_file(model_dir(set.name) / file.name, test::read_file(hub.files / file.name));
  // Of the right size but not the expected bytes (a crash before they reached the disk leaves
  // zeros): fetched again.
  const ModelFile joiner = model_set(kRecognizerSet).files[2];
  // Guards the fixed index 2: with another order in the set, the test would damage a different
  // file than the one it expects to be fetched.
  ASSERT_EQ(joiner.name, "joiner.int8.onnx");
  test::write_file(model_dir(kRecognizerSet) / joiner.name, std::string(joiner.size, '\0'));
  download_speech_models();
  // A single request shows that the other five files were accepted as they lay on the disk. The
  // joiner has the right size, so only its digest can have given it away.
  EXPECT_EQ(hub.paths(), std::vector<std::string>{"/joiner.int8.onnx"});
  EXPECT_EQ(test::read_file(model_dir(kRecognizerSet) / joiner.name), test::read_file(hub.files / joiner.name));
  EXPECT_NE(hub.log().find("speech models downloaded"), std::string::npos);
  EXPECT_EQ(speech_models_status().dump(), R"({"parakeet":{"state":"ready"},"downloadMb":700})");
  // Only the diarizer missing: the recognizer set is complete, the state is not.
  fs::remove(model_dir(kDiarizerSet) / "embedding.onnx");
  // Each set is judged by itself here, while the "parakeet" state needs both: one absent diarizer
  // file is enough to turn "ready" into "missing".
  EXPECT_TRUE(models_present(model_set(kRecognizerSet)));
  EXPECT_EQ(speech_models_status()["parakeet"]["state"], "missing");
}

TEST(SpeechModels, FailuresEndTheTaskWithTheirOwnMessage) {
  struct Case {
    const char* name;
    std::string path;
    // A function instead of a fixed text, because some answers are made from the files of the hub,
    // which exists only once the case runs.
    std::function<std::string(const Hub&)> response;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404", "/tokens.txt", [](const Hub&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); },
       "tokens.txt \u2014 HTTP 404"},
      {"one byte too long", "/tokens.txt",
       [](const Hub& h) { return ok_response(test::read_file(h.files / "tokens.txt") + "x"); },
       "tokens.txt: the file that came in is not the expected one"},
      {"right size, wrong content", "/joiner.int8.onnx",
       [](const Hub& h) { return ok_response(std::string(fs::file_size(h.files / "joiner.int8.onnx"), 'j')); },
       "joiner.int8.onnx: the file that came in is not the expected one"},
      {"cut short", "/decoder.int8.onnx",
       [](const Hub&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\nabc"); }, ""},
  };
  for (const auto& c : cases) {
    // A new hub for each case brings its own folder, log and request list, so no file or log line
    // of an earlier case can satisfy the checks.
    Hub hub;
    hub.answers[c.path] = c.response(hub);
    download_speech_models();
    const Json status = speech_models_status();
    ASSERT_EQ(status["parakeet"]["state"], "failed") << c.name;
    const std::string error = status["parakeet"]["error"];
    // An empty expected text means that the wording is left open. The "cut short" case promises
    // 500 bytes and sends 3; there the test asks only for some message, and below for the same one
    // in the log.
    if (!c.error.empty()) {
      EXPECT_EQ(status.dump(), Json({{"parakeet", {{"state", "failed"}, {"error", c.error}}}, {"downloadMb", 700}}).dump()) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
    EXPECT_NE(hub.log().find("speech models download failed: " + error), std::string::npos) << c.name;
    const std::string file = c.path.substr(1);
    EXPECT_FALSE(fs::exists(model_dir(kRecognizerSet) / file)) << c.name;
    // A failed transfer leaves no partial file behind (the next try starts from the first byte).
    EXPECT_EQ(temporaries_of(model_dir(kRecognizerSet), file), std::vector<std::string>{}) << c.name;
    // The first failure ends the task: nothing after the failing file was asked for.
    EXPECT_EQ(hub.paths().back(), c.path) << c.name;
    EXPECT_EQ(hub.emitter->named("speech-models").back().payload, status) << c.name;
  }
}

TEST(SpeechModels, ALinkPlacedAtATemporaryNameIsNotWrittenThrough) {
  Hub hub;
  const fs::path victim = hub.files.parent_path() / "victim";
  test::write_file(victim, "kept");
  const std::string pid = std::to_string(::getpid());
  const fs::path folder = model_dir(kRecognizerSet);
  fs::create_directories(folder);
  // Both names are taken before the download begins. The second holds this process's id because
  // the download runs inside the test process.
  const std::vector<fs::path> links = {folder / "tokens.txt.part", folder / ("tokens.txt.bravik-" + pid + "-0")};
  for (const fs::path& link : links) fs::create_symlink(victim, link);
  download_speech_models();
  EXPECT_EQ(speech_models_status()["parakeet"]["state"], "ready");
  // Opening either link for writing would have replaced this text with the bytes of tokens.txt.
  EXPECT_EQ(test::read_file(victim), "kept");
  EXPECT_FALSE(fs::is_symlink(folder / "tokens.txt"));
  EXPECT_EQ(test::read_file(folder / "tokens.txt"), test::read_file(hub.files / "tokens.txt"));

  // The record of checked digests is replaced, never written through a link put in its place.
  const fs::path marker = folder / ".checked.json";
  // The name must be free first, since create_symlink fails on one that exists.
  fs::remove(marker);
  fs::create_symlink(victim, marker);
  // The link now leads to "kept", which is no record of digests, so this call has to succeed from
  // the model files and write the record anew.
  ASSERT_TRUE(verify_model_digests(model_set(kRecognizerSet)));
  EXPECT_EQ(test::read_file(victim), "kept");
  EXPECT_FALSE(fs::is_symlink(marker));
  EXPECT_NE(test::read_file(marker).find("tokens.txt"), std::string::npos);
}

TEST(SpeechModels, RowWithoutVerifiedDigestIsNeverFetched) {
  Hub hub;
  Json rows = Json::parse(test::read_file(hub.table));
  // Row 1 is the decoder, second in the download order. The encoder is still fetched, then the
  // task ends before any request for the decoder goes out.
  rows[1]["sha256"] = "";
  test::write_file(hub.table, rows.dump());
  download_speech_models();
  EXPECT_EQ(hub.paths(), std::vector<std::string>{"/encoder.int8.onnx"});
  EXPECT_EQ(speech_models_status()["parakeet"]["error"],
            "decoder.int8.onnx: the model table holds no verified address and digest for it");
}

TEST(SpeechModels, TheBuiltInTableSendsTheDownloadToTheHub) {
  test::TempEnv env;
  env.set("NUBIX_MODEL_TABLE", std::nullopt);
  auto emitter = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(emitter);
  // Nothing leaves this computer: the hosts' names lead to a closed local port.
  set_model_download_source(ModelDownloadSource{.pinned_addresses = {"huggingface.co:443:127.0.0.1", "github.com:443:127.0.0.1"}});
  remove_speech_models();
  download_speech_models();
  // The source and the emitter are shared by the whole process. Both are put back before the first
  // ASSERT, which would leave the function early and hand them on to later tests.
  set_model_download_source(std::nullopt);
  const Json status = speech_models_status();
  set_event_emitter(nullptr);
  ASSERT_EQ(status["parakeet"]["state"], "failed");
  const std::string error = status["parakeet"]["error"];
  // The host's name in the message shows that the built-in address was really tried; the next
  // check rules out that the row was refused for lack of an address or digest.
  EXPECT_NE(error.find("huggingface.co"), std::string::npos) << error;
  EXPECT_EQ(error.find("no verified address"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(model_dir(kRecognizerSet) / "encoder.int8.onnx"));
}

TEST(SpeechModels, TheHubsRedirectsAreFollowedOverHttpsToAllowedHostsOnly) {
  HttpsHub hub;
  size_t n = 0;
  for (const auto& set : model_sets())
    for (const auto& file : set.files) {
      // Size and content differ from file to file: 100 times 'a' for the first, 101 times 'b' for
      // the second. A file delivered under another's name therefore cannot pass.
      test::write_file(hub.files / file.name, std::string(100 + n, static_cast<char>('a' + n)));
      ++n;
    }
  // Has to follow the loop above, because publish() reads the size and digest of each file for its
  // row.
  hub.publish();
  const Json published = hub.redirect_map();
  const std::string encoder = HttpsHub::hub_path("encoder.int8.onnx");
  // A chain on the hub's own host (relative addresses) that ends at the store.
  const auto chain = [&](int redirects) {
    Json moves = published;
    for (int i = 1; i < redirects; ++i) moves[i == 1 ? encoder : "/hop/" + std::to_string(i - 1)] = "/hop/" + std::to_string(i);
    moves["/hop/" + std::to_string(redirects - 1)] = hub.store_url("encoder.int8.onnx");
    return moves;
  };

  struct Case {
    const char* name;
    Json moves;
    std::string logged;  // "" when the download succeeds
  };
  const std::vector<Case> cases = {
      {"hub to store", published, ""},
      {"five redirects", chain(5), ""},
      {"six redirects", chain(6), "speech models: encoder.int8.onnx: more than 5 redirects"},
      {"plain http", [&] {
         Json m = published;
         m[encoder] = "http://store.test:" + hub.port + "/store/encoder.int8.onnx";
         return m;
       }(),
       "speech models: encoder.int8.onnx: a redirect to http://store.test is not followed"},
      {"another host", [&] {
         Json m = published;
         m[encoder] = hub.url("elsewhere.test", "/store/encoder.int8.onnx");
         return m;
       }(),
       "speech models: encoder.int8.onnx: a redirect to https://elsewhere.test is not followed"},
  };
  for (const auto& c : cases) {
    // The hub serves all cases in turn. Without this, files from an earlier successful case would
    // count as present and the redirects of this case would not be asked for.
    remove_speech_models();
    hub.set_redirects(c.moves);
    download_speech_models();
    const Json status = speech_models_status();
    if (c.logged.empty()) {
      EXPECT_EQ(status["parakeet"]["state"], "ready") << c.name << ": " << status.dump();
      for (const auto& set : model_sets())
        for (const auto& file : set.files)
          EXPECT_EQ(test::read_file(model_dir(set.name) / file.name), test::read_file(hub.files / file.name)) << c.name;
      continue;
    }
    // A redirect that is not followed ends as a plain HTTP 302 in the status; the reason stands
    // only in the log.
    EXPECT_EQ(status.dump(), Json({{"parakeet", {{"state", "failed"}, {"error", "encoder.int8.onnx \u2014 HTTP 302"}}}, {"downloadMb", 700}}).dump())
        << c.name;
    // The log keeps growing over the cases, but each failing case expects a different text, so a
    // line from an earlier one cannot match.
    EXPECT_NE(hub.log().find(c.logged), std::string::npos) << c.name << "\n" << hub.log();
    EXPECT_FALSE(fs::exists(model_dir(kRecognizerSet) / "encoder.int8.onnx")) << c.name;
  }
}

}  // namespace
