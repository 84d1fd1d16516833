// Tokenizers of the two expression languages, following the service's rules
// token for token so that the editor highlights exactly what the service will
// parse. Positions count code points (not UTF-16 units), as the service does;
// the shared case table in tests/expression/token_cases.json holds both sides
// to the same answers.

export type FilterTokenKind =
  | 'Identifier' | 'QuotedString' | 'NumberLiteral' | 'WildcardPattern'
  | 'Lt' | 'Lte' | 'Gt' | 'Gte' | 'Eq' | 'Neq'
  | 'And' | 'Or' | 'Not' | 'In' | 'Pipe' | 'DotDot'
  | 'LParen' | 'RParen' | 'LBracket' | 'RBracket'
  | 'Whitespace' | 'Error' | 'EOF';

export type CalculatorTokenKind =
  | 'Number' | 'Identifier' | 'Plus' | 'Minus' | 'Star' | 'Slash' | 'Caret' | 'Percent'
  | 'Lt' | 'Lte' | 'Gt' | 'Gte' | 'EqEq' | 'Neq' | 'And' | 'Or' | 'Not'
  | 'Question' | 'Colon' | 'LParen' | 'RParen' | 'Comma' | 'Error' | 'EOF';

export interface Token<K extends string> {
  kind: K;
  value: string; // exact text; empty for EOF
  start: number; // in code points
  end: number; // one past the last code point
}

export type ExpressionLanguage = 'filter' | 'calculator';

const isDigit = (c: string | undefined): boolean => c !== undefined && c >= '0' && c <= '9';

// ASCII letters exactly; beyond ASCII, letters of any script.
function isLetter(c: string): boolean {
  if (c.length === 1 && c.charCodeAt(0) < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return /^\p{Alphabetic}$/u.test(c);
}

function isLetterOrDigit(c: string): boolean {
  if (c.length === 1 && c.charCodeAt(0) < 0x80) return isDigit(c) || isLetter(c);
  return /^[\p{Alphabetic}\p{Nd}]$/u.test(c);
}

// White space as the service counts it: ASCII controls 9-13 and 28-31, the
// blank, and the Unicode space separators.
function isSpace(c: string): boolean {
  const v = c.codePointAt(0)!;
  if (v < 0x80) return v === 0x20 || (v >= 0x09 && v <= 0x0d) || (v >= 0x1c && v <= 0x1f);
  return v === 0x85 || v === 0xa0 || v === 0x1680 || (v >= 0x2000 && v <= 0x200a) || v === 0x2028 ||
    v === 0x2029 || v === 0x202f || v === 0x205f || v === 0x3000;
}

const FILTER_PAIRS: Record<string, FilterTokenKind> = { '..': 'DotDot', '<=': 'Lte', '>=': 'Gte', '==': 'Eq', '!=': 'Neq' };
const FILTER_SINGLES: Record<string, FilterTokenKind> = {
  '<': 'Lt', '>': 'Gt', '(': 'LParen', ')': 'RParen', '[': 'LBracket', ']': 'RBracket', '|': 'Pipe',
};
const FILTER_KEYWORDS: Record<string, FilterTokenKind> = { and: 'And', or: 'Or', not: 'Not', in: 'In' };
// After these (white space skipped) a '-' may start a negative number.
const NEGATIVE_NUMBER_AFTER = new Set<FilterTokenKind>(['Lt', 'Lte', 'Gt', 'Gte', 'Eq', 'Neq', 'DotDot', 'LBracket', 'LParen']);

export function tokenizeFilter(input: string): Token<FilterTokenKind>[] {
  const cps = Array.from(input);
  const n = cps.length;
  const tokens: Token<FilterTokenKind>[] = [];
  const push = (kind: FilterTokenKind, b: number, e: number) =>
    tokens.push({ kind, value: cps.slice(b, e).join(''), start: b, end: e });
  const afterOperator = () => {
    for (let k = tokens.length - 1; k >= 0; --k) {
      if (tokens[k].kind !== 'Whitespace') return NEGATIVE_NUMBER_AFTER.has(tokens[k].kind);
    }
    return false;
  };

  let i = 0;
  while (i < n) {
    const c = cps[i];
    const b = i;
    if (isSpace(c)) {
      while (i < n && isSpace(cps[i])) ++i;
      push('Whitespace', b, i);
      continue;
    }
    if (c === '"') {
      ++i;
      let star = false;
      while (i < n && cps[i] !== '"') {
        if (cps[i] === '*') star = true;
        ++i;
      }
      if (i < n) ++i; // the closing quote, when there is one
      push(star ? 'WildcardPattern' : 'QuotedString', b, i);
      continue;
    }
    const pair = i + 1 < n ? FILTER_PAIRS[c + cps[i + 1]] : undefined;
    if (pair) {
      push(pair, i, i + 2);
      i += 2;
      continue;
    }
    const single = FILTER_SINGLES[c];
    if (single) {
      push(single, i, ++i);
      continue;
    }
    if (isDigit(c) || (c === '-' && isDigit(cps[i + 1]) && afterOperator())) {
      if (c === '-') ++i;
      while (i < n && isDigit(cps[i])) ++i;
      // A fraction needs digits after the point, so "1..5" keeps its "..".
      if (cps[i] === '.' && isDigit(cps[i + 1])) {
        i += 2;
        while (i < n && isDigit(cps[i])) ++i;
      }
      if (cps[i] === 'e' || cps[i] === 'E') {
        let j = i + 1;
        if (cps[j] === '+' || cps[j] === '-') ++j;
        if (isDigit(cps[j])) {
          i = j;
          while (i < n && isDigit(cps[i])) ++i;
        }
      }
      push('NumberLiteral', b, i);
      continue;
    }
    if (c === '_' || isLetter(c)) {
      let star = false;
      ++i;
      while (i < n) {
        const d = cps[i];
        if (d === '_' || d === '|' || d === '.' || d === '*' || isLetterOrDigit(d)) {
          if (d === '*') star = true;
          ++i;
        } else break;
      }
      const word = cps.slice(b, i).join('');
      // Keywords in any letter case, compared in ASCII only.
      const keyword = /^[a-zA-Z]+$/.test(word) ? FILTER_KEYWORDS[word.toLowerCase()] : undefined;
      push(keyword ?? (star ? 'WildcardPattern' : 'Identifier'), b, i);
      continue;
    }
    push('Error', i, ++i);
  }
  tokens.push({ kind: 'EOF', value: '', start: n, end: n });
  return tokens;
}

const CALC_PAIRS: Record<string, CalculatorTokenKind> = {
  '<=': 'Lte', '>=': 'Gte', '==': 'EqEq', '!=': 'Neq', '<>': 'Neq', '&&': 'And', '||': 'Or',
};
const CALC_SINGLES: Record<string, CalculatorTokenKind> = {
  '+': 'Plus', '-': 'Minus', '*': 'Star', '/': 'Slash', '^': 'Caret', '%': 'Percent', '<': 'Lt', '>': 'Gt',
  '!': 'Not', '=': 'EqEq', '?': 'Question', ':': 'Colon', '(': 'LParen', ')': 'RParen', ',': 'Comma',
};

// The calculator drops white space instead of keeping it as tokens.
export function tokenizeCalculator(input: string): Token<CalculatorTokenKind>[] {
  const cps = Array.from(input);
  const n = cps.length;
  const tokens: Token<CalculatorTokenKind>[] = [];
  const push = (kind: CalculatorTokenKind, b: number, e: number) =>
    tokens.push({ kind, value: cps.slice(b, e).join(''), start: b, end: e });

  let i = 0;
  while (i < n) {
    const c = cps[i];
    const b = i;
    if (c === ' ' || c === '\t' || c === '\r' || c === '\n') {
      ++i;
      continue;
    }
    if (isDigit(c) || (c === '.' && isDigit(cps[i + 1]))) {
      let seenDot = false;
      while (i < n && (isDigit(cps[i]) || (cps[i] === '.' && !seenDot))) {
        if (cps[i] === '.') seenDot = true;
        ++i;
      }
      if (cps[i] === 'e' || cps[i] === 'E') {
        ++i;
        if (cps[i] === '+' || cps[i] === '-') ++i;
        while (i < n && isDigit(cps[i])) ++i;
      }
      push('Number', b, i);
      continue;
    }
    if (c === '_' || isLetter(c)) {
      ++i;
      while (i < n) {
        const d = cps[i];
        if (d === '_' || d === '|' || d === '.' || isLetterOrDigit(d)) ++i;
        else break;
      }
      push('Identifier', b, i);
      continue;
    }
    const pair = i + 1 < n ? CALC_PAIRS[c + cps[i + 1]] : undefined;
    if (pair) {
      push(pair, i, i + 2);
      i += 2;
      continue;
    }
    push(CALC_SINGLES[c] ?? 'Error', i, ++i);
  }
  tokens.push({ kind: 'EOF', value: '', start: n, end: n });
  return tokens;
}

// The highlight class of a token kind: one small palette for both languages.
export type TokenClass = 'name' | 'string' | 'number' | 'pattern' | 'operator' | 'keyword' | 'bracket' | 'error' | 'space';

const CLASS_OF: Record<string, TokenClass> = {
  Identifier: 'name', QuotedString: 'string', NumberLiteral: 'number', Number: 'number', WildcardPattern: 'pattern',
  Lt: 'operator', Lte: 'operator', Gt: 'operator', Gte: 'operator', Eq: 'operator', EqEq: 'operator', Neq: 'operator',
  Plus: 'operator', Minus: 'operator', Star: 'operator', Slash: 'operator', Caret: 'operator', Percent: 'operator',
  Question: 'operator', Colon: 'operator', Comma: 'operator', DotDot: 'operator', Pipe: 'keyword',
  And: 'keyword', Or: 'keyword', Not: 'keyword', In: 'keyword',
  LParen: 'bracket', RParen: 'bracket', LBracket: 'bracket', RBracket: 'bracket',
  Whitespace: 'space', Error: 'error', EOF: 'space',
};

export interface Highlight { text: string; cls: TokenClass }

// Splits the text into highlighted runs that cover it completely, white space
// the calculator skips included, so an overlay lines up with the input.
export function highlight(language: ExpressionLanguage, text: string): Highlight[] {
  const cps = Array.from(text);
  const tokens: Token<string>[] = language === 'filter' ? tokenizeFilter(text) : tokenizeCalculator(text);
  const out: Highlight[] = [];
  let at = 0;
  for (const t of tokens) {
    if (t.kind === 'EOF') break;
    if (t.start > at) out.push({ text: cps.slice(at, t.start).join(''), cls: 'space' });
    out.push({ text: t.value, cls: CLASS_OF[t.kind] ?? 'error' });
    at = t.end;
  }
  if (at < cps.length) out.push({ text: cps.slice(at).join(''), cls: 'space' });
  return out;
}
