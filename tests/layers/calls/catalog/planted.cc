// File system and process calls as a search of the text would miss them, in a folder above the
// file layer. Each line that makes one ends with a comment "planted: CALL" that names what the check
// must report on it; what the lines without one do is allowed.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "os/held.h"

namespace stdfs = std::filesystem;

namespace fixture {

bool through_an_alias(const stdfs::path& folder) {
  std::error_code error;
  return stdfs::remove_all(folder, error) > 0;  // planted: std::filesystem::remove_all
}

int without_the_colons(const char* name) {
  return open(name, O_RDONLY | O_CLOEXEC);  // planted: open
}

long by_its_number(int folder, const char* name) {
  return syscall(SYS_unlinkat, folder, name, 0);  // planted: syscall
}

int into_a_folder(const char* name) { return ::chdir(name); }  // planted: chdir

int watching(int watch, const char* name) { return ::inotify_add_watch(watch, name, IN_CREATE); }  // planted: inotify_add_watch

using Unlink = int (*)(int, const char*, int);
Unlink as_a_pointer() { return &::unlinkat; }  // planted: unlinkat

int over_two_lines(int fd) {
  return ::fsync(  // planted: fsync
      fd);
}

bool through_using(const std::filesystem::path& file) {
  using std::filesystem::remove;
  std::error_code error;
  return remove(file, error);  // planted: std::filesystem::remove
}

int after_a_link(const char* name) {
  const std::string address = "file://" + std::string(name); return ::unlink(address.c_str() + 7);  // planted: unlink
}

int bound(int fd, const sockaddr_un& address) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // planted: bind
}

// Allowed: the file layer's own inline function, a path as text, a descriptor closed, and the
// standard library's own wait on an atomic (a system call it makes itself).
int allowed(int folder, const std::filesystem::path& file, std::atomic<int>& flag) {
  const int fd = open_held(folder, (file.parent_path() / "x").c_str());
  if (fd >= 0) ::close(fd);
  flag.store(1);
  flag.notify_all();
  return open_folder(file.c_str());
}

}  // namespace fixture
