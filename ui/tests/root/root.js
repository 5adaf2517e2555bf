// Test-only page: the real page entry behind the scriptable fake core, which tests drive as `window.fakeCore`.
// A test that wants to script the core before the page starts sets `window.beforeRootStart` in an init script.
import { installFakeCore } from '../support/fake-core.js';

window.fakeCore = installFakeCore(window);
window.beforeRootStart?.(window.fakeCore);
await import('../../src/main.js');
