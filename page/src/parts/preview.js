import { definePart } from '../lazy.js';
import * as preview from '../preview.js';

definePart('preview', preview);
