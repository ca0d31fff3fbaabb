/*
 * Tests how Accept-Encoding values become weights, how those weights choose between a stored
 * compressed sibling, gzip made on the fly and the plain file, and how the gzip job behaves. The
 * negotiation tests work on a real directory tree, with file times set by hand. The gzip tests
 * check the produced bytes with zlib and, where it is installed, the gzip program. A permit is
 * taken before each job and moved into it together with the open file, so the permit count
 * afterwards shows whether the job gave it back.
 */
#include "request/compression.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <random>
#include <thread>

#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each element of values stands for one header line, so a case can split its list over several
// lines.
float weight(std::vector<std::string_view> values, std::string_view coding) {
  return accept_encoding_quality(values, coding);
}

TEST(AcceptEncoding, WeightsOfCodings) {
  struct Case {
    std::vector<std::string_view> values;
    std::string coding;
    float weight;
  };
  // A coding that no item names takes the weight of "*", or 0 without one. Identity starts at 1
  // instead, and in these cases only a zero weight takes it away: "*;q=0.3, br" gives gzip 0.3 but
  // leaves identity at 1.
  const std::vector<Case> cases = {
      {{}, "gzip", 0},
      {{}, "br", 0},
      {{}, "identity", 1},
      {{"gzip"}, "gzip", 1},
      {{"GZIP"}, "gzip", 1},
      {{"gzip;level=9"}, "gzip", 0},        // an unknown parameter resets the weight
      {{"gzip;level=9;q=0.8"}, "gzip", 0.8f},
      {{"gzip;q=0.8;level=9"}, "gzip", 0},  // the last parameter decides
      {{"gzip;Q=0.5"}, "gzip", 0},
      {{"gzip;q = 0.5"}, "gzip", 0},
      {{"gzip; q=0.5 "}, "gzip", 0.5f},
      {{"gzip;q=1.5"}, "gzip", 0},
      {{"gzip;q=-1"}, "gzip", 0},
      {{"gzip;q=abc"}, "gzip", 0},
      {{"gzip;q=nan"}, "gzip", 0},
      {{"gzip;q=+.5"}, "gzip", 0.5f},
      {{"gzip;q=1e-1"}, "gzip", 0.1f},
      {{"gzip, gzip;q=0.2"}, "gzip", 0.2f},  // the smallest of its items
      {{"gzip;q=0.2", "gzip"}, "gzip", 0.2f},  // across header lines too
      {{"*;q=0"}, "gzip", 0},
      {{"*;q=0"}, "br", 0},
      {{"*;q=0"}, "identity", 0},
      {{"*"}, "gzip", 1},
      {{"*"}, "br", 1},
      {{"*"}, "identity", 1},
      {{"*;q=0.3, br"}, "gzip", 0.3f},
      {{"*;q=0.3, br"}, "identity", 1},
      {{"identity;q=0, gzip"}, "identity", 0},
      {{"gzip\x01"}, "gzip", 0},               // a value that is no header text is skipped whole
      {{"gzip\x01", "br"}, "br", 1},
      {{" , ,gzip,,"}, "gzip", 1},
      {{"deflate, br;q=0.9"}, "br", 0.9f},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto v : c.values) shown += std::string(v) + " | ";
    EXPECT_FLOAT_EQ(weight(c.values, c.coding), c.weight) << shown << c.coding;
    // The same header is also read by the function that returns all three weights at once, and
    // both ways must agree. A row for some other coding would be checked through weight() only.
    if (c.coding == "gzip" || c.coding == "br" || c.coding == "identity") {
      const auto all = accept_encoding_weights(c.values);
      const float w = c.coding == "gzip" ? all.gzip : c.coding == "br" ? all.br : all.identity;
      EXPECT_FLOAT_EQ(w, c.weight) << shown << c.coding;
    }
  }
}

// Both codings are listed even at weight 0: "gzip" still yields br in second place. The order
// alone therefore does not say that a coding is accepted. Equal weights put br first, also when
// both are 0.
TEST(AcceptEncoding, CandidatesInWeightOrder) {
  auto order = [](std::string_view value) {
    std::vector<std::string_view> values{value};
    const auto c = coding_candidates(accept_encoding_weights(values));
    return std::string(c[0].coding) + "," + std::string(c[1].coding);
  };
  EXPECT_EQ(order("br;q=0.5, gzip;q=0.5"), "br,gzip");
  EXPECT_EQ(order("gzip;q=0.9, br;q=0.8"), "gzip,br");
  EXPECT_EQ(order("gzip"), "gzip,br");
  EXPECT_EQ(order(""), "br,gzip");
}

TEST(AcceptEncoding, HugeListsAreOnePass) {
  std::string huge;
  for (int i = 0; i < 4000; ++i) huge += "x-coding-" + std::to_string(i) + ";q=0.5;a=b,";
  huge += "gzip;q=0.7";
  // One hundred header lines share the same text, about 400,000 items with unknown codings in all.
  // Each line ends in the same gzip item, so the smallest gzip weight stays 0.7, while br, named
  // nowhere and with no "*", gets 0.
  std::vector<std::string_view> values(100, huge);
  const auto w = accept_encoding_weights(values);
  EXPECT_FLOAT_EQ(w.gzip, 0.7f);
  EXPECT_FLOAT_EQ(w.br, 0);
  EXPECT_FLOAT_EQ(w.identity, 1);
}

// A site with a compressible file and its siblings.
struct Site {
  // Declared before the root handle, so it is destroyed after it: members go in reverse order.
  TempDir tmp;
  fs::path root_path;
  DirectoryHandle root;
  Site() {
    root_path = tmp.path() / "www";
    tmp.write("www/style.css", "body { color: red }\n");
    root = std::move(*open_directory(root_path.string()));
  }
  // Sets fixed times, so that comparing ages does not depend on how fast the test writes its
  // files. On a symbolic link it changes the link itself, not its target. A failed assertion
  // leaves only this method; the calling test goes on.
  void touch(const std::string& relative, std::int64_t seconds) const {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_path / relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // The path must name an existing file below root, since the result is dereferenced directly.
  FileFacts facts(const std::string& relative) const { return *file_facts_beneath(root, relative); }
  Result<Negotiation> negotiate(std::string_view accept, bool symlinks_off = false, bool static_gzip = true,
                                std::uint64_t max_file_bytes = 1048576) const {
    // An empty accept stands for a request without the header: no line is passed at all, rather
    // than an empty one.
    std::vector<std::string_view> values;
    if (!accept.empty()) values.push_back(accept);
    // Read again on every call, so that a touch between two calls counts in the next comparison of
    // ages.
    const FileFacts requested = facts("style.css");
    return negotiate_compressed_variant(NegotiationInput{root, root_path.string(), "style.css", requested,
                                                         accept_encoding_weights(values), symlinks_off, static_gzip,
                                                         max_file_bytes});
  }
};

TEST(Negotiation, PrecompressedSiblingsAndTheOnTheFlyGzip) {
  Site site;
  // The reference time for the siblings below: 1000 is as old as the file, 999 older, 1001 newer.
  site.touch("style.css", 1000);
  using K = Negotiation::Kind;

  EXPECT_EQ(site.negotiate("")->kind, K::none);                 // nothing accepted
  EXPECT_EQ(site.negotiate("gzip")->kind, K::gzip_on_the_fly);  // no sibling
  EXPECT_EQ(site.negotiate("gzip", false, false)->kind, K::none);  // static_gzip off
  // style.css holds 20 bytes, so a limit of 10 rules out compressing it.
  EXPECT_EQ(site.negotiate("gzip", false, true, 10)->kind, K::none);  // larger than max_file_bytes
  // Only gzip is made on the fly: br without a sibling ends in none, even though the client
  // accepts it.
  EXPECT_EQ(site.negotiate("br")->kind, K::none);

  site.tmp.write("www/style.css.gz", "GZ");
  site.touch("style.css.gz", 1000);  // as old as the file: usable
  auto gz = site.negotiate("gzip");
  ASSERT_TRUE(gz);
  ASSERT_EQ(gz->kind, K::sibling);
  EXPECT_EQ(gz->served_path, "style.css.gz");
  EXPECT_EQ(gz->coding, "gzip");
  // The sibling comes back already open, and reading through its handle shows that it is the .gz
  // file and not style.css.
  EXPECT_EQ(*read_up_to(gz->sibling->handle, 10), "GZ");

  site.tmp.write("www/style.css.br", "BR");
  site.touch("style.css.br", 999);  // older than the file: ignored
  // At equal weights br is tried first, but its sibling is too old, so the choice moves on to the
  // gzip sibling instead of giving up.
  EXPECT_EQ(site.negotiate("br, gzip")->served_path, "style.css.gz");
  EXPECT_EQ(site.negotiate("br")->kind, K::none);
  site.touch("style.css.br", 1001);
  EXPECT_EQ(site.negotiate("br;q=0.5, gzip;q=0.5")->served_path, "style.css.br");
  EXPECT_EQ(site.negotiate("gzip;q=0.9, br;q=0.8")->served_path, "style.css.gz");
  // The br sibling is fresh by now, so only the zero weight keeps it from being served.
  EXPECT_EQ(site.negotiate("br;q=0, gzip")->served_path, "style.css.gz");
}

TEST(Negotiation, SiblingsThatLeadElsewhereAreRefusedOrPassedOver) {
  Site site;
  using K = Negotiation::Kind;
  site.tmp.write("outside.gz", "outside");
  site.tmp.write("www/php.ini", "x");
  site.tmp.mkdir("www/dir.css.gz");

  // A link out of the root does not open below it: passed over, then gzip on the fly.
  fs::create_symlink("../outside.gz", site.root_path / "style.css.gz");
  EXPECT_EQ(site.negotiate("gzip")->kind, K::gzip_on_the_fly);
  fs::remove(site.root_path / "style.css.gz");

  // A link inside the root is served, unless symbolic links are off on the way.
  site.tmp.write("www/real.gz", "GZ");
  // No touch is needed here: real.gz was written after style.css, so it is not the older of the
  // two.
  fs::create_symlink("real.gz", site.root_path / "style.css.gz");
  EXPECT_EQ(site.negotiate("gzip")->kind, K::sibling);
  // With links off the answer is a refusal. It does not fall back to gzip on the fly, as it did
  // for the link that leads out of the root.
  auto off = site.negotiate("gzip", true);
  ASSERT_EQ(off->kind, K::refused);
  EXPECT_EQ(off->refusal, symlink_following_disabled);
  fs::remove(site.root_path / "style.css.gz");

  // A sibling that resolves to a PHP configuration file.
  fs::create_symlink("php.ini", site.root_path / "style.css.gz");
  // Links are allowed in this call, so the refusal comes from the file the link resolves to, not
  // from the harmless name style.css.gz.
  auto ini = site.negotiate("gzip");
  ASSERT_EQ(ini->kind, K::refused);
  EXPECT_EQ(ini->refusal, configuration_document_denied);
  fs::remove(site.root_path / "style.css.gz");

  // A FIFO or a directory in the sibling's place is no sibling, and opening it never blocks.
  ASSERT_EQ(::mkfifo((site.root_path / "style.css.gz").c_str(), 0600), 0);
  // The FIFO has no writer, so a blocking open for reading would hang the test at this call.
  EXPECT_EQ(site.negotiate("gzip")->kind, K::gzip_on_the_fly);
}

TEST(CompressionPermits, TakenWithoutWaitingGivenBackOnce) {
  auto permits = new_compression_permits();
  std::vector<CompressionPermit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = permits->try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(permits->try_acquire());
  EXPECT_EQ(permits->available(), 0u);

  CompressionPermit moved = std::move(held.back());
  // Destroys the moved-from permit, which must not raise the count; only the new owner may do
  // that.
  held.pop_back();
  EXPECT_EQ(permits->available(), 0u);  // a moved-from permit gives nothing back
  moved.release();
  // A second release does nothing: the count below is 1, not 2.
  moved.release();
  EXPECT_EQ(permits->available(), 1u);
  // The three permits still held go back through their destructors, 1 + 3 = 4. The one released by
  // hand is still in scope and adds nothing.
  held.clear();
  EXPECT_EQ(permits->available(), 4u);

  // These two calls differ in the last weight only: at 1 there is no busy answer, at 0 the client
  // gets the 503.
  EXPECT_EQ(compression_busy_answer(EncodingWeights{0, 1, 1}), std::nullopt);
  EXPECT_EQ(compression_busy_answer(EncodingWeights{0, 1, 0}), compression_busy);
  EXPECT_EQ(compression_busy.body, "Compression busy\n");
  EXPECT_EQ(compression_busy.status, 503);
}

std::string gunzip_with_zlib(const std::string& gz) {
  z_stream z{};
  // Adding 16 makes zlib expect a gzip wrapper and check its CRC and length, so a wrong trailer
  // ends in an error instead of Z_STREAM_END.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 16, '\0');
  std::string result;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Each round refills the same 64 KiB buffer and appends only the part written. Truncated input
  // cannot loop forever: once inflate can make no progress it returns Z_BUF_ERROR, which ends the
  // loop and fails the check below.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    result.append(out.data(), out.size() - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // exactly one member, nothing after it
  inflateEnd(&z);
  return result;
}

// About one byte in four is random and the rest are letters from a short text, so the data
// compresses, but not trivially. The same size and seed give the same bytes.
std::string sample(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  const std::string words = "static gzip html css js json svg xml txt ";
  for (std::size_t i = 0; i < size; ++i)
    s[i] = (random() % 4 == 0) ? static_cast<char>(random()) : words[random() % words.size()];
  return s;
}

TEST(Gzip, MembersAreExactAndRealDecodersAgree) {
  // The length is passed because the literal contains zero bytes, at the first of which the string
  // would otherwise end.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10);
  TempDir tmp;
  const bool have_gzip = testing::have_program("gzip");
  // 65536 fills the output buffer of gunzip_with_zlib exactly, and the last size, 3145735 bytes,
  // needs at least 49 rounds of it.
  for (std::size_t size : {0, 1, 100, 65536, 3 * 1024 * 1024 + 7}) {
    const std::string data = sample(size, static_cast<unsigned>(size));
    auto gz = gzip_bytes(data);
    ASSERT_TRUE(gz);
    // Ten bytes of header and eight of trailer are the least a member can have. This also keeps
    // the size() - 8 below from wrapping around.
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(gz->substr(0, 10), header) << size;
    EXPECT_EQ(gunzip_with_zlib(*gz), data) << size;
    // The trailer: CRC-32 and the length, least significant byte first.
    const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    std::string trailer;
    for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    // For size 65536, which is 0x10000, this appends the bytes 00 00 01 00.
    for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    EXPECT_EQ(gz->substr(gz->size() - 8), trailer) << size;
    if (have_gzip) {
      const auto file = tmp.write("sample-" + std::to_string(size) + ".gz", *gz);
      auto run = testing::run({"gzip", "-t", file.string()});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      run = testing::run({"gzip", "-dc", file.string()});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      // Compared inside EXPECT_TRUE, so a failure prints the size and not megabytes of binary
      // data.
      EXPECT_TRUE(run.out == data) << size;
    }
  }
  // An empty input: header, an empty final block, and eight zero bytes.
  auto empty = gzip_bytes("");
  EXPECT_EQ(empty->substr(empty->size() - 8), std::string(8, '\0'));
}

TEST(Gzip, TheJobReadsAtMostItsSizeAndAlwaysGivesThePermitBack) {
  TempDir tmp;
  // With a single permit, a job that kept it would make the next try_acquire fail.
  auto permits = new_compression_permits(1);
  const auto file = tmp.write("f.txt", "0123456789");
  auto job = [&](std::uint64_t size) {
    auto permit = permits->try_acquire();
    EXPECT_TRUE(permit);
    auto handle = open_regular_file(file.string());
    EXPECT_TRUE(handle);
    auto result = dynamic_gzip_job(std::move(*permit), std::move(*handle), size);
    EXPECT_EQ(permits->available(), 1u);
    return result;
  };
  EXPECT_EQ(gunzip_with_zlib(*job(10)), "0123456789");
  EXPECT_EQ(gunzip_with_zlib(*job(4)), "0123");        // the file grew since it was measured
  EXPECT_EQ(gunzip_with_zlib(*job(100)), "0123456789");  // or shrank: what is there is encoded
  EXPECT_EQ(gunzip_with_zlib(*job(0)), "");

  // A read that fails returns the error and no body.
  auto permit = permits->try_acquire();
  // A directory can be opened but not read, so the failure arises inside the job, after it has
  // taken over the permit and the handle.
  auto dir = open_directory(tmp.path().string());
  auto failed = dynamic_gzip_job(std::move(*permit), std::move(*dir), 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(permits->available(), 1u);
}

TEST(Gzip, TheJobRunsOnTheBlockingPoolAndResumesTheCaller) {
  namespace asio = boost::asio;
  TempDir tmp;
  const std::string data = sample(200000, 7);
  const auto file = tmp.write("big.js", data);
  auto permits = new_compression_permits();
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id resumed_thread;
  // The outer optional tells a coroutine that never finished from one that finished with an error
  // in the Result.
  std::optional<Result<std::string>> outcome;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto permit = permits->try_acquire();
        auto handle = open_regular_file(file.string());
        EXPECT_EQ(permits->available(), 3u);
        auto result = co_await run_dynamic_gzip_job(pool, std::move(*permit), std::move(*handle), data.size());
        resumed_thread = std::this_thread::get_id();
        outcome = std::move(result);
      },
      asio::detached);
  // run returns when io has no work left, so the waiting coroutine must count as work while the
  // pool compresses. Otherwise outcome would still be empty below.
  io.run();
  pool.join();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(gunzip_with_zlib(**outcome), data);
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());  // back on the io_context's thread
  EXPECT_EQ(permits->available(), 4u);
}

TEST(Gzip, AJobThatNeverRunsStillClosesItsFileAndReturnsItsPermit) {
  namespace asio = boost::asio;
  TempDir tmp;
  const auto file = tmp.write("a.css", "a{}");
  auto permits = new_compression_permits();
  {
    // io and pool live in an inner block, so the suspended coroutine and the job that never ran
    // are destroyed before the permits are counted.
    asio::io_context io;
    asio::thread_pool pool(1);
    pool.stop();  // nothing posted from now on runs
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto permit = permits->try_acquire();
          auto handle = open_regular_file(file.string());
          co_await run_dynamic_gzip_job(pool, std::move(*permit), std::move(*handle), 3);
          ADD_FAILURE() << "the job cannot have run";
        },
        asio::detached);
    // Bounded in time, because the coroutine is never resumed and a plain run could wait for it
    // forever.
    io.run_for(std::chrono::milliseconds(200));
    pool.join();
  }
  EXPECT_EQ(permits->available(), 4u);
}

}  // namespace
}  // namespace kestro
