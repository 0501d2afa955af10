import { definePart } from '../lazy.js';
import { exportWord } from '../export_word.js';
import { exportExcel } from '../export_excel.js';

definePart('exports', { exportWord, exportExcel });
