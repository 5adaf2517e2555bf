// The ways the catalog's file layer fails: pinned directories, the files in them, the managed
// root and the checks of the managed executable. Callers act on success or failure only; the
// kind tells a developer (and a test) which check refused. Pure values; any thread.
#pragma once

#include "os/file_system.h"

namespace zel::catalog {

enum class CatalogError {
  InvalidName,    // a file name or path that breaks the naming rules
  NotPlainLocal,  // a link, a wrong file type, no current path, or not on a fixed local drive
  Moved,          // a held object is no longer the one recorded or no longer at its place
  NotOwnerOnly,   // wider access than the user's alone, or another owner
  NotFound,       // a name that must exist does not
  Exists,         // a name that must be new exists
  TooLarge,       // over a size or count limit
  Mismatch,       // content, size, digest, image form, version data or a record differs from what is expected
  InUse,          // held by another opener
  Refused,        // the install job's check or publication gate said no
  Io,             // any other failure of the system
};

// The kind of a failed system call.
CatalogError catalog_error_of(os::Errno error);

}  // namespace zel::catalog
