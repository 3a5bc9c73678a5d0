/*
 * Checks the two inputs to the choice of web acceleration: the GL renderer's name, and a
 * variable's value that can force a policy. Both functions take their input as an argument, so the
 * tables need neither a GL context nor a changed environment.
 */
#include "platform/web_acceleration.h"

#include <gtest/gtest.h>

namespace {

using platform::WebAcceleration;

TEST(WebAcceleration, SoftwareRenderersAndNoGlNeverAccelerate) {
  // The AMD name contains "LLVM 15.0.6" yet is hardware, so a match on "LLVM" alone would be too
  // wide; "LLVMPIPE" shows that case does not matter.
  const struct {
    std::optional<std::string> renderer;
    WebAcceleration expected;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", WebAcceleration::never},
      {"LLVMPIPE", WebAcceleration::never},
      {"softpipe", WebAcceleration::never},
      {"Software Rasterizer", WebAcceleration::never},
      {"Mesa swrast", WebAcceleration::never},
      {std::nullopt, WebAcceleration::never},
      {"", WebAcceleration::never},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", WebAcceleration::on_demand},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", WebAcceleration::on_demand},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", WebAcceleration::on_demand},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", WebAcceleration::on_demand},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::acceleration_for_renderer(c.renderer), c.expected) << c.renderer.value_or("(no GL)");
}

TEST(WebAcceleration, TheVariableForcesEitherPolicyAndNamesWhatItAccepts) {
  const struct {
    std::optional<std::string> value;
    std::optional<WebAcceleration> expected;
  } good[] = {{"never", WebAcceleration::never}, {"on-demand", WebAcceleration::on_demand}, {std::nullopt, {}}, {"", {}}};
  for (const auto& c : good) {
    // The result has two layers: success or an error text outside, and inside a policy or nothing
    // when none is forced.
    auto r = platform::acceleration_override(c.value);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected) << c.value.value_or("(unset)");
  }
  // Values are matched exactly: neither a capital letter nor a leading space is forgiven.
  for (const char* bad : {"always", "Never", "1", " never"}) {
    auto r = platform::acceleration_override(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("NUBIX_WEBVIEW_ACCELERATION="), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("\"on-demand\""), std::string::npos) << r.error();
  }
}

}  // namespace
