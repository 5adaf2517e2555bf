// The ways a storage primitive fails. Callers of the primitives see success or failure (or yes,
// no, error) and map any failure to an error of their own; the kind is for tests and for the
// developer reading a failure, never a system error code.
#pragma once

#include <cstdint>
#include <vector>

#include "os/file_system.h"

namespace zel::storage {

enum class StorageError {
  InvalidArgument,  // the caller's mistake: a path without a name, a relative lock folder, a bad lock kind
  NotOwnerOnly,     // the file or folder exists but is not the user's alone
  WrongType,        // a folder where a file belongs, a link, a device
  TooLarge,         // over the caller's cap
  Contended,        // a named lock stayed held elsewhere until the deadline
  Io,               // any other failure of the system
};

using Bytes = std::vector<std::uint8_t>;

// The kind of a failed system call on an open, create or rename.
StorageError storage_error_of(os::Errno error);

}  // namespace zel::storage
