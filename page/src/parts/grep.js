import { definePart } from '../lazy.js';
import { openGrep } from '../grep_panel.js';

definePart('grep', { openGrep });
