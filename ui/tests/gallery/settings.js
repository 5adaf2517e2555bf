// Test-only page: the settings panel, the launcher update dialog and the start-up notice behind the fake core,
// held by a stand-in for the root view. A browser test scripts `window.fakeCore` first and then calls
// `window.startHarness(locale)`, so the stores' first reads already meet the scripted answers.
import { mount } from 'svelte';
import '../../src/styles/global.css';
import { installFakeCore } from '../support/fake-core.js';
import SettingsHarness from './SettingsHarness.svelte';

window.fakeCore = installFakeCore(window);
window.startHarness = (locale = 'en') => {
  mount(SettingsHarness, { target: document.getElementById('app'), props: { initialLocale: locale } });
};
document.body.dataset.ready = 'true';
