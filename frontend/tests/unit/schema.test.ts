// Configuration schemas as the catalogue publishes them, turned into forms.
import { describe, expect, it } from 'vitest';
import { checkValue, defaultsOf, formOf, parseNumberInput, type Field, type JsonSchema } from '../../src/form/schema';

const base: JsonSchema = {
  type: 'object', required: ['name'],
  properties: {
    name: { type: 'string', title: 'Name' },
    description: { anyOf: [{ type: 'string' }, { type: 'null' }], default: null, title: 'Description' },
    cache_enabled: { type: 'boolean', default: true, title: 'Cache Enabled' },
  },
};
// The sampler's own schema: a required list of records with a $ref, an enum by $ref, bounded integers.
const sampler: JsonSchema = {
  type: 'object', required: ['variables'],
  properties: {
    variables: { type: 'array', minItems: 1, items: { $ref: '#/$defs/DoeVariable' }, title: 'Variables' },
    method: { $ref: '#/$defs/DoeMethod', default: 'latin_hypercube', title: 'Method' },
    n_samples: { type: 'integer', default: 100, minimum: 1, maximum: 10000000, title: 'N Samples' },
    fractions: { type: 'object', additionalProperties: { type: 'number' } },
    anything: {},
  },
  $defs: {
    DoeMethod: { enum: ['latin_hypercube', 'uniform_random', 'full_factorial'], type: 'string' },
    DoeVariable: {
      type: 'object', required: ['name', 'lower_bound', 'upper_bound'],
      properties: { name: { type: 'string' }, lower_bound: { type: 'number' }, upper_bound: { type: 'number', exclusiveMinimum: 0 } },
    },
  },
};

const byKey = (fields: Field[], key: string) => fields.find((f) => f.key === key)!;

describe('formOf', () => {
  const fields = formOf('doe_sampler', base, sampler);
  it('maps every kind of member, base members first', () => {
    expect(fields.map((f) => [f.key, f.kind])).toEqual([
      ['name', 'text'], ['description', 'text'], ['cache_enabled', 'boolean'],
      ['variables', 'list'], ['method', 'enum'], ['n_samples', 'integer'], ['fractions', 'map'], ['anything', 'json'],
    ]);
    expect(byKey(fields, 'description').nullable).toBe(true);
    expect(byKey(fields, 'method')).toMatchObject({ options: ['latin_hypercube', 'uniform_random', 'full_factorial'], default: 'latin_hypercube' });
    expect(byKey(fields, 'n_samples')).toMatchObject({ min: 1, max: 10000000, required: false });
    const item = (byKey(fields, 'variables') as Extract<Field, { kind: 'list' }>).item;
    expect(item.kind).toBe('record');
    expect((item as Extract<Field, { kind: 'record' }>).fields.map((f) => [f.key, f.kind, f.required]))
      .toEqual([['name', 'text', true], ['lower_bound', 'number', true], ['upper_bound', 'number', true]]);
  });

  it('fills defaults: schema defaults, null where allowed, the smallest list', () => {
    expect(defaultsOf(fields)).toEqual({
      name: '', description: null, cache_enabled: true, method: 'latin_hypercube', n_samples: 100,
      variables: [{ name: '', lower_bound: 0, upper_bound: 0 }],
    });
  });

  it('marks the expression members of the expression node types only', () => {
    const expr: JsonSchema = { type: 'object', properties: { expression: { type: 'string' } } };
    expect(formOf('calculator', undefined, expr)[0]).toMatchObject({ kind: 'expression', language: 'calculator' });
    expect(formOf('expression_filter', undefined, expr)[0]).toMatchObject({ kind: 'expression', language: 'filter' });
    expect(formOf('csv_import', undefined, expr)[0].kind).toBe('text');
  });
});

describe('checkValue', () => {
  const fields = formOf('doe_sampler', base, sampler);
  const upper = ((byKey(fields, 'variables') as Extract<Field, { kind: 'list' }>).item as Extract<Field, { kind: 'record' }>).fields[2];
  it.each([
    [byKey(fields, 'n_samples'), 0, 'Must be at least 1'],
    [byKey(fields, 'n_samples'), 10000001, 'Must be at most 10000000'],
    [byKey(fields, 'n_samples'), NaN, 'Enter a whole number'],
    [byKey(fields, 'n_samples'), 5, null],
    [upper, 0, 'Must be above 0'],
    [upper, null, 'Required'],
    [byKey(fields, 'description'), null, null],
  ] as const)('%#: %j', (field, value, expected) => {
    expect(checkValue(field, value)).toBe(expected);
  });
  it('reads typed numbers', () => {
    expect(parseNumberInput(' 2.5 ', false)).toBe(2.5);
    expect(parseNumberInput('', false)).toBeNull();
    expect(parseNumberInput('2.5', true)).toBeNaN();
    expect(parseNumberInput('abc', false)).toBeNaN();
  });
});
