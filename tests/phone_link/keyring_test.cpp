// The link's certificate, key and token in a real keyring (gnome-keyring on a private bus): a new
// link object, as after a restart of the program, finds the same pair and token.
#include <gtest/gtest.h>

#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/phone_link/phone_link.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/support/temp_env.h"

namespace {

TEST(PhoneLinkKeyring, PairAndTokenSurviveARestart) {
  test::TempEnv env;
  std::string fingerprint, token;
  {
    PhoneLink link(link_secrets());
    auto started = start_phone_link(link);
    ASSERT_TRUE(started) << started.error();
    {
      std::lock_guard lock(link.server_mutex);
      fingerprint = link.server->fingerprint;
      token = link.server->context->token();
    }
    stop_phone_link(link);
  }
  ASSERT_EQ(link_secret("phone-link-token"), token);
  PhoneLink restarted(link_secrets());
  ASSERT_TRUE(start_phone_link(restarted));
  {
    std::lock_guard lock(restarted.server_mutex);
    EXPECT_EQ(restarted.server->fingerprint, fingerprint);
    EXPECT_EQ(restarted.server->context->token(), token);
  }
  stop_phone_link(restarted);
}

}  // namespace
