// The access-log body wrapper: counts the body bytes the protocol layer takes and writes exactly
// one record when the body ends, fails or is dropped.
#include "operations/operations.hpp"

namespace kestro {

namespace {

// Statuses whose responses never carry a body, whatever their content-length says.
bool status_has_body(std::uint16_t status) noexcept {
  return !(status < 200 || status == 204 || status == 304);
}

class AccessLogBody final : public ResponseBody {
 public:
  AccessLogBody(std::unique_ptr<ResponseBody> inner, RequestContext&& context) noexcept
      : context_(std::move(context)), inner_(std::move(inner)) {}

  ~AccessLogBody() override {
    if (logged_) return;
    const bool reached_expected = context_.body_expected_bytes && *context_.body_expected_bytes == bytes_sent_;
    log_once(reached_expected || (is_end_stream() && !short_of_expected()) ? "completed" : "interrupted");
  }

  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (!inner_) co_return std::optional<BodyFrame>();
    Result<std::optional<BodyFrame>> frame = co_await inner_->next_frame();
    count(frame);
    co_return std::move(frame);
  }
  std::optional<Result<std::optional<BodyFrame>>> ready_frame() override {
    if (!inner_) return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>());
    std::optional<Result<std::optional<BodyFrame>>> frame = inner_->ready_frame();
    if (frame) count(*frame);
    return frame;
  }

  bool is_end_stream() const noexcept override { return !inner_ || inner_->is_end_stream(); }
  SizeHint size_hint() const noexcept override { return inner_ ? inner_->size_hint() : SizeHint::exact(0); }

  void framed(const ResponseFraming& framing) noexcept override {
    context_.status = static_cast<std::uint16_t>(framing.status);
    context_.body_expected_bytes = framing.head_request ? std::optional<std::uint64_t>(0) : framing.declared_length;
    if (inner_) inner_->framed(framing);
  }

 private:
  // Counts a frame that passes through (looked at, not moved) and logs the end or a failure.
  void count(const Result<std::optional<BodyFrame>>& frame) {
    if (!frame) {
      log_once("body_error");
    } else if (!frame->has_value()) {
      log_once(short_of_expected() ? "interrupted" : "completed");
    } else {
      bytes_sent_ += (*frame)->size();
    }
  }

  // A body that ended before its declared length was cut off, not completed.
  bool short_of_expected() const noexcept {
    return context_.body_expected_bytes && bytes_sent_ < *context_.body_expected_bytes &&
           status_has_body(context_.status);
  }

  void log_once(std::string_view result) noexcept {
    if (logged_) return;
    logged_ = true;
    try {
      write_access_log(context_, bytes_sent_, result);
    } catch (...) {
      // Out of memory while formatting: the record is lost, the response is not.
    }
  }

  RequestContext context_;
  std::unique_ptr<ResponseBody> inner_;
  std::uint64_t bytes_sent_ = 0;
  bool logged_ = false;
};

}  // namespace

std::unique_ptr<ResponseBody> wrap_access_log_body(std::unique_ptr<ResponseBody> body, RequestContext&& context) {
  return std::make_unique<AccessLogBody>(std::move(body), std::move(context));
}

}  // namespace kestro
