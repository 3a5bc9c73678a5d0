// The built-in model table (what a user's download asks for) and the hosts its redirects may use.
#include <gtest/gtest.h>

#include <regex>

#include "app/foundation/url.h"
#include "app/speech/models.h"
#include "tests/support/temp_env.h"

namespace {

// Checks the built-in model table and the host check for redirects. The first test flattens
// model_sets() into rows and compares them by position with a fixed list, so a changed order fails
// as well as changed content. The second gives is_model_download_host names it must accept and
// close imitations it must refuse.
TEST(ModelTable, EveryRowNamesOneFileAtAFixedRevisionWithItsDigest) {
  test::TempEnv env;
  // Takes the override away, so that a value set in the calling shell cannot replace the built-in
  // rows.
  env.set("NUBIX_MODEL_TABLE", std::nullopt);
  struct Row {
    std::string set, file, host, path;  // path: a pattern of the address's path
  };
  const std::string parakeet = "/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0\\.6b-v3-int8/resolve/[0-9a-f]{40}/";
  const std::vector<Row> expected = {
      {kRecognizerSet, "encoder.int8.onnx", "huggingface.co", parakeet + "encoder\\.int8\\.onnx"},
      {kRecognizerSet, "decoder.int8.onnx", "huggingface.co", parakeet + "decoder\\.int8\\.onnx"},
      {kRecognizerSet, "joiner.int8.onnx", "huggingface.co", parakeet + "joiner\\.int8\\.onnx"},
      {kRecognizerSet, "tokens.txt", "huggingface.co", parakeet + "tokens\\.txt"},
      {kDiarizerSet, "segmentation.int8.onnx", "huggingface.co",
       "/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/[0-9a-f]{40}/model\\.int8\\.onnx"},
      {kDiarizerSet, "embedding.onnx", "github.com",
       "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
       "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced\\.onnx"},
  };
  std::vector<Row> rows;
  uint64_t total = 0;
  for (const auto& set : model_sets())
    for (const auto& file : set.files) {
      const auto url = parse_url(file.url);
      ASSERT_TRUE(url) << file.name << ": " << file.url;
      rows.push_back({set.name, file.name, url->host.value_or(""), url->path});
      EXPECT_EQ(url->scheme, "https") << file.name;
      EXPECT_FALSE(url->query || url->user || url->port != 443) << file.url;
      EXPECT_TRUE(std::regex_match(file.sha256, std::regex("[0-9a-f]{64}"))) << file.name << ": " << file.sha256;
      EXPECT_GT(file.size, 0u) << file.name;
      total += file.size;
    }
  // Stops the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].set, expected[i].set) << i;
    EXPECT_EQ(rows[i].file, expected[i].file) << i;
    EXPECT_EQ(rows[i].host, expected[i].host) << rows[i].file;
    // The pattern must match the whole path, so a branch name in place of the 40 hex digits of a
    // revision fails.
    EXPECT_TRUE(std::regex_match(rows[i].path, std::regex(expected[i].path))) << rows[i].file << ": " << rows[i].path;
  }
  EXPECT_EQ(total, 700'300'442u);
  EXPECT_EQ(total, kModelsTotalBytes);
}

TEST(ModelTable, RedirectsMayLeadToTheHubsAndTheirStoresOnly) {
  for (const char* host : {"huggingface.co", "cdn-lfs.huggingface.co", "HuggingFace.CO", "hf.co", "cas-bridge.xethub.hf.co",
                           "cdn-lfs-us-1.hf.co", "github.com", "objects.githubusercontent.com",
                           "release-assets.githubusercontent.com"})
    EXPECT_TRUE(is_model_download_host(host)) << host;
  // Some names only begin or end with a hub's name: "xhf.co" ends in "hf.co" with no dot before
  // it, and "hf.co.evil" begins with it. A plain prefix or suffix comparison would let them in.
  for (const char* host : {"", "evilhuggingface.co", "huggingface.co.example.com", "xhf.co", "hf.co.evil", "githubusercontent.com",
                           "github.com.example.com", "gist.github.com.evil", "notgithub.com", "huggingface.com", "127.0.0.1"})
    EXPECT_FALSE(is_model_download_host(host)) << host;
}

}  // namespace
