/*
 * Runs the vault against real files in a temporary home and checks both what its calls return and
 * what they leave on disk. A token goes in through a reservation and a store made with it, and
 * comes out through a load. The state file says which of two slot files is current, and a clear
 * empties both. Many tests edit these files behind the vault's back, so they depend on byte
 * offsets as well as on the encoder and decoder. Damage costs the stored token, after which the
 * vault can mostly be used again.
 */
#include "auth/session_vault.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/fault_file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::auth {
namespace {

namespace fs = std::filesystem;
using testing::as_bytes;
using testing::read_file;
using testing::write_file;

class SessionVaultTest : public ::testing::Test {
 protected:
  // Gives null after recording the failure. Inside this function fs means the file system passed
  // in, not the namespace alias above.
  std::shared_ptr<SessionVault> open(os::FileSystem& fs = os::LinuxFileSystem::instance()) {
    auto vault = SessionVault::open(fs, SystemClock::instance());
    EXPECT_TRUE(vault.has_value());
    return vault ? *vault : nullptr;
  }

  // Reserves and stores, expecting both to work.
  void put(SessionVault& vault, std::string_view token) {
    const auto reservation = vault.reserve();
    ASSERT_TRUE(reservation.has_value());
    ASSERT_TRUE(vault.store(*reservation, as_bytes(token)).has_value());
  }

  // An error from load is recorded as a test failure and also reads as "(none)". Tests that expect
  // an error therefore call load themselves.
  std::string loaded(SessionVault& vault) {
    auto token = vault.load();
    EXPECT_TRUE(token.has_value());
    if (!token || !*token) return "(none)";
    return std::string((*token)->view());
  }

  // Decodes the file afresh with the vault's binding, so it shows what another launcher would find
  // rather than what this object remembers.
  VaultState state_on_disk(const SessionVault& vault) {
    const std::string bytes = read_file(folder / std::string(kVaultStateFile));
    const auto state = decode_vault_state(as_bytes(bytes), vault.binding());
    EXPECT_TRUE(state.has_value());
    return state.value_or(VaultState{});
  }

  // Goes through the real encoder, so a test can choose unlikely numbers or a foreign binding
  // while the byte layout stays right.
  void write_state(const VaultBinding& binding, const VaultState& state) {
    const auto bytes = encode_vault_state(binding, state);
    write_file(folder / std::string(kVaultStateFile), std::string(bytes.begin(), bytes.end()));
  }

  bool has_slot(int index) { return fs::exists(folder / std::string(kVaultSlotFiles[index])); }

  testing::TempHome home;
  // Built from home, so it has to stay declared after it. The path is made canonical because the
  // vault's own folder is compared with it, and a symbolic link in the temporary path would make
  // the two differ.
  fs::path folder = fs::canonical(home.data()) / "Corvane" / "Launcher" / "credentials";
};

TEST_F(SessionVaultTest, FirstOpenMakesAnOwnerOnlyFolderAndAnEmptyState) {
  auto vault = open();
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->folder(), folder);
  EXPECT_EQ(testing::mode_of(folder), 0700u);
  const std::string state = read_file(folder / "session-vault-state.v1");
  // The damage tests below lean on this size: 98 bytes stands for a cut-off state and 100 for one
  // over the limit.
  EXPECT_EQ(state.size(), 99u);
  EXPECT_TRUE(state.starts_with("CRVNVST1"));
  EXPECT_EQ(testing::mode_of(folder / "session-vault-state.v1"), 0600u);
  const VaultState decoded = state_on_disk(*vault);
  EXPECT_EQ(decoded.last_reservation, 0u);
  EXPECT_EQ(decoded.cleared_through, 0u);
  EXPECT_FALSE(decoded.current);
  EXPECT_EQ(loaded(*vault), "(none)");
  // The binding follows the folder: the same folder gives the same one.
  EXPECT_EQ(open()->binding(), vault->binding());
}

TEST_F(SessionVaultTest, StoresAlternateBetweenTheTwoSlots) {
  auto vault = open();
  put(*vault, "first-token");
  EXPECT_TRUE(has_slot(0));
  EXPECT_FALSE(has_slot(1));
  // Byte 66 holds the current slot counted from one: 1 for slot 0 here, 2 for slot 1 after the
  // next store.
  EXPECT_EQ(read_file(folder / "session-vault-state.v1")[66], 1);
  EXPECT_EQ(state_on_disk(*vault).current->reservation, 1u);

  put(*vault, "second-token");
  // The new token goes into the free slot, and the old slot is removed as part of the same store.
  // Writing over the current slot instead would leave no old token to fall back on if the store
  // broke off.
  EXPECT_FALSE(has_slot(0));
  EXPECT_TRUE(has_slot(1));
  EXPECT_EQ(read_file(folder / "session-vault-state.v1")[66], 2);
  EXPECT_EQ(state_on_disk(*vault).current->reservation, 2u);
  EXPECT_EQ(loaded(*vault), "second-token");

  put(*vault, "third-token");
  EXPECT_TRUE(has_slot(0));
  EXPECT_FALSE(has_slot(1));
  EXPECT_EQ(loaded(*vault), "third-token");
  // A second launcher on the same folder reads what the first stored.
  EXPECT_EQ(loaded(*open()), "third-token");

  ASSERT_TRUE(vault->clear().has_value());
  EXPECT_FALSE(has_slot(0));
  EXPECT_FALSE(has_slot(1));
  const VaultState cleared = state_on_disk(*vault);
  // The three stores used reservations 1 to 3, and the clear voids everything up to the last of
  // them.
  EXPECT_EQ(cleared.cleared_through, 3u);
  EXPECT_EQ(loaded(*vault), "(none)");
  EXPECT_TRUE(vault->clear().has_value());  // nothing left to remove is no failure
}

TEST_F(SessionVaultTest, OnlyTheNewestUnclearedReservationMayStore) {
  auto vault = open();
  struct Case {
    const char* name;
    // Takes the vault so that each case makes its reservation, and then spoils it, only when its
    // turn comes.
    std::function<VaultReservation(SessionVault&)> reservation;
  };
  const std::vector<Case> cases = {
      {"overtaken by a later reservation",
       [](SessionVault& v) {
         // The first store took 1, so this is 2 and the next call hands out 3. A store under 2 is
         // then too old.
         const auto old = *v.reserve();
         (void)v.reserve();
         return old;
       }},
      {"voided by a clear",
       [](SessionVault& v) {
         const auto old = *v.reserve();
         (void)v.clear();
         return old;
       }},
      {"of another vault",
       [](SessionVault& v) {
         // The number is the newest one and not cleared, so the flipped bit in the binding is the
         // only ground for refusal.
         auto other = *v.reserve();
         other.binding[0] ^= 1;
         return other;
       }},
  };
  put(*vault, "kept");
  for (const auto& c : cases) {
    const VaultReservation reservation = c.reservation(*vault);
    const auto stored = vault->store(reservation, as_bytes("late"));
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_EQ(stored.error(), VaultError::Stale) << c.name;
    // Not compared with "kept", because the clear in the second case has removed that token by
    // then.
    EXPECT_NE(loaded(*vault), "late") << c.name;
  }
}

TEST_F(SessionVaultTest, AReservationCounterAtItsEndRefusesMore) {
  auto vault = open();
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Both counters stand at the largest 64-bit value, which is a consistent state. One more
  // reservation would wrap to 0 and fall below everything already cleared.
  write_state(vault->binding(), VaultState{max, max, std::nullopt});
  const auto reservation = vault->reserve();
  ASSERT_FALSE(reservation.has_value());
  EXPECT_EQ(reservation.error(), VaultError::Unavailable);
  EXPECT_EQ(state_on_disk(*vault).last_reservation, max);
}

TEST_F(SessionVaultTest, TokensAreOneTo16384BytesOfUtf8) {
  auto vault = open();
  // The limit counts bytes, not characters: the second token is three characters in five bytes.
  // 16384 bytes is the longest accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(16384, 't'), true},
      {"\xC3\xA9t\xC3\xA9", true},
      {std::string(16385, 't'), false},
      {"", false},
      {"bad\xFF", false},
  };
  for (const auto& [token, accepted] : cases) {
    // Each token gets a fresh reservation, so a refusal can only be about the token and is
    // Invalid, not Stale.
    const auto reservation = vault->reserve();
    ASSERT_TRUE(reservation.has_value());
    const auto stored = vault->store(*reservation, as_bytes(token));
    EXPECT_EQ(stored.has_value(), accepted) << token.size();
    if (accepted) EXPECT_EQ(loaded(*vault), token);
    else EXPECT_EQ(stored.error(), VaultError::Invalid);
  }
}

// A damaged state file is replaced by a fresh empty vault at the next start, so signing in works
// again; the token it guarded is gone.
TEST_F(SessionVaultTest, ADamagedStateIsResetAtOpen) {
  const fs::path state_path = folder / std::string(kVaultStateFile);
  struct Case {
    const char* name;
    std::function<void(const VaultBinding&)> damage;
  };
  const auto rewrite = [&](const VaultBinding& binding, VaultState state) {
    write_state(binding, state);
  };
  const auto patch = [&](std::size_t at, char value) {
    std::string bytes = read_file(state_path);
    bytes[at] = value;
    write_file(state_path, bytes);
  };
  // The rewritten states are well formed, and only their meaning is wrong: a foreign binding,
  // cleared through 2 when the last reservation was 1, or a current token from reservation 2 when
  // 2 is already cleared.
  const std::vector<Case> cases = {
      {"a flipped byte", [&](const VaultBinding&) { patch(45, static_cast<char>(read_file(state_path)[45] ^ 1)); }},
      {"98 bytes", [&](const VaultBinding&) { write_file(state_path, read_file(state_path).substr(0, 98)); }},
      {"another folder's binding",
       [&](const VaultBinding& binding) {
         VaultBinding other = binding;
         other[31] ^= 1;
         rewrite(other, VaultState{1, 0, VaultState::Slot{0, 1}});
       }},
      {"cleared past the last reservation", [&](const VaultBinding& b) { rewrite(b, VaultState{1, 2, std::nullopt}); }},
      {"a current token of a cleared reservation",
       [&](const VaultBinding& b) { rewrite(b, VaultState{3, 2, VaultState::Slot{0, 2}}); }},
      {"the state removed, a slot left", [&](const VaultBinding&) { fs::remove(state_path); }},
  };
  for (const auto& c : cases) {
    {
      // This vault is gone before the next open, so the reset is seen to come from opening the
      // folder again.
      auto vault = open();
      put(*vault, "lost-token");
      c.damage(vault->binding());
    }
    auto reopened = open();
    ASSERT_TRUE(reopened) << c.name;
    EXPECT_FALSE(has_slot(0) || has_slot(1)) << c.name;
    const VaultState fresh = state_on_disk(*reopened);
    // Reservation numbers start over as well, which shows that the state was replaced and not
    // repaired.
    EXPECT_EQ(fresh.last_reservation, 0u) << c.name;
    EXPECT_FALSE(fresh.current) << c.name;
    put(*reopened, "new-token");
    EXPECT_EQ(loaded(*reopened), "new-token") << c.name;
  }
}

TEST_F(SessionVaultTest, AStateThatCannotBeReadStaysAnError) {
  auto vault = open();
  put(*vault, "token");
  const fs::path state_path = folder / std::string(kVaultStateFile);
  write_file(state_path, read_file(state_path) + "x");  // over its cap
  const auto reopened = SessionVault::open(os::LinuxFileSystem::instance(), SystemClock::instance());
  ASSERT_FALSE(reopened.has_value());
  // Access rather than Invalid: a file over the size limit is not read as a state at all, so it is
  // not taken for damage and reset.
  EXPECT_EQ(reopened.error(), VaultError::Access);
  // The vault opened earlier fails too, since load goes back to the file instead of relying on
  // what it read before.
  const auto token = vault->load();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), VaultError::Access);
  EXPECT_FALSE(has_slot(0) || has_slot(1));
  EXPECT_EQ(read_file(state_path).size(), 100u);  // left for the user to look at
}

TEST_F(SessionVaultTest, DamageFoundDuringARunFailsOnceThenTheVaultWorks) {
  auto vault = open();
  put(*vault, "token");
  const fs::path state_path = folder / std::string(kVaultStateFile);
  std::string bytes = read_file(state_path);
  bytes[60] ^= 0x10;
  write_file(state_path, bytes);
  // The first load reports the damage and removes the slots. The second finds an empty vault, so
  // the caller sees the error once and can store again without reopening.
  const auto token = vault->load();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), VaultError::Invalid);
  EXPECT_FALSE(has_slot(0) || has_slot(1));
  EXPECT_EQ(loaded(*vault), "(none)");
  put(*vault, "after");
  EXPECT_EQ(loaded(*vault), "after");
}

TEST_F(SessionVaultTest, AnyDoubtAboutTheStoredTokenRemovesIt) {
  struct Case {
    const char* name;
    std::function<void(SessionVault&)> damage;
    // The kind tells where the check failed: Invalid for a missing or misshapen slot, Protection
    // for sealed bytes that do not open, Access for wrong file permissions.
    VaultError error;
  };
  const fs::path slot0 = folder / std::string(kVaultSlotFiles[0]);
  const fs::path slot1 = folder / std::string(kVaultSlotFiles[1]);
  // Flips the lowest bit of one byte and keeps the length, so each case breaks just the field at
  // that offset.
  const auto patch_slot = [&](std::size_t at) {
    std::string bytes = read_file(slot0);
    bytes[at] ^= 0x01;
    write_file(slot0, bytes);
  };
  const std::vector<Case> cases = {
      {"slot file missing", [&](SessionVault&) { fs::remove(slot0); }, VaultError::Invalid},
      {"slot magic changed", [&](SessionVault&) { patch_slot(0); }, VaultError::Invalid},
      {"blob length wrong", [&](SessionVault&) { patch_slot(13); }, VaultError::Invalid},
      {"blob changed", [&](SessionVault&) { patch_slot(40); }, VaultError::Protection},
      {"slot not owner-only", [&](SessionVault&) { ::chmod(slot0.c_str(), 0644); }, VaultError::Access},
      {"a stray slot while the state names none",
       [&](SessionVault& v) {
         (void)v.clear();
         // The clear leaves a state that names no slot, so a slot file has no business being
         // there. It is reported and removed.
         write_file(slot1, "anything");
       },
       VaultError::Invalid},
  };
  for (const auto& c : cases) {
    auto vault = open();
    ASSERT_TRUE(vault->clear().has_value());  // so the token goes to slot 0
    put(*vault, "doubtful");
    c.damage(*vault);
    const auto token = vault->load();
    ASSERT_FALSE(token.has_value()) << c.name;
    EXPECT_EQ(token.error(), c.error) << c.name;
    EXPECT_FALSE(has_slot(0) || has_slot(1)) << c.name;
  }
}

TEST_F(SessionVaultTest, AStoreThatCouldNotRecordItsSlotLeavesTheOldToken) {
  {
    // Stored through the real file system first, so the old token sits in slot 0 and the failing
    // store has to aim for slot 1.
    auto vault = open();
    put(*vault, "old");
  }
  testing::FaultInjectingFileSystem faulty;
  auto vault = open(faulty);
  // Reserved before the fault is set, so renames made by reserve are already in the count and the
  // + 2 below refers to the store alone.
  const auto reservation = vault->reserve();
  ASSERT_TRUE(reservation.has_value());
  // The store's first rename puts the new slot in place; its second would record it.
  faulty.fail(testing::FsOp::Rename, EIO, faulty.calls(testing::FsOp::Rename) + 2);
  const auto stored = vault->store(*reservation, as_bytes("new"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), VaultError::Unavailable);
  EXPECT_TRUE(has_slot(0));
  // The new slot had been put in place, so the failed store has to take it away again. The state
  // still names slot 0, which is why the old token loads.
  EXPECT_FALSE(has_slot(1));
  EXPECT_EQ(loaded(*vault), "old");
}

TEST_F(SessionVaultTest, ALeftoverSecondSlotIsRemovedByTheNextLoad) {
  auto vault = open();
  put(*vault, "current");
  write_file(folder / std::string(kVaultSlotFiles[1]), "leftover of an interrupted store");
  // Here the state names slot 0, so the extra file is tidied away without an error. A stray slot
  // is an error only when the state names none.
  EXPECT_EQ(loaded(*vault), "current");
  EXPECT_FALSE(has_slot(1));
}

TEST_F(SessionVaultTest, TheTokenIsNeverWrittenInPlain) {
  auto vault = open();
  put(*vault, "plain-canary-3f9a");
  // Searches the whole home and not just the slot files, so a copy left in the state or in a
  // temporary file would be found too.
  for (const fs::path& file : home.all_files())
    EXPECT_EQ(read_file(file).find("plain-canary-3f9a"), std::string::npos) << file;
}

}  // namespace
}  // namespace zel::auth
