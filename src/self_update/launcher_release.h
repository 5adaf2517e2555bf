// The launcher's own releases: where the feed and the installers live on the download
// endpoint, which installer address and version a release may carry, and which installer bytes
// are accepted. Nothing here touches the
// network or the disk. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::self_update {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kLauncherFeedPath = "/downloads/corvane-launcher/stable.json";
inline constexpr std::string_view kInstallerFolderPath = "/downloads/corvane-launcher/";
inline constexpr std::string_view kInstallerFileName = "zel-launcher-setup.exe";

inline constexpr std::size_t kMinInstallerBytes = 2;
inline constexpr std::size_t kMaxInstallerBytes = 67'108'864;
inline constexpr std::size_t kMaxSignatureBytes = 16'384;
inline constexpr std::size_t kMaxReleaseVersionBytes = 32;
// The feed is a small document; anything longer is not one and its read stops here.
inline constexpr std::size_t kMaxFeedBytes = 1'048'576;

// A release as the feed offers it for this host.
struct LauncherRelease {
  std::string version;
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  friend bool operator==(const LauncherRelease&, const LauncherRelease&) = default;
};

// The endpoint's text (scheme, host and port, no trailing "/") followed by the feed's path.
std::string launcher_feed_url(std::string_view endpoint);
// The installer address of a version: endpoint, installer folder, version, file name.
std::string launcher_installer_url(std::string_view endpoint, std::string_view version);

// False only for a version of at most 32 bytes made of three non-empty parts of ASCII digits,
// separated by ".", whose installer address is exactly `url`.
bool launcher_download_url_differs(std::string_view endpoint, std::string_view version, std::string_view url);

// What the feed's release means for the running launcher.
enum class ReleaseVerdict {
  Newer,     // strictly newer than the running version: an update
  NotNewer,  // the running version or an older one: no update
  Invalid,   // not a version text: the check fails
};
ReleaseVerdict judge_release_version(std::string_view version, std::string_view running);

// Accepts an installer of 2 to 64 MiB that is an ELF file, whose signature text (at most
// 16,384 bytes) verifies under the key; key and signature are Base64 of minisign texts.
bool verify_launcher_installer(std::span<const std::uint8_t> installer, std::string_view signature,
                               std::string_view public_key);

}  // namespace zel::self_update
