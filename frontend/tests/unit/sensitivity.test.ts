import { describe, expect, it } from 'vitest';
import { sensitivityOf } from '../../src/views/SensitivityChart';

describe('sensitivityOf', () => {
  it('reads the Sobol indices per evaluation in the inputs order, null half-widths kept as null', () => {
    const s = sensitivityOf({
      method: 'sobol', variable_names: ['b', 'a'], evaluation_names: ['f'],
      indices: { a: { f: { S1: 0.2, S1_conf: 0.01, ST: 0.25, ST_conf: null } }, b: { f: { S1: 0.7, S1_conf: 0.02, ST: 0.75, ST_conf: 0.03 } } },
    });
    expect(s?.variables).toEqual(['b', 'a']);
    expect(s?.evaluations[0].bars.map((b) => b.name)).toEqual(['S1', 'ST']);
    expect(s?.evaluations[0].bars[0].values).toEqual([0.7, 0.2]);
    expect(s?.evaluations[0].bars[1].conf).toEqual([0.03, null]);
  });

  it('reads Morris effects, and nothing from other metadata', () => {
    const m = sensitivityOf({ method: 'morris', variable_names: ['x'], evaluation_names: ['g'], indices: { x: { g: { mu_star: 4, mu_star_conf: 0.5, sigma: 0 } } } });
    expect(m?.evaluations[0].bars.map((b) => [b.name, b.values[0]])).toEqual([['mu*', 4], ['sigma', 0]]);
    expect(sensitivityOf({ algorithm: 'nsga2' })).toBeNull();
    expect(sensitivityOf(null)).toBeNull();
  });
});
