// The token cases that the service's own tests answer too.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { highlight, tokenizeCalculator, tokenizeFilter } from '../../src/expr/tokenizer';

interface Case { input: string; tokens: [string, string, number, number][] }
const table = JSON.parse(readFileSync(new URL('../../../tests/expression/token_cases.json', import.meta.url), 'utf8')) as Record<'filter' | 'calculator', Case[]>;
const rows = (tokens: { kind: string; value: string; start: number; end: number }[]) => tokens.map((t) => [t.kind, t.value, t.start, t.end]);

describe('tokenizers follow the shared case table', () => {
  it.each(table.filter.map((c) => [c.input, c] as const))('filter %j', (_, c) => {
    expect(rows(tokenizeFilter(c.input))).toEqual(c.tokens);
  });
  it.each(table.calculator.map((c) => [c.input, c] as const))('calculator %j', (_, c) => {
    expect(rows(tokenizeCalculator(c.input))).toEqual(c.tokens);
  });
});

describe('highlight', () => {
  it('covers the text exactly, white space and characters outside the BMP included', () => {
    for (const [lang, text] of [['filter', 'x >  -5 AND "a*" IN [1..2) 𝑥'], ['calculator', ' a +\t2 ^ 𝑥 $ ']] as const) {
      const runs = highlight(lang, text);
      expect(runs.map((r) => r.text).join('')).toBe(text);
    }
  });
  it('marks what the service refuses as errors', () => {
    expect(highlight('filter', 'x = 5').find((r) => r.text === '=')?.cls).toBe('error');
    expect(highlight('calculator', 'a $ b').find((r) => r.text === '$')?.cls).toBe('error');
    expect(highlight('filter', 'x > -5').find((r) => r.text === '-5')?.cls).toBe('number');
  });
});
