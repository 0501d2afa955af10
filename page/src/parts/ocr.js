import { definePart } from '../lazy.js';
import { openOcrFix } from '../ocr_fix.js';

definePart('ocr', { openOcrFix });
