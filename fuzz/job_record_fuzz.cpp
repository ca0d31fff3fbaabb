// The scheduled job's record reader and its instant. Properties: a record read once reads the same
// again; a record written from what was read (with a fresh clock) reads back to the same members;
// an instant that was read is written so that it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "updates/update_schedule.hpp"

using kestro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kestro::Result<kestro::ScheduledJob> job = kestro::read_job_record(input);
  if (!job) {
    require(!job.error().message().empty());
    return 0;
  }
  kestro::Result<kestro::ScheduledJob> again = kestro::read_job_record(input);
  require(again && again->id == job->id && again->executable == job->executable && again->at_utc == job->at_utc);
  kestro::Result<kestro::ScheduleInstant> at = kestro::parse_rfc3339_instant(job->at_utc);
  // Years 1 to 9999 in UTC: an offset can move an instant out of the four digits.
  if (at && at->seconds >= -62135596800 && at->seconds < 253402300800) {
    require(at->nanoseconds < 1000000000);
    kestro::Result<kestro::ScheduleInstant> round = kestro::parse_rfc3339_instant(kestro::utc_instant_text(*at));
    require(round && *round == *at);
  }
  if (kestro::is_valid_utf8(job->executable)) {
    kestro::Result<std::string> text =
        kestro::job_record_text(job->id, job->executable, 4102567201, kestro::Json::object());
    require(text.has_value());
    kestro::Result<kestro::ScheduledJob> written = kestro::read_job_record(*text);
    require(written && written->id == job->id && written->executable == job->executable &&
            written->schema == "kestrohttp-scheduled-update/1");
  }
  return 0;
}
