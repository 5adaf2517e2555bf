// The page's module entry: global styles and the stored language. The root view mounts here once it exists.
import './styles/global.css';
import { readLocale } from './lib/locale.js';

const root = document.getElementById('app');
if (!root) throw new Error('Launcher root element is unavailable.');
document.documentElement.lang = readLocale();
