// The executable image readers: whether bytes form the overlay's kind of ELF program (the
// header and the program headers), and the `.zel.version` section found through the ELF
// header, the section table and the name table. The file is the input itself, served by a file
// system that holds it in memory.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/executable_image.h"
#include "catalog/version_section.h"
#include "fuzz_target.h"
#include "os/file_system.h"

namespace {

using zel::os::Errno;
using zel::os::SysResult;
using zel::os::UniqueFd;

// One read-only file, the input, behind any descriptor; every other call fails.
class InputFile final : public zel::os::FileSystem {
 public:
  explicit InputFile(zel::fuzz::Bytes bytes) : bytes_(bytes) {}

  SysResult<std::size_t> pread(int, std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
  }
  SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override { return pread(fd, buffer, 0); }
  SysResult<struct stat> fstat(int) override {
    struct stat st{};
    st.st_mode = S_IFREG | 0755;
    st.st_size = static_cast<off_t>(bytes_.size());
    return st;
  }

  SysResult<UniqueFd> openat(int, const char*, int, mode_t) override { return fail(); }
  SysResult<void> mkdirat(int, const char*, mode_t) override { return fail(); }
  SysResult<void> renameat(int, const char*, int, const char*, unsigned) override { return fail(); }
  SysResult<void> unlinkat(int, const char*, int) override { return fail(); }
  SysResult<std::size_t> write(int, std::span<const std::uint8_t>) override { return fail(); }
  SysResult<void> fsync(int) override { return fail(); }
  SysResult<void> fchmod(int, mode_t) override { return fail(); }
  SysResult<struct stat> fstatat(int, const char*) override { return fail(); }
  SysResult<void> fchmodat(int, const char*, mode_t) override { return fail(); }
  SysResult<std::vector<std::string>> list_names(int, std::size_t) override { return fail(); }
  SysResult<struct statfs> fstatfs(int) override { return fail(); }
  SysResult<bool> has_xattr(int, const char*) override { return false; }
  SysResult<void> removexattr(int, const char*) override { return {}; }
  SysResult<bool> try_lock(int) override { return fail(); }
  SysResult<bool> try_shared_lock(int) override { return fail(); }
  SysResult<void> unlock(int) override { return fail(); }

 private:
  static std::unexpected<Errno> fail() { return std::unexpected(Errno{ENOSYS}); }

  zel::fuzz::Bytes bytes_;
};

constexpr int kInputFd = 1000;  // never opened: the file system above serves it

}  // namespace

// 1 MiB: room for tens of thousands of section headers and a long name table, so a name
// search that grows with both shows as a hang.
ZEL_FUZZ_TARGET("elf_image", 1'048'576) {
  bool accepted = zel::catalog::is_executable_image(input);
  InputFile file(input);
  accepted |= zel::catalog::read_version_section(file, kInputFd).has_value();
  return accepted ? zel::fuzz::Verdict::Accepted : zel::fuzz::Verdict::Refused;
}
