// Test-only page: the global styles and the motion operations, for browser tests that need real layout.
import '../../src/styles/global.css';
import * as motion from '../../src/lib/motion.js';

window.zelMotion = motion;
document.body.dataset.ready = 'true';
