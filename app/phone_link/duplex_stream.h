#pragma once
// An in-memory pair of connected byte streams, as a relayed phone session needs them: what one end
// writes the other reads, with a bounded buffer in each direction (a write waits for room). Each
// end reads and writes like an Asio stream; its handlers run on the executor the end was made for.
//
// Closing the sending side lets the other end read what is left and then the end of the stream.
// Dropping an end (or close()) also makes the other end's writes fail.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class ByteChannel;

class DuplexEnd {
 public:
  using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  using WriteHandler = std::function<void(const boost::system::error_code&)>;

  DuplexEnd(std::shared_ptr<ByteChannel> in, std::shared_ptr<ByteChannel> out, boost::asio::any_io_executor executor);
  ~DuplexEnd();
  DuplexEnd(const DuplexEnd&) = delete;
  DuplexEnd& operator=(const DuplexEnd&) = delete;

  boost::asio::any_io_executor get_executor() const { return executor_; }
  // Some bytes (at least one), or the end of the stream (boost::asio::error::eof), or
  // operation_aborted after cancel_read. One read at a time; `buffer` must live until the handler.
  void async_read_some(boost::asio::mutable_buffer buffer, ReadHandler handler);
  // All of `bytes` (copied), waiting for room; broken_pipe once the other end is gone.
  void async_write(std::string bytes, WriteHandler handler);
  void cancel_read();
  // The other end reads the end of the stream after what was sent.
  void shutdown_send();
  // Both directions: as if this end were dropped.
  void close();

 private:
  std::shared_ptr<ByteChannel> in_;
  std::shared_ptr<ByteChannel> out_;
  boost::asio::any_io_executor executor_;
};

// Two connected ends, each for its own executor.
std::pair<std::unique_ptr<DuplexEnd>, std::unique_ptr<DuplexEnd>> make_duplex_stream(
    std::size_t buffer_each_way, boost::asio::any_io_executor first, boost::asio::any_io_executor second);
