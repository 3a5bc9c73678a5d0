#pragma once
// The phone hub: the connected phones with the capabilities each negotiated at its hello, and the
// records the island publishes for them. The hub never touches a connection: it only pushes into
// each phone's outgoing queue, without waiting. A phone whose queue refuses a push (full or closed)
// is dropped: its flag is set and it leaves the list.
//
// One per process, shared by the link and every running server's context; it outlives stops and
// starts of the link, and so do its records and its connection ids. One plain lock guards all of
// its state; it is never held while calling PhoneEvents.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/phone_link/diffs.h"
#include "app/phone_link/island_mirror.h"
#include "app/phone_link/questions.h"
#include "app/phone_link/sessions.h"

class QueueSender;

// What the phone link hands on to the rest of the application. The hub calls it only after it has
// released its lock; none of the calls reports back.
class PhoneEvents {
 public:
  virtual ~PhoneEvents() = default;
  // A phone's decision on the pending approval.
  virtual void decided(const std::string& request_id, bool allow) = 0;
  // A phone asks for the diff of one changed file.
  virtual void get_diff(uint64_t conn, const std::string& pill_id, uint64_t file_id) = 0;
  // A phone's answers to the pending question.
  virtual void answered(const std::string& request_id, const Json& answers) = 0;
};

// The capabilities a phone was granted at its hello, as the hub filters by them.
struct PhoneCaps {
  std::vector<std::string> services;  // service ids the phone may be shown; empty without "services"
  bool details = false;
  bool answers = false;
  bool prefs = false;
  bool diffs = false;
  bool usage = false;
  bool recap = false;
  bool relay = false;
};

// Set once, by the hub, when it drops the phone; the session ends at the next line it reads.
using DroppedFlag = std::shared_ptr<std::atomic<bool>>;

struct PhoneClient {
  std::vector<std::string> services;
  std::vector<uint64_t> get_diff_times;  // accepted getDiff requests, oldest first, at most 20
  std::shared_ptr<QueueSender> queue;
  DroppedFlag dropped;
  uint64_t conn = 0;
  bool details = false, answers = false, prefs = false, diffs = false, usage = false, recap = false, relay = false;
};

struct Subscription {
  uint64_t conn = 0;
  DroppedFlag dropped;
};

// getDiff requests let through per phone within any kGetDiffWindowMs.
inline constexpr std::size_t kGetDiffLimit = 20;
inline constexpr uint64_t kGetDiffWindowMs = 10'000;

class PhoneHub {
 public:
  explicit PhoneHub(std::shared_ptr<PhoneEvents> events = nullptr) : events_(std::move(events)) {}

  // Registers a phone right after its welcome was queued and brings it up to date: a held approval
  // or question past its age limit is settled first (for the phones already registered), then its
  // current records go into its queue at once (refusals ignored), so they follow the welcome. Connection
  // ids are 0, 1, 2 … for the life of the process.
  Subscription hub_subscribe(std::shared_ptr<QueueSender> queue, uint64_t now, PhoneCaps caps);
  // Removes the phone with that id (and the hub's handle on its queue); an unknown id changes nothing.
  void hub_unsubscribe(uint64_t conn);

  // The island's sessions (the first 16 with a pill id) and its waiting permission request. The
  // sessions line goes out only when the cleaned list changed; an approval with another request id
  // (or none) settles the one held ("approvalResolved") before the new one is sent.
  void hub_publish(const std::vector<SessionIn>& sessions, const std::optional<ApprovalIn>& approval, uint64_t now);
  // The island's pending question, or none (absent and outside the limits alike): the phones
  // granted answers get the settling of the held one and the "question" line of a new one.
  void hub_publish_question(const std::optional<QuestionIn>& question, uint64_t now);

  // The island's outfit: an id of PHONE_OUTFITS other than the stored one is stored and goes to
  // the phones granted prefs; any other text is ignored.
  void hub_publish_prefs(std::string_view outfit);
  // The usage line (none: no agent with a usable window). A changed value is stored and goes to
  // the phones granted usage; none after a stored line goes out as the short form, never stored.
  void hub_publish_usage(std::optional<std::string> line);
  // The recap's two lines (none: no recap). A changed pair is stored; each phone granted recap
  // gets its variant (the detailed one with details), or the withdrawal when none is left.
  void hub_publish_recap(std::optional<RecapLines> lines);
  // The cleaned service cards. A changed list is stored; each phone whose own view (its allowed
  // services) changed gets it, or the empty form when none of its cards is left.
  void hub_publish_services(std::vector<ServiceCard> cards);

  // Fan-out of one line to every phone, or to the phones granted answers.
  void hub_broadcast(std::shared_ptr<const std::string> line);
  void hub_broadcast_answers(std::shared_ptr<const std::string> line);
  // To the phones granted relay; how many took the line.
  std::size_t hub_broadcast_relay(std::shared_ptr<const std::string> line);

  // A phone's decision on the pending approval; ignored unless it matches the pending approval.
  void hub_decide(const std::string& fingerprint, const std::string& decision, uint64_t now);
  // A phone's answer to the pending question (picks as parse_picks reads them); ignored unless it
  // matches the pending question.
  void hub_answer_question(const std::string& fingerprint, const std::vector<std::vector<std::string>>& picks,
                           uint64_t now);
  // Hands a diff request to PhoneEvents::get_diff when the phone is registered with diffs and has
  // had fewer than 20 requests accepted in the last 10 s; otherwise drops it silently.
  void hub_get_diff(uint64_t conn, const std::string& pill_id, uint64_t file_id, uint64_t now);
  // The island's answer to a diff request: its "diff" lines go to the phone with that connection id
  // when it was granted diffs, else nowhere. A phone whose queue refuses a part is dropped once all
  // parts were offered.
  void hub_send_diff(uint64_t conn, const DiffIn& diff);

  // Every phone gets a Close with the code and message (or, when its queue refuses it, its dropped
  // flag) and leaves the hub. The stored records stay.
  void disconnect_all_phones(const std::string& code, const std::string& message);
  std::size_t phone_count() const;

 private:
  // Pushes `line` to each phone that passes `filter`, dropping those whose queue refuses it.
  // Called with the lock held.
  void fan_out_locked(const std::shared_ptr<const std::string>& line, const std::function<bool(const PhoneClient&)>& filter);
  // The lines a new phone receives at subscription, in the order it receives them.
  std::vector<std::shared_ptr<const std::string>> catch_up_lines_locked(const PhoneClient& phone) const;
  // Settles the approval / question the hub holds older than its limit (none newer).
  void resolve_stale_locked(uint64_t now);
  void publish_sessions_locked(const std::vector<SessionIn>& sessions, uint64_t now);
  void publish_approval_locked(const std::optional<ApprovalIn>& approval, uint64_t now);

  const std::shared_ptr<PhoneEvents> events_;
  mutable std::mutex mutex_;
  std::vector<SessionRecord> sessions_;
  std::vector<PhoneClient> clients_;
  std::optional<PendingApproval> approval_;
  std::optional<PendingQuestion> question_;
  uint64_t next_conn_ = 0;
  // What the island shows besides its sessions (see island_mirror.h).
  std::optional<std::string_view> outfit_;
  std::shared_ptr<const std::string> usage_line_;
  std::shared_ptr<const std::string> recap_basic_, recap_detailed_;  // both or neither
  std::vector<ServiceCard> services_;
};

// The age of a record published at `then`: 0 when the clock went backwards.
inline uint64_t age_millis(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }
