// Types of the ES module entry, which re-exports the CommonJS entry.
import * as entry from './index.js';

export * from './index.js';
export default entry;
