// Static delivery of a resolved regular file: GET and HEAD only, the whole file as a file region
// with its length and media type.
#include <boost/beast/http/field.hpp>

#include <algorithm>

#include "request/pipeline.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

// A body of file regions of at most 1 MiB each: the kernel sends them on plain HTTP/1.1, the pump
// reads them elsewhere. Bounded frames keep the access log's count of handed-out bytes close to
// what a client that goes away mid-file really got.
class FileRegionBody final : public ResponseBody {
 public:
  static constexpr std::uint64_t kMaxRegion = 1024 * 1024;

  explicit FileRegionBody(FileRegion region) noexcept : rest_(std::move(region)) {}
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (rest_.length == 0) co_return std::optional<BodyFrame>();
    FileRegion piece{rest_.file, rest_.offset, std::min(rest_.length, kMaxRegion)};
    rest_.offset += piece.length;
    rest_.length -= piece.length;
    co_return std::optional<BodyFrame>(BodyFrame::region(std::move(piece)));
  }
  bool is_end_stream() const noexcept override { return rest_.length == 0; }
  SizeHint size_hint() const noexcept override { return SizeHint::exact(rest_.length); }

 private:
  FileRegion rest_;
};

}  // namespace

boost::asio::awaitable<Result<StaticAnswer>> deliver_static_file(const Generation&, const SiteEntry&,
                                                                 const HttpRequest& request, ResolvedFile file,
                                                                 const RewriteResult&, BlockingPool&) {
  if (request.method != HttpMethod::get && request.method != HttpMethod::head)
    co_return StaticAnswer{plain_text_response(method_not_allowed.status, method_not_allowed.body), false};
  const std::uint64_t length = file.file.facts.size;
  HttpResponse response;
  response.head.result(200);
  response.head.set(http::field::content_type, content_type_for_path(file.relative));
  response.head.set(http::field::content_length, std::to_string(length));
  if (!request.is_head() && length > 0) {
    auto handle = std::make_shared<const FileHandle>(std::move(file.file.handle));
    response.body = std::make_unique<FileRegionBody>(FileRegion{std::move(handle), 0, length});
  }
  co_return StaticAnswer{std::move(response), true};
}

}  // namespace kestro
