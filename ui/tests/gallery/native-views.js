// Test-only page: the native views container behind the fake core, with two small stand-in pages that show what
// the container hands them. `window.fakeCore` lets a browser test script answers and read the calls.
import { mount } from 'svelte';
import '../../src/styles/global.css';
import { installFakeCore } from '../support/fake-core.js';
import NativeViewsHarness from './NativeViewsHarness.svelte';

const core = installFakeCore(window);
core.answer('managed_product_read', {
  productKey: 'corvane-overlay',
  detail: {
    available: true,
    installedVersion: '1.4.0',
    update: { status: 'current' },
    job: null,
    canPrepare: false,
    canCancel: false,
    canResume: false,
    cancelRequested: false,
    originalUnknown: false,
  },
  runtime: { revision: 1, dotaStatus: 'running', overlayStatus: 'stopped', autostartEnabled: false, autostartAvailable: true, canRequestLaunch: true },
});
window.fakeCore = core;
mount(NativeViewsHarness, { target: document.getElementById('app') });
