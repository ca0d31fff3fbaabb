// Response bodies for tests that drive the protocols: scripted frames of data, then trailers or
// a failure; optionally a file region.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace kestro::testing {

// Scripted frames: data pieces, then trailers or a failure.
class ScriptedBody final : public ResponseBody {
 public:
  ScriptedBody(std::vector<std::string> pieces, std::optional<HttpHeaders> trailers, bool fail)
      : pieces_(std::move(pieces)), trailers_(std::move(trailers)), fail_(fail) {}
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (next_ < pieces_.size()) {
      co_return std::optional<BodyFrame>(BodyFrame::bytes(SharedBytes::copy_of(pieces_[next_++])));
    }
    if (fail_) co_return Error("disk went away");
    if (trailers_) {
      BodyFrame frame = BodyFrame::trailer_fields(std::move(*trailers_));
      trailers_.reset();
      co_return std::optional<BodyFrame>(std::move(frame));
    }
    co_return std::optional<BodyFrame>();
  }
  bool is_end_stream() const noexcept override { return next_ >= pieces_.size() && !trailers_ && !fail_; }
  SizeHint size_hint() const noexcept override { return {}; }

 private:
  std::vector<std::string> pieces_;
  std::optional<HttpHeaders> trailers_;
  bool fail_;
  std::size_t next_ = 0;
};

}  // namespace kestro::testing
