import { definePart } from '../lazy.js';
import { openHelp } from '../help.js';
import '../feedback.js';

definePart('help', { openHelp });
