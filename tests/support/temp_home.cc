/*
 * Builds a private folder tree, points HOME and four XDG variables into it, and undoes both on
 * destruction. The constructor saves each old value before replacing it, so the destructor can
 * tell a variable that was unset from one that was empty. Removal ignores errors, so a failed
 * cleanup does not fail a test.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

namespace zel::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string pattern = (fs::temp_directory_path() / "zel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path only after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* sub : {"home", "data", "config", "runtime", "cache"}) {
    fs::create_directory(root_ / sub);
    // Sets the mode explicitly because create_directory's result depends on the umask.
    chmod((root_ / sub).c_str(), 0700);
  }
  const std::pair<const char*, fs::path> vars[] = {
      {"HOME", home()}, {"XDG_DATA_HOME", data()}, {"XDG_CONFIG_HOME", config()},
      {"XDG_RUNTIME_DIR", runtime()}, {"XDG_CACHE_HOME", cache()}};
  for (const auto& [name, value] : vars) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because chmod follows them and could change a folder outside the root.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root_, ec);
}

std::vector<fs::path> TempHome::all_files() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  return files;
}

}  // namespace zel::testing
