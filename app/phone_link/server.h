#pragma once
// The phone link's TLS server on the local network: the accept loop, one session task per admitted
// connection (TLS handshake within the ticket's deadline, then a writer loop over the session's
// outgoing queue and a protocol task reading the phone's lines), all on the asynchronous runtime.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/phone_link/admission.h"
#include "app/phone_link/hub.h"
#include "app/phone_link/line_reader.h"
#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/phone_chat.h"
#include "app/phone_link/switches.h"

// What one start of the server shares with the accept loop and every session. A stopped server's
// sessions keep it until they end.
class ServerContext {
 public:
  ServerContext(std::string name, std::shared_ptr<PhoneHub> hub, std::function<uint64_t()> clock, std::string token,
                std::shared_ptr<PhoneSwitches> switches = settings_phone_switches())
      : name(std::move(name)),
        hub(std::move(hub)),
        clock(std::move(clock)),
        switches(std::move(switches)),
        token_(std::move(token)) {}

  const std::string name;  // computer_name at start; the pairing link's name
  const std::shared_ptr<PhoneHub> hub;
  const std::function<uint64_t()> clock;  // Unix milliseconds
  const std::shared_ptr<PhoneSwitches> switches;
  // How long a phone may stay silent after its welcome.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(1200);
  const std::shared_ptr<Admission> admission = std::make_shared<Admission>();
  // Phone chat, set before the first session starts; none: no phone is granted chat.
  std::shared_ptr<PhoneChat> chat;

  std::string token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
  }
  // A new pairing replaces the token while the server runs.
  void set_token(std::string token) {
    std::lock_guard lock(token_mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex token_mutex_;
  std::string token_;
};

// A task that can be aborted: its socket and timers are closed behind a flag, so it ends at its
// next completion. Aborting twice, or after the end, does nothing.
class AbortableTask {
 public:
  virtual ~AbortableTask() = default;
  virtual void abort() = 0;
};

// The TLS configuration of the link: TLS 1.3 and 1.2, no client certificate, the one certificate
// (DER) with its private key (PKCS#8 DER). Errors: the TLS layer's text.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_server_config(const std::string& cert_der,
                                                                                           const std::string& key_der);

// Spawns the accept loop on the listener's executor. The loop runs until the task is aborted.
std::shared_ptr<AbortableTask> accept_phone_connections(boost::asio::ip::tcp::acceptor listener,
                                                        std::shared_ptr<boost::asio::ssl::context> tls,
                                                        std::shared_ptr<ServerContext> context);

// One admitted connection: handshake, then the writer loop and the protocol task until the end.
void run_tls_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<AdmissionTicket> ticket,
                     std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<ServerContext> context);
