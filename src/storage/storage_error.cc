/*
 * Sorts the errno of a failed system call into the few kinds of StorageError; an errno not named
 * here counts as Io.
 */
#include "storage/storage_error.h"

#include <errno.h>

namespace zel::storage {

StorageError storage_error_of(os::Errno error) {
  switch (error.code) {
    case EINVAL:
    case ENAMETOOLONG:
      return StorageError::InvalidArgument;
    case ELOOP:
    case ENOTDIR:
    case EISDIR:
    case ENXIO:
      return StorageError::WrongType;
    case EPERM:
      return StorageError::NotOwnerOnly;
    default:
      return StorageError::Io;
  }
}

}  // namespace zel::storage
