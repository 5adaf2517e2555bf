// The launcher's own version, as the core reports it: written into every problem report and shown in settings.
export const LAUNCHER_VERSION = '0.2.67';
