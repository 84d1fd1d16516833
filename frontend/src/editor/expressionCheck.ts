// What the expression field shows around the service's check: the findings'
// spans over the text (positions count code points, as the service's
// tokenizers do), and the names that complete the word being typed.
import type { components } from '../api/schema';

export type ExpressionCheck = components['schemas']['ExpressionCheckResponse'];
export type ExpressionFinding = components['schemas']['ExpressionFinding'];

export interface Segment { text: string; bad: boolean }

// The text cut where findings start and end; a finding at the very end (an
// expression that stops early) marks a blank after the text.
export function markSegments(text: string, findings: ExpressionFinding[]): Segment[] {
  const chars = Array.from(text);
  const bad = new Array<boolean>(chars.length + 1).fill(false);
  for (const f of findings) {
    const start = Math.max(0, Math.min(f.start, chars.length));
    const end = Math.max(start + 1, Math.min(f.end, chars.length + 1));
    for (let i = start; i < end; ++i) bad[i] = true;
  }
  const out: Segment[] = [];
  const cells = [...chars, ' '];
  for (let i = 0; i < cells.length; ++i) {
    if (i === chars.length && !bad[i]) break;
    const last = out.at(-1);
    if (last && last.bad === bad[i]) last.text += cells[i];
    else out.push({ text: cells[i], bad: bad[i] });
  }
  return out;
}

// The name being typed at the caret (UTF-16 offset): letters, digits, '_' and '|'.
export function wordAt(text: string, caret: number): { start: number; word: string } {
  let start = caret;
  while (start > 0 && /[\p{L}\p{N}_|]/u.test(text[start - 1])) start--;
  return { start, word: text.slice(start, caret) };
}

export interface Completion { text: string; kind: 'column' | 'function' | 'constant' | 'keyword' }

// Names starting with the word (any letter case), columns first; a function
// is inserted with its '('.
export function completionsFor(word: string, check: ExpressionCheck | null, limit = 8): Completion[] {
  if (!check || word === '') return [];
  const lower = word.toLowerCase();
  const all: Completion[] = [
    ...check.columns.map((text) => ({ text, kind: 'column' as const })),
    ...check.functions.map((text) => ({ text: `${text}(`, kind: 'function' as const })),
    ...check.constants.map((text) => ({ text, kind: 'constant' as const })),
    ...check.keywords.map((text) => ({ text, kind: 'keyword' as const })),
  ];
  return all.filter((c) => c.text.toLowerCase().startsWith(lower) && c.text.toLowerCase() !== lower).slice(0, limit);
}

// Names are quoted in the filter language when they are not plain words.
export const asName = (name: string, language: 'calculator' | 'filter') =>
  language === 'filter' && !/^[\p{L}_][\p{L}\p{N}_|]*$/u.test(name) ? `"${name}"` : name;
