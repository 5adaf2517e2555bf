// Test-only page: every shared control, in the appearance and language the page's own controls choose.
import { mount } from 'svelte';
import '../../src/styles/global.css';
import { readLocale } from '../../src/lib/locale.js';
import Gallery from './Gallery.svelte';

document.documentElement.lang = readLocale();
mount(Gallery, { target: document.getElementById('app') });
