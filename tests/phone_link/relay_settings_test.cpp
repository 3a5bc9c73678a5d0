// The relay's address check and normal form, the access key check, and the relay secrets made and
// kept in a store held by the test.
#include <gtest/gtest.h>

#include <map>

#include "app/phone_link/relay_settings.h"

namespace {

// One row of the address table. It holds bare pointers, so the texts it points at must outlive it:
// string literals do, and so do the strings below, which live at namespace scope.
struct AddressCase {
  const char* text;
  const char* stored;  // the normal form, or nullptr when refused
  const char* error;   // when refused
};

// These four texts are compared with the check's error word for word, so a change of wording there
// has to be repeated here.
const std::string kUseOnly = "Use only the address, like wss://relay.example.com";
const std::string kNotValid = "That is not a valid address";
const std::string kBadPort = "That port is not valid";
const std::string kScheme = "The address must start with wss://";

TEST(RelayAddress, EveryStepOfTheCheckInOrder) {
  // One character over the limit for a host; substr(1) below cuts it to the 253 that still pass.
  // It has no dot, so the passing case also shows that no shorter limit applies to a single label.
  const std::string long_host(254, 'a');
  // A port is dropped from the normal form only when it is the default of its own scheme: 443 goes
  // under wss and 80 under ws, while wss with :80 keeps it. 65536 is refused because it is one
  // more than 16 bits can hold.
  const AddressCase cases[] = {
      // Accepted, in their normal form.
      {"wss://relay.example.com", "wss://relay.example.com", ""},
      {"  wss://relay.example.com/ \n", "wss://relay.example.com", ""},
      {"wss://relay.example.com:443", "wss://relay.example.com", ""},
      {"wss://relay.example.com:8443/", "wss://relay.example.com:8443", ""},
      {"wss://relay.example.com:+8443", "wss://relay.example.com:8443", ""},
      {"wss://relay.example.com:80", "wss://relay.example.com:80", ""},
      {"ws://localhost", "ws://localhost", ""},
      {"ws://127.0.0.1:8080", "ws://127.0.0.1:8080", ""},
      {"ws://127.0.0.1:80", "ws://127.0.0.1", ""},
      {"ws://[::1]", "ws://[::1]", ""},
      {"ws://[::1]:9000", "ws://[::1]:9000", ""},
      {"wss://[::1]", "wss://[::1]", ""},
      {"wss://[::1]:443", "wss://[::1]", ""},
      {"wss://RELAY-1.Example.com", "wss://RELAY-1.Example.com", ""},
      // Step 1: the scheme.
      {"https://relay.example.com", nullptr, kScheme.c_str()},
      {"relay.example.com", nullptr, kScheme.c_str()},
      {"WSS://relay.example.com", nullptr, kScheme.c_str()},
      // Steps 2 and 3: only the address.
      {"wss://", nullptr, kUseOnly.c_str()},
      {"wss:///", nullptr, kUseOnly.c_str()},
      {"wss://relay.example.com//", nullptr, kUseOnly.c_str()},
      {"wss://relay.example.com/room", nullptr, kUseOnly.c_str()},
      {"wss://relay.example.com?x=1", nullptr, kUseOnly.c_str()},
      {"wss://relay.example.com#top", nullptr, kUseOnly.c_str()},
      {"wss://me@relay.example.com", nullptr, kUseOnly.c_str()},
      {"wss://relay example.com", nullptr, kUseOnly.c_str()},
      {"wss://relay\\example.com", nullptr, kUseOnly.c_str()},
      // Step 4: the port.
      {"wss://relay.example:0", nullptr, kBadPort.c_str()},
      {"wss://relay.example:65536", nullptr, kBadPort.c_str()},
      {"wss://relay.example:99999999999", nullptr, kBadPort.c_str()},
      {"wss://relay.example:+", nullptr, kBadPort.c_str()},
      {"wss://relay.example:-1", nullptr, kBadPort.c_str()},
      {"wss://relay.example:8o", nullptr, kBadPort.c_str()},
      {"wss://[::1]:", nullptr, kBadPort.c_str()},
      {"wss://[::1]:0", nullptr, kBadPort.c_str()},
      // A bare ":" after a name stays in the host; so does a "::" pair.
      {"wss://relay.example:", nullptr, kNotValid.c_str()},
      {"wss://relay::443", nullptr, kNotValid.c_str()},
      {"wss://:443", nullptr, kNotValid.c_str()},
      // Steps 5 and 6: the host.
      {"wss://[::2]", nullptr, kNotValid.c_str()},
      {"wss://[::2]:443", nullptr, kNotValid.c_str()},
      {"wss://relay_1.example", nullptr, kNotValid.c_str()},
      {"wss://r\xC3\xA9lay.example", nullptr, kNotValid.c_str()},
      {"wss://.relay.example", nullptr, kNotValid.c_str()},
      {"wss://-relay.example", nullptr, kNotValid.c_str()},
      {"wss://relay..example", nullptr, kNotValid.c_str()},
      // Step 8: ws:// only for this computer.
      {"ws://example.com", nullptr, kScheme.c_str()},
      {"ws://127.0.0.2", nullptr, kScheme.c_str()},
  };
  for (const auto& c : cases) {
    const auto address = validate_relay_url(c.text);
    if (c.stored) {
      // The message is built only when the assertion fails, which is exactly when there is an
      // error to read. ASSERT also ends the test there, so rows after a failing one are not run.
      ASSERT_TRUE(address) << c.text << ": " << address.error();
      EXPECT_EQ(format_relay_address(*address), c.stored) << c.text;
      // Holds for rows without a port as well, since the check fills in the scheme's default
      // before it returns.
      EXPECT_NE(address->port, 0);
    } else {
      ASSERT_FALSE(address) << c.text;
      // The left side is a std::string, so this compares the characters and not the pointers.
      EXPECT_EQ(address.error(), c.error) << c.text;
    }
  }
  // 253 characters pass, 254 do not.
  EXPECT_TRUE(validate_relay_url("wss://" + long_host.substr(1)));
  EXPECT_EQ(validate_relay_url("wss://" + long_host).error(), kNotValid);
  // The host keeps its brackets; the port is filled in.
  const auto local = validate_relay_url("ws://[::1]");
  EXPECT_EQ(local->host, "[::1]");
  // The address above names no port, so the 80 comes from the ws scheme.
  EXPECT_EQ(local->port, 80);
  EXPECT_FALSE(local->secure);
}

// 43 characters carry 43 x 6 = 258 bits and 32 bytes need 256, so the two lowest bits of the last
// character are spare and must be zero. Its value is then a multiple of 4: A is 0, E is 4 and w is
// 48, but B is 1 and is refused.
TEST(RelayAccessKey, FortyThreeBase64UrlCharactersOfExactly32Bytes) {
  const std::string good = std::string(41, 'A') + "-E";  // last character: unused bits zero
  EXPECT_TRUE(is_relay_access_key(good));
  EXPECT_TRUE(is_relay_access_key(std::string(42, '_') + "w"));
  EXPECT_FALSE(is_relay_access_key("abc"));
  EXPECT_FALSE(is_relay_access_key(std::string(42, 'A') + "B"));  // non-zero unused bits
  EXPECT_FALSE(is_relay_access_key(std::string(44, 'A')));
  EXPECT_FALSE(is_relay_access_key(std::string(42, 'A')));
  // The length is right at 43, so it is the padding sign itself that gets refused.
  EXPECT_FALSE(is_relay_access_key(std::string(42, 'A') + "="));
  // Also 43 characters long. The plus sign belongs to the ordinary base64 alphabet, where the URL
  // form has a minus.
  EXPECT_FALSE(is_relay_access_key(std::string(41, 'A') + "+A"));
  EXPECT_FALSE(is_relay_access_key(std::string(41, 'A') + " A"));
}

// A credential store in memory, which can be told to refuse writes of one entry.
struct MemorySecrets {
  // The transparent comparison lets find take a string_view without building a std::string first.
  std::map<std::string, std::string, std::less<>> entries;
  // The entry name whose writes fail. Left empty it matches none of the names used here, so every
  // write goes through.
  std::string refuse;
  // Both functions capture this, so the store has to outlive the returned object and stay where it
  // is. Tests call it anew for each operation, and all the copies work on the same map.
  LinkSecrets secrets() {
    return {[this](std::string_view name) -> std::optional<std::string> {
              const auto it = entries.find(name);
              // An empty entry reads as a missing one, which is how the broken-key case with an
              // empty text below comes to look like no key at all.
              if (it == entries.end() || it->second.empty()) return std::nullopt;
              return it->second;
            },
            [this](std::string_view name, std::string_view value) -> std::expected<void, std::string> {
              // The refusal comes before the map is touched, so a refused write leaves the old
              // value in place.
              if (name == refuse) return std::unexpected(std::string("the keyring refused it"));
              // Writing an empty value deletes the entry, so this writer never leaves an empty one
              // behind.
              if (value.empty())
                entries.erase(std::string(name));
              else
                entries[std::string(name)] = std::string(value);
              return {};
            }};
  }
};

const std::string kAccess = std::string(42, 'x') + "A";

TEST(RelaySecretsStore, ARoomIsMadeOnlyWithAnAccessKeyAndKeptWhileValid) {
  MemorySecrets store;
  EXPECT_EQ(load_relay_secrets(store.secrets()).error(), "no access key");
  // The missing access key is noticed before anything is made: no room or key may be left in the
  // store.
  EXPECT_TRUE(store.entries.empty());

  store.entries["phone-relay-access"] = std::string(42, 'x') + "B";  // not a key
  EXPECT_FALSE(read_relay_access(store.secrets()));
  EXPECT_EQ(load_relay_secrets(store.secrets()).error(), "no access key");

  store.entries["phone-relay-access"] = kAccess;
  // The first load with a valid access key makes the room and the key and writes both. The checks
  // below compare the store with what was returned, so the two cannot drift apart.
  auto first = load_relay_secrets(store.secrets());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->access, kAccess);
  // 22 base64url characters are 16 bytes without padding: 22 x 6 = 132 bits for 128, which leaves
  // four spare bits that must be zero.
  EXPECT_EQ(first->room.size(), 22u);
  EXPECT_EQ(store.entries["phone-relay-room"], first->room);
  EXPECT_EQ(store.entries["phone-relay-key"], base64url_nopad(first->key.view()));
  EXPECT_EQ(store.entries["phone-relay-key"].size(), 43u);

  auto again = load_relay_secrets(store.secrets());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->room, first->room);
  EXPECT_TRUE(again->key == first->key);

  // A broken room or key replaces both.
  for (const auto& [entry, broken] : std::vector<std::pair<std::string, std::string>>{
           {"phone-relay-room", first->room.substr(1)},
           {"phone-relay-room", std::string(21, 'A') + "B"},  // unused bits set
           {"phone-relay-key", std::string(22, 'A')},
           {"phone-relay-key", ""}}) {
    // Taken before the entry is broken. In the key rounds the stored room is still valid, and it
    // must be replaced all the same.
    const std::string room_before = store.entries["phone-relay-room"];
    store.entries[entry] = broken;
    auto fresh = load_relay_secrets(store.secrets());
    ASSERT_TRUE(fresh) << entry;
    EXPECT_NE(fresh->room, room_before) << entry;
    EXPECT_EQ(store.entries["phone-relay-room"], fresh->room);
    EXPECT_EQ(store.entries["phone-relay-key"], base64url_nopad(fresh->key.view()));
  }

  // The store's refusal is the error.
  store.entries.erase("phone-relay-key");
  // With the key erased above, the next load has to make a new pair, and so it runs into the
  // refused write.
  store.refuse = "phone-relay-key";
  EXPECT_EQ(load_relay_secrets(store.secrets()).error(), "the keyring refused it");
  EXPECT_EQ(new_relay_room(store.secrets()).error(), "the keyring refused it");
}

TEST(RelayStatusReply, KeysInOrderWithTheStateName) {
  const Json status = relay_status_json({true, "wss://relay.example.com", true, RelayState::access_refused});
  // Compares the whole text, so the order of the keys is fixed here along with their names and
  // values.
  EXPECT_EQ(status.dump(), R"({"enabled":true,"url":"wss://relay.example.com","hasAccess":true,"state":"accessRefused"})");
  const std::pair<RelayState, const char*> names[] = {
      {RelayState::off, "off"},           {RelayState::connecting, "connecting"},
      {RelayState::waiting, "waiting"},   {RelayState::linked, "linked"},
      {RelayState::access_refused, "accessRefused"}, {RelayState::unreachable, "unreachable"},
      {RelayState::room_taken, "roomTaken"}, {RelayState::too_many, "tooMany"}};
  for (const auto& [state, name] : names) EXPECT_EQ(relay_state_name(state), name);
  // A stopped cell stays off whatever its task still writes.
  RelayStateCell cell;
  // A new cell starts as connecting, before any task has written to it.
  EXPECT_EQ(relay_state_of(cell), RelayState::connecting);
  cell.stop();
  // Stands for a late write from a task that has not yet noticed the stop. It must not bring the
  // state back.
  set_relay_state(cell, RelayState::linked);
  EXPECT_EQ(relay_state_of(cell), RelayState::off);
}

}  // namespace
