// The mirror layer against real HTTPS origins (tests/support/mirror_origin.py): the probe race,
// catalog fetches and verified downloads with misbehaving origins, the client's request headers,
// its refusal of redirects and of roots offered through the environment, and --check-update.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/release.hpp"
#include "support/mirror_origin.hpp"
#include "own_loop.hpp"
#include "updates/download_mirrors.hpp"
#include "updates/updates.hpp"

namespace kestro::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Takes the task by value and moves it on, as an awaitable cannot be copied.
template <class T>
T origin_run(asio::awaitable<T> task) {
  return run_on_own_loop(std::move(task));
}

// Builds the client on the executor of the running coroutine, so the client and the probe race
// share one loop. The double dereference goes through the result and then through the pointer it
// holds.
asio::awaitable<std::vector<std::size_t>> origin_order() {
  auto client = build_download_client(co_await asio::this_coro::executor);
  co_return co_await order_mirrors(**client);
}

// Probes one origin without the race, which exposes the error text that the ordering hides behind
// a position in the list.
asio::awaitable<Result<std::chrono::nanoseconds>> origin_probe(int index) {
  auto client = build_download_client(co_await asio::this_coro::executor);
  co_return co_await probe_mirror(**client, MirrorOrigins::origin(index));
}

// A fixed seed gives the same bytes on every run, so a digest mismatch can be reproduced. The cast
// keeps the low eight bits of each random number.
std::string origin_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Gives the digest in the lower-case form that the receipts are compared with.
std::string origin_sha(std::string_view bytes) { return to_hex(sha256(bytes)); }

// The causes of an error, outermost first.
std::vector<std::string> origin_causes(const Error& error) { return error.causes(); }

// ----- probes ---------------------------------------------------------------------------------

TEST(MirrorOriginProbe, OrderAndFaultsOfTheProbeObject) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  MirrorOrigins origins;
  const std::string probe(kMirrorProbePath);
  struct Case {
    std::string name;
    std::vector<int> speed;          // the probe answers' order, fastest first
    std::vector<OriginFault> faults;
    std::string origin0_error;       // probe_mirror of origin 0 ("" = success)
    // What order_mirrors must return: the origins whose probe succeeded, fastest first, followed
    // by those that failed.
    std::vector<std::size_t> order;
  };
  // Takes the fault by value and fills in origin and path, so a table row states just the
  // misbehaviour.
  const auto on0 = [&](OriginFault f) {
    f.origin = 0;
    f.path = probe;
    return f;
  };
  // A failed origin drops behind the working ones. In "not modified" the speeds are 0, 2, 1, but
  // origin 0 fails, which leaves 2, 1, 0. When all fail, speed no longer counts: "all fail" has
  // speeds 2, 1, 0 and still expects the plain order 0, 1, 2. Its fault names no origin and so
  // applies to all three.
  const std::vector<Case> cases = {
      {"by time", {2, 0, 1}, {}, "", {2, 0, 1}},
      {"all fail", {2, 1, 0}, {OriginFault{.path = probe, .status = 404}}, "mirror probe status or size mismatch", {0, 1, 2}},
      {"chunked, exact", {0, 1, 2}, {on0({.framing = "chunked"})}, "", {0, 1, 2}},
      {"declared 65537", {0, 1, 2}, {on0({.content_length = 65537})}, "mirror probe status or size mismatch", {1, 2, 0}},
      {"a byte short", {0, 1, 2}, {on0({.framing = "chunked", .truncate = 1})}, "mirror probe size/SHA256 mismatch",
       {1, 2, 0}},
      {"a byte over", {0, 1, 2}, {on0({.framing = "close", .append = 1})}, "mirror probe exceeds its fixed size",
       {1, 2, 0}},
      {"changed byte", {0, 1, 2}, {on0({.flip = 4000})}, "mirror probe size/SHA256 mismatch", {1, 2, 0}},
      {"redirect", {0, 1, 2}, {on0({.status = 302, .location = MirrorOrigins::url(1, probe)})},
       "mirror probe status or size mismatch", {1, 2, 0}},
      {"not modified", {0, 2, 1}, {on0({.status = 304})}, "mirror probe status or size mismatch", {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay in force until cleared, so without this a row would inherit those of the row
    // before.
    origins.clear_faults();
    for (const OriginFault& f : c.faults) origins.add_fault(f);
    origins.fix_probe_order(c.speed);
    // The race and the single probe below are separate runs, so a fault on origin 0 is met twice
    // in each row.
    EXPECT_EQ(origin_run(origin_order()), c.order);
    Result<std::chrono::nanoseconds> single = origin_run(origin_probe(0));
    if (c.origin0_error.empty()) {
      EXPECT_TRUE(single) << single.error().message();
    } else {
      ASSERT_FALSE(single);
      EXPECT_EQ(single.error().message(), c.origin0_error);
    }
  }
  // A declared length that is wrong is refused from the head: the body was never waited for.
  const std::vector<bool> closed = origins.withheld_closed(2);
  // Both entries come from the "declared 65537" row: origin 0 sent that head once in the race and
  // once for the single probe, and the client closed the connection both times.
  EXPECT_EQ(closed, (std::vector<bool>{true, true}));
  // No redirect was followed: every probe request went to the probe path.
  for (const OriginRequest& r : origins.requests()) {
    EXPECT_EQ(r.path, probe);
    EXPECT_EQ(r.header("user-agent"), "KestroHTTP/0.4.0");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    // The client does not offer to accept compressed bodies, so the size and digest checks work on
    // the bytes as served.
    EXPECT_EQ(r.headers.count("accept-encoding"), 0u);
  }
}

TEST(MirrorOriginProbe, AnOriginSlowerThanTheLimitCountsAsFailed) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  MirrorOrigins origins;
  // The delay of 2600 ms lies just beyond the 2590 ms used in the time bound below.
  origins.add_fault({.origin = 0, .path = std::string(kMirrorProbePath), .delay_ms = 2600});
  origins.fix_probe_order({1, 2, 0});
  // Taken after the origins are up, so their start does not count towards the bound of 4590 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(origin_run(origin_order()), (std::vector<std::size_t>{1, 2, 0}));
  // The race waits for the limit, not for the slow origin's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2590 + 2000));
}

// ----- catalogs -------------------------------------------------------------------------------

TEST(MirrorOriginCatalog, FetchTable) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  MirrorOrigins origins;
  const std::string path = "/updates/php/stable.json";
  // The text is 94 bytes long: 12 before the filler, 80 of filler and 2 after it. The rows that
  // use its size as the limit therefore allow 94 bytes and refuse 95.
  const std::string catalog = "{\"catalog\":\"" + std::string(80, 'c') + "\"}";
  origins.serve(path, catalog);
  struct Case {
    std::string name;
    std::vector<OriginFault> faults;
    std::uint64_t limit = kCatalogReadLimit;
    // The single cause below the general error. It is the failure of the last origin tried.
    std::string cause;                  // "" = the catalog comes back
    std::vector<int> tried;             // origins that got the catalog request, in order
  };
  const auto at = [&](int origin, OriginFault f) {
    f.origin = origin;
    f.path = path;
    return f;
  };
  // Any failure moves the fetch on to the next origin, and the limit is inclusive: 94 bytes pass
  // with a limit of 94. One byte more is refused both when the head declares it and when it shows
  // up in a stream without a declared length. An empty body counts as a failure too. In "last
  // error wins" the 500 and the empty answer are dropped, and the 520 from origin 2 is reported.
  const std::vector<Case> cases = {
      {"first answers", {}, kCatalogReadLimit, "", {0}},
      {"503 then 200", {at(0, {.status = 503})}, kCatalogReadLimit, "", {0, 1}},
      {"all 404", {OriginFault{.path = path, .status = 404}}, kCatalogReadLimit, "catalog mirror returned 404 Not Found",
       {0, 1, 2}},
      {"redirect not followed", {at(0, {.status = 302, .location = "/updates/elsewhere.json"})}, kCatalogReadLimit, "",
       {0, 1}},
      {"exactly the limit", {}, catalog.size(), "", {0}},
      {"a byte over the limit, streamed", {at(0, {.framing = "chunked", .append = 1})}, catalog.size(), "", {0, 1}},
      {"declared over the limit", {at(0, {.content_length = static_cast<long long>(catalog.size()) + 1})}, catalog.size(), "", {0, 1}},
      {"over everywhere", {OriginFault{.path = path, .framing = "close", .append = 1}}, catalog.size(),
       "catalog exceeds its read limit", {0, 1, 2}},
      {"empty everywhere", {OriginFault{.path = path, .empty = true}}, kCatalogReadLimit,
       "catalog mirror returned empty content", {0, 1, 2}},
      {"last error wins", {at(0, {.status = 500}), at(1, {.empty = true}), at(2, {.status = 520})}, kCatalogReadLimit,
       "catalog mirror returned 520 <unknown status code>", {0, 1, 2}},
  };
  // The origins' request log grows through the whole table, so this marks where the current row's
  // entries begin.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origins.clear_faults();
    for (const OriginFault& f : c.faults) origins.add_fault(f);
    // The fetch follows the order found by the probes. Fixing it as 0, 1, 2 makes the list of
    // tried origins predictable.
    origins.fix_probe_order({0, 1, 2});
    Result<std::string> got = origin_run(fetch_catalog_from_mirrors(path, c.limit));
    if (c.cause.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, catalog);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "all KestroHTTP catalog mirrors failed");
      // Comparing the whole list also proves that the errors of earlier origins are not added as
      // further causes.
      EXPECT_EQ(origin_causes(got.error()), std::vector<std::string>{c.cause});
    }
    // Filtering by path leaves out the probe requests, which reach the origins as well.
    const std::vector<OriginRequest> requests = origins.requests(path);
    std::vector<int> tried;
    for (std::size_t i = seen; i < requests.size(); ++i) tried.push_back(requests[i].origin);
    EXPECT_EQ(tried, c.tried);
    seen = requests.size();
  }
  for (const OriginRequest& r : origins.requests()) {
    EXPECT_EQ(r.header("user-agent"), "KestroHTTP/0.4.0");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
  }
  EXPECT_TRUE(origins.requests("/updates/elsewhere.json").empty());
  // The one withheld body belongs to "declared over the limit", where origin 0 announces 95 bytes
  // against a limit of 94 and the client hangs up after the head.
  EXPECT_EQ(origins.withheld_closed(1), std::vector<bool>{true});
}

TEST(MirrorOriginCatalog, BadArgumentsSendNothing) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  MirrorOrigins origins;
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string error;
  };
  // The first row breaks both rules and expects the path error, which pins the order of the
  // checks: path first, then limit. The last row is one byte past the largest limit allowed.
  const std::vector<Case> cases = {
      {"/updates//stable.json", 0, "mirror path must be a clean absolute ASCII file path"},
      {"/updates/stable.json?x", 100, "mirror path must be a clean absolute ASCII file path"},
      {"/updates/stable.json", 0, "catalog read limit must be 1..128KiB"},
      {"/updates/stable.json", kCatalogReadLimit + 1, "catalog read limit must be 1..128KiB"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = origin_run(fetch_catalog_from_mirrors(c.path, c.limit));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Not even a probe was sent, so the arguments are checked before the race starts.
  EXPECT_TRUE(origins.requests().empty());
}

// ----- verified downloads ---------------------------------------------------------------------

class MirrorOriginArtifact : public ::testing::Test {
 protected:
  void SetUp() override {
    // The origins are created here and not as a plain member, because members are built before
    // SetUp runs and so before this requirement is checked.
    KESTRO_REQUIRE_TEST_ORIGINS();
    origins_ = std::make_unique<MirrorOrigins>();
    artifact_bytes_ = origin_bytes(300000, 7);
    origins_->serve(kPath, artifact_bytes_);
    origins_->fix_probe_order({0, 1, 2});
  }
  // Waits for work still on the pool before the fixture's members, including the stage directory,
  // are destroyed.
  void TearDown() override { pool_.join(); }

  // The trusted metadata is derived from the bytes in memory, so whatever an origin does to the
  // body shows up as a disagreement with it.
  VerifiedArtifact artifact() const {
    return {MirrorOrigins::url(0, kPath), origin_sha(artifact_bytes_), artifact_bytes_.size()};
  }
  Result<DownloadReceipt> download(const VerifiedArtifact& a, const fs::path& destination) {
    return origin_run(download_verified_artifact(a, destination, pool_.get_executor()));
  }

  // Being static, it can be used inside the lambdas below that capture nothing.
  static constexpr const char* kPath = "/downloads/runtime-1.zip";
  std::unique_ptr<MirrorOrigins> origins_;
  // The reference copy: 300000 bytes that served bodies and files on disk are compared with.
  std::string artifact_bytes_;
  TempDir stage_;
  asio::thread_pool pool_{2};
};

TEST_F(MirrorOriginArtifact, DeliversTheVerifiedFileWithItsReceipt) {
  const fs::path destination = stage_.path() / "first.zip";
  Result<DownloadReceipt> receipt = download(artifact(), destination);
  ASSERT_TRUE(receipt) << render_error_report(receipt.error());
  // The last field is the number of attempts: 1, since the first origin delivered.
  EXPECT_EQ(*receipt, (DownloadReceipt{MirrorOrigins::url(0, kPath), artifact_bytes_.size(),
                                       origin_sha(artifact_bytes_), 1}));
  EXPECT_EQ(read_file(destination), artifact_bytes_);
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // The mask removes the file type and keeps the permission bits, including the set-id and sticky
  // bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The first origin answers 404: the second delivers. An upper-case digest is accepted and the
  // receipt carries the lower-case one.
  origins_->add_fault({.origin = 0, .path = kPath, .status = 404});
  VerifiedArtifact upper = artifact();
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result<DownloadReceipt> second = download(upper, stage_.path() / "second.zip");
  ASSERT_TRUE(second) << render_error_report(second.error());
  // The refused attempt counts: origin 0 answered 404 and origin 1 delivered, which makes 2.
  EXPECT_EQ(second->attempts, 2u);
  EXPECT_EQ(second->url, MirrorOrigins::url(1, kPath));
  EXPECT_EQ(second->sha256, origin_sha(artifact_bytes_));
  EXPECT_EQ(read_file(stage_.path() / "second.zip"), artifact_bytes_);

  // The file variant hands over the verified file itself.
  Result<VerifiedDownload> kept =
      origin_run(download_verified_artifact_file(artifact(), stage_.path() / "third.zip", pool_.get_executor()));
  // The 404 on origin 0 has not been cleared, so this download is also delivered by a later
  // origin.
  ASSERT_TRUE(kept) << render_error_report(kept.error());
  // One byte larger than the artifact, so that a file that is too long gives a read of 300001
  // instead of passing unnoticed.
  std::string back(artifact_bytes_.size() + 1, '\0');
  // Reading at offset 0 with pread works wherever the download left the file position.
  EXPECT_EQ(::pread(kept->file.fd(), back.data(), back.size(), 0), static_cast<ssize_t>(artifact_bytes_.size()));
  back.resize(artifact_bytes_.size());
  EXPECT_EQ(back, artifact_bytes_);

  for (const OriginRequest& r : origins_->requests(kPath)) {
    EXPECT_EQ(r.header("user-agent"), "KestroHTTP/0.4.0");
    // Unlike probes and catalog fetches, artifact requests carry no cache-control header.
    EXPECT_EQ(r.headers.count("cache-control"), 0u);
    // Without a range each attempt asks for the whole artifact, so a retry starts over and does
    // not continue a partial body.
    EXPECT_EQ(r.headers.count("range"), 0u);
    EXPECT_EQ(r.headers.count("accept-encoding"), 0u);
  }
}

TEST_F(MirrorOriginArtifact, BadBodiesFailEveryAttempt) {
  struct Case {
    std::string name;
    std::vector<OriginFault> faults;
    std::string cause;
    // Set for the row in which the head alone is enough to refuse the answer.
    bool body_withheld = false;
  };
  // Leaves the origin unset, so the fault applies to all three origins and no retry can succeed.
  const auto every = [](OriginFault f) {
    f.path = kPath;
    return f;
  };
  const auto at = [](int origin, OriginFault f) {
    f.origin = origin;
    f.path = kPath;
    return f;
  };
  // Size is enforced while streaming: byte 300001 ends the attempt whether 1 or 200000 extra bytes
  // follow. A short or altered body gets as far as the final size and digest check. A declared
  // length of 300001 is refused before any body is read. In the last row the three origins fail in
  // different ways, and the changed byte from origin 2 is the one reported.
  const std::vector<Case> cases = {
      {"longer, streamed", {every({.framing = "chunked", .append = 1})}, "artifact exceeds trusted size"},
      {"much longer, until close", {every({.framing = "close", .append = 200000})}, "artifact exceeds trusted size"},
      {"a byte short", {every({.framing = "chunked", .truncate = 1})}, "artifact size/SHA256 verification failed"},
      {"one byte changed", {every({.flip = 150000})}, "artifact size/SHA256 verification failed"},
      {"wrong Content-Length", {every({.content_length = 300001})},
       "artifact Content-Length disagrees with trusted metadata", true},
      {"redirect", {every({.status = 302, .location = MirrorOrigins::url(1, "/downloads/other.zip")})},
       "artifact mirror returned 302 Found"},
      {"the third error is the cause", {at(0, {.status = 404}), at(1, {.status = 503}), at(2, {.flip = 0})},
       "artifact size/SHA256 verification failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origins_->clear_faults();
    for (const OriginFault& f : c.faults) origins_->add_fault(f);
    // The log covers earlier rows too, so the row's own requests are counted as a difference.
    const std::size_t before = origins_->requests(kPath).size();
    const fs::path destination = stage_.path() / ("bad-" + std::to_string(++n));
    Result<DownloadReceipt> got = download(artifact(), destination);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "all KestroHTTP artifact mirrors failed");
    EXPECT_EQ(origin_causes(got.error()), std::vector<std::string>{c.cause});
    // One request for each origin, and no second round.
    EXPECT_EQ(origins_->requests(kPath).size() - before, 3u);
    // The file stays, holding at most a prefix of the trusted bytes.
    const std::string left = read_file(destination);
    // Holds even when an origin sends 500000 bytes: surplus bytes do not make the file longer than
    // the trusted 300000.
    EXPECT_LE(left.size(), artifact_bytes_.size());
    // These two rows end with a body of the right length and one altered byte. The digest can
    // reject it just after the whole body has arrived, when the altered byte may already be in the
    // file, so the prefix rule does not apply to them.
    if (c.name != "one byte changed" && c.name != "the third error is the cause") {
      EXPECT_EQ(left, artifact_bytes_.substr(0, left.size()));
    }
    if (c.body_withheld) {
      // The length was refused from the head, so nothing reached the file, although the file
      // itself had already been created.
      EXPECT_TRUE(left.empty());
      // Three connections, one per attempt, each closed by the client while the origin was still
      // holding back the body.
      const std::vector<bool> closed = origins_->withheld_closed(3);
      ASSERT_EQ(closed.size(), 3u);
      for (bool b : closed) EXPECT_TRUE(b);
    }
  }
  // The redirect target on origin 1 was not requested in any row, so the 302 was treated as a
  // plain failure.
  EXPECT_TRUE(origins_->requests("/downloads/other.zip").empty());
}

TEST_F(MirrorOriginArtifact, RefusedBeforeTheDiskOrTheNetwork) {
  VerifiedArtifact a = artifact();
  struct Case {
    std::string name;
    VerifiedArtifact artifact;
    fs::path destination;
    std::string error;
  };
  // Shared by most rows, which works because a refused download must not create it.
  const fs::path fresh = stage_.path() / "never";
  const std::string invalid = "invalid verified artifact or destination";
  // Each size and digest row breaks one rule at its edge, such as 0 bytes or one byte over the
  // maximum. The plain http row also has a size of 0 but expects the HTTPS error, which pins the
  // URL check before the size check.
  const std::vector<Case> cases = {
      {"zero bytes", {a.url, a.sha256, 0}, fresh, invalid},
      {"over 512 MiB", {a.url, a.sha256, kMaxArtifactBytes + 1}, fresh, invalid},
      {"63 digits", {a.url, a.sha256.substr(1), a.bytes}, fresh, invalid},
      {"65 digits", {a.url, a.sha256 + "0", a.bytes}, fresh, invalid},
      {"not hex", {a.url, "g" + a.sha256.substr(1), a.bytes}, fresh, invalid},
      {"relative destination", a, "stage/never", invalid},
      {"empty destination", a, "", invalid},
      {"outside the origins", {"https://example.com/downloads/a.zip", a.sha256, a.bytes}, fresh,
       "mirror URL is outside the fixed KestroHTTP HTTPS origins"},
      {"plain http", {"http://" + std::string(release::kMirrorHosts[0]) + kPath, a.sha256, 0}, fresh,
       "mirror URL requires HTTPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DownloadReceipt> got = download(c.artifact, c.destination);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Looks at the name itself without following it, so even a dangling link would be noticed. This
  // and the request check must come before the download below, which uses the same path and does
  // reach the origins.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
  EXPECT_TRUE(origins_->requests().empty());

  // The largest size passes the checks: the download goes on (and finds no such artifact).
  Result<DownloadReceipt> largest = download({a.url.substr(0, a.url.rfind('/')) + "/absent.zip", a.sha256,
                                              kMaxArtifactBytes},
                                             fresh);
  // The URL keeps its directory but names a file that is not served. Failing with 404 from the
  // mirrors, and not with the argument error, shows that the maximum size is itself allowed.
  ASSERT_FALSE(largest);
  EXPECT_EQ(largest.error().message(), "all KestroHTTP artifact mirrors failed");
  EXPECT_EQ(origin_causes(largest.error()), std::vector<std::string>{"artifact mirror returned 404 Not Found"});
}

TEST_F(MirrorOriginArtifact, AnExistingDestinationIsNeverWritten) {
  const fs::path file = stage_.write("existing.zip", "keep me");
  const fs::path directory = stage_.mkdir("existing-dir");
  const fs::path dangling = stage_.path() / "dangling";
  // Creating a file through a dangling link would make its target appear unless creation is
  // exclusive. The check for "nowhere" at the end covers this.
  fs::create_symlink(stage_.path() / "nowhere", dangling);
  const fs::path link_to_file = stage_.path() / "link";
  fs::create_symlink(file, link_to_file);
  for (const fs::path& destination : {file, directory, dangling, link_to_file}) {
    SCOPED_TRACE(destination.string());
    Result<DownloadReceipt> got = download(artifact(), destination);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "download destination must be a new file");
    // All four kinds give the same system error, since an exclusive create fails on an existing
    // name of any type and does not follow links.
    EXPECT_EQ(origin_causes(got.error()), std::vector<std::string>{"File exists (os error 17)"});
  }
  EXPECT_EQ(read_file(file), "keep me");
  EXPECT_TRUE(fs::is_empty(directory));
  EXPECT_FALSE(fs::exists(stage_.path() / "nowhere"));
  // The destination is created before the artifact is requested, so a refused one costs no
  // download.
  EXPECT_TRUE(origins_->requests(kPath).empty());
}

TEST_F(MirrorOriginArtifact, ADestinationSwappedDuringTheFirstAttemptEndsTheDownload) {
  const fs::path destination = stage_.path() / "swapped.zip";
  // While answering, the origin moves the destination aside to a name ending in ".moved" and
  // leaves an empty file in its place.
  origins_->add_fault({.origin = 0, .path = kPath, .swap = destination});
  Result<DownloadReceipt> got = download(artifact(), destination);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download destination was replaced");
  EXPECT_TRUE(origin_causes(got.error()).empty());
  // Unlike a bad body, which leads to the next origin, a replaced destination stops the download
  // after one request: another attempt could not repair the path.
  EXPECT_EQ(origins_->requests(kPath).size(), 1u);
  // The new file at the path was never written; the moved one got the body.
  EXPECT_EQ(read_file(destination), "");
  // The open descriptor follows the file and not its name, so the body went to the moved file in
  // full.
  EXPECT_EQ(read_file(destination.string() + ".moved"), artifact_bytes_);
}

// ----- the client and the command line --------------------------------------------------------

TEST(MirrorOriginClient, RootsOfferedThroughTheEnvironmentAreRefused) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  TempDir dir;
  const CertFiles rogue = make_ca(dir.path(), "rogue-ca");
  CertOptions options;
  // The certificate names all the mirror hosts, so a host name mismatch cannot be the reason for
  // the failure. What remains is the unknown issuer.
  options.dns_names.assign(release::kMirrorHosts.begin(), release::kMirrorHosts.end());
  options.issuer = &rogue;
  const CertFiles origin_cert = make_certificate(dir.path(), "origin", options);
  MirrorOrigins origins(&origin_cert);
  // A catalog is available, so a client that accepted the certificate would get an answer instead
  // of failing for lack of one.
  origins.serve(std::string(kUpdateCatalogPath), "{}");
  RunOptions run_options;
  // OpenSSL reads the first two variables and the curl tool the third. Each points at the rogue
  // authority or its directory, so honouring any of them could make the origins acceptable.
  run_options.env = {{"SSL_CERT_FILE", rogue.cert.string()},
                     {"SSL_CERT_DIR", dir.path().string()},
                     {"CURL_CA_BUNDLE", rogue.cert.string()}};
  RunResult r = run_kestro({"--check-update"}, run_options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: all KestroHTTP catalog mirrors failed\n\nCaused by:\n    SSL peer certificate"),
            std::string::npos)
      << r.err;
  // The handshake fails before HTTP starts, so no request is logged, not even a probe.
  EXPECT_TRUE(origins.requests().empty());
  // Four failures are more than the three origins can cause with one connection each, so at least
  // one origin was contacted again.
  EXPECT_GE(origins.tls_errors(4), 4);
}

TEST(MirrorOriginClient, CheckUpdateOnAllNotFoundPrintsNothingAndFails) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  MirrorOrigins origins;
  // Nothing is served at the catalog path, so every origin answers 404. The reversed order makes
  // the tried list differ from plain index order.
  origins.fix_probe_order({2, 1, 0});
  // The update check comes before the modes that read the configuration, which does not exist.
  RunResult r = run_kestro({"--check-update", "--config", (origins.dir().path() / "missing.toml").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The whole error output is compared: the general message, a blank line, and the indented cause
  // from the last origin tried.
  EXPECT_EQ(r.err, "Error: all KestroHTTP catalog mirrors failed\n\nCaused by:\n    catalog mirror returned 404 Not Found\n");
  std::vector<int> tried;
  for (const OriginRequest& request : origins.requests(std::string(kUpdateCatalogPath))) {
    tried.push_back(request.origin);
    EXPECT_EQ(request.header("user-agent"), "KestroHTTP/0.4.0");
    EXPECT_EQ(request.header("cache-control"), "no-cache");
  }
  // The program asked the origins in the order its own probes gave, and went through all three
  // before failing.
  EXPECT_EQ(tried, (std::vector<int>{2, 1, 0}));
}

}  // namespace
}  // namespace kestro::testing
