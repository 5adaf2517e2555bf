// The views a start without a saved sign-in does not show: the signed-in pages, the settings and support pages and
// the launcher update's notice and dialog. The root loads them as one chunk after its first frame, so that the
// page's first script carries only the frame, the navigation, the opening state and the sign-in form.
export { default as SupportIssueCard } from '../components/SupportIssueCard.svelte';
export { default as SupportWorkspace } from '../support/SupportWorkspace.svelte';
export { default as HomePage } from '../views/HomePage.svelte';
export { default as LibraryPage } from '../views/LibraryPage.svelte';
export { default as NativeViews } from '../views/NativeViews.svelte';
export { default as SessionCause } from '../views/SessionCause.svelte';
export { default as SignOutDialog } from '../views/SignOutDialog.svelte';
export { default as LauncherUpdateDialog } from '../views/launcher-update/LauncherUpdateDialog.svelte';
export { default as StartupNotice } from '../views/launcher-update/StartupNotice.svelte';
export { default as SettingsPage } from '../views/settings/SettingsPage.svelte';
