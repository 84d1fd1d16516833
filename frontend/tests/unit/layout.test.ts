// Reading a stored canvas layout: what cannot be used is dropped entry by
// entry, so that a bad entry never hides a node or the whole canvas.
import { describe, expect, it } from 'vitest';
import { readLayout } from '../../src/ui/settings';

const good = { x: 10, y: -20.5 };
const view = { x: 5, y: 6, zoom: 1.5 };

describe('readLayout', () => {
  it.each([
    ['not JSON', '{"positions": {', null],
    ['JSON but not an object', '[1, 2]', null],
    ['a bare number', '42', null],
    ['null', 'null', null],
    ['positions not an object', JSON.stringify({ positions: 'abc', viewport: view }), { positions: {}, viewport: view }],
    ['positions an array', JSON.stringify({ positions: [good] }), { positions: {} }],
    ['positions missing', JSON.stringify({ viewport: view }), { positions: {}, viewport: view }],
  ])('%s', (_, text, expected) => {
    expect(readLayout(text)).toEqual(expected);
  });

  it('keeps the valid places and drops each unusable one', () => {
    const text = JSON.stringify({
      positions: {
        a: good,
        b: { x: '10', y: 20 },
        c: { x: 10 },
        d: null,
        e: 7,
        f: [1, 2],
        g: { x: 0, y: 0, extra: 'ignored' },
      },
      viewport: view,
    });
    expect(readLayout(text)).toEqual({ positions: { a: good, g: { x: 0, y: 0 } }, viewport: view });
  });

  it.each([
    ['NaN written as text', { x: 'NaN', y: 0, zoom: 1 }],
    ['null member', { x: null, y: 0, zoom: 1 }],
    ['zoom missing', { x: 0, y: 0 }],
    ['zoom zero', { x: 0, y: 0, zoom: 0 }],
    ['zoom negative', { x: 0, y: 0, zoom: -1 }],
    ['not an object', 'fit'],
    ['an array', [0, 0, 1]],
  ])('drops a viewport with %s and keeps the places', (_, viewport) => {
    expect(readLayout(JSON.stringify({ positions: { a: good }, viewport }))).toEqual({ positions: { a: good } });
  });

  it('keeps an infinite coordinate out (JSON overflowing a double)', () => {
    expect(readLayout('{"positions": {"a": {"x": 1e400, "y": 0}}, "viewport": {"x": 0, "y": -1e999, "zoom": 1}}'))
      .toEqual({ positions: {} });
  });

  it('a node id "__proto__" is an ordinary entry, not the prototype', () => {
    const layout = readLayout('{"positions": {"__proto__": {"x": 1, "y": 2}}}')!;
    expect(Object.getPrototypeOf(layout.positions)).toBe(Object.prototype);
    expect(Object.prototype.hasOwnProperty.call(layout.positions, '__proto__')).toBe(true);
    expect(({} as Record<string, unknown>).x).toBeUndefined();
  });
});
