/*
 * Carries what a phone did to the waiting request and to the island. A decision or an answer goes
 * to the request first; the island then gets the same event with only the request id, so the
 * payload does not tell which of the two it was.
 */
#include "app/commands/phone_events.h"

#include "app/agents/pending.h"
#include "app/foundation/log.h"
#include "app/island/emit.h"

namespace {

class AppPhoneEvents final : public PhoneEvents {
 public:
  void decided(const std::string& request_id, bool allow) override {
    const std::string word = allow ? "allow" : "deny";
    app_log("phone link: decision id=" + request_id + " " + word);
    phone_decision(request_id, word);
    emit_island("phone-link-decided", Json(request_id));
  }

  // Nothing is answered here: conn travels in the payload because phone_link_send_diff needs it to
  // address the diff.
  void get_diff(uint64_t conn, const std::string& pill_id, uint64_t file_id) override {
    Json payload = Json::object();
    payload["conn"] = conn;
    payload["pillId"] = pill_id;
    payload["fileId"] = file_id;
    emit_island("phone-link-getdiff", payload);
  }

  void answered(const std::string& request_id, const Json& answers) override {
    app_log("phone link: answered a question id=" + request_id);
    phone_answer(request_id, answers);
    emit_island("phone-link-decided", Json(request_id));
  }
};

}  // namespace

std::shared_ptr<PhoneEvents> make_phone_events() { return std::make_shared<AppPhoneEvents>(); }
