// The review draft in the browser: what each file becomes under the draft's rules and
// choices, so the counts and the rule preview answer as the user types. The server decides
// again when the draft is saved; these functions only mirror its rules for the preview.

export const CATEGORIES = [
  ['camera', 'Camera footage'],
  ['finished', 'Finished videos'],
  ['other', 'Animation / motion graphics'],
  ['unknown', 'Other video (included)'],
];
export const CATEGORY_LABEL = Object.fromEntries(CATEGORIES);

// A shell wildcard over a whole name: * any run, ? one character, [set], [!set]; an
// unclosed [ is literal.
export function wildcard(pattern) {
  let out = '';
  const chars = Array.from(pattern);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c === '*') out += '.*';
    else if (c === '?') out += '.';
    else if (c === '[') {
      const close = chars.indexOf(']', i + 2);
      if (close === -1) { out += '\\['; continue; }
      let set = chars.slice(i + 1, close).join('');
      let negate = false;
      if (set.startsWith('!')) { negate = true; set = set.slice(1); }
      set = set.replace(/[\\\]^]/g, (m) => '\\' + m);
      out += '[' + (negate ? '^' : '') + set + ']';
      i = close;
    } else out += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  }
  return new RegExp('^' + out + '$', 'su');
}

function normalisedPath(path) { return path.replace(/\\/g, '/').toLowerCase(); }

// Rules as the server keeps them, prepared for deciding many files.
export function compileRules(rules) {
  const folders = (rules.folders || []).map((f) => {
    let p = normalisedPath(f);
    while (p.endsWith('/')) p = p.slice(0, -1);
    return p + '/';
  });
  const patterns = [];
  for (const p of rules.patterns || []) {
    try { patterns.push(wildcard(p.toLowerCase())); } catch { /* the server refuses it on save */ }
  }
  return {
    categories: new Set(rules.categories || []),
    patterns,
    folders,
    max: typeof rules.max_duration === 'number' ? rules.max_duration : null,
  };
}

// The draft entry of an item: {include: undefined | null | true | false, category: undefined | key}.
export function effective(item, entry, compiled) {
  const category = entry?.category || item.category;
  const weak = !entry?.category && item.weak_graphics;
  const provisional = category === 'other' && weak && compiled.categories.has('unknown');
  let included = true;
  let reason = provisional ? 'Included pending visual verification' : 'Included';
  const name = item.filename.toLowerCase();
  const path = normalisedPath(item.path);
  const duration = Number(item.metadata?.duration) || 0;
  if (!compiled.categories.has(category) && !provisional) { included = false; reason = 'Category excluded'; }
  else if (compiled.patterns.some((p) => p.test(name))) { included = false; reason = 'Filename exclusion'; }
  else if (compiled.folders.some((f) => path.startsWith(f))) { included = false; reason = 'Folder excluded'; }
  else if (compiled.max !== null && duration > compiled.max) { included = false; reason = 'Longer than duration limit'; }
  const choice = entry && entry.include !== undefined ? entry.include
    : item.choice === null || item.choice === undefined ? null : item.choice === 1;
  if (choice !== null) { included = choice; reason = 'Your file choice'; }
  if (item.duplicate && choice !== true) {
    included = false;
    reason = item.selection_reason?.startsWith('Exact copy of') ? item.selection_reason : 'Exact copy of a catalogued clip';
  }
  const categoryReason = entry?.category ? 'Your category choice' : item.reason;
  return { category, included, reason, categoryReason, choice };
}

// Where a file stands, so that the four counts add up to the whole set.
export function bucket(item, result) {
  if (item.ready) return 'catalogued';
  if (!result.included) return 'left';
  if (item.status === 'error') return 'failed';
  return 'analyse';
}

export function tally(items, draft, compiled) {
  const counts = { analyse: 0, catalogued: 0, left: 0, failed: 0 };
  for (const item of items) counts[bucket(item, effective(item, draft.get(item.id), compiled))]++;
  return counts;
}

// The entries of a save: every file the draft touched, keeping its other stored choice.
export function choicesOf(items, draft) {
  const byId = new Map(items.map((i) => [i.id, i]));
  const out = [];
  for (const [id, entry] of draft) {
    const item = byId.get(id);
    if (!item) continue;
    const stored = item.choice === null || item.choice === undefined ? null : item.choice === 1;
    const include = entry.include !== undefined ? entry.include : stored;
    const category = entry.category && !(entry.category === item.category && item.manual) ? entry.category : null;
    if (include === stored && category === null) continue;
    out.push({ id, include, category });
  }
  return out;
}

export function sameRules(a, b) {
  const norm = (r) => JSON.stringify({
    categories: [...(r.categories || [])].sort(),
    patterns: r.patterns || [],
    folders: r.folders || [],
    max_duration: r.max_duration ?? null,
  });
  return norm(a) === norm(b);
}
