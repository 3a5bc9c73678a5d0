/*
 * Joins two in-process ends through two one-way channels, each with a bounded buffer and one slot
 * apiece for a waiting read and a waiting write. An end reads from one channel and writes to the
 * other. Reads, writes and closings record their state under the channel's mutex, then one
 * settling step moves bytes and collects finished requests. Their completions are posted once the
 * mutex is released.
 */
#include "app/phone_link/duplex_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

// One direction of the pair. Handlers are posted to the executor of the call that made them,
// never run under the lock.
class ByteChannel {
 public:
  explicit ByteChannel(std::size_t capacity) : capacity_(capacity) {}

  void read(asio::mutable_buffer buffer, DuplexEnd::ReadHandler handler, asio::any_io_executor executor) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      // There is one slot for a waiting read: a second read before the first has completed would
      // replace it, and the first handler would never run.
      reader_ = Read{buffer, std::move(handler), std::move(executor)};
      settle_locked(ready);
    }
    for (auto& f : ready) f();
  }

  void write(std::string bytes, DuplexEnd::WriteHandler handler, asio::any_io_executor executor) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      writer_ = Write{std::move(bytes), 0, std::move(handler), std::move(executor)};
      settle_locked(ready);
    }
    for (auto& f : ready) f();
  }

  void cancel_read() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      // Without a waiting read this does nothing, and a read started later is not affected.
      // Buffered bytes stay for that later read.
      if (reader_) {
        ready.push_back(post_read_locked(asio::error::operation_aborted, 0));
      }
    }
    for (auto& f : ready) f();
  }

  // The writing end sends no more: the reader gets the end once the buffer is drained.
  void close_write() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      write_closed_ = true;
      // A write still waiting for room fails, but the part of it already in data_ stays readable
      // before the end of the stream.
      if (writer_) ready.push_back(post_write_locked(asio::error::broken_pipe));
      settle_locked(ready);
    }
    for (auto& f : ready) f();
  }

  // The reading end is gone: buffered bytes are dropped, every write fails.
  void close_read() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      read_closed_ = true;
      data_.clear();
      if (reader_) ready.push_back(post_read_locked(asio::error::operation_aborted, 0));
      settle_locked(ready);
    }
    for (auto& f : ready) f();
  }

 private:
  struct Read {
    asio::mutable_buffer buffer;
    DuplexEnd::ReadHandler handler;
    asio::any_io_executor executor;
  };
  struct Write {
    std::string bytes;
    std::size_t done = 0;
    DuplexEnd::WriteHandler handler;
    asio::any_io_executor executor;
  };

  // Needs reader_ to be set. The slot is emptied before the completion is built, so one read
  // cannot complete twice and its handler may start the next one.
  std::function<void()> post_read_locked(error_code ec, std::size_t n) {
    auto read = std::move(*reader_);
    reader_.reset();
    return [read = std::move(read), ec, n] { asio::post(read.executor, [h = read.handler, ec, n] { h(ec, n); }); };
  }
  std::function<void()> post_write_locked(error_code ec) {
    auto write = std::move(*writer_);
    writer_.reset();
    return [h = std::move(write.handler), ex = std::move(write.executor), ec] { asio::post(ex, [h, ec] { h(ec); }); };
  }

  // Moves what can move: the waiting write into free room, buffered bytes to the waiting read.
  void settle_locked(std::vector<std::function<void()>>& ready) {
    if (writer_) {
      if (read_closed_ || write_closed_) {
        ready.push_back(post_write_locked(asio::error::broken_pipe));
      } else {
        // With capacity 4, a 10-byte write and a waiting 3-byte read, 4 bytes go in and 3 go out.
        // The second pass adds 3 more, leaving done at 7 and 3 bytes waiting for the next read.
        const std::size_t room = capacity_ - std::min(capacity_, data_.size());
        const std::size_t n = std::min(room, writer_->bytes.size() - writer_->done);
        data_.append(writer_->bytes, writer_->done, n);
        writer_->done += n;
        // An empty write completes here at once, even when the buffer is full.
        if (writer_->done == writer_->bytes.size()) ready.push_back(post_write_locked({}));
      }
    }
    if (reader_) {
      if (!data_.empty()) {
        const std::size_t n = std::min(data_.size(), reader_->buffer.size());
        std::memcpy(reader_->buffer.data(), data_.data(), n);
        data_.erase(0, n);
        // This empties reader_, so the repeated pass below can only move the write and goes no
        // deeper.
        ready.push_back(post_read_locked({}, n));
        // Room was made: a waiting write may move on.
        if (writer_) settle_locked(ready);
      } else if (write_closed_) {
        // Reached only with an empty buffer, so buffered bytes are handed over before the end is
        // reported.
        ready.push_back(post_read_locked(asio::error::eof, 0));
      }
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::string data_;
  std::optional<Read> reader_;
  std::optional<Write> writer_;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

DuplexEnd::DuplexEnd(std::shared_ptr<ByteChannel> in, std::shared_ptr<ByteChannel> out, asio::any_io_executor executor)
    : in_(std::move(in)), out_(std::move(out)), executor_(std::move(executor)) {}

DuplexEnd::~DuplexEnd() { close(); }

void DuplexEnd::async_read_some(asio::mutable_buffer buffer, ReadHandler handler) {
  in_->read(buffer, std::move(handler), executor_);
}

void DuplexEnd::async_write(std::string bytes, WriteHandler handler) {
  out_->write(std::move(bytes), std::move(handler), executor_);
}

void DuplexEnd::cancel_read() { in_->cancel_read(); }

void DuplexEnd::shutdown_send() { out_->close_write(); }

void DuplexEnd::close() {
  // A repeated close finds the flags set and no request waiting, so the destructor may follow an
  // explicit close().
  in_->close_read();
  out_->close_write();
}

std::pair<std::unique_ptr<DuplexEnd>, std::unique_ptr<DuplexEnd>> make_duplex_stream(std::size_t buffer_each_way,
                                                                                     asio::any_io_executor first,
                                                                                     asio::any_io_executor second) {
  auto to_second = std::make_shared<ByteChannel>(buffer_each_way);
  auto to_first = std::make_shared<ByteChannel>(buffer_each_way);
  // The channels are crossed: what the first end writes into to_second is what the second end
  // reads, and the reverse.
  return {std::make_unique<DuplexEnd>(to_first, to_second, std::move(first)),
          std::make_unique<DuplexEnd>(to_second, to_first, std::move(second))};
}
