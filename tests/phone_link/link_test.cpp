// The phone link started for real: its listener, the TLS certificate a phone sees, the admission
// limits on real sockets, and the four page commands through the dispatcher. Runs in a private
// network namespace (tests/support/private-network: loopback plus the address 10.9.8.7), so port
// 47821 is ours; where no namespace can be made, the checks that need the port to themselves skip.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "app/shell/command_args.h"
#include "app/commands/commands.h"
#include "app/foundation/identity.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/util.h"
#include "app/phone_link/phone_link.h"
#include "platform/fake/secret_store.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/fake_phone.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

using platform::fake::MemoryCredentialStore;
using namespace std::chrono_literals;

// The link tests start a PhoneLink over an in-memory credential store and check it from several
// sides: the server object under server_mutex, the status, the log file and the bytes that real
// TLS clients receive. A start saves the certificate's key and the pairing token in the store, so
// a restart finds them again and a store fault can make a start fail or wait. The command tests
// reach a separate shared link, registered under the name "link", through the dispatcher.
// Whichever link a test uses is stopped before the store is taken away.
bool private_network() { return std::getenv("NUBIX_PRIVATE_NETWORK") != nullptr; }

// The link member is built before SetUp runs, so link_secrets() is called while this test's store
// is not yet installed. The faults set on the store still reach the link's writes, which shows
// that the store has to be looked up when used.
class PhoneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    install_live_settings(default_settings());
  }
  void TearDown() override {
    // Runs for links already stopped or never started as well, which stop_phone_link has to
    // accept. It comes before the store is removed, so no running server is left without one.
    stop_phone_link(link);
    set_credential_store(nullptr);
  }

  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  // Counts whole messages: the leading space and the closing newline pin both ends, so "listening
  // on port 4782" would not count a line ending in 47821.
  int log_count(const std::string& line) const {
    const std::string text = log();
    int n = 0;
    for (std::size_t at = text.find(" " + line + "\n"); at != std::string::npos; at = text.find(" " + line + "\n", at + 1)) ++n;
    return n;
  }
  // Gives 0 while no server runs. The mutex is needed because start and stop replace the server.
  uint16_t port() {
    std::lock_guard lock(link.server_mutex);
    return link.server ? link.server->port : 0;
  }
  std::string fingerprint() {
    std::lock_guard lock(link.server_mutex);
    return link.server ? link.server->fingerprint : "";
  }
  // Reads the server without a null check, unlike port(), so call it only while the link runs. The
  // counts are a copy and may be out of date at once, hence the waits around it.
  Admission::Counts counts() {
    std::lock_guard lock(link.server_mutex);
    return link.server->context->admission->counts();
  }
  // Makes writes of one entry fail while reads and other entries go through. A second call
  // replaces the first fault, so only the latest name is refused. The name is copied into the
  // fault, which outlives this call.
  void refuse_writes_of(std::string name) {
    store->set_fault([name](MemoryCredentialStore::Op op, std::string_view, std::string_view entry)
                         -> std::optional<platform::SecretError> {
      if (op == MemoryCredentialStore::Op::Write && entry == name)
        return platform::SecretError{platform::SecretError::Kind::Failure, "the keyring refused it"};
      return std::nullopt;
    });
  }

  // Declared first and therefore destroyed last, after the link and the store.
  test::TempEnv env;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  PhoneLink link{link_secrets()};
};

// The page commands over a link of their own, stopped at the end of the test.
struct LinkOnThePages {
  LinkOnThePages() {
    // The commands find their link under this name; without it they answer with the not-managed
    // error.
    h.states->manage("link", link);
    register_phone_commands(h.dispatcher);
  }
  // An instance lives inside the test body, so this stop runs before the fixture's TearDown
  // removes the store.
  ~LinkOnThePages() { stop_phone_link(*link); }
  test::Harness h;
  std::shared_ptr<PhoneLink> link = std::make_shared<PhoneLink>(link_secrets());
};

// Keeps the order in which the object gives its keys, so the comparisons check the order of the
// fields as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(PhoneLinkTest, ListensOn47821AndReportsItsStatus) {
  // A start falls back to another port when the usual one is taken, so the checks for 47821 hold
  // only where nobody else can have it.
  if (!private_network()) GTEST_SKIP() << "port 47821 may belong to another program here";
  ASSERT_TRUE(start_phone_link(link));
  EXPECT_EQ(port(), kPhoneLinkPort);
  EXPECT_EQ(log_count("phone link: listening on port 47821"), 1);
  // Starting again keeps the same server.
  const std::string fp = fingerprint();
  // A second start succeeds without a new listener: the log count stays at 1 and the fingerprint
  // does not change.
  ASSERT_TRUE(start_phone_link(link));
  EXPECT_EQ(port(), kPhoneLinkPort);
  EXPECT_EQ(fingerprint(), fp);
  EXPECT_EQ(log_count("phone link: listening on port 47821"), 1);

  const Json status = phone_link_status_json(link_status(link, true));
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"enabled", "running", "port", "host", "name", "clients", "error",
                                                       "relayState"}));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], 47821);
  EXPECT_EQ(status["host"], "10.9.8.7");
  EXPECT_EQ(status["name"], computer_name());
  EXPECT_EQ(status["clients"], 0);
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["relayState"], "off");

  auto pairing = phone_link_pairing(link);
  ASSERT_TRUE(pairing) << pairing.error();
  // Rebuilds the expected link from the live fingerprint and the stored token, so a pairing made
  // from stale values would differ.
  EXPECT_EQ(pairing->link, pairing_link("10.9.8.7", 47821, fp, *link_secret("phone-link-token"), computer_name()));
  EXPECT_EQ(keys_of(pairing_info_json(*pairing)), (std::vector<std::string>{"link", "qrSvg", "host", "port", "name", "relay"}));
  EXPECT_TRUE(pairing_info_json(*pairing)["relay"].is_null());

  // A restart binds 47821 again while a connection of the last run still exists.
  {
    // The phone stays connected across the stop, so the old run's socket is still around at the
    // new bind. A start that could not reuse the address would move to another port, which the
    // port check would catch.
    test::TlsPhone phone("127.0.0.2", kPhoneLinkPort);
    ASSERT_TRUE(phone.ok());
    stop_phone_link(link);
    ASSERT_TRUE(start_phone_link(link));
    EXPECT_EQ(port(), kPhoneLinkPort);
    EXPECT_EQ(fingerprint(), fp);
  }

  // Two stops log once.
  stop_phone_link(link);
  stop_phone_link(link);
  EXPECT_EQ(log_count("phone link: stopped"), 2);  // one for the restart above
  const Json off = phone_link_status_json(link_status(link, false));
  EXPECT_EQ(off["running"], false);
  EXPECT_EQ(off["port"], 0);
  auto refused = phone_link_pairing(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the phone link is off");
}

TEST_F(PhoneLinkTest, WithTheUsualPortHeldStatusLinkAndLogShareAnotherOne) {
  namespace ip = boost::asio::ip;
  // The io_context is never run: the acceptor takes no connections and only occupies the port.
  boost::asio::io_context io;
  ip::tcp::acceptor holder(io);
  // Other test programs start links on the usual port for a moment: the test holds it once free, so
  // it cannot come free under the start.
  ASSERT_TRUE(test::eventually([&] {
    boost::system::error_code ec;
    // Closing first undoes a half-finished try, since open fails on an acceptor that is already
    // open.
    holder.close(ec);
    holder.open(ip::tcp::v4(), ec);
    holder.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) holder.bind({ip::address_v4::any(), kPhoneLinkPort}, ec);
    // Listening is what really holds the port. On Linux two sockets with reuse_address may both
    // bind a port as long as neither listens, so a bind alone would not keep the link off it.
    if (!ec) holder.listen(8, ec);
    return !ec;
  }));

  ASSERT_TRUE(start_phone_link(link));
  const uint16_t taken = port();
  EXPECT_NE(taken, kPhoneLinkPort);
  EXPECT_NE(taken, 0);
  EXPECT_EQ(log_count("phone link: listening on port " + std::to_string(taken)), 1);
  EXPECT_EQ(link_status(link, true).port, taken);
  // A machine outside the private network may have no local address to offer, so that one error is
  // accepted as well.
  if (auto pairing = phone_link_pairing(link)) {
    EXPECT_NE(pairing->link.find("&port=" + std::to_string(taken) + "&"), std::string::npos);
    EXPECT_EQ(pairing->port, taken);
  } else {
    EXPECT_EQ(pairing.error(), "no local network address found");
  }
  // The fallback port has to serve phones, not just be reported.
  test::TlsPhone phone("127.0.0.2", taken);
  EXPECT_TRUE(phone.ok());
}

TEST_F(PhoneLinkTest, AStoreThatRefusesTheKeyStopsTheStartUntilItTakesIt) {
  refuse_writes_of("phone-link-key");
  auto started = start_phone_link(link);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no secure storage for the certificate: the keyring refused it");
  EXPECT_EQ(log_count("phone link: could not start: no secure storage for the certificate: the keyring refused it"), 1);
  PhoneLinkStatus status = link_status(link, false);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.port, 0);
  // The error stays in the status after the failed start, so a page that asks later can still show
  // it.
  EXPECT_EQ(status.error, "no secure storage for the certificate: the keyring refused it");
  // Stopping a link that is off logs nothing and keeps the error.
  stop_phone_link(link);
  EXPECT_EQ(log_count("phone link: stopped"), 0);
  EXPECT_TRUE(link_status(link, false).error);

  // The key may be saved now, so the start gets one step further and fails at the token, with a
  // message that names the pairing code instead of the certificate.
  refuse_writes_of("phone-link-token");
  started = start_phone_link(link);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no secure storage for the pairing code: the keyring refused it");

  store->set_fault(nullptr);
  // The same link object recovers from its failed starts, and the success clears the stored error.
  ASSERT_TRUE(start_phone_link(link));
  EXPECT_FALSE(link_status(link, true).error);
}

TEST_F(PhoneLinkTest, APhoneSeesTheSelfSignedP256CertificateWhoseHashIsTheFingerprint) {
  ASSERT_TRUE(start_phone_link(link));
  const std::string fp = fingerprint();
  {
    test::TlsPhone phone("127.0.0.2", port());
    ASSERT_TRUE(phone.ok());
    // A borrowed pointer: the connection owns the certificate, so it is not freed here and must
    // not be used once the phone is gone.
    X509* cert = SSL_get0_peer_certificate(phone.ssl());
    ASSERT_NE(cert, nullptr);
    // With a null pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    unsigned char digest[32];
    unsigned int n = 0;
    // The fingerprint is the SHA-256 of the whole DER certificate, not of its public key alone, so
    // even the same key in a new certificate would change it.
    EVP_Digest(der, static_cast<std::size_t>(len), digest, &n, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<char*>(digest), n)), fp);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Bravik phone link");
    EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);
    // Zero means equal to the second. Fixed dates keep the validity independent of the clock at
    // the time the certificate is made.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 1704067200), 0);  // 2024-01-01 UTC
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), 4859740800), 0);   // 2124-01-01 UTC
    EVP_PKEY* key = X509_get0_pubkey(cert);
    char group[32] = {};
    std::size_t group_len = 0;
    EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &group_len);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_TRUE(SSL_version(phone.ssl()) == TLS1_3_VERSION);
  }
  stop_phone_link(link);
  ASSERT_TRUE(start_phone_link(link));
  // Pairing links carry the fingerprint, so a new certificate at each start would no longer match
  // the links handed out before.
  EXPECT_EQ(fingerprint(), fp);
}

TEST_F(PhoneLinkTest, AdmissionOnRealSocketsClosesRefusedPeersAndGivesCountsBack) {
  ASSERT_TRUE(start_phone_link(link));
  const uint16_t p = port();
  // Two connections from one address wait (no TLS yet); a third from it is closed at once.
  const int first = test::connect_from("127.0.0.3", p), second = test::connect_from("127.0.0.3", p);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // connect returns once the kernel has the connection, before the server has accepted it, so the
  // count needs a moment to reach 2.
  ASSERT_TRUE(test::eventually([&] { return counts().open == 2; }));
  // The connect itself still succeeds, because admission is decided after the accept; the refusal
  // shows as a close.
  const int third = test::connect_from("127.0.0.3", p);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(test::closed_by_server(third));
  // The refused connection takes no place: the count is still the first two.
  EXPECT_EQ(counts().open, 2u);
  ::close(third);

  // With two new addresses' connections waiting, the next one gets 3 s to start TLS; it never does.
  const auto start = std::chrono::steady_clock::now();
  const int silent = test::connect_from("127.0.0.4", p);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(test::closed_by_server(silent));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  ::close(silent);

  ::close(first);
  ::close(second);
  // Closing the sockets has to give back every count: a place left behind would use up the limits
  // over time and keep phones out.
  ASSERT_TRUE(test::eventually([&] { return counts().open == 0; }));
  const auto c = counts();
  EXPECT_TRUE(c.pending.empty());
  EXPECT_EQ(c.new_address_pending, 0u);
}

TEST_F(PhoneLinkTest, ALineTooLongGetsTheProtocolErrorAndTheSessionEnds) {
  ASSERT_TRUE(start_phone_link(link));
  test::TlsPhone phone("127.0.0.5", port());
  ASSERT_TRUE(phone.ok());
  // 65537 bytes is one more than 64 KiB. The hello after it is well formed and shows that nothing
  // is read on past the error.
  ASSERT_TRUE(phone.write(std::string(65537, 'a') + "\n{\"type\":\"hello\"}\n"));
  bool clean = false;
  // Comparing everything up to the end proves that the hello got no reply of its own.
  EXPECT_EQ(phone.read_to_end(&clean), "{\"type\":\"error\",\"code\":\"protocol\",\"message\":\"line too long\"}\n");
  EXPECT_TRUE(clean) << "the session ends with a close-notify";
  ASSERT_TRUE(test::eventually([&] { return counts().open == 0; }));
}

TEST_F(PhoneLinkTest, PageCommandsSwitchTheLinkAndPairOnlyFromTheSettingsWindow) {
  {
    test::Harness bare;  // no link registered
    register_phone_commands(bare.dispatcher);
    // Without a registered link the command answers an error that names the missing state and the
    // command, instead of crashing.
    EXPECT_EQ(bare.call("settings", "phone_link_status")->error, state_not_managed("link", "phone_link_status"));
  }
  LinkOnThePages pages;
  auto& h = pages.h;
  auto& shared_link = pages.link;
  const auto settings_file = settings_path();

  auto refused = h.call("island", "phone_link_set_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "only the settings window may change what the phone can use");
  // The refusal comes before any work: the link has not been started.
  EXPECT_FALSE(link_status(*shared_link, false).running);

  // A failed start answers its error and leaves the setting alone.
  refuse_writes_of("phone-link-key");
  auto failed = h.call("settings", "phone_link_set_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "no secure storage for the certificate: the keyring refused it");
  EXPECT_FALSE(settings_snapshot().phoneLink);
  // Not even a file with the old value is written: saving comes only after a start that worked.
  EXPECT_FALSE(std::filesystem::exists(settings_file));
  store->set_fault(nullptr);

  Json on = h.ok("settings", "phone_link_set_enabled", Json{{"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["running"], true);
  EXPECT_TRUE(on["error"].is_null());
  EXPECT_TRUE(settings_snapshot().phoneLink);
  // The change must be both in memory and in the file, or the switch would be lost at the next
  // start of the program.
  EXPECT_EQ(Json::parse(test::read_file(settings_file))["phoneLink"], true);
  // Reading the status is open to other windows; the limit is on changing the link and on the
  // pairing, which holds the token.
  EXPECT_EQ(h.ok("island", "phone_link_status")["running"], true);

  EXPECT_EQ(h.call("island", "phone_link_pairing")->error, "only the settings window may change what the phone can use");
  // Pairing needs a local network address, which is certain only in the private network.
  if (private_network()) {
    const Json pairing = h.ok("settings", "phone_link_pairing");
    const std::string token = *link_secret("phone-link-token");
    // The ampersands on both sides make this match the whole token, not the start of a longer one.
    EXPECT_NE(pairing["link"].get<std::string>().find("&token=" + token + "&"), std::string::npos);
    const Json again = h.ok("settings", "phone_link_new_pairing");
    const std::string new_token = *link_secret("phone-link-token");
    // The new code replaces the stored one, so the old token is gone from the store too.
    EXPECT_NE(new_token, token);
    EXPECT_NE(again["link"].get<std::string>().find("&token=" + new_token + "&"), std::string::npos);
    EXPECT_EQ(log_count("phone link: new pairing code, phones disconnected"), 1);
    EXPECT_TRUE(again["qrSvg"].get<std::string>().starts_with("<?xml"));
  }

  Json off = h.ok("settings", "phone_link_set_enabled", Json{{"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["running"], false);
  EXPECT_FALSE(settings_snapshot().phoneLink);
  EXPECT_EQ(h.call("settings", "phone_link_new_pairing")->error, "the phone link is off");
}

// A keyring prompt holds the start's first write for as long as the user leaves it open. Meanwhile
// the switch waits on the blocking pool and the link's status (which the island asks for) answers;
// a stop in the meantime leaves nothing running once the prompt ends.
TEST_F(PhoneLinkTest, AStartWaitingOnAKeyringPromptHoldsNothingElse) {
  // Shared between the thread that writes the key and the test. open tells the test that the write
  // has arrived; answered lets it go on.
  struct Prompt {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false, answered = false;
  };
  auto prompt = std::make_shared<Prompt>();
  store->set_fault([prompt](MemoryCredentialStore::Op op, std::string_view, std::string_view entry)
                       -> std::optional<platform::SecretError> {
    // Only the write of the key waits; reads and other entries pass at once.
    if (op != MemoryCredentialStore::Op::Write || entry != "phone-link-key") return std::nullopt;
    std::unique_lock lock(prompt->mutex);
    prompt->open = true;
    prompt->changed.notify_all();
    // Bounded only so that a failing run ends.
    prompt->changed.wait_for(lock, 20s, [&] { return prompt->answered; });
    // Both flags are reset so that the second start below gets a prompt of its own; a leftover
    // answered would let it straight through.
    prompt->answered = false;
    prompt->open = false;
    return std::nullopt;
  });
  // Tests the flag as well as waiting for the signal, so a prompt that opened before this call is
  // not missed. False means that none opened within 20 s.
  const auto wait_open = [&] {
    std::unique_lock lock(prompt->mutex);
    return prompt->changed.wait_for(lock, 20s, [&] { return prompt->open; });
  };
  const auto answer_prompt = [&] {
    std::lock_guard lock(prompt->mutex);
    prompt->answered = true;
    prompt->changed.notify_all();
  };

  LinkOnThePages pages;
  auto& h = pages.h;
  auto& shared_link = pages.link;

  std::optional<CommandReply> switched;
  ASSERT_TRUE(h.dispatcher.dispatch({"settings", "phone_link_set_enabled", Json{{"enabled", true}}},
                                    [&](CommandReply r) { switched = std::move(r); }));
  const bool returned_before_the_prompt_ended = !prompt->answered;
  ASSERT_TRUE(wait_open());
  EXPECT_TRUE(returned_before_the_prompt_ended);
  EXPECT_FALSE(switched);
  // This completes while the start is stuck in the store, so the status must not wait for a lock
  // that the start holds during its write.
  const Json status = h.ok("island", "phone_link_status");
  EXPECT_EQ(status["running"], false) << status.dump();
  EXPECT_TRUE(prompt->open);  // answered while the prompt was still up
  answer_prompt();
  // The reply is delivered through the loop, so the test has to run it until the callback has set
  // switched.
  ASSERT_TRUE(h.loop.run_until([&] { return switched.has_value(); }));
  EXPECT_EQ(switched->parsed()["running"], true) << switched->error;
  // Counts starts on whatever port, unlike log_count, because outside the private network the link
  // may land on another one.
  const auto listening = [&] {
    std::size_t n = 0;
    const std::string text = log();
    for (auto at = text.find("phone link: listening on port"); at != std::string::npos;
         at = text.find("phone link: listening on port", at + 1))
      ++n;
    return n;
  };
  const std::size_t listened = listening();

  // Stopped while a start waits on the prompt: the start brings nothing up.
  stop_phone_link(*shared_link);
  // A stored key would be read back without a write, and the prompt would never open. Removing it
  // forces the next start to write again.
  ASSERT_TRUE(store->remove(kAppIdentifier, "phone-link-key"));
  // The start blocks its thread until the prompt is answered, so it needs one of its own while the
  // test goes on to stop the link.
  auto starting = std::async(std::launch::async, [&] { return start_phone_link(*shared_link); });
  ASSERT_TRUE(wait_open());
  // Has to return while the start still waits: the prompt is answered only on the next line, so a
  // stop that waited for the start would sit there until the 20 s ran out.
  stop_phone_link(*shared_link);
  answer_prompt();
  const auto started = starting.get();
  ASSERT_FALSE(started);
  // The start notices on waking that it was stopped meanwhile and gives up with this error,
  // although its write succeeded.
  EXPECT_EQ(started.error(), "the phone link was turned off");
  EXPECT_FALSE(link_status(*shared_link, true).running);
  // No new listening line: the port was not opened even for a moment.
  EXPECT_EQ(listening(), listened);
}

// A phone that said a good hello to the running link with its current pairing code.
std::unique_ptr<test::TlsPhone> welcomed_phone(uint16_t port, const char* from) {
  auto phone = std::make_unique<test::TlsPhone>(from, port);
  if (!phone->ok() || !phone->hello(*link_secret("phone-link-token"), R"(["answers","services","prefs"])")) return nullptr;
  const auto welcome = phone->read_line();
  if (!welcome || !welcome->starts_with(R"({"type":"welcome","v":1,"desktop":")") || !phone->read_line()) return nullptr;
  return phone;
}

TEST_F(PhoneLinkTest, StopAndANewPairingCloseThePhonesAndTheOldCodeStopsWorking) {
  ASSERT_TRUE(start_phone_link(link));
  const std::string old_token = *link_secret("phone-link-token");
  auto phone = welcomed_phone(port(), "127.0.0.2");
  ASSERT_TRUE(phone);
  EXPECT_EQ(link_status(link, true).clients, 1u);

  ASSERT_TRUE(phone_link_new_pairing(link));
  // The phone is told why before the connection ends, and nothing follows that line.
  EXPECT_EQ(phone->read_line(), R"({"type":"error","code":"auth","message":"unpaired"})");
  EXPECT_EQ(phone->read_to_end(), "");
  // The certificate has not changed, so TLS still succeeds; the old code is refused only at the
  // hello.
  test::TlsPhone stale("127.0.0.3", port());
  ASSERT_TRUE(stale.ok());
  ASSERT_TRUE(stale.hello(old_token));
  EXPECT_EQ(stale.read_line(), R"({"type":"error","code":"auth","message":"bad token or version"})");

  // The helper reads the new token from the store, which shows that the new code works on the same
  // running server.
  auto fresh = welcomed_phone(port(), "127.0.0.4");
  ASSERT_TRUE(fresh);
  stop_phone_link(link);
  EXPECT_EQ(fresh->read_line(), R"({"type":"error","code":"closed","message":"the phone link was turned off"})");
  EXPECT_EQ(fresh->read_to_end(), "");
  EXPECT_EQ(link_status(link, false).clients, 0u);
}

// Adds an event recorder and a registered link to the base fixture. The inherited link stays
// unused; tests here start shared_link, or leave it off.
class PhoneSwitchCommandsTest : public PhoneLinkTest {
 protected:
  void SetUp() override {
    PhoneLinkTest::SetUp();
    set_event_emitter(events);
    h.states->manage("link", shared_link);
    register_phone_commands(h.dispatcher);
  }
  void TearDown() override {
    // The shared link stops first, while the recorder and the store are still installed; the base
    // TearDown then removes the store.
    stop_phone_link(*shared_link);
    set_event_emitter(nullptr);
    PhoneLinkTest::TearDown();
  }
  // Needs a running link: the server is used without a null check.
  uint16_t shared_port() {
    std::lock_guard lock(shared_link->server_mutex);
    return shared_link->server->port;
  }
  Json saved_settings() const { return Json::parse(test::read_file(settings_path())); }

  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  test::Harness h;
  std::shared_ptr<PhoneLink> shared_link = std::make_shared<PhoneLink>(link_secrets());
};

TEST_F(PhoneSwitchCommandsTest, EachToggleSavesClosesThePhonesLogsAndAnnouncesEvenWhenUnchanged) {
  ASSERT_TRUE(start_phone_link(*shared_link));
  // One row per switch: its two commands, its settings key, the text sent to phones when it
  // changes, and the start of its log line.
  const struct {
    const char* status;
    const char* set;
    const char* key;
    const char* message;
    const char* log;
  } toggles[] = {
      {"phone_details_status", "phone_details_set_enabled", "phoneDetails", "details setting changed", "phone link: details"},
      {"phone_answers_status", "phone_answers_set_enabled", "phoneAnswers", "answers setting changed",
       "phone link: answering questions"},
      {"phone_diffs_status", "phone_diffs_set_enabled", "phoneDiffs", "diffs setting changed",
       "phone link: file changes on the phone"},
      {"phone_usage_status", "phone_usage_set_enabled", "phoneUsage", "usage setting changed",
       "phone link: plan usage on the phone"},
      {"phone_recap_status", "phone_recap_set_enabled", "phoneRecap", "recap setting changed",
       "phone link: weekly recap on the phone"},
  };
  for (const auto& t : toggles) {
    // false while already false, then true: both do everything.
    for (const bool enabled : {false, true}) {
      SCOPED_TRACE(std::string(t.set) + (enabled ? " true" : " false"));
      // Each pass needs a new phone because the change closes the one before, even when the value
      // stays the same.
      auto phone = welcomed_phone(shared_port(), "127.0.0.2");
      ASSERT_TRUE(phone);
      // Forgets the events of earlier passes, so the size of 1 below counts this change alone.
      events->clear();
      EXPECT_EQ(h.ok("settings", t.set, Json{{"enabled", enabled}}).dump(), enabled ? R"({"enabled":true})" : R"({"enabled":false})");
      EXPECT_EQ(phone->read_line(), std::string(R"({"type":"error","code":"closed","message":")") + t.message + "\"}");
      EXPECT_EQ(phone->read_to_end(), "");
      // Each switch goes off once and on once, so both lines appear exactly once in the whole log.
      EXPECT_EQ(log_count(std::string(t.log) + (enabled ? " on" : " off")), 1);
      EXPECT_EQ(saved_settings()[t.key], enabled);
      const auto changed = events->named("settings-changed");
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(changed[0].payload[t.key], enabled);
      EXPECT_EQ(h.ok("island", t.status).dump(), enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    }
    // Asks for false while the value is true, so a refusal that still saved something would show
    // in the file.
    auto refused = h.call("island", t.set, Json{{"enabled", false}});
    EXPECT_EQ(refused->error, "only the settings window may change what the phone can use");
    EXPECT_EQ(saved_settings()[t.key], true);
  }
  // Every switch now on: a phone asking for everything is granted what the switches allow.
  test::TlsPhone phone("127.0.0.5", shared_port());
  ASSERT_TRUE(phone.hello(*link_secret("phone-link-token"), R"(["details","answers","diffs","usage","recap","relay","services"])"));
  // Relay and services are asked for but not granted: no row above turns relay on, and no service
  // has been chosen.
  EXPECT_EQ(Json::parse(*phone.read_line())["caps"].dump(), R"(["details","answers","diffs","usage","recap"])");
}

TEST_F(PhoneSwitchCommandsTest, ServicesAreStoredAsKnownIdsInTableOrder) {
  ASSERT_TRUE(start_phone_link(*shared_link));
  auto phone = welcomed_phone(shared_port(), "127.0.0.2");
  ASSERT_TRUE(phone);
  // Four ids go in and two are kept: the unknown one and the repeat fall away, and table order
  // puts stripe first.
  const Json reply = h.ok("settings", "phone_services_set",
                          Json{{"services", {"integration_github", "bogus", "integration_stripe", "integration_github"}}});
  EXPECT_EQ(reply.dump(), R"({"services":["integration_stripe","integration_github"]})");
  EXPECT_EQ(phone->read_line(), R"({"type":"error","code":"closed","message":"services setting changed"})");
  // The log counts the cleaned list, 2, not the four ids that were sent.
  EXPECT_EQ(log_count("phone link: 2 service(s) on the phone"), 1);
  EXPECT_EQ(saved_settings()["phoneServices"].dump(), R"(["integration_stripe","integration_github"])");
  EXPECT_EQ(events->named("settings-changed").size(), 1u);

  // The phone now gets services; the welcome lists it.
  test::TlsPhone again("127.0.0.3", shared_port());
  ASSERT_TRUE(again.hello(*link_secret("phone-link-token"), R"(["services"])"));
  EXPECT_EQ(Json::parse(*again.read_line())["caps"].dump(), R"(["services"])");

  // A hand-edited record is shown, and offered to phones, cleaned.
  ASSERT_TRUE(change_own_settings([](Settings& s) { s.phoneServices = {"integration_calcom", "x", "integration_n8n", "integration_n8n"}; }));
  EXPECT_EQ(h.ok("island", "phone_services_status").dump(), R"({"services":["integration_n8n","integration_calcom"]})");

  EXPECT_EQ(h.ok("settings", "phone_services_set", Json{{"services", Json::array()}}).dump(), R"({"services":[]})");
  EXPECT_EQ(log_count("phone link: 0 service(s) on the phone"), 1);
  test::TlsPhone none("127.0.0.4", shared_port());
  ASSERT_TRUE(none.hello(*link_secret("phone-link-token"), R"(["services"])"));
  // With no service chosen the capability is not granted, and as it was the only one asked for,
  // caps is missing altogether.
  EXPECT_FALSE(Json::parse(*none.read_line()).contains("caps"));

  EXPECT_EQ(h.call("island", "phone_services_set", Json{{"services", Json::array()}})->error,
            "only the settings window may change what the phone can use");
  // A text in place of a list is an error, not a list of one. Only the kind is checked, not the
  // wording.
  EXPECT_EQ(h.call("settings", "phone_services_set", Json{{"services", "integration_github"}})->kind,
            CommandReply::Kind::error);
}

TEST_F(PhoneSwitchCommandsTest, AFailedSaveIsAnsweredAsTheErrorWhileTheChangeStaysInMemory) {
  // With the link off the commands still save, log and announce; the disconnect finds no phone.
  std::filesystem::create_directories(settings_path());  // nothing can be written there
  const auto reply = h.call("settings", "phone_answers_set_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, CommandReply::Kind::error);
  EXPECT_EQ(log_count("could not save settings: " + reply->error), 1);
  EXPECT_EQ(log_count("phone link: answering questions on"), 1);
  // A failed save does not undo the change. This differs from switching the link itself on, where
  // a failed start leaves the setting as it was.
  EXPECT_TRUE(settings_snapshot().phoneAnswers);
  EXPECT_EQ(events->named("settings-changed").size(), 1u);
  EXPECT_EQ(h.ok("settings", "phone_answers_status").dump(), R"({"enabled":true})");
}

TEST(ComputerName, SourcesInOrderTrimmedOnlyToDecideAndCutTo48) {
  test::TempEnv env;
  // Only spaces count as no name, so HOSTNAME is used, and its own spaces are kept: trimming
  // decides whether a source is empty but does not change the result.
  env.set("COMPUTERNAME", "   ");
  env.set("HOSTNAME", " desk ");
  EXPECT_EQ(computer_name(), " desk ");
  env.set("COMPUTERNAME", std::string(30, 'a') + std::string(30, 'b'));
  // 60 characters are cut to 48: all 30 of the first letter and 18 of the second.
  EXPECT_EQ(computer_name(), std::string(30, 'a') + std::string(18, 'b'));
  // 47 letters and two umlauts of two bytes each make 49 characters in 51 bytes. The result keeps
  // 48 characters in 49 bytes, so the cut counts characters and does not split one.
  env.set("COMPUTERNAME", std::string(47, 'x') + "\xC3\xBC\xC3\xBC");
  EXPECT_EQ(computer_name(), std::string(47, 'x') + "\xC3\xBC");
  env.set("COMPUTERNAME", "\xFF\xFE");  // not UTF-8: the next source
  EXPECT_EQ(computer_name(), " desk ");
}

}  // namespace
