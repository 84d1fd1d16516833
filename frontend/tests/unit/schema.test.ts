// Configuration schemas as the catalogue publishes them, turned into forms.
import { describe, expect, it } from 'vitest';
import { checkValue, defaultOf, defaultsOf, formOf, parseNumberInput, type Field, type JsonSchema } from '../../src/form/schema';
import { isDomainRecord, visibleFields, withDomain } from '../../src/form/domain';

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

// A variable record with a domain, as the sampler publishes it: bounds for a
// continuous or integer variable, level names for a categorical one.
describe('variable domains', () => {
  const doe: JsonSchema = {
    type: 'object', properties: { variables: { type: 'array', items: { $ref: '#/$defs/DoeVariable' } } },
    $defs: {
      VariableDomain: { enum: ['continuous', 'integer', 'categorical'], type: 'string' },
      DoeVariable: {
        type: 'object', required: ['name'],
        properties: {
          name: { type: 'string' },
          domain: { $ref: '#/$defs/VariableDomain', default: 'continuous' },
          levels: { anyOf: [{ type: 'array', items: { type: 'string' } }, { type: 'null' }] },
          lower_bound: { anyOf: [{ type: 'number' }, { type: 'null' }] },
          upper_bound: { anyOf: [{ type: 'number' }, { type: 'null' }] },
        },
      },
    },
  };
  const record = (formOf('doe_sampler', undefined, doe)[0] as Extract<Field, { kind: 'list' }>).item as Extract<Field, { kind: 'record' }>;
  const shown = (rec: Record<string, unknown>) => visibleFields(record.fields, rec).map((f) => f.key);
  it('starts a new variable continuous with bounds', () => {
    expect(isDomainRecord(record.fields)).toBe(true);
    expect(defaultOf(record)).toEqual({ name: '', domain: 'continuous', lower_bound: 0, upper_bound: 1 });
  });
  it('shows and keeps what each domain takes', () => {
    const v = { name: 'm', domain: 'continuous', lower_bound: 2, upper_bound: 5 };
    expect(shown(v)).toEqual(['name', 'domain', 'lower_bound', 'upper_bound']);
    const cat = withDomain(v, 'categorical');
    expect(cat).toEqual({ name: 'm', domain: 'categorical', levels: ['', ''] });
    expect(shown(cat)).toEqual(['name', 'domain', 'levels']);
    expect(withDomain({ ...cat, levels: ['a', 'b', 'c'] }, 'categorical').levels).toEqual(['a', 'b', 'c']);
    expect(withDomain({ ...cat, levels: ['a'] }, 'integer')).toEqual({ name: 'm', domain: 'integer', lower_bound: 0, upper_bound: 1 });
    expect(withDomain({ ...v, domain: 'integer' }, 'continuous')).toEqual(v);
  });
});
