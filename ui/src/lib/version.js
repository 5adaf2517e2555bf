/* global __ZEL_VERSION__ */

/** The launcher's own version: the project version of the build, put in by vite.config.js. */
export const launcherVersion = __ZEL_VERSION__;
