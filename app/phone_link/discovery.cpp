#include "app/phone_link/discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "app/foundation/log.h"

namespace {

constexpr std::string_view kBlank = " \t\r\n\f\v";
constexpr auto kWithdrawWait = std::chrono::milliseconds(500);
// The daemon is reached over the system bus, where each call may wait 25 s for its answer; the
// phone link's start (on the main thread at launch) waits this long for the announcement.
constexpr auto kAnnounceWait = std::chrono::seconds(2);

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `count` characters (UTF-8 sequences, not bytes).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One avahi client with its poll loop on a thread of its own. After the announcement only that
// thread calls into avahi; the others hand it commands and wait for the answer a bounded time.
class AvahiResponder : public std::enable_shared_from_this<AvahiResponder> {
 public:
  ~AvahiResponder() {
    if (group_) avahi_entry_group_free(group_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_simple_poll_free(poll_);
  }

  static std::expected<std::shared_ptr<AvahiResponder>, std::string> announce(const MdnsAnnouncement& a) {
    auto responder = std::shared_ptr<AvahiResponder>(new AvahiResponder());
    responder->poll_ = avahi_simple_poll_new();
    if (!responder->poll_) return std::unexpected(std::string("could not start the mDNS responder"));
    int error = 0;
    responder->client_ =
        avahi_client_new(avahi_simple_poll_get(responder->poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!responder->client_) return std::unexpected(std::string(avahi_strerror(error)));
    auto failed = [&] { return std::unexpected(std::string(avahi_strerror(avahi_client_errno(responder->client_)))); };

    responder->group_ = avahi_entry_group_new(responder->client_, nullptr, nullptr);
    if (!responder->group_) return failed();
    // The TXT strings in their order: avahi keeps a list back to front and sends it reversed, so
    // adding in order puts them on the wire in order.
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : a.properties) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    // IPv4 only; no host given, so the SRV target is the daemon's own host name, whose A records
    // it keeps on the current addresses.
    const int added = avahi_entry_group_add_service_strlst(responder->group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                           AvahiPublishFlags(0), a.instance.c_str(), "_bravik._tcp",
                                                           nullptr, nullptr, a.port, txt);
    avahi_string_list_free(txt);
    if (added < 0) return failed();
    if (avahi_entry_group_commit(responder->group_) < 0) return failed();
    responder->thread_ = std::thread([self = responder] { self->run(); });
    return responder;
  }

  // Unregisters (goodbyes), then shuts down, each step waited for at most 0.5 s.
  void withdraw() {
    (void)call([this] {
      if (group_) avahi_entry_group_reset(group_);
    });
    const bool stopped = call([this] {
      if (group_) avahi_entry_group_free(group_);
      group_ = nullptr;
      if (client_) avahi_client_free(client_);
      client_ = nullptr;
      quit_ = true;
    });
    // A thread that did not answer keeps the responder alive until it ends.
    if (stopped)
      thread_.join();
    else
      thread_.detach();
  }

 private:
  AvahiResponder() = default;

  void run() {
    for (;;) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(commands_);
      }
      for (auto& command : work) command();
      if (quit_) return;
      if (avahi_simple_poll_iterate(poll_, -1) != 0) return;
    }
  }

  // Runs `command` on the responder's thread; false when it was not done within the wait.
  bool call(std::function<void()> command) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.push_back([command = std::move(command), done] {
        command();
        done->set_value();
      });
    }
    avahi_simple_poll_wakeup(poll_);
    return future.wait_for(kWithdrawWait) == std::future_status::ready;
  }

  AvahiSimplePoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool quit_ = false;  // only the responder's thread touches it
};

using Announced = std::expected<std::shared_ptr<AvahiResponder>, std::string>;

// The announcement made on a thread of its own, waited for at most kAnnounceWait. One that is done
// only later is withdrawn then: the caller has gone on without it.
Announced announce_within_wait(const MdnsAnnouncement& announcement) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Announced> result;
    bool abandoned = false;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, announcement] {
      Announced made = AvahiResponder::announce(announcement);
      std::unique_lock lock(pending->mutex);
      if (pending->abandoned) {
        lock.unlock();
        if (made) (*made)->withdraw();
        return;
      }
      pending->result = std::move(made);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_for(lock, kAnnounceWait, [&] { return pending->result.has_value(); })) {
    pending->abandoned = true;
    return std::unexpected(std::string("the mDNS responder did not answer within 2 s"));
  }
  return std::move(*pending->result);
}

class AvahiAnnouncer : public MdnsAnnouncer {
 public:
  std::expected<void, std::string> announce_mdns(const MdnsAnnouncement& announcement) override {
    auto responder = announce_within_wait(announcement);
    if (!responder) return std::unexpected(responder.error());
    std::shared_ptr<AvahiResponder> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(responder_, std::move(*responder));
    }
    if (old) old->withdraw();
    return {};
  }

  void withdraw_mdns(const MdnsAnnouncement&) override {
    // Freeing the entry group withdraws what it registered, whatever the name became on the wire
    // (avahi escapes "." and "\" in the instance label).
    std::shared_ptr<AvahiResponder> responder;
    {
      std::lock_guard lock(mutex_);
      responder = std::exchange(responder_, nullptr);
    }
    if (responder) responder->withdraw();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<AvahiResponder> responder_;
};

}  // namespace

std::string mdns_host_label(std::string_view computer_name) {
  std::string label;
  for (char c : computer_name) {
    if (is_continuation(c)) continue;
    label += is_alnum(c) ? c : '-';
  }
  const auto first = label.find_first_not_of('-');
  if (first == std::string::npos) return "bravik";
  label = label.substr(first, label.find_last_not_of('-') - first + 1).substr(0, 63);
  return label;
}

std::expected<MdnsAnnouncement, std::string> mdns_announcement(std::string_view computer_name, uint16_t port,
                                                                std::string_view fingerprint) {
  std::string fp(trim(fingerprint));
  for (auto& c : fp)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool hex = std::all_of(fp.begin(), fp.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (fp.size() < 16 || !hex) return std::unexpected(std::string("the certificate fingerprint is not valid"));

  std::string instance(trim(first_chars(trim(computer_name), 48)));
  if (instance.empty()) instance = "Nubix";
  return MdnsAnnouncement{.instance = std::move(instance),
                          .host = mdns_host_label(computer_name) + ".local.",
                          .properties = {{"v", "1"}, {"fp", fp.substr(0, 16)}},
                          .port = port};
}

std::shared_ptr<MdnsAnnouncer> avahi_announcer() { return std::make_shared<AvahiAnnouncer>(); }

void announce_phone_link(MdnsAnnouncer& announcer, AnnouncementSlot& slot, std::string_view computer_name,
                         uint16_t port, std::string_view fingerprint) {
  auto announcement = mdns_announcement(computer_name, port, fingerprint);
  if (!announcement) {
    app_log("phone link: not announced on the local network: " + announcement.error());
    return;
  }
  std::expected<void, std::string> announced;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.current) {
      announcer.withdraw_mdns(*slot.current);
      slot.current.reset();
    }
    announced = announcer.announce_mdns(*announcement);
    if (announced) slot.current = std::move(*announcement);
  }
  if (announced)
    app_log("phone link: announced on the local network");
  else
    app_log("phone link: not announced on the local network: " + announced.error());
}

void withdraw_phone_link(MdnsAnnouncer& announcer, AnnouncementSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.current) return;
  announcer.withdraw_mdns(*slot.current);
  slot.current.reset();
}
