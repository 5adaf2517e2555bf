/*
 * Takes the publication guard first, so the root check, pointer comparison and build load all run
 * under the guard that is handed back.
 */
#include "update/held_current_build.h"

namespace zel::update {

Result<HeldCurrentBuild, Outcome> current_build_hold(const ManagedRootContext& context,
                                                     const records::InstalledIdentity& expected) {
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return unexpected(publication.error());
  ZEL_OUTCOME(install_root_verify(context));
  auto pointer = current_pointer_read(*context.store());
  if (!pointer) return unexpected(pointer.error());
  if (!*pointer || **pointer != expected) return refuse(InstallOutcome::Verification);
  // The load never looks at the pointer, so only the comparison above ties this build to the
  // current one.
  auto loaded = installed_build_load(context, expected);
  if (!loaded) return unexpected(loaded.error());
  return HeldCurrentBuild{std::move(*publication), std::move(*loaded)};
}

}  // namespace zel::update
