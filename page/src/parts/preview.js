import { definePart } from '../lazy.js';
import * as preview from '../preview.js';
import { LivePreview } from '../preview_live.js';

definePart('preview', { ...preview, LivePreview });
