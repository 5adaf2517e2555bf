/*
 * Gives the demo the same account and signing keys on each run by keeping them in one JSON file.
 * An existing file is read back or rejected with an exception; only when there is none are a
 * password and keys made, saved and then returned. The saving and loading halves must agree on the
 * key names and on the hex form of the key id.
 */
#include "demo_state.h"

#include "storage/digest.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace zel::demo {

namespace {

namespace fs = std::filesystem;

// Sixteen random bytes give sixteen characters in groups of four: a hyphen goes in when the length
// is 4, 9 or 14, for 19 characters in all. A byte of 33 picks index 2 of the 31 characters, "c".
std::string random_password() {
  // Letters and digits that cannot be mistaken for one another when read off a terminal.
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("demo state: no random bytes");
  std::string out;
  for (unsigned char b : raw) {
    if (out.size() % 5 == 4) out += '-';
    out += kAlphabet[b % kAlphabet.size()];
  }
  return out;
}


// Reverses the to_hex used when saving: 16 digits make 8 bytes, "0a" becoming 10. A pair
// std::stoul cannot read throws, and the loader reports that as damage.
std::array<std::uint8_t, 8> key_id_from_hex(const std::string& text) {
  std::array<std::uint8_t, 8> id{};
  if (text.size() != 16) throw std::runtime_error("demo state: damaged key id");
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return id;
}

void write_private_file(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("demo state: cannot write " + temporary.string());
  // A short write counts as failure, and the data is synced before the rename gives it the final
  // name.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error("demo state: cannot write " + path.string());
}

}  // namespace

DemoState load_or_create_demo_state(const fs::path& folder) {
  fs::create_directories(folder);
  // Applied on every call, so a folder that already existed with wider permissions is narrowed
  // too.
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path file = folder / "state.json";
  if (fs::exists(file)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json saved = nlohmann::json::parse(text.str(), nullptr, false);
    if (saved.is_discarded() || !saved.is_object())
      throw std::runtime_error("demo state: " + file.string() + " is damaged; remove it to start afresh");
    try {
      // The values follow the field order of DemoState. at() throws on a missing entry, and the
      // handler below adds the file's name.
      return DemoState{
          {saved.at("email").get<std::string>(), saved.at("password").get<std::string>()},
          testing::P256TestKey::from_private_key_pem(saved.at("manifestKey").get<std::string>()),
          testing::MinisignTestKey::from_private_key_pem(saved.at("artifactKey").get<std::string>(),
                                                         key_id_from_hex(saved.at("artifactKeyId").get<std::string>())),
      };
    } catch (const std::exception& e) {
      throw std::runtime_error("demo state: " + file.string() + " is damaged (" + e.what() +
                               "); remove it to start afresh");
    }
  }
  DemoState state{{std::string(kDemoEmail), random_password()}, {}, {}};
  const nlohmann::json saved{{"email", state.account.email},
                             {"password", state.account.password},
                             {"manifestKey", state.manifest_key.private_key_pem()},
                             {"artifactKey", state.artifact_key.private_key_pem()},
                             {"artifactKeyId", storage::to_hex(state.artifact_key.key_id())}};
  // Saved before it is returned, so no caller gets keys that a later run could not load.
  write_private_file(file, saved.dump(2) + "\n");
  return state;
}

}  // namespace zel::demo
