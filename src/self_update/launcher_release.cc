/*
 * Builds the addresses of the feed and the installers from one endpoint and judges what a release
 * claims about itself. The version is compared with the running one, the release's address with
 * one built here, and the downloaded bytes with the size limits, the file magic and the signature.
 * The functions share no state, so the caller keeps the order of these steps.
 */
#include "self_update/launcher_release.h"

#include <algorithm>
#include <array>

#include "records/semver.h"
#include "update/minisign.h"

namespace zel::self_update {
namespace {

// The first bytes of every ELF file: what an installer for this host must start with.
constexpr std::array<std::uint8_t, 4> kElfMagic{0x7f, 'E', 'L', 'F'};

bool digits_only(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
}

bool three_numeric_parts(std::string_view version) {
  int parts = 0;
  while (true) {
    const std::size_t dot = version.find('.');
    if (!digits_only(version.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    // A dot at the end leaves an empty rest for the next round, so "1.2.3." fails on an empty part
    // like "1..3", while "1.2" fails on the count.
    version.remove_prefix(dot + 1);
  }
  return parts == 3;
}

}  // namespace

std::string launcher_feed_url(std::string_view endpoint) {
  return std::string(endpoint) + std::string(kLauncherFeedPath);
}

std::string launcher_installer_url(std::string_view endpoint, std::string_view version) {
  std::string url(endpoint);
  url += kInstallerFolderPath;
  url += version;
  url += '/';
  url += kInstallerFileName;
  return url;
}

bool launcher_download_url_differs(std::string_view endpoint, std::string_view version, std::string_view url) {
  // True means refuse, for a malformed version too: digits and dots alone cannot add a folder to
  // the address.
  if (version.size() > kMaxReleaseVersionBytes || !three_numeric_parts(version)) return true;
  return url != launcher_installer_url(endpoint, version);
}

ReleaseVerdict judge_release_version(std::string_view version, std::string_view running) {
  const auto order = records::compare_versions(version, running);
  if (!order) return ReleaseVerdict::Invalid;
  return *order == std::strong_ordering::greater ? ReleaseVerdict::Newer : ReleaseVerdict::NotNewer;
}

bool verify_launcher_installer(std::span<const std::uint8_t> installer, std::string_view signature,
                               std::string_view public_key) {
  if (installer.size() < kMinInstallerBytes) return false;
  if (signature.size() > kMaxSignatureBytes) return false;
  if (installer.size() > kMaxInstallerBytes) return false;
  // first() needs at least that many bytes and the minimum size does not promise them, so the
  // length is tested before the comparison.
  if (installer.size() < kElfMagic.size() || !std::ranges::equal(installer.first(kElfMagic.size()), kElfMagic))
    return false;
  const auto key = update::decode_minisign_public_key(public_key);
  if (!key) return false;
  const auto decoded = update::decode_minisign_signature(signature);
  if (!decoded) return false;
  return update::minisign_verify(*key, *decoded, installer);
}

}  // namespace zel::self_update
