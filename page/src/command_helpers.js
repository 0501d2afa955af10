// Helpers the page's command modules share. This module imports none of them, so none of
// them imports back the module that loads it.

// A bridge call whose result the caller shows itself; error records and failed calls are
// shown here and give undefined.
export async function ask(ctx, op, ...args) {
  try {
    const r = await ctx.api[op](...args);
    if (r && typeof r === 'object' && !Array.isArray(r) && typeof r.error === 'string' && Object.keys(r).length === 1) {
      ctx.showError(r.error);
      return undefined;
    }
    return r;
  } catch (e) {
    ctx.showError(e && e.message ? e.message : String(e));
    return undefined;
  }
}

export const baseName = (name) => (name || '').replace(/\.[^./\\]+$/, '');
