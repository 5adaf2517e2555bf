/*
 * Sorts the errno of a failed system call into the catalog's own error kinds; a code without a
 * case here, such as EACCES, becomes Io.
 */
#include "catalog/catalog_error.h"

#include <errno.h>

namespace zel::catalog {

CatalogError catalog_error_of(os::Errno error) {
  switch (error.code) {
    case ENOENT:
      return CatalogError::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return CatalogError::Exists;
    case ELOOP:
    case ENOTDIR:
    case EISDIR:
    case ENXIO:
      return CatalogError::NotPlainLocal;
    case EPERM:
      return CatalogError::NotOwnerOnly;
    case ENAMETOOLONG:
      return CatalogError::InvalidName;
    default:
      return CatalogError::Io;
  }
}

}  // namespace zel::catalog
