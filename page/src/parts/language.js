import { definePart } from '../lazy.js';
import { markdown } from '@codemirror/lang-markdown';

definePart('language', { markdown });
