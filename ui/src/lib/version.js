/** The launcher's own version, as the core holds it: written into every problem report. */
export const launcherVersion = '0.2.67';
