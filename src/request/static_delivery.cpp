// Static delivery of a resolved regular file: the method gate, compressed variants (a
// precompressed sibling or the on-the-fly gzip), validators and conditional requests, byte
// ranges, the shared static cache and the response headers. Bodies go out as file regions (the
// kernel sends them on plain HTTP/1.1, the pump reads them elsewhere) or, for the small files the
// shared cache copies, from memory. Such a copy is read on the event loop when the page cache
// holds it, else on the blocking pool.
#include <boost/beast/http/field.hpp>

#include <algorithm>

#include "common/ascii_text.hpp"
#include "request/compression.hpp"
#include "request/pipeline.hpp"
#include "request/ranges.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

// A body of file regions of at most 1 MiB each. Bounded frames keep the access log's count of
// handed-out bytes close to what a client that goes away mid-file really got.
class FileRegionBody final : public ResponseBody {
 public:
  static constexpr std::uint64_t kMaxRegion = 1024 * 1024;

  explicit FileRegionBody(FileRegion region) noexcept : rest_(std::move(region)) {}
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override { co_return *ready_frame(); }
  std::optional<Result<std::optional<BodyFrame>>> ready_frame() override {
    if (rest_.length == 0) return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>());
    FileRegion piece{rest_.file, rest_.offset, std::min(rest_.length, kMaxRegion)};
    rest_.offset += piece.length;
    rest_.length -= piece.length;
    return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>(BodyFrame::region(std::move(piece))));
  }
  bool is_end_stream() const noexcept override { return rest_.length == 0; }
  SizeHint size_hint() const noexcept override { return SizeHint::exact(rest_.length); }

 private:
  FileRegion rest_;
};

// A multipart/byteranges body: part headers and delimiters from memory, the parts' bytes as file
// regions of the one open file.
class RangeBody final : public ResponseBody {
 public:
  RangeBody(RangeSetPlan plan, std::string_view boundary, std::shared_ptr<const FileHandle> file)
      : remaining_(plan.total),
        cursor_(std::make_shared<MultipartCursor>(std::move(plan), boundary)),
        file_(std::move(file)) {
    advance();
  }
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (next_.kind == MultipartCursor::Piece::Kind::end) co_return std::optional<BodyFrame>();
    BodyFrame frame = next_.kind == MultipartCursor::Piece::Kind::text
                          ? BodyFrame::bytes(SharedBytes(cursor_, reinterpret_cast<const std::byte*>(next_.text.data()),
                                                         next_.text.size()))
                          : BodyFrame::region(FileRegion{file_, next_.offset, next_.length});
    remaining_ -= frame.size();
    advance();
    co_return std::optional<BodyFrame>(std::move(frame));
  }
  bool is_end_stream() const noexcept override { return next_.kind == MultipartCursor::Piece::Kind::end; }
  SizeHint size_hint() const noexcept override { return SizeHint::exact(remaining_); }

 private:
  void advance() noexcept { next_ = cursor_->next(); }

  std::uint64_t remaining_;
  std::shared_ptr<MultipartCursor> cursor_;  // owns the texts the frames point into
  std::shared_ptr<const FileHandle> file_;
  MultipartCursor::Piece next_;
};

// A body of the shared cache's record: its bytes, shared, never copied.
std::unique_ptr<ResponseBody> record_body(const std::shared_ptr<const CachedRepresentation>& record) {
  const RecordBytes& body = record->body;
  return std::make_unique<FullBody>(
      SharedBytes(record, reinterpret_cast<const std::byte*>(body.data()), body.size()));
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The media type of the innermost AddType for the extension, if any.
std::optional<std::string_view> type_override(const DirectoryChain& chain, const std::optional<std::string>& extension) {
  if (!extension) return std::nullopt;
  std::optional<std::string_view> found;
  for (const ChainEntry& entry : chain) {
    if (!entry.access_file) continue;
    for (const ExtensionValue& type : entry.access_file->types)
      if (type.extension == *extension) found = type.value;
  }
  return found;
}

// Whether a header edit of the chain that applies to `file_name` makes whole-file responses
// private.
bool file_headers_forbid_sharing(const DirectoryChain& chain, std::string_view file_name) {
  for (const ChainEntry& entry : chain) {
    if (!entry.access_file) continue;
    for (const HeaderEdit& edit : entry.access_file->header_edits) {
      if (!file_header_edit_forbids_sharing(edit.header, edit.value)) continue;
      if (!edit.files) return true;
      Result<bool> matched = edit.files->regex.matches(file_name);
      if (matched && *matched) return true;
    }
  }
  return false;
}

// The same for on-the-fly gzip bodies: any edit of the chain, whatever its Files pattern.
bool policy_headers_forbid_sharing(const DirectoryChain& chain) {
  for (const ChainEntry& entry : chain) {
    if (!entry.access_file) continue;
    for (const HeaderEdit& edit : entry.access_file->header_edits)
      if (policy_header_edit_forbids_sharing(edit.header, edit.value)) return true;
  }
  return false;
}

bool symlinks_turned_off(const DirectoryChain& chain) {
  for (const ChainEntry& entry : chain)
    if (entry.access_file && entry.access_file->follow_symlinks == false) return true;
  return false;
}

StaticAnswer refused(const Refusal& refusal) {
  return StaticAnswer{plain_text_response(refusal.status, refusal.body), StaticAnswer::Finish::none};
}

using RequestFacts = StaticRequestFacts;

// The weights of br, gzip and identity over every Accept-Encoding value. The request limits keep
// the number of values at 128 or fewer; values beyond that are not looked at.
EncodingWeights all_encoding_weights(const HttpHeaders& fields) {
  std::array<std::string_view, 128> values;
  std::size_t count = 0;
  auto [it, end] = fields.equal_range(http::field::accept_encoding);
  for (; it != end && count < values.size(); ++it) values[count++] = std::string_view(it->value());
  return accept_encoding_weights(std::span<const std::string_view>(values.data(), count));
}

// One walk over the request's fields in their order: the first value of each header read, and
// the Accept-Encoding values (a request with more than a few goes through all_encoding_weights).
RequestFacts read_request_facts(const HttpRequest& request) {
  RequestFacts facts;
  facts.head = request.is_head();
  std::optional<std::string_view> cache_control;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
  std::array<std::string_view, 8> codings;
  std::size_t coding_count = 0;
  for (const auto& field : request.fields) {
    switch (field.name()) {
      case http::field::range:
        if (!facts.range) facts.range = std::string_view(field.value());
        facts.has_range = true;
        break;
      case http::field::if_range:
        if (!facts.if_range) facts.if_range = std::string_view(field.value());
        break;
      case http::field::authorization:
        facts.has_authorization = true;
        break;
      case http::field::cookie:
        facts.has_cookie = true;
        break;
      case http::field::cache_control:
        if (!cache_control) cache_control = std::string_view(field.value());
        break;
      case http::field::if_none_match:
        if (!if_none_match) if_none_match = std::string_view(field.value());
        break;
      case http::field::if_modified_since:
        if (!if_modified_since) if_modified_since = std::string_view(field.value());
        break;
      case http::field::accept_encoding:
        if (coding_count < codings.size()) codings[coding_count] = std::string_view(field.value());
        ++coding_count;
        break;
      default:
        break;
    }
  }
  facts.cache_control = header_value_text(cache_control);
  facts.conditional.has_if_none_match = if_none_match.has_value();
  facts.conditional.if_none_match = header_value_text(if_none_match);
  facts.conditional.if_modified_since = header_value_text(if_modified_since);
  facts.weights = coding_count <= codings.size()
                      ? accept_encoding_weights(std::span<const std::string_view>(codings.data(), coding_count))
                      : all_encoding_weights(request.fields);
  return facts;
}

// Lets go of the file a request opened and no longer needs (its answer comes from memory): its
// descriptor is closed with the operations of the request's loop turn, when the request runs on
// that loop, and at once otherwise.
void let_go_of_file(const LoopTurn& turn, FileHandle& handle) noexcept {
  const LoopFigures* loop = turn.loop;
  if (!handle || loop == nullptr || loop->close_soon == nullptr || loop->serial != turn.serial) return;
  loop->close_soon(loop->loop, handle.release());
}

// The whole of a file read for the shared cache, and whether it may be stored there.
struct WholeRead {
  RecordBytes bytes;
  bool storable = false;
};

// Reads the `facts.size` bytes of `file` from its start into a buffer that is not zeroed first. A
// file that ends sooner, or whose length or modification time differ once read, fails with
// "static file changed": its bytes may be a mix of two versions. One that changed otherwise
// (its change time: a new mode, say) is sent but not stored. Blocking.
Result<WholeRead> read_whole_file(const FileHandle& file, const FileFacts& facts) {
  const std::uint64_t length = facts.size;
  WholeRead read{RecordBytes::uninitialized(static_cast<std::size_t>(length))};
  WindowReader reader(0, length, static_file_changed);
  std::size_t at = 0;
  while (!reader.done())
    at += KESTRO_TRY(reader.read(file, std::span<char>(read.bytes.data() + at, read.bytes.size() - at)));
  const FileFacts after = KESTRO_TRY(file_facts(file));
  if (after.size != length || after.modified_ns != facts.modified_ns)
    return Error(std::string(static_file_changed), ErrorKind::io);
  read.storable = after.changed_ns == facts.changed_ns;
  return read;
}

// The input length a gzip member records in its last four bytes (modulo 2^32).
std::uint32_t gzip_input_length(std::string_view member) noexcept {
  if (member.size() < 4) return 0;
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(member[member.size() - 4 + i]);
  return n;
}

// Whether the on-the-fly gzip body is made for this request alone, not shared through the cache.
bool gzip_answer_bypasses(const Generation& generation, const DirectoryChain& chain, const RequestFacts& facts) {
  return policy_headers_forbid_sharing(chain) || !generation.config.cache.enabled || facts.has_authorization ||
         facts.has_cookie || request_forbids_cache(facts.cache_control) || !generation.gzip_cache;
}

// The on-the-fly gzip answer, or none when no permit is free and the file may go out as it is.
Step<Result<std::optional<StaticAnswer>>> gzip_on_the_fly(const Generation& generation, const SiteEntry& site,
                                                          const RequestFacts& facts, ResolvedFile& file,
                                                          const RewriteResult& outcome, RequestContext& context,
                                                          BlockingPool& blocking) {
  const FileFacts& requested = file.file.facts;
  const std::int64_t seconds = KESTRO_CO_TRY(modification_seconds(requested.modified));
  const bool bypass = gzip_answer_bypasses(generation, outcome.chain, facts);
  std::string_view status = "BYPASS";
  std::string key;
  std::size_t key_hash = 0;
  const CacheValidator validator = static_cache_validator(requested.size, requested.modified);
  std::shared_ptr<const CachedRepresentation> record;
  if (!bypass) {
    key = gzip_cache_key(site.root_path, file.relative);
    key_hash = BoundedCache::key_hash(key);
    record = gzip_cache_get(*generation.gzip_cache, key, key_hash, validator);
    status = record ? "HIT" : "MISS";
  }
  // Without its record, the body is made from the open file.
  if (!record && !file.file.handle) co_return Error(std::string(static_file_changed), ErrorKind::io);
  // The path's own media type, found once: the record keeps it, the answer sends it unless an
  // AddType overrides it.
  const std::string_view path_type = content_type_for_path(file.relative);
  const std::optional<std::string_view> override_type = type_override(outcome.chain, file.extension);
  const std::string_view type = override_type ? *override_type : path_type;

  if (!record) {
    std::optional<CompressionPermit> permit;
    if (generation.compression_permits) permit = generation.compression_permits->try_acquire();
    if (!permit) {
      if (std::optional<Refusal> busy = compression_busy_answer(facts.weights)) co_return refused(*busy);
      co_return std::optional<StaticAnswer>();
    }
    prepare_for_reading(file.file);
    Result<std::string> compressed =
        co_await wait_for(run_dynamic_gzip_job(blocking, std::move(*permit), std::move(file.file.handle), requested.size));
    if (!compressed) co_return std::move(compressed).error();
    // A file that changed while it was read is not what its validators describe.
    if (gzip_input_length(*compressed) != static_cast<std::uint32_t>(requested.size))
      co_return Error(std::string(static_file_changed), ErrorKind::io);
    Result<std::shared_ptr<const CachedRepresentation>> built = build_cached_representation(
        std::move(*compressed), format_weak_etag(requested.size, requested.modified, "-gzip").view(), seconds,
        file.relative, path_type);
    if (!built) co_return std::move(built).error();
    record = std::move(*built);
    if (!bypass)
      gzip_cache_insert(*generation.gzip_cache, std::move(key), key_hash, validator, record, record->body.size());
  }

  // The record's texts: its validators are the file's (the key's validator), so they are the
  // texts this answer would format.
  const std::string_view etag = record->etag;
  bool not_modified = false;
  if (etag_list_matches(facts.conditional.if_none_match, etag)) {
    not_modified = true;
  } else if (!facts.conditional.has_if_none_match) {
    const ConditionalHeaders by_date{false, std::nullopt, facts.conditional.if_modified_since};
    not_modified = evaluate_cache_validators(by_date, etag, seconds) == ConditionalOutcome::not_modified;
  }
  HttpResponse response;
  response.head.result(not_modified ? 304 : 200);
  response.head.insert(http::field::etag, etag);
  response.head.insert(http::field::content_type, type);
  response.head.insert(http::field::content_encoding, "gzip");
  response.head.insert(http::field::vary, "Accept-Encoding");
  response.head.insert(http::field::unknown, "x-zorv-cache", status);
  response.head.insert(http::field::unknown, "x-kestrohttp-cache", status);
  context.cache_status = status;
  response.head.insert(http::field::last_modified, record->last_modified);
  if (!not_modified) {
    response.head.insert(http::field::content_length, record->content_length);
    if (!facts.head) response.body = record_body(record);
  }
  co_return std::optional<StaticAnswer>(StaticAnswer{std::move(response), StaticAnswer::Finish::policy_only});
}

}  // namespace

Step<Result<StaticAnswer>> deliver_static_file(const Generation& generation, const SiteEntry& site,
                                                                 const HttpRequest& request, ResolvedFile&& file,
                                                                 const RewriteResult& outcome,
                                                                 RequestContext& context, BlockingPool& blocking) {
  // 1. GET and HEAD only.
  if (request.method != HttpMethod::get && request.method != HttpMethod::head) co_return refused(method_not_allowed);
  const RequestFacts facts = read_request_facts(request);
  const DirectoryChain& chain = outcome.chain;

  // 2-3. Compressed variants, for compressible files requested without a range.
  const bool compressible = file.extension && is_compressible_extension(*file.extension);
  std::string_view coding;
  std::string sibling_path;  // the served sibling's path below the root, when one is chosen
  std::string_view served_path = file.relative;
  if (compressible && !facts.has_range) {
    const NegotiationInput input{site.root_dir,
                                 site.root_path,
                                 file.relative,
                                 file.file.facts,
                                 facts.weights,
                                 symlinks_turned_off(chain),
                                 generation.config.static_gzip,
                                 generation.config.cache.max_file_bytes,
                                 &site.document_proofs,
                                 &site.root_identity};
    Result<Negotiation> negotiated =
        co_await file_work_step(blocking, [&input] { return negotiate_compressed_variant(input); });
    if (!negotiated) co_return std::move(negotiated).error();
    switch (negotiated->kind) {
      case Negotiation::Kind::none:
        break;
      case Negotiation::Kind::refused:
        co_return refused(negotiated->refusal);
      case Negotiation::Kind::sibling:
        file.file = std::move(*negotiated->sibling);
        sibling_path = std::move(negotiated->served_path);
        served_path = sibling_path;
        coding = negotiated->coding;
        break;
      case Negotiation::Kind::gzip_on_the_fly: {
        Result<std::optional<StaticAnswer>> gzip =
            co_await gzip_on_the_fly(generation, site, facts, file, outcome, context, blocking);
        if (!gzip) co_return std::move(gzip).error();
        if (*gzip) co_return std::move(**gzip);
        break;
      }
    }
  }

  // 4. Identity refused and nothing else chosen.
  if (coding.empty() && !(facts.weights.identity > 0)) co_return refused(no_acceptable_encoding);

  // 5-6. Validators and the content type (always the requested file's).
  const std::uint64_t length = file.file.facts.size;
  const FileTime& modified = file.file.facts.modified;
  const std::int64_t seconds = KESTRO_CO_TRY(modification_seconds(modified));
  const EtagText etag_text = format_weak_etag(length, modified, "");
  const HttpDateText date_text = format_http_date(seconds);
  const std::string_view etag = etag_text.view();
  const std::string_view last_modified = date_text.view();
  const std::optional<std::string_view> override_type = type_override(chain, file.extension);
  // Found once: a new record keeps it too.
  const std::string_view path_type = content_type_for_path(file.relative);
  const std::string_view type = override_type ? *override_type : path_type;

  // 7. Conditional requests.
  if (evaluate_cache_validators(facts.conditional, etag, seconds) == ConditionalOutcome::not_modified) {
    HttpResponse response = plain_text_response(304, "");
    response.head.insert(http::field::etag, etag);
    response.head.insert(http::field::last_modified, last_modified);
    if (compressible) response.head.insert(http::field::vary, "Accept-Encoding");
    co_return StaticAnswer{std::move(response), StaticAnswer::Finish::full};
  }

  // 8. Byte ranges.
  const RangeRequest ranges{facts.range, facts.if_range, length, seconds};
  RangeDecision decision = decide_ranges(ranges, type, [] { return "zorv-" + new_request_id().str(); });
  // The request's own file, when the answer is sent from it (or a record keeps it): made ready
  // for reading only then, since an answer from the cache never reads it.
  auto shared_file = [&file] {
    prepare_for_reading(file.file);
    return std::make_shared<const FileHandle>(std::move(file.file.handle));
  };
  switch (decision.kind) {
    case RangeDecision::Kind::unsatisfiable: {
      HttpResponse response = plain_text_response(416, "");
      response.head.insert(http::field::content_range, unsatisfied_range_text(length).view());
      co_return StaticAnswer{std::move(response), StaticAnswer::Finish::none};
    }
    case RangeDecision::Kind::multipart: {
      HttpResponse response;
      response.head.result(206);
      response.head.insert(http::field::content_type, multipart_content_type(decision.boundary));
      response.head.insert(http::field::content_length, u64_text(decision.plan->total).view());
      response.head.insert(http::field::etag, etag);
      response.head.insert(http::field::last_modified, last_modified);
      response.head.insert(http::field::accept_ranges, "bytes");
      if (!facts.head) response.body = std::make_unique<RangeBody>(std::move(*decision.plan), decision.boundary, shared_file());
      co_return StaticAnswer{std::move(response), StaticAnswer::Finish::policy_only};
    }
    case RangeDecision::Kind::full:
    case RangeDecision::Kind::single:
      break;
  }
  const FileWindow window = decision.window;

  // 9-10. The shared cache, for complete GETs that may share.
  std::string_view status = "BYPASS";
  std::shared_ptr<const CachedRepresentation> record;
  std::unique_ptr<ResponseBody> body;
  const bool file_headers_private = [&] {
    const MatchBudgetScope budget(outcome.match_budget);
    return file_headers_forbid_sharing(chain, file_name_of(file.path));
  }();
  const SharingFacts sharing{file_headers_private,
                             generation.config.cache.enabled,
                             generation.config.cache.max_file_bytes,
                             length,
                             window.status,
                             facts.has_authorization,
                             facts.has_cookie,
                             facts.cache_control};
  if (facts.head) {
    // HEAD sends no body and touches no cache.
  } else if (!generation.gzip_cache || !shared_cache_eligible(sharing)) {
    if (window.length > 0) body = std::make_unique<FileRegionBody>(FileRegion{shared_file(), window.first, window.length});
  } else {
    const CacheValidator validator = static_cache_validator(length, modified);
    const CacheKeyText key(site.root_path, served_path, CacheKeyText::Kind::whole_file);
    const std::size_t key_hash = BoundedCache::key_hash(key.view());
    record = gzip_cache_get(*generation.gzip_cache, key.view(), key_hash, validator);
    // A record of another file with the same validators (one put in its place with the same
    // length and time), or of this one before a change that kept them, is made again.
    if (record && record->source && !record_source_matches(*record->source, file.file.facts)) record.reset();
    // The file this request opened, shared with the response or a new record (made once).
    std::shared_ptr<const FileHandle> opened_file;
    if (record) {
      status = "HIT";
    } else {
      status = "MISS";
      const OpenedFile& opened = file.file;
      BoundedCache& cache = *generation.gzip_cache;
      // Small files are copied while the byte budget has room for them; a record of any other
      // file keeps the file (open, when it may) and its facts: nothing is read for it.
      if (length <= record_bytes_max_size && cache.has_room_for(length)) {
        prepare_for_reading(file.file);
        Result<WholeRead> read =
            co_await file_work_step(blocking, [&opened] { return read_whole_file(opened.handle, opened.facts); });
        if (!read) co_return std::move(read).error();
        Result<std::shared_ptr<const CachedRepresentation>> built = build_cached_representation(
            std::move(read->bytes), etag, seconds, file.relative, path_type, record_source(opened.facts));
        if (!built) co_return std::move(built).error();
        record = std::move(*built);
        if (read->storable)
          gzip_cache_insert(cache, std::string(key.view()), key_hash, validator, record,
                            record->body.size());
      } else {
        opened_file = shared_file();
        Result<std::shared_ptr<const CachedRepresentation>> built =
            build_file_record(record_source(opened.facts, opened_file), etag, seconds, file.relative, path_type);
        if (!built) co_return std::move(built).error();
        record = std::move(*built);
        gzip_cache_insert(cache, std::string(key.view()), key_hash, validator, record, 0);
      }
    }
    if (!record->of_file) {
      body = record_body(record);
      let_go_of_file(context.turn, file.file.handle);
    } else if (length > 0) {
      // The record's own file when it keeps one open, else the one opened here, which the
      // record's source matched.
      std::shared_ptr<const FileHandle> source_file = record->source->handle;
      if (!source_file) source_file = opened_file ? std::move(opened_file) : shared_file();
      body = std::make_unique<FileRegionBody>(FileRegion{std::move(source_file), 0, length});
    }
  }

  // 11. The headers, in their order, into a new head: nothing there to replace. All but an
  // AddType media type are literals, tables' texts and what this server formatted: they hold no
  // line break.
  HttpResponse response;
  HttpResponseHead& head = response.head;
  const auto add_clean = [&head](http::field name, std::string_view value) { head.insert_clean(name, value); };
  head.result(window.status);
  head.insert_clean(http::field::unknown, "x-zorv-cache", status);
  head.insert_clean(http::field::unknown, "x-kestrohttp-cache", status);
  context.cache_status = status;
  const bool record_type = record && !override_type && record->content_type && record->path == file.relative;
  if (override_type) {
    head.insert(http::field::content_type, type);
  } else {
    add_clean(http::field::content_type, record_type ? std::string_view(*record->content_type) : type);
  }
  add_clean(http::field::content_length, u64_text(window.length).view());
  if (compressible) add_clean(http::field::vary, "Accept-Encoding");
  if (!coding.empty()) add_clean(http::field::content_encoding, coding);
  add_clean(http::field::accept_ranges, "bytes");
  add_clean(http::field::etag, etag);
  add_clean(http::field::last_modified, last_modified);
  if (window.status == 206) add_clean(http::field::content_range, content_range_text(window, length).view());
  response.body = std::move(body);
  co_return StaticAnswer{std::move(response), StaticAnswer::Finish::full};
}

}  // namespace kestro
