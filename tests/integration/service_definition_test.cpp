// --service-action generate through the built binary: the definition written once to a new file,
// and every refusal before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built binary's generate action and checks its exit code, both output streams and the
// file system. The first test follows one successful run into the JSON report and the definition
// file, then repeats the run against the same output path. The second drives a table of bad inputs
// at one shared directory that must stay empty. Both build most of their command lines here; cases
// that need a missing, relative or extra argument spell theirs out.
std::vector<std::string> service_generate_args(const fs::path& config, const fs::path& output) {
  return {"--service-action", "generate", "--config", config.string(), "--service-output", output.string()};
}

// Bare file names in sorted order, since directory iteration has no fixed order. The directory
// must exist, or the iterator throws.
std::vector<fs::path> service_output_entries(const fs::path& directory) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(ServiceDefinitionBinary, GenerateWritesOnceAndNeverOverwrites) {
  TempDir dir;
  const fs::path output = dir.path() / "service.json";
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  // A relative configuration path is made absolute against the current directory.
  RunResult r = run_kestro(service_generate_args("site dir/../c.toml", output), in_dir);
  // Neither "site dir" nor c.toml was created in the temporary directory, so success here also
  // shows that generate needs neither to exist.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string text = read_file(output);
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out);
  // Parsing into ordered_json keeps the key order, so dumping it again pins the exact bytes:
  // two-space indent, keys as printed, one final newline.
  EXPECT_EQ(r.out, report.dump(2) + "\n");
  EXPECT_EQ(report, nlohmann::ordered_json::parse(
                        R"({"action": "generate", "bytes": )" + std::to_string(text.size()) + R"(, "path": ")" +
                        output.string() +
                        R"(", "platform_note": "native service definition only; no installation was performed"})"));

  ASSERT_FALSE(text.empty());
  // Four backslashes in this literal are two in the file, which JSON reads as the single one in
  // the account name.
  EXPECT_TRUE(text.starts_with("{\n  \"account\": \"NT SERVICE\\\\kestrohttp-engine\",\n")) << text;
  // The file ends at its brace, without the newline that the report on stdout has.
  EXPECT_EQ(text.back(), '}');
  const nlohmann::ordered_json definition = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(definition["executable"], fs::canonical(kestro_binary()).string());
  EXPECT_EQ(definition["arguments"], nlohmann::json({"--config", (dir.path() / "c.toml").string(), "--config-format",
                                                     "auto", "--service-run", "kestrohttp-engine"}));

  // A different configuration path, so that an overwrite would change the text compared below.
  RunResult again = run_kestro(service_generate_args("/srv/other.toml", output));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: failed to create new unit file at " + output.string() +
                           "\n\nCaused by:\n    File exists (os error 17)\n");
  EXPECT_EQ(read_file(output), text);
}

// Each of these fails before anything is written.
TEST(ServiceDefinitionBinary, RefusalsWriteNothing) {
  TempDir dir;
  // The program under a path systemd could not run: a hard link where the file system allows it
  // (the running program's path is the one it was started by), a copy otherwise.
  const fs::path quoted_copy = dir.path() / "kestro\"httpd";
  std::error_code linked;
  // The error_code overload reports a failed link, such as one across file systems, instead of
  // throwing, so the copy can take over.
  fs::create_hard_link(kestro_binary(), quoted_copy, linked);
  if (linked) fs::copy_file(kestro_binary(), quoted_copy);
  const fs::path output = dir.path() / "out" / "service.json";
  // Only the output directory is listed later; the quoted program sits beside it, not in it, and
  // so does not count as an entry.
  fs::create_directory(output.parent_path());

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a relative output",
       kestro_binary(),
       {"--service-action", "generate", "--config", "/srv/c.toml", "--service-output", "service.json"},
       "Error: output path must be absolute\n"},
      {"another service account",
       kestro_binary(),
       {"--service-action", "generate", "--config", "/srv/c.toml", "--service-output", output.string(),
        "--service-user", "NT SERVICE\\kestrohttp-other"},
       "Error: Windows services use the dedicated virtual account NT SERVICE\\kestrohttp-engine; service-user "
       "accepts zorvweb or that exact account only\n"},
      {"a tab in the configuration path", kestro_binary(), service_generate_args("/srv/a\tb.toml", output),
       "Error: service argument contains a control character\n"},
      {"no output",
       kestro_binary(),
       {"--service-action", "generate", "--config", "/srv/c.toml"},
       "Error: generate requires an output path\n"},
      {"a program path systemd cannot run", quoted_copy.string(), service_generate_args("/srv/c.toml", output),
       "Error: systemd cannot run an executable whose path holds a backslash, quote or dollar sign\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions in_out;
    // With this working directory, the relative "service.json" of the first case would land in the
    // listed directory if it were written.
    in_out.cwd = output.parent_path();
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv, in_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(service_output_entries(output.parent_path()), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace kestro::testing
