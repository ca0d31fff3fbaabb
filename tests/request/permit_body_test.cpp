// The admission permit riding on a response body: held while the body is being sent, given back
// when the body ends, fails or is dropped, and at once for a body that has already ended.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "request/pipeline.hpp"

namespace kestro {
namespace {

Result<std::string> path_check(std::string_view raw) { return decode_and_check_path(raw); }

// A body that gives `frames` data frames, then ends or, with `fails`, fails.
class ScriptedBody final : public ResponseBody {
 public:
  ScriptedBody(int frames, bool fails) : left_(frames), fails_(fails) {}
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (left_ > 0) {
      --left_;
      co_return std::optional<BodyFrame>(BodyFrame::bytes(SharedBytes::from_string("x")));
    }
    if (fails_) co_return Error("producer failed");
    co_return std::optional<BodyFrame>();
  }
  bool is_end_stream() const noexcept override { return left_ == 0 && !fails_; }
  SizeHint size_hint() const noexcept override { return {}; }

 private:
  int left_;
  bool fails_;
};

TEST(PermitBody, ThePermitIsHeldUntilTheBodyEndsFailsOrIsDropped) {
  ProtectionSettings settings;
  settings.max_inflight_requests = 1;
  settings.inflight_per_ip = 1;
  std::shared_ptr<Protection> protection = build_protection(settings, path_check).value();
  const IpAddress client = parse_ip("192.0.2.1").value();
  auto take = [&] { return try_admit_request(*protection, client, "/").value(); };
  auto permit_free = [&] { return std::holds_alternative<RequestPermit>(take()); };

  struct Case {
    std::string name;
    int frames;
    bool fails;
    int pulls;           // next_frame calls before the check
    bool held_after;     // whether the permit is still held after them
  };
  const std::vector<Case> cases = {
      {"two frames, not yet sent", 2, false, 0, true},
      {"first of two frames sent", 2, false, 1, true},
      {"last frame sent", 2, false, 2, false},
      {"frame sent, then the producer fails", 1, true, 1, true},
      {"the producer failed", 1, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ResponseBody> body =
        wrap_permit_body(std::make_unique<ScriptedBody>(c.frames, c.fails), std::get<RequestPermit>(take()));
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < c.pulls; ++i) (void)co_await body->next_frame();
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(!permit_free(), c.held_after);
    body.reset();  // dropped: given back in every case
    EXPECT_TRUE(permit_free());
  }

  // A body that has already ended goes out unwrapped, and the permit is back at once.
  auto ended = std::make_unique<FullBody>(SharedBytes());
  ResponseBody* plain = ended.get();
  std::unique_ptr<ResponseBody> sent = wrap_permit_body(std::move(ended), std::get<RequestPermit>(take()));
  EXPECT_EQ(sent.get(), plain);
  EXPECT_TRUE(permit_free());
  EXPECT_EQ(wrap_permit_body(nullptr, std::get<RequestPermit>(take())), nullptr);
  EXPECT_TRUE(permit_free());
}

}  // namespace
}  // namespace kestro
