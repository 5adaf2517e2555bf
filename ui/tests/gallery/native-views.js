// Test-only page: the native views container behind the fake core, with two small stand-in pages that show what
// the container hands them. `window.fakeCore` lets a browser test script answers and read the calls.
import { mount } from 'svelte';
import '../../src/styles/global.css';
import { installFakeCore } from '../support/fake-core.js';
import { productRecord } from '../support/product-records.js';
import NativeViewsHarness from './NativeViewsHarness.svelte';

const core = installFakeCore(window);
core.answer('managed_product_read', productRecord());
window.fakeCore = core;
mount(NativeViewsHarness, { target: document.getElementById('app') });
