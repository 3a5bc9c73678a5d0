// The sherpa-onnx library is opened on first use, not linked: when its file is missing, creating a
// recognizer or a diarizer gives nothing and the log says why, every other call does nothing, and
// the program goes on. (No other test of this program calls into the library: the first call here
// is the one that opens it.)
#include <gtest/gtest.h>

#include "app/foundation/paths.h"
#include "app/speech/sherpa_onnx_c.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SherpaLibraryMissing, CreatesGiveNothingWithTheReasonLoggedAndTheRestDoNothing) {
  test::TempEnv env;
  const fs::path missing = env.root() / "gone" / "libsherpa-onnx-c-api.so";
  ASSERT_TRUE(set_sherpa_onnx_library_for_tests(missing.string())) << "something opened the library before this test";

  SherpaOnnxOfflineRecognizerConfig recognizer_config{};
  SherpaOnnxOfflineSpeakerDiarizationConfig diarizer_config{};
  EXPECT_EQ(SherpaOnnxCreateOfflineRecognizer(&recognizer_config), nullptr);
  EXPECT_EQ(SherpaOnnxCreateOfflineSpeakerDiarization(&diarizer_config), nullptr);
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), "");
  // What the callers would do with the null handles.
  EXPECT_EQ(SherpaOnnxCreateOfflineStream(nullptr), nullptr);
  const float samples[4] = {};
  SherpaOnnxAcceptWaveformOffline(nullptr, 16000, samples, 4);
  SherpaOnnxDecodeOfflineStream(nullptr, nullptr);
  EXPECT_EQ(SherpaOnnxGetOfflineStreamResultAsJson(nullptr), nullptr);
  SherpaOnnxDestroyOfflineStreamResultJson(nullptr);
  SherpaOnnxDestroyOfflineStream(nullptr);
  SherpaOnnxDestroyOfflineRecognizer(nullptr);
  EXPECT_EQ(SherpaOnnxOfflineSpeakerDiarizationProcess(nullptr, samples, 4), nullptr);
  EXPECT_EQ(SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(nullptr, samples, 4, nullptr, nullptr), nullptr);
  EXPECT_EQ(SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(nullptr), 0);
  EXPECT_EQ(SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(nullptr), nullptr);
  SherpaOnnxOfflineSpeakerDiarizationDestroySegment(nullptr);
  SherpaOnnxOfflineSpeakerDiarizationDestroyResult(nullptr);
  SherpaOnnxDestroyOfflineSpeakerDiarization(nullptr);

  // The loader's own words, one line per refused create.
  const std::string log = test::read_file(local_data_dir() / "nubix.log");
  EXPECT_EQ(occurrences(log, "sherpa-onnx could not be loaded: " + missing.string() +
                                 ": cannot open shared object file: No such file or directory\n"),
            2u)
      << log;
}

}  // namespace
