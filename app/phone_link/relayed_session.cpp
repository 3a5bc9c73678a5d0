/*
 * Carries one phone's session over an in-memory stream: lines read from it go to the protocol
 * task, and items from the outgoing queue are written back one at a time. Starting, writing and
 * aborting are posted to the stream's executor, so the shared state needs no lock. An empty pop, a
 * close item, a failed write and an abort lead to the same one-time ending.
 */
#include "app/phone_link/relayed_session.h"

#include <boost/asio/post.hpp>

#include "app/foundation/json.h"
#include "app/phone_link/protocol.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Everything runs on the stream end's executor (a strand of its own).
class RelayedSession : public PhoneLineSource, public AbortableTask, public std::enable_shared_from_this<RelayedSession> {
 public:
  RelayedSession(std::shared_ptr<AdmissionTicket> ticket, std::unique_ptr<DuplexEnd> stream,
                 std::shared_ptr<ServerContext> context)
      : stream_(std::move(stream)), executor_(stream_->get_executor()), ticket_(std::move(ticket)),
        context_(std::move(context)) {}

  void start() {
    if (finishing_) return;
    queue_ = OutgoingQueue::create();
    protocol_ = serve_phone_session(std::move(ticket_), shared_from_this(), queue_->sender(), std::move(context_));
    write_next();
  }

  void read_line(std::function<void(PhoneLine)> handler) override {
    if (finishing_) return;
    read_phone_line(*stream_, reader_, [self = shared_from_this(), handler = std::move(handler)](PhoneLine line) {
      if (self->finishing_) return;
      handler(std::move(line));
    });
  }
  void cancel_read() override { stream_->cancel_read(); }
  asio::any_io_executor executor() override { return executor_; }

  // Posted, so the caller may be on another thread. The ending goes first so that handlers woken
  // by the close find finishing_ set and drop their results.
  void abort() override {
    asio::post(executor_, [self = shared_from_this()] {
      self->finish();
      self->stream_->close();
    });
  }

 private:
  // Pops one item and hops to the executor before touching the session. The next pop waits until
  // the write has completed, so lines keep the queue's order and writes never overlap.
  void write_next() {
    queue_->pop([self = shared_from_this()](std::optional<OutgoingItem> item) {
      asio::post(self->executor_, [self, item = std::move(item)]() mutable { self->write_item(std::move(item)); });
    });
  }

  void write_item(std::optional<OutgoingItem> item) {
    // An item popped before the end can arrive here after it, because of the hop; it is dropped.
    if (finishing_) return;
    if (!item) return finish();
    auto self = shared_from_this();
    if (item->is_close()) {
      stream_->async_write(item->close_line(), [self](const error_code&) { self->finish(); });
      return;
    }
    stream_->async_write(*item->text + "\n", [self](const error_code& ec) {
      if (ec) return self->finish();
      self->write_next();
    });
  }

  // No TLS shutdown here: closing the sending side tells the relay loop the session is over.
  void finish() {
    if (finishing_) return;
    // Set before the steps below, so a callback they set off cannot run the ending twice.
    finishing_ = true;
    if (protocol_) protocol_->abort();
    protocol_.reset();
    if (queue_) queue_->close();
    stream_->cancel_read();
    stream_->shutdown_send();
  }

  std::unique_ptr<DuplexEnd> stream_;
  asio::any_io_executor executor_;
  std::shared_ptr<AdmissionTicket> ticket_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::shared_ptr<AbortableTask> protocol_;
  PhoneLineReader reader_;
  bool finishing_ = false;
};

}  // namespace

std::shared_ptr<AbortableTask> run_relayed_session(std::shared_ptr<AdmissionTicket> ticket,
                                                   std::unique_ptr<DuplexEnd> stream,
                                                   std::shared_ptr<ServerContext> context) {
  auto session = std::make_shared<RelayedSession>(std::move(ticket), std::move(stream), std::move(context));
  asio::post(session->executor(), [session] { session->start(); });
  return session;
}
