// How the install transaction "managed-install.v1.json" moves from phase to phase. Every write
// of it is one of the named moves below, checked against one table of the phases each move may
// leave and written through one function; a move the table does not allow from the phase the
// caller read is refused and writes nothing. Nothing here takes a lock: callers hold what the
// writer of the transaction holds (install_files.h). Blocking calls on the caller's thread.
//
// An install attempt goes staged → intent → directory → pointer → qualified; a failed health
// check goes pointer → rollback_pending → rolled_back (or absence_restored when there was no
// build before); an attempt cut off before its pointer moved ends abandoned; a removal goes
// uninstalling → uninstalled. A new attempt (and the recheck of the current build, and the
// record the mending of a root rebuilds) puts a new record in place of the last one.
#pragma once

#include <optional>

#include "records/enumerations.h"
#include "records/transaction_records.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

// What a move does to the record on disk.
enum class TransactionMoveKind {
  Phase,      // the same attempt in the next phase (or written again in its own: a pointer)
  Rewrite,    // the same attempt in the same phase, naming a repaired build in place of its old file
  NewRecord,  // a new record in place of the last one (none: no transaction on disk)
};

// The table's answer: may a transaction in `from` (none: no transaction) make a move of `kind` to
// `to`. For a rewrite, `to` is the phase it stays in.
bool transaction_move_allowed(TransactionMoveKind kind, std::optional<records::TransactionPhase> from,
                              records::TransactionPhase to);

// A move of a transaction as read from the file to the next phase. It writes the whole record
// and, once it is written, `transaction` holds its new phase. From a phase the table does not
// allow, a verification refusal and no write; storage when the write failed (the old file stays).
struct TransactionPhaseMove {
  records::TransactionPhase to;
  Outcome operator()(const ManagedRootStore& store, records::Transaction& transaction) const;
};

inline constexpr TransactionPhaseMove transaction_intent{records::TransactionPhase::Intent};
inline constexpr TransactionPhaseMove transaction_directory{records::TransactionPhase::Directory};
inline constexpr TransactionPhaseMove transaction_pointer{records::TransactionPhase::Pointer};
inline constexpr TransactionPhaseMove transaction_qualified{records::TransactionPhase::Qualified};
inline constexpr TransactionPhaseMove transaction_rollback_pending{records::TransactionPhase::RollbackPending};
inline constexpr TransactionPhaseMove transaction_rolled_back{records::TransactionPhase::RolledBack};
inline constexpr TransactionPhaseMove transaction_absence_restored{records::TransactionPhase::AbsenceRestored};
inline constexpr TransactionPhaseMove transaction_abandoned{records::TransactionPhase::Abandoned};
// The caller may first make the record name the build that goes (a later attempt that kept it).
inline constexpr TransactionPhaseMove transaction_uninstalling{records::TransactionPhase::Uninstalling};
inline constexpr TransactionPhaseMove transaction_uninstalled{records::TransactionPhase::Uninstalled};

// The record, in its phase, after the caller made it name a repaired build in place of the file
// that build replaced.
Outcome transaction_build_replaced(const ManagedRootStore& store, const records::Transaction& transaction);

// A new record in place of `current`, the transaction the caller read (none: the file is absent),
// in the phase `next` holds.
Outcome transaction_begin(const ManagedRootStore& store, const std::optional<records::Transaction>& current,
                          const records::Transaction& next);

}  // namespace zel::update
