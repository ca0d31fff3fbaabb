// HTTP/2 over TLS as a client sees it record by record: a Python TLS client on a raw socket splits
// the server's bytes into TLS records itself (their framing is in the clear), opens them one at a
// time, and reads the HTTP/2 frames inside.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "platform/platform.hpp"
#include "server/server_fixture.hpp"
#include "support/bodies.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::ListenerFixture;
using testing::ScriptedBody;
namespace http = boost::beast::http;
namespace asio = boost::asio;

// The client: argv port, CA file, then one path per stream, all requested at once. Prints, per
// stream, "stream <id> <status> <body bytes> <DATA frames> <sha-256 of the body>", then
// "records <records with application data> <those with less than 16 KiB of it>".
constexpr const char* kClient = R"PY(
import socket, ssl, struct, sys, hashlib

port, cafile, paths = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(cafile)
ctx.set_alpn_protocols(['h2'])
sock = socket.create_connection(('127.0.0.1', port), timeout=60)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname='localhost')
raw = bytearray()

def send_pending():
    data = outgoing.read()
    if data:
        sock.sendall(data)

def next_records():
    while True:
        records = []
        while len(raw) >= 5:
            length = struct.unpack('!H', raw[3:5])[0]
            if len(raw) < 5 + length:
                break
            records.append(bytes(raw[:5 + length]))
            del raw[:5 + length]
        if records:
            return records
        data = sock.recv(1 << 20)
        if not data:
            sys.exit('the server closed the connection')
        raw.extend(data)

while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        send_pending()
        for record in next_records():
            incoming.write(record)
send_pending()
if tls.selected_alpn_protocol() != 'h2':
    sys.exit('no h2')

def frame(kind, flags, stream, payload):
    return struct.pack('!I', len(payload))[1:] + bytes([kind, flags]) + struct.pack('!I', stream) + payload

def literal(name, value):
    return bytes([0, len(name)]) + name.encode() + bytes([len(value)]) + value.encode()

out = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'
out += frame(4, 0, 0, struct.pack('!HI', 4, 0x7fffffff))
out += frame(8, 0, 0, struct.pack('!I', 0x7fffffff - 65535))
streams = {}
for i, path in enumerate(paths):
    sid = 1 + 2 * i
    block = literal(':method', 'GET') + literal(':scheme', 'https') + literal(':path', path) + literal(':authority', 'localhost')
    out += frame(1, 0x5, sid, block)
    streams[sid] = {'status': 0, 'body': bytearray(), 'frames': 0, 'done': False}
tls.write(out)
send_pending()

plain = bytearray()
data_records = short_records = 0
while not all(s['done'] for s in streams.values()):
    for record in next_records():
        incoming.write(record)
        got = 0
        while True:
            try:
                piece = tls.read(1 << 17)
            except ssl.SSLWantReadError:
                break
            if not piece:
                break
            got += len(piece)
            plain.extend(piece)
        if got:
            data_records += 1
            if got < 16384:
                short_records += 1
    while len(plain) >= 9:
        length = int.from_bytes(plain[:3], 'big')
        if len(plain) < 9 + length:
            break
        kind, flags, sid = plain[3], plain[4], struct.unpack('!I', plain[5:9])[0] & 0x7fffffff
        payload = bytes(plain[9:9 + length])
        del plain[:9 + length]
        if kind == 4 and not flags & 1:
            tls.write(frame(4, 1, 0, b''))
        elif kind in (3, 7):
            sys.exit('stream %d ended by frame type %d: %s' % (sid, kind, payload.hex()))
        elif kind == 1 and sid in streams:
            # ":status" is the first field; 0x88 is the table's "200".
            streams[sid]['status'] = 200 if payload[:1] == b'\x88' else -1
            if flags & 1:
                streams[sid]['done'] = True
        elif kind == 0 and sid in streams:
            streams[sid]['body'] += payload
            streams[sid]['frames'] += 1
            if flags & 1:
                streams[sid]['done'] = True
    send_pending()

for sid, s in sorted(streams.items()):
    print('stream', sid, s['status'], len(s['body']), s['frames'], hashlib.sha256(s['body']).hexdigest())
print('records', data_records, short_records)
)PY";

// The byte at `offset` of a generated body.
char record_pattern_at(std::uint64_t offset) {
  return static_cast<char>('a' + (offset * 7 + offset / 251) % 26);
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = record_pattern_at(i);
  return text;
}

// "/whole/<bytes>": the body in one piece, as a cached file is. "/pieces/<bytes>/<piece>": the
// body in pieces of <piece> bytes, as a body that is produced while it is sent. "/file/<bytes>":
// the body as the region of an open file (<bytes>.bin in the handler's directory), as a file too
// large for the cache is.
class RecordsHandler final : public RequestHandler {
 public:
  explicit RecordsHandler(std::filesystem::path dir) : dir_(std::move(dir)) {}

  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    std::vector<std::string> parts;
    std::stringstream path(request.path);
    for (std::string part; std::getline(path, part, '/');) {
      if (!part.empty()) parts.push_back(part);
    }
    HttpResponse response;
    response.head.result(http::status::ok);
    const std::string body = pattern(parts.size() > 1 ? std::stoul(parts[1]) : 0);
    if (parts.size() == 2 && parts[0] == "file") {
      Result<FileHandle> file = open_file_for_reading((dir_ / (parts[1] + ".bin")).string());
      if (file) {
        response.body = std::make_unique<FileBody>(std::make_shared<const FileHandle>(std::move(*file)),
                                                   std::stoul(parts[1]));
        co_return response;
      }
    }
    if (parts.size() == 2 && parts[0] == "whole") {
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of(body));
    } else if (parts.size() == 3 && parts[0] == "pieces") {
      const std::size_t piece = std::stoul(parts[2]);
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
      response.body = std::make_unique<ScriptedBody>(std::move(pieces), std::nullopt, false);
    } else {
      response.head.result(http::status::not_found);
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("Not Found\n"));
    }
    co_return response;
  }

 private:
  // The whole file as one region.
  class FileBody final : public ResponseBody {
   public:
    FileBody(std::shared_ptr<const FileHandle> file, std::uint64_t length) : file_(std::move(file)), length_(length) {}
    asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override { co_return *ready_frame(); }
    std::optional<Result<std::optional<BodyFrame>>> ready_frame() override {
      if (std::exchange(sent_, true)) return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>());
      return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>(BodyFrame::region({file_, 0, length_})));
    }
    bool is_end_stream() const noexcept override { return sent_; }
    SizeHint size_hint() const noexcept override { return SizeHint::exact(sent_ ? 0 : length_); }

   private:
    std::shared_ptr<const FileHandle> file_;
    std::uint64_t length_;
    bool sent_ = false;
  };

  std::filesystem::path dir_;
};

struct StreamSeen {
  int status = 0;
  std::size_t bytes = 0;
  std::size_t frames = 0;
  std::string digest;
};

// Large bodies leave in whole TLS records: a DATA frame of a body held in memory or of a file's
// region fills one record with its header, so a batch of them ends on a record boundary instead
// of in a record of a few dozen bytes; a body that comes in pieces of up to 64 KiB still goes in
// frames of 16 KiB, no more of them than its pieces need. Every body arrives whole.
TEST(Http2TlsRecords, LargeBodiesLeaveInWholeRecordsAndPiecesInOneFrameEach) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20}) {
    dir.write(std::to_string(size) + ".bin", pattern(size));
  }
  ListenerFixture::Options options;
  options.handler = std::make_shared<RecordsHandler>(dir.path());
  options.settings.max_connections = 16;
  options.tls = tls;
  ListenerFixture server(options);

  struct Case {
    std::vector<std::string> paths;
    std::size_t bytes;       // of each body
    std::size_t max_frames;  // DATA frames per stream at most
    std::size_t max_short;   // records with less than 16 KiB of data at most
  };
  // Pieces smaller than a record go in records of their own when each comes after the last has
  // been written; only their frames are counted.
  constexpr std::size_t any = std::numeric_limits<std::size_t>::max();
  // With 16 KiB DATA payloads the first two cases leave a short record after every 64 KiB (64
  // and 48 of them); pieces cut to fit records would take 2 frames per 16 KiB piece, 5 per 64 KiB
  // piece and 2 per 16,380-byte piece.
  const Case cases[] = {
      {{"/whole/4194304"}, 4u << 20, 257, 4},
      {{"/whole/1048576", "/whole/1048576", "/whole/1048576"}, 1u << 20, 65, 8},
      {{"/file/4194304"}, 4u << 20, 257, 4},
      {{"/file/1048576", "/file/1048576", "/file/1048576"}, 1u << 20, 65, 8},
      {{"/pieces/1048576/16384", "/pieces/1048576/16384"}, 1u << 20, 64, any},
      {{"/pieces/1048576/65536"}, 1u << 20, 64, any},
      {{"/pieces/163800/16380"}, 163800, 10, any},
      {{"/pieces/1000000/4096"}, 1000000, 245, any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.front() + " x" + std::to_string(c.paths.size()));
    std::vector<std::string> argv = {"python3", "-c", kClient, std::to_string(server.port()), cert.cert.string()};
    argv.insert(argv.end(), c.paths.begin(), c.paths.end());
    const auto result = testing::run(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::vector<StreamSeen> seen;
    std::size_t data_records = 0;
    std::size_t short_records = 0;
    std::istringstream lines(result.out);
    for (std::string word; lines >> word;) {
      if (word == "stream") {
        int id = 0;
        StreamSeen s;
        lines >> id >> s.status >> s.bytes >> s.frames >> s.digest;
        seen.push_back(s);
      } else if (word == "records") {
        lines >> data_records >> short_records;
      }
    }
    ASSERT_EQ(seen.size(), c.paths.size()) << result.out;
    const std::string digest = to_hex(sha256(pattern(c.bytes)));
    for (const StreamSeen& s : seen) {
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.bytes, c.bytes);
      EXPECT_EQ(s.digest, digest);
      EXPECT_LE(s.frames, c.max_frames);
    }
    EXPECT_GE(data_records * 16384, c.bytes * c.paths.size());
    EXPECT_LE(short_records, c.max_short) << "of " << data_records << " records";
  }
}

}  // namespace
}  // namespace kestro
