// The environment of every PHP process this server starts for itself: pinned and isolated
// diagnostic runs and managed workers. Header-only, so that the worker library below the installer
// shares it without a link to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// PATH "/usr/bin:/bin" and HOME `home`; PHP_INI_SCAN_DIR `scan_dir` when given (empty: PHP scans
// no directory), else unset; TEMP, TMP and TMPDIR `temp_dir` when given. Nothing of this
// process's own environment is passed on.
inline std::vector<std::string> php_child_environment(std::string_view home, std::optional<std::string_view> scan_dir,
                                                      std::optional<std::string_view> temp_dir) {
  std::vector<std::string> environment;
  environment.push_back("PATH=/usr/bin:/bin");
  environment.push_back("HOME=" + std::string(home));
  if (scan_dir) environment.push_back("PHP_INI_SCAN_DIR=" + std::string(*scan_dir));
  if (temp_dir)
    for (const char* name : {"TEMP=", "TMP=", "TMPDIR="}) environment.push_back(name + std::string(*temp_dir));
  return environment;
}

}  // namespace kestro
