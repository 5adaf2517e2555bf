// The page's first script: global styles, the stored language, and the root view.
import { mount } from 'svelte';
import './styles/global.css';
import { readLocale } from './lib/locale.js';
import LauncherRoot from './root/LauncherRoot.svelte';

const root = document.getElementById('app');
if (!root) throw new Error('Launcher root element is unavailable.');
document.documentElement.lang = readLocale();
mount(LauncherRoot, { target: root });
