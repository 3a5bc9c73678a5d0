#pragma once
// Lines from a phone: up to a line feed, at most 65,536 bytes of content (plus CR LF); empty lines
// are skipped. PhoneLineReader does the splitting over bytes as they arrive; read_phone_line reads
// a stream through it, 8,192 bytes at a time.
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxLineContent = 65536;
inline constexpr std::size_t kLineReadChunk = 8192;

struct PhoneLine {
  enum class Kind { line, end_of_stream, too_long };
  Kind kind = Kind::end_of_stream;
  std::string bytes;  // the line without its end, for Kind::line
};

class PhoneLineReader {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next result from the bytes so far; nullopt when more bytes are needed. `at_end`: the stream
  // has ended (or failed), no more bytes will come.
  std::optional<PhoneLine> next(bool at_end);

 private:
  std::string buffer_;
};

// Reads the next result from `stream` (any Asio read stream). A read error counts as the end of the
// stream. The handler runs in the stream's completion context.
template <class Stream>
void read_phone_line(Stream& stream, PhoneLineReader& reader, std::function<void(PhoneLine)> handler) {
  if (auto ready = reader.next(false)) return handler(std::move(*ready));
  auto chunk = std::make_shared<std::string>(kLineReadChunk, '\0');
  stream.async_read_some(boost::asio::buffer(*chunk), [&stream, &reader, chunk, handler = std::move(handler)](
                                                          const boost::system::error_code& ec, std::size_t n) mutable {
    if (ec) {
      if (n > 0) reader.append(std::string_view(*chunk).substr(0, n));
      auto last = reader.next(true);
      return handler(last ? std::move(*last) : PhoneLine{});
    }
    reader.append(std::string_view(*chunk).substr(0, n));
    read_phone_line(stream, reader, std::move(handler));
  });
}
