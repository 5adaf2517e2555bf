/*
 * Keeps one refresh token on disk, encrypted and bound to the vault's folder, in one of two slot
 * files, with a state file that says which slot counts. A caller reserves a number, later stores a
 * token under it, and may load or clear it; each of these operations first makes sure the folder
 * is open, then takes the named lock, then reads the state. A store fills the slot not in use and
 * makes it count by rewriting the state, so the old token stays whole until that moment. Clearing
 * outdates the reservations handed out before it, so a late store cannot bring a session back.
 */
#include "auth/session_vault.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/utf8.h"
#include "os/file_access.h"
#include "os/file_identity.h"
#include "os/folders.h"
#include "os/owner_only.h"
#include "storage/atomic_file.h"
#include "storage/data_protection.h"
#include "storage/digest.h"
#include "storage/named_lock.h"
#include "storage/owner_only_files.h"

namespace zel::auth {
namespace {

// The label that opens every binding. Changing it makes every existing vault unreadable.
constexpr std::string_view kBindingLabel = "gg.corvane.launcher.credentials";
// session_vault_binding copies the label into a zeroed block of 32 bytes; at 31 characters it fits
// with one zero byte at the end.
static_assert(kBindingLabel.size() == 31);

constexpr std::string_view kStateMagic = "CRVNVST1";
constexpr std::string_view kSlotMagic = "CRVNSV01";
constexpr std::string_view kRecordMagic = "CRVNSVI1";
constexpr std::uint16_t kFormatVersion = 1;
// Magic 8, version 2 and blob size 4 bytes.
constexpr std::size_t kSlotHeaderSize = 14;
constexpr std::size_t kMaxBlobBytes = 65'536;
// The 54 bytes are magic 8, version 2, binding 32, reservation 8 and token length 4; the token
// follows them and the digest closes the record.
constexpr std::size_t kRecordOverhead = 86;  // header of 54 bytes and the digest of 32
// Magic 8, version 2, binding 32, three numbers of 8 and the slot byte make 67; the digest over
// them fills the rest of the file.
constexpr std::size_t kStateDigestOffset = 67;
// The vault's folder inside the data folder.
constexpr std::string_view kVaultFolder = "Corvane/Launcher/credentials";

// Big-endian fields, written and read in place.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}
  void bytes(std::span<const std::uint8_t> b) {
    // There is no check for room: the caller sizes the buffer for all its fields beforehand.
    std::ranges::copy(b, out_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += b.size();
  }
  void text(std::string_view t) { bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}); }
  template <class T>
  void number(T value) {
    // The highest byte goes first: for the 16-bit value 0x0102, i is 1 and writes 0x01, then 0 and
    // writes 0x02.
    for (std::size_t i = sizeof(T); i-- > 0;) out_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// The bytes from `at` on must hold a whole T, so callers check the size first. The bytes 01 02
// give 1 after the first turn and 0x0102 after the second.
template <class T>
T read_number(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[at + i]);
  return value;
}

bool has_text(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  // The size test must come first, since subspan needs the range to exist. The characters are
  // compared as unsigned bytes because char may be signed.
  return bytes.size() >= at + text.size() &&
         std::ranges::equal(bytes.subspan(at, text.size()), text, {}, {}, [](char c) { return std::uint8_t(c); });
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

}  // namespace

// The result points into `file`, which must outlive it.
std::optional<std::span<const std::uint8_t>> vault_slot_blob(std::span<const std::uint8_t> file) {
  if (file.size() < kSlotHeaderSize || !has_text(file, 0, kSlotMagic) ||
      read_number<std::uint16_t>(file, 8) != kFormatVersion) {
    return std::nullopt;
  }
  const std::uint32_t blob_size = read_number<std::uint32_t>(file, 10);
  // The size must match exactly, so a cut file and one with extra bytes both fail: a blob of 300
  // bytes needs a file of 314. The limit is tested before the sum is formed.
  if (blob_size == 0 || blob_size > kMaxBlobBytes || file.size() != kSlotHeaderSize + blob_size) return std::nullopt;
  return file.subspan(kSlotHeaderSize);
}

// Takes the token out of a decrypted record, or nothing when any check fails. The size test makes
// the fixed offsets below readable, and the digest is checked before the fields, so they are
// judged only once the record is known to be undamaged.
std::optional<SecureString> vault_record_token(std::span<const std::uint8_t> record, const VaultBinding& binding,
                                            std::uint64_t reservation) {
  if (record.size() <= kRecordOverhead - 1 || !has_text(record, 0, kRecordMagic)) return std::nullopt;
  const auto body = record.first(record.size() - 32);
  if (!same_bytes(storage::sha256_digest(body), record.last(32))) return std::nullopt;
  if (read_number<std::uint16_t>(record, 8) != kFormatVersion) return std::nullopt;
  if (!same_bytes(record.subspan(10, 32), binding)) return std::nullopt;
  // The number must be the one the state names, so an intact record of another store is refused
  // too.
  if (read_number<std::uint64_t>(record, 42) != reservation) return std::nullopt;
  const std::uint32_t length = read_number<std::uint32_t>(record, 50);
  // The length must account for the whole record: a token of 100 bytes needs a record of 186.
  if (length == 0 || length > kMaxVaultTokenBytes || length + kRecordOverhead != record.size()) return std::nullopt;
  const std::string_view token(reinterpret_cast<const char*>(record.data()) + 54, length);
  if (!is_valid_utf8(token)) return std::nullopt;
  return SecureString(token);
}

// Hashes the padded label and then the folder's path as UTF-16 with the low byte first. The path
// is taken as spelled, without case folding, so a different spelling gives a different binding.
// Text that cannot be decoded gives none.
std::optional<VaultBinding> session_vault_binding(std::string_view canonical_folder) {
  storage::Sha256 hash;
  std::array<std::uint8_t, 32> label{};
  std::ranges::copy(kBindingLabel, label.begin());
  hash.update(label);
  std::size_t pos = 0;
  while (pos < canonical_folder.size()) {
    const auto code_point = next_code_point(canonical_folder, pos);
    if (!code_point) return std::nullopt;
    const auto put = [&](std::uint16_t unit) {
      const std::uint8_t le[2] = {static_cast<std::uint8_t>(unit & 0xFF), static_cast<std::uint8_t>(unit >> 8)};
      hash.update(le);
    };
    // A code point above 0xFFFF becomes two units: for U+1F600, v is 0xF600, which gives 0xD83D
    // and 0xDE00, hashed as 3D D8 00 DE.
    if (*code_point >= 0x10000) {
      const char32_t v = *code_point - 0x10000;
      put(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      put(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put(static_cast<std::uint16_t>(*code_point));
    }
  }
  return hash.finish();
}

// The order of the writes is the file format; decode_vault_state reads the same fields at fixed
// offsets, so the two must change together.
std::array<std::uint8_t, kVaultStateSize> encode_vault_state(const VaultBinding& binding, const VaultState& state) {
  std::array<std::uint8_t, kVaultStateSize> out{};
  ByteWriter writer(out);
  writer.text(kStateMagic);
  writer.number(kFormatVersion);
  writer.bytes(binding);
  writer.number(state.last_reservation);
  writer.number(state.cleared_through);
  writer.number(state.current ? state.current->reservation : std::uint64_t{0});
  // The slot is stored as its index plus one, which leaves 0 to say that no slot is in use.
  writer.number(static_cast<std::uint8_t>(state.current ? state.current->index + 1 : 0));
  // Must be the last write, since it covers the 67 bytes before it.
  writer.bytes(storage::sha256_digest(std::span(out).first(kStateDigestOffset)));
  return out;
}

std::optional<VaultState> decode_vault_state(std::span<const std::uint8_t> bytes, const VaultBinding& binding) {
  if (bytes.size() != kVaultStateSize || !has_text(bytes, 0, kStateMagic)) return std::nullopt;
  if (!same_bytes(storage::sha256_digest(bytes.first(kStateDigestOffset)), bytes.subspan(kStateDigestOffset))) {
    return std::nullopt;
  }
  if (read_number<std::uint16_t>(bytes, 8) != kFormatVersion) return std::nullopt;
  if (!same_bytes(bytes.subspan(10, 32), binding)) return std::nullopt;
  VaultState state;
  state.last_reservation = read_number<std::uint64_t>(bytes, 42);
  state.cleared_through = read_number<std::uint64_t>(bytes, 50);
  const auto reservation = read_number<std::uint64_t>(bytes, 58);
  const std::uint8_t slot = bytes[66];
  // A clear can reach no further than the numbers handed out.
  if (state.cleared_through > state.last_reservation) return std::nullopt;
  if (slot == 0) {
    if (reservation != 0) return std::nullopt;
  } else if (slot == 1 || slot == 2) {
    // The slot in use must come from a reservation made after the last clear: with cleared_through
    // 5 and last_reservation 7, 6 and 7 are accepted. The matching test above wants 0 when no slot
    // is in use.
    if (reservation <= state.cleared_through || reservation > state.last_reservation) return std::nullopt;
    state.current = VaultState::Slot{static_cast<std::uint8_t>(slot - 1), reservation};
  } else {
    return std::nullopt;
  }
  return state;
}

// --- the vault ----------------------------------------------------------------------------------

struct SessionVault::StateRead {
  // Unreadable means the read itself failed, so nothing is known of the content and the state is
  // not reset; Damaged means the bytes were read but refused.
  enum class Outcome { Valid, Missing, Unreadable, Damaged } outcome;
  VaultState state;
};

SessionVault::SessionVault(os::FileSystem& fs, const Clock& clock, os::UniqueFd folder_fd,
                           std::filesystem::path folder, const VaultBinding& binding)
    : fs_(fs), clock_(clock), folder_fd_(std::move(folder_fd)), folder_(std::move(folder)), binding_(binding) {}

namespace {

// The vault's named lock, held for the whole of one operation.
Result<storage::NamedLock, VaultError> lock_vault(os::FileSystem& fs, const Clock& clock,
                                                  const std::filesystem::path& folder, const VaultBinding& binding) {
  auto lock = storage::acquire_named_lock(fs, clock, folder, storage::kSessionVaultLock.kind, binding,
                                          storage::kSessionVaultLock.timeout_seconds);
  if (!lock) return unexpected(VaultError::Unavailable);
  return std::move(*lock);
}

}  // namespace

// Finds or makes the folder, derives the binding from it and leaves a vault whose state can be
// read. Most failures also report the path concerned through failed_at when it is given; a missing
// data folder does not, as there is no path yet.
Result<std::shared_ptr<SessionVault>, VaultError> SessionVault::open(os::FileSystem& fs, const Clock& clock,
                                                                     std::filesystem::path* failed_at) {
  const auto data = os::local_app_data();
  if (!data) return unexpected(VaultError::Unavailable);
  constexpr std::string_view kBelow = kVaultFolder;
  const std::filesystem::path wanted = *data / kBelow;
  const auto fail = [&](const std::filesystem::path& at,
                        VaultError error) -> Result<std::shared_ptr<SessionVault>, VaultError> {
    if (failed_at != nullptr) *failed_at = at;
    return unexpected(error);
  };
  if (!wanted.is_absolute()) return fail(wanted, VaultError::NotAbsolute);
  // A folder on the way that another user owns or may change is refused, as the vault's own.
  auto folder_fd = storage::open_owner_only_folder(fs, *data, kBelow);
  if (!folder_fd) {
    return fail(wanted, folder_fd.error() == storage::StorageError::NotOwnerOnly ? VaultError::Access
                                                                                 : VaultError::Unavailable);
  }
  auto canonical = os::final_path(folder_fd->get());
  if (!canonical) return fail(wanted, VaultError::Unavailable);
  // The binding is made from the path of the folder actually opened, not from the path asked for.
  const auto binding = session_vault_binding(canonical->native());
  if (!binding) return fail(*canonical, VaultError::Unavailable);
  auto vault = std::make_shared<SessionVault>(fs, clock, std::move(*folder_fd), std::move(*canonical), *binding);
  const std::filesystem::path state_file = vault->folder_ / std::string(kVaultStateFile);

  // Taken before the state is read, so that the look at the state and its repair are one step for
  // others using the lock.
  auto lock = lock_vault(fs, clock, vault->folder_, vault->binding_);
  if (!lock) return fail(vault->folder_, lock.error());
  const StateRead read = vault->read_state();
  switch (read.outcome) {
    case StateRead::Outcome::Valid:
      break;
    case StateRead::Outcome::Unreadable:
      return fail(state_file, VaultError::Access);
    case StateRead::Outcome::Missing:
      // Neither state nor slots: a first use, which needs just an empty state.
      if (!vault->slot_exists(0) && !vault->slot_exists(1)) {
        if (!vault->write_state(VaultState{})) return fail(state_file, VaultError::Unavailable);
        break;
      }
      // A slot without a state is as damaged as a damaged state.
      [[fallthrough]];
    case StateRead::Outcome::Damaged:
      if (!vault->reset()) return fail(state_file, VaultError::Unavailable);
      break;
  }
  return vault;
}

// The invalid descriptor marks the vault as not opened yet; ready() opens it at the first
// operation.
std::shared_ptr<SessionVault> SessionVault::opened_on_use(os::FileSystem& fs, const Clock& clock) {
  return std::make_shared<SessionVault>(fs, clock, os::UniqueFd(), std::filesystem::path(), VaultBinding{});
}

// The mutex lets one thread open while others wait and then find the descriptor valid. A failed
// open changes no member, so the next operation tries again.
Result<void, VaultError> SessionVault::ready() {
  std::lock_guard hold(opening_);
  if (folder_fd_.valid()) return {};
  auto opened = ZEL_TRY(open(fs_, clock_));
  folder_ = std::move(opened->folder_);
  binding_ = opened->binding_;
  folder_fd_ = std::move(opened->folder_fd_);
  return {};
}

// Works before the vault was ever opened: it then asks about the folders on the way instead of the
// open descriptor. No value means no refusal was found, also when the data folder is unknown.
std::optional<VaultRefusal> SessionVault::write_refusal() {
  {
    std::lock_guard hold(opening_);
    if (folder_fd_.valid()) {
      if (auto refusal = storage::folder_write_refusal(fs_, folder_fd_.get())) return VaultRefusal{*refusal, folder_};
      return std::nullopt;
    }
  }
  const auto data = os::local_app_data();
  if (!data) return std::nullopt;
  auto refused = storage::own_folder_write_refusal(fs_, *data, kVaultFolder);
  if (!refused) return std::nullopt;
  return VaultRefusal{refused->refusal, std::move(refused->folder)};
}

SessionVault::StateRead SessionVault::read_state() {
  const auto bytes = storage::read_owner_only_file_at(fs_, folder_fd_.get(), kVaultStateFile, kVaultStateSize);
  // Two levels are told apart: a failed read, and a successful one that found no file.
  if (!bytes) return {StateRead::Outcome::Unreadable, {}};
  if (!*bytes) return {StateRead::Outcome::Missing, {}};
  const auto state = decode_vault_state(**bytes, binding_);
  if (!state) return {StateRead::Outcome::Damaged, {}};
  return {StateRead::Outcome::Valid, *state};
}

Result<void, VaultError> SessionVault::write_state(const VaultState& state) {
  const auto bytes = encode_vault_state(binding_, state);
  if (!storage::write_file_atomic_at(fs_, clock_, folder_fd_.get(), kVaultStateFile, bytes)) {
    return unexpected(VaultError::Unavailable);
  }
  return {};
}

// The empty state is written only when both slots are gone. Otherwise the old state stays as it
// is, and the next open or operation meets it again.
bool SessionVault::reset() {
  const bool removed = remove_slot(0) & remove_slot(1);  // both are tried, whatever the first does
  return removed && write_state(VaultState{}).has_value();
}

bool SessionVault::slot_exists(std::uint8_t index) {
  const std::string name(kVaultSlotFiles[index]);
  // O_PATH asks for the name without reading the file, so a slot whose content may not be read
  // still counts as present.
  return fs_.openat(folder_fd_.get(), name.c_str(), O_PATH | os::kNoFollow, 0).has_value();
}

bool SessionVault::remove_slot(std::uint8_t index) {
  const std::string name(kVaultSlotFiles[index]);
  const auto removed = fs_.unlinkat(folder_fd_.get(), name.c_str(), 0);
  // A file that was not there is as good as removed, so the call can be repeated.
  return removed || removed.error().code == ENOENT;
}

// Returns the error the caller should report: the given one, or Cleanup when a slot could not be
// removed, because a token may then still lie on disk.
VaultError SessionVault::discard_slots(VaultError kind) {
  const bool removed = remove_slot(0) & remove_slot(1);  // both are tried
  return removed ? kind : VaultError::Cleanup;
}

// Called with the vault lock held. reserve and store keep the slots when the state cannot be read;
// load and clear have them removed. A missing or damaged state is reset for either.
Result<VaultState, VaultError> SessionVault::usable_state(OnUnusable on_unusable) {
  const StateRead read = read_state();
  switch (read.outcome) {
    case StateRead::Outcome::Valid:
      return read.state;
    case StateRead::Outcome::Unreadable:
      return unexpected(on_unusable == OnUnusable::RemoveSlots ? discard_slots(VaultError::Access)
                                                               : VaultError::Access);
    case StateRead::Outcome::Missing:
    case StateRead::Outcome::Damaged:
      break;
  }
  // A damaged state (or none where one must be) is reset to a fresh empty vault, so that the
  // next operation works again; this one still fails, since whatever the state guarded is gone.
  (void)reset();
  return unexpected(VaultError::Invalid);
}

Result<VaultReservation, VaultError> SessionVault::reserve() {
  ZEL_TRY(ready());
  auto lock = ZEL_TRY(lock_vault(fs_, clock_, folder_, binding_));
  VaultState state = ZEL_TRY(usable_state(OnUnusable::KeepSlots));
  // One more step would wrap to 0 and break the rising order that the checks in store rely on.
  if (state.last_reservation == std::numeric_limits<std::uint64_t>::max()) return unexpected(VaultError::Unavailable);
  ++state.last_reservation;
  // Written before it is handed out, so a number is never given twice, even across a crash.
  ZEL_TRY(write_state(state));
  return VaultReservation{binding_, state.last_reservation};
}

Result<void, VaultError> SessionVault::store(const VaultReservation& reservation, std::span<const std::uint8_t> token) {
  ZEL_TRY(ready());
  auto lock = ZEL_TRY(lock_vault(fs_, clock_, folder_, binding_));
  VaultState state = ZEL_TRY(usable_state(OnUnusable::KeepSlots));
  // Only the newest reservation may store: after 6 and 7 were handed out, a store with 6 is Stale.
  // If a clear came after 7, cleared_through is 7 and that one is Stale as well.
  if (reservation.binding != binding_ || reservation.number != state.last_reservation ||
      reservation.number <= state.cleared_through) {
    return unexpected(VaultError::Stale);
  }
  const std::string_view text(reinterpret_cast<const char*>(token.data()), token.size());
  if (token.empty() || token.size() > kMaxVaultTokenBytes || !is_valid_utf8(text)) {
    return unexpected(VaultError::Invalid);
  }

  // Laid out as vault_record_token reads it. The buffer holds the token in the clear, so it is
  // emptied right after encryption, before the result is even checked.
  SecureBuffer record(token.size() + kRecordOverhead);
  ByteWriter writer(record.span());
  writer.text(kRecordMagic);
  writer.number(kFormatVersion);
  writer.bytes(binding_);
  writer.number(reservation.number);
  writer.number(static_cast<std::uint32_t>(token.size()));
  writer.bytes(token);
  writer.bytes(storage::sha256_digest(record.span().first(record.size() - 32)));
  // load must pass the same binding to decrypt the blob.
  const auto blob = storage::dpapi_protect(fs_, record.span(), binding_);
  record.clear();
  if (!blob || blob->empty() || blob->size() > kMaxBlobBytes) return unexpected(VaultError::Protection);

  std::vector<std::uint8_t> slot_file(kSlotHeaderSize + blob->size());
  ByteWriter slot_writer(slot_file);
  slot_writer.text(kSlotMagic);
  slot_writer.number(kFormatVersion);
  slot_writer.number(static_cast<std::uint32_t>(blob->size()));
  slot_writer.bytes(*blob);

  // The slot not in use is the target, so the current token is not touched: the first store goes
  // to slot 0, the next to 1, then to 0 again.
  const std::uint8_t target = state.current && state.current->index == 0 ? 1 : 0;
  if (!storage::write_file_atomic_at(fs_, clock_, folder_fd_.get(), kVaultSlotFiles[target], slot_file)) {
    return unexpected(VaultError::Unavailable);
  }
  const auto previous = state.current;
  state.current = VaultState::Slot{target, reservation.number};
  // This write is the switch. An interruption before it leaves the old slot in force; on failure
  // the new file is removed and the previous slot is kept.
  if (!write_state(state)) {
    (void)remove_slot(target);
    return unexpected(VaultError::Unavailable);
  }
  // The result may be ignored, since the token is already stored and load removes such a leftover.
  if (previous) (void)remove_slot(previous->index);
  return {};
}

// Gives the token, an empty optional when none is stored, or an error. Once a state was read, each
// failure below removes both slots, so a token that cannot be used does not stay behind.
Result<std::optional<SecureString>, VaultError> SessionVault::load() {
  ZEL_TRY(ready());
  auto lock = ZEL_TRY(lock_vault(fs_, clock_, folder_, binding_));
  const VaultState state = ZEL_TRY(usable_state(OnUnusable::RemoveSlots));
  if (!state.current) {
    // A slot that the state does not name is not taken for a token: it is removed and reported as
    // Invalid.
    if (slot_exists(0) || slot_exists(1)) return unexpected(discard_slots(VaultError::Invalid));
    return std::optional<SecureString>();
  }
  const std::uint8_t index = state.current->index;
  const auto file =
      storage::read_owner_only_file_at(fs_, folder_fd_.get(), kVaultSlotFiles[index], kSlotHeaderSize + kMaxBlobBytes);
  if (!file) return unexpected(discard_slots(VaultError::Access));
  if (!*file) return unexpected(discard_slots(VaultError::Invalid));
  const auto blob = vault_slot_blob(**file);
  if (!blob) return unexpected(discard_slots(VaultError::Invalid));
  const auto record = storage::dpapi_unprotect(fs_, *blob, binding_);
  if (!record) return unexpected(discard_slots(VaultError::Protection));
  auto token = vault_record_token(record->span(), binding_, state.current->reservation);
  if (!token) return unexpected(discard_slots(VaultError::Invalid));
  // A leftover of a store that was interrupted before it could tidy up.
  (void)remove_slot(index == 0 ? 1 : 0);
  return std::optional<SecureString>(std::move(*token));
}

Result<void, VaultError> SessionVault::clear() {
  ZEL_TRY(ready());
  auto lock = ZEL_TRY(lock_vault(fs_, clock_, folder_, binding_));
  VaultState state = ZEL_TRY(usable_state(OnUnusable::RemoveSlots));
  state.current.reset();
  // Outdates the reservations made so far, even those not stored yet; the next reserve gives a
  // higher number, which may store again.
  state.cleared_through = state.last_reservation;
  const auto written = write_state(state);
  // Tried even when the state could not be written, so that the token goes in any case; the write
  // failure is then the one reported.
  const bool removed = remove_slot(0) & remove_slot(1);
  if (!written) return unexpected(VaultError::Unavailable);
  if (!removed) return unexpected(VaultError::Cleanup);
  return {};
}

}  // namespace zel::auth
