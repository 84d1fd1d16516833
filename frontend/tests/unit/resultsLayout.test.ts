import { describe, expect, it } from 'vitest';
import { DEFAULT_RESULTS_LAYOUT, readResultsLayout } from '../../src/ui/resultsLayout';
import { routeOf } from '../../src/ui/routes';

describe('stored results layout', () => {
  it.each<[string | null, object]>([
    [null, DEFAULT_RESULTS_LAYOUT],
    ['not json', DEFAULT_RESULTS_LAYOUT],
    ['[0.3]', DEFAULT_RESULTS_LAYOUT],
    ['{"share": 0.3, "maximised": true, "tab": "plots"}', { share: 0.3, maximised: true, tab: 'plots' }],
    // Out of range is brought back into it; what is not a number or a flag falls back.
    ['{"share": 7}', { share: 0.95, maximised: false }],
    ['{"share": -1, "maximised": "yes"}', { share: 0.15, maximised: false }],
    ['{"share": "half", "tab": 3}', { share: DEFAULT_RESULTS_LAYOUT.share, maximised: false }],
  ])('%s', (text, layout) => {
    expect(readResultsLayout(text)).toEqual(layout);
  });
});

describe('results tab address', () => {
  it.each([
    ['#/workflows/wf%201/results/node_2?output=front%20set', { page: 'results', workflowId: 'wf 1', nodeId: 'node_2', outputKey: 'front set' }],
    ['#/workflows/wf/results/n', { page: 'results', workflowId: 'wf', nodeId: 'n', outputKey: null }],
    ['#/workflows/wf', { page: 'editor', workflowId: 'wf' }],
    ['#/workflows/wf/results/', { page: 'list' }],
  ])('%s', (hash, route) => {
    expect(routeOf(hash)).toEqual(route);
  });
});
