// The launcher's updater: the feed check and the installer download over HTTPS. Both follow no
// redirect and verify the server's certificate; the check reads at most 1 MiB within its
// time-out, the download at most 64 MiB within its time-out, abandoning a transfer that
// delivers less than 32 KiB in any 30 s. Blocking; call from the blocking pool. A stop request
// abandons either.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "self_update/launcher_release.h"

namespace zel::self_update {

struct SelfUpdateConfig;

enum class FeedAnswer { NoUpdate, Update, Error };

struct FeedCheck {
  FeedAnswer answer = FeedAnswer::Error;
  std::optional<LauncherRelease> release;  // present exactly for Update
};

// No update when the feed offers the running version or an older one; an error when it cannot
// be read or offers a newer release whose version or installer address is not acceptable.
FeedCheck check_launcher_feed(const SelfUpdateConfig& config, std::stop_token stop = {});

// Told after each received chunk: the bytes so far and the declared length, if one came.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> declared)>;

// The body of a 200 answer for the release's installer address, 1 byte to 64 MiB; none for any
// other answer, a transport failure, or a longer body (whose read stops at the cap). The bytes
// are not verified here.
std::optional<Bytes> download_launcher_installer(const SelfUpdateConfig& config, const LauncherRelease& release,
                                                 const DownloadProgress& progress, std::stop_token stop = {});

}  // namespace zel::self_update
