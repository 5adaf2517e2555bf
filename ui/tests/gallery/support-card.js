// Test-only page: one error card behind the fake core, under a session context the test can sign out.
// "?manual" shows the manual form, "?locale=ru" the Russian texts. `window.fakeCore` scripts the answers.
import { mount } from 'svelte';
import '../../src/styles/global.css';
import { installFakeCore } from '../support/fake-core.js';
import SupportCardHarness from './SupportCardHarness.svelte';

const query = new URLSearchParams(location.search);
window.fakeCore = installFakeCore(window);
mount(SupportCardHarness, {
  target: document.getElementById('app'),
  props: { manual: query.has('manual'), locale: query.get('locale') ?? 'en' },
});
