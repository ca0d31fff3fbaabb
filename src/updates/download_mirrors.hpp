// The probe race of the mirror layer, for the catalog fetch and the verified download (and tests).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "updates/download_client.hpp"
#include "updates/updates.hpp"

namespace kestro {

// One probe of `origin` (an entry of mirror_origins()): GET of the probe object with
// "Cache-Control: no-cache", status 200, at most 65,536 bytes read, exact size and digest. The
// elapsed time from the start, or "mirror probe status or size mismatch", "mirror probe exceeds its
// fixed size", "mirror probe size/SHA256 mismatch", "mirror probe length overflow" or the client's
// error.
boost::asio::awaitable<Result<std::chrono::nanoseconds>> probe_mirror(DownloadClient& client, std::string origin);

// probe_mirror under its limit of 2.5 s; nullopt for any failure.
boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> probe_mirror_timed(DownloadClient& client,
                                                                                   std::string origin);

// Probes the three origins at once on `client` and returns their indices, best first. Waits for all
// three probes; cannot fail.
boost::asio::awaitable<std::vector<std::size_t>> order_mirrors(DownloadClient& client);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string status_text(int status);

}  // namespace kestro
