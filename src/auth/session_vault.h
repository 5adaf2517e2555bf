// The session vault: the signed-in user's refresh token kept across restarts, sealed for this
// user and this folder, in <data>/Corvane/Launcher/credentials. The token lives in one of two
// slot files and a small state file names the current one, so a crash during a write never
// leaves a half-written token in use; a reservation counter in the state file lets only the
// newest sign-in or renewal store its token.
//
// Every operation is synchronous file work that blocks the calling thread (the lock wait alone
// can last 30 s) and takes the vault's named lock, which serialises vault access across threads
// and launcher processes of the same user. The sign-in service calls it only while it holds its
// own session lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/clock.h"
#include "core/enum_table.h"
#include "core/result.h"
#include "core/secure_buffer.h"
#include "os/file_system.h"
#include "storage/write_refusal.h"

namespace zel::auth {

enum class VaultError {
  Access,       // the folder or a vault file is not the user's alone, or could not be read
  Invalid,      // a vault file is malformed or inconsistent; a token that is no token
  NotAbsolute,  // the data folder is no absolute path
  Cleanup,      // a slot file could not be removed
  Protection,   // sealing or opening the token failed
  Stale,        // a reservation of another vault, superseded, or voided by a clear
  Unavailable,  // the lock, a write, the counter, or the folder itself failed
};

inline constexpr EnumTable<VaultError, 7> kVaultErrorWords{{{
    {VaultError::Access, "access"},
    {VaultError::Invalid, "invalid"},
    {VaultError::NotAbsolute, "notAbsolute"},
    {VaultError::Cleanup, "cleanup"},
    {VaultError::Protection, "protection"},
    {VaultError::Stale, "stale"},
    {VaultError::Unavailable, "unavailable"},
}}};

using VaultBinding = std::array<std::uint8_t, 32>;

// The right to store one token: valid while it is the newest reservation and no clear came
// after it.
struct VaultReservation {
  VaultBinding binding{};
  std::uint64_t number = 0;
};

// What the state file holds.
struct VaultState {
  std::uint64_t last_reservation = 0;
  std::uint64_t cleared_through = 0;
  struct Slot {
    std::uint8_t index;  // 0 or 1
    std::uint64_t reservation;
  };
  std::optional<Slot> current;
};

inline constexpr std::string_view kVaultStateFile = "session-vault-state.v1";
inline constexpr std::array<std::string_view, 2> kVaultSlotFiles = {"refresh-token.0.v1.dpapi",
                                                                    "refresh-token.1.v1.dpapi"};
inline constexpr std::size_t kVaultStateSize = 99;
inline constexpr std::size_t kMaxVaultTokenBytes = 16'384;

// Why the vault's folder refuses the writes every sign-in needs, with the folder it concerns:
// what the user is told instead of a bare "unavailable".
struct VaultRefusal {
  storage::WriteRefusal refusal = storage::WriteRefusal::ReadOnly;
  std::filesystem::path folder;
  friend bool operator==(const VaultRefusal&, const VaultRefusal&) = default;
};

class SessionVault {
 public:
  // Makes the folder (owner-only), and a fresh state file when there is none. A state file that
  // is damaged, or missing while a slot file is left, is reset to a fresh empty vault so that
  // signing in works again; one that cannot be read stays an error. On failure, `failed_at`
  // (when given) receives the file or folder the failure concerns.
  static Result<std::shared_ptr<SessionVault>, VaultError> open(os::FileSystem& fs, const Clock& clock,
                                                                std::filesystem::path* failed_at = nullptr);
  // A vault whose folder is opened as open() does at its first use, and again at each later use
  // while that fails: a folder that refused at start (a disk or folder made read-only, say) serves
  // as soon as it takes writes again, without a restart.
  static std::shared_ptr<SessionVault> opened_on_use(os::FileSystem& fs, const Clock& clock);

  // Whether the vault's folder, one of its files or the folder above where it is still to be made
  // refuses writes now; none when they take them (or the data folder is unknown).
  std::optional<VaultRefusal> write_refusal();

  Result<VaultReservation, VaultError> reserve();
  // The stored token, none when the vault holds none. Any doubt about the token removes it.
  Result<std::optional<SecureString>, VaultError> load();
  // Stores 1 to 16,384 bytes of UTF-8 under the reservation, in the slot not in use.
  Result<void, VaultError> store(const VaultReservation& reservation, std::span<const std::uint8_t> token);
  // Empties the vault and voids every reservation handed out so far.
  Result<void, VaultError> clear();

  // The canonical path of the folder, and the binding derived from it (empty before it opened).
  const std::filesystem::path& folder() const { return folder_; }
  const VaultBinding& binding() const { return binding_; }

  SessionVault(os::FileSystem& fs, const Clock& clock, os::UniqueFd folder_fd, std::filesystem::path folder,
               const VaultBinding& binding);

 private:
  // The folder opened: at once for a vault of open(), else now or at a later call.
  Result<void, VaultError> ready();

  struct StateRead;
  enum class OnUnusable { KeepSlots, RemoveSlots };
  StateRead read_state();
  // The valid state; for an unusable one the operation's error (see the .cc).
  Result<VaultState, VaultError> usable_state(OnUnusable on_unusable);
  Result<void, VaultError> write_state(const VaultState& state);
  // Removes both slot files and writes a fresh state; false when that failed.
  bool reset();
  bool slot_exists(std::uint8_t index);
  // True when the file is gone, whether or not it was there.
  bool remove_slot(std::uint8_t index);
  // Removes both slots: `kind` when both went, Cleanup when one could not be removed.
  VaultError discard_slots(VaultError kind);

  os::FileSystem& fs_;
  const Clock& clock_;
  std::mutex opening_;  // guards the three below until the folder is open
  os::UniqueFd folder_fd_;
  std::filesystem::path folder_;
  VaultBinding binding_;
};

// The 99 bytes of the state file, and back; none for bytes that are not a valid state of this
// binding.
std::array<std::uint8_t, kVaultStateSize> encode_vault_state(const VaultBinding& binding, const VaultState& state);
std::optional<VaultState> decode_vault_state(std::span<const std::uint8_t> bytes, const VaultBinding& binding);

// The sealed blob inside a slot file's bytes; none when the header is not this format's or the
// stated blob size is not the rest of the file.
std::optional<std::span<const std::uint8_t>> vault_slot_blob(std::span<const std::uint8_t> file);
// The token inside an opened slot record, when the record is one this vault wrote under
// `reservation`; none for any other bytes.
std::optional<SecureString> vault_record_token(std::span<const std::uint8_t> record, const VaultBinding& binding,
                                               std::uint64_t reservation);

// SHA-256 of a fixed 32-byte label and the folder path as UTF-16 little-endian code units; none
// for a path that is not UTF-8.
std::optional<VaultBinding> session_vault_binding(std::string_view canonical_folder);

}  // namespace zel::auth
