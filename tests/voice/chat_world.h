#pragma once
// One world for the chat tests of a program: private folders, an in-memory credential store and a
// fake model server that the Claude endpoint and every cloud provider point at. The endpoint is
// decided once per process, so the world is made once and kept.
#include <memory>

#include "app/foundation/identity.h"
#include "app/foundation/secrets.h"
#include "app/voice/openai_compat.h"
#include "platform/fake/secret_store.h"
#include "tests/support/temp_env.h"
#include "tests/voice/fake_model_server.h"

namespace test {

struct ChatWorld {
  TempEnv env;
  FakeModelServer server;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();

  ChatWorld() {
    env.set("NUBIX_ANTHROPIC_BASE_URL", server.url("/"));
    env.set("BRAVIK_ANTHROPIC_BASE_URL", std::nullopt);
    for (const auto& row : cloud_provider_specs()) set_cloud_api_origin(row.id, server.url(""));
    set_credential_store(store);
  }

  void key(const std::string& name, const std::string& value) {
    if (value.empty()) {
      (void)store->remove(kAppIdentifier, name);
      return;
    }
    (void)store->write(kAppIdentifier, name, value);
  }
};

inline ChatWorld& chat_world() {
  static ChatWorld* world = new ChatWorld();  // kept to the end: the endpoint points at its server
  return *world;
}

}  // namespace test
