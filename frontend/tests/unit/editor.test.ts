// The editor's store actions and parameter pickers against recorded answers
// of the service: which fields pick parameters, the defaults a surrogate and
// an optimiser get from their data, a run found again after a reload, and how
// a finished run reads.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { NodeRegistryInfo, NodeResponse, TaskResponse } from '../../src/api/types';
import {
  choicesOfAnswer, columnsFor, defaultsFor, pickerOf, readableType, wantsDefaults, withSurrogateChoices,
  type InputColumnsAnswer,
} from '../../src/editor/columns';
import { loadChoices } from '../../src/editor/choices';
import { asName, completionsFor, markSegments, wordAt } from '../../src/editor/expressionCheck';
import { uniqueName } from '../../src/editor/names';
import { tidyLayout } from '../../src/editor/tidy';
import { activeTaskOf, findActiveTask, initialRun, outcomeOf, runReducer, withNames } from '../../src/editor/runStore';

const info = (node_type: string, inputs: Record<string, string>) =>
  ({ node_type, name: node_type, input_schema: inputs, output_schema: { output: 'DataSet' } }) as unknown as NodeRegistryInfo;
const gp = info('gaussian_process_surrogate', { train_dataset: 'DataSet', val_dataset: 'Union[DataSet, NoneType]' });
const optimiser = info('surrogate_optimizer', { surrogate: 'Surrogate', seed_designs: 'Union[DataSet, NoneType]' });

// GET /workflows/w/nodes/n/input-columns of a surrogate fed by a calculator that ran.
const recorded: InputColumnsAnswer = {
  node_id: 'node_aaaaaaaaaaaa',
  inputs: [
    { input_key: 'train_dataset', state: 'available', message: "4 columns from 'Calculator'",
      source_node_id: 'node_bbbbbbbbbbbb', source_node_name: 'Calculator', columns: [
        { param_id: 1, name: 'x1', role: 'design_variable', unit: 'm' },
        { param_id: 2, name: 'x2', role: 'design_variable', unit: null },
        { param_id: 3, name: 'branin', role: 'objective' },
        { param_id: 4, name: 'mass', role: 'constraint' },
        { param_id: 5, name: 'note', role: 'evaluation' },
      ] },
    { input_key: 'val_dataset', state: 'not_connected', message: "Nothing is connected to 'val_dataset'", columns: [] },
  ],
};

afterEach(() => vi.unstubAllGlobals());

describe('parameter pickers', () => {
  it.each([
    ['evaluation_param_ids', { many: true, by: 'id', roles: ['objective', 'constraint', 'evaluation'] }],
    ['input_param_ids', { many: true, by: 'id', roles: ['design_variable'] }],
    ['objectives.0.eval_param_id', { many: false, by: 'id', roles: ['objective', 'constraint', 'evaluation'] }],
    ['constraints.12.eval_param_id', { many: false, by: 'id', roles: ['objective', 'constraint', 'evaluation'] }],
    ['variable_bounds', { many: true, by: 'name', roles: ['design_variable'] }],
    ['name', null],
    ['objectives.0.direction', null],
  ])('%s', (path, rule) => {
    expect(pickerOf(path)).toEqual(rule);
  });

  it('lists the columns of the picked roles by name, and an input that is not connected says so', () => {
    const choices = choicesOfAnswer(recorded);
    expect(columnsFor(choices.train_dataset, pickerOf('input_param_ids')!).map((c) => c.name)).toEqual(['x1', 'x2']);
    expect(columnsFor(choices.train_dataset, pickerOf('evaluation_param_ids')!).map((c) => c.param_id)).toEqual([3, 4, 5]);
    expect(choices.val_dataset).toMatchObject({ state: 'not_connected', columns: [] });
  });

  it("a surrogate's own choices replace the listing of its training input", async () => {
    const calls: string[] = [];
    vi.stubGlobal('fetch', vi.fn(async (url: string) => {
      calls.push(url);
      const body = url.endsWith('/input-columns') ? recorded
        : url.endsWith('/evaluation-choices') ? { evaluations: [{ param_id: 3, name: 'branin', is_objective: true, is_constraint: false }], n_evaluations: 1 }
          : { variables: [{ param_id: 1, name: 'x1', lower_bound: -5, upper_bound: 10, dbid: null }], n_variables: 1 };
      return new Response(JSON.stringify(body), { status: 200 });
    }));
    const node = { node_id: 'node_aaaaaaaaaaaa', node_type: 'gaussian_process_surrogate' } as NodeResponse;
    const choices = await loadChoices('w', node, gp);
    expect(calls).toEqual([
      '/workflows/w/nodes/node_aaaaaaaaaaaa/input-columns',
      '/workflows/w/gaussian_process_surrogate/node_aaaaaaaaaaaa/evaluation-choices',
      '/workflows/w/gaussian_process_surrogate/node_aaaaaaaaaaaa/input-choices',
    ]);
    expect(choices.train_dataset.columns).toEqual([
      { param_id: 1, name: 'x1', role: 'design_variable' }, { param_id: 3, name: 'branin', role: 'objective' },
    ]);
  });

  it('asks no surrogate endpoint while the training data has not run', async () => {
    const notRun: InputColumnsAnswer = { node_id: 'n', inputs: [{ input_key: 'train_dataset', state: 'not_run',
      message: "'DOE Sampler' has not run yet: run it to list its columns", source_node_id: 's', source_node_name: 'DOE Sampler', columns: [] }] };
    const fetch = vi.fn(async () => new Response(JSON.stringify(notRun), { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    const choices = await loadChoices('w', { node_id: 'n', node_type: 'gaussian_process_surrogate' } as NodeResponse, gp);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(choices.train_dataset).toMatchObject({ state: 'not_run', sourceName: 'DOE Sampler' });
  });
});

describe('defaults from the data', () => {
  const choices = choicesOfAnswer(recorded);
  it('a surrogate trains every objective and constraint of its data', () => {
    const config = { name: 'GP', evaluation_param_ids: [], input_param_ids: [] };
    expect(wantsDefaults(gp, config)).toBe(true);
    expect(defaultsFor(gp, config, choices)).toEqual({ ...config, evaluation_param_ids: [3, 4] });
  });
  it('every evaluation when none is marked', () => {
    const unmarked = withSurrogateChoices(choices, [{ param_id: 7, name: 'drag', is_objective: false, is_constraint: false }], []);
    expect(defaultsFor(gp, { evaluation_param_ids: [] }, unmarked)).toEqual({ evaluation_param_ids: [7] });
  });
  it("the user's own choice stays, and nothing is filled before the data is known", () => {
    expect(wantsDefaults(gp, { evaluation_param_ids: [5] })).toBe(false);
    expect(defaultsFor(gp, { evaluation_param_ids: [5] }, choices)).toBeNull();
    expect(defaultsFor(gp, { evaluation_param_ids: [] }, { train_dataset: { ...choices.train_dataset, state: 'not_run', columns: [] } })).toBeNull();
  });
  it("an optimiser seeks the surrogate's objectives, minimised", () => {
    const fromSurrogate = { surrogate: { ...choices.train_dataset, input: 'surrogate' } };
    expect(defaultsFor(optimiser, { objectives: [], constraints: null }, fromSurrogate))
      .toEqual({ objectives: [{ eval_param_id: 3, direction: 'minimize' }], constraints: null });
    expect(defaultsFor(optimiser, { objectives: [{ eval_param_id: 4, direction: 'maximize' }] }, fromSurrogate)).toBeNull();
  });
});

describe('port types as a user reads them', () => {
  it.each([
    ['DataSet', 'DataSet'],
    ['Union[DataSet, NoneType]', 'DataSet or nothing'],
    ['Optional[Surrogate]', 'Surrogate or nothing'],
    ['list[DataSet]', 'list of DataSet'],
    ['Union[DataSet, Surrogate]', 'DataSet or Surrogate'],
    ['Dict[str, list[DataSet]]', 'map of str to list of DataSet'],
    ['Any', 'anything'],
  ])('%s', (text, readable) => expect(readableType(text)).toBe(readable));
});

const task = (over: Partial<TaskResponse>): TaskResponse =>
  ({ task_id: 't1', task_type: 'workflow_execution', workflow_id: 'w', status: 'running', created_at: '', progress: 40, ...over }) as TaskResponse;
const node = (node_id: string, name: string, status: NodeResponse['status']) => ({ node_id, name, status }) as NodeResponse;

describe('the run the editor follows', () => {
  it('finds the pending or running task of the workflow again after a reload', async () => {
    // GET /tasks/list?workflow_id=w
    const list = { tasks: [task({ task_id: 'old', status: 'completed' }), task({ task_id: 'other', workflow_id: 'v' }),
      task({ task_id: 'now', status: 'running' })], total: 3 };
    const calls: string[] = [];
    vi.stubGlobal('fetch', vi.fn(async (url: string) => { calls.push(url); return new Response(JSON.stringify(list), { status: 200 }); }));
    expect((await findActiveTask('w'))?.task_id).toBe('now');
    expect(calls).toEqual(['/tasks/list?workflow_id=w']);
    expect(activeTaskOf([task({ status: 'failed' })], 'w')).toBeNull();
  });

  it('a new run clears the previous outcome; answers of another task change nothing', () => {
    let s = runReducer(initialRun, { type: 'started', task: task({}) });
    s = runReducer(s, { type: 'ended', task: task({ status: 'failed' }), outcome: { kind: 'failed', text: 'x', nodeIds: [] } });
    expect(s.outcome?.kind).toBe('failed');
    expect(runReducer(s, { type: 'progress', task: task({ task_id: 'zz', progress: 90 }) })).toBe(s);
    s = runReducer(s, { type: 'started', task: task({ task_id: 't2', status: 'pending' }) });
    expect(s).toEqual({ task: expect.objectContaining({ task_id: 't2' }), outcome: null });
  });

  it.each([
    ['cancelled', 'Task was cancelled', [], { kind: 'cancelled', text: 'Cancelled', nodeIds: [] }],
    ['failed', 'Missing required input: dataset', [node('node_111111111111', 'Calculator', 'failed'), node('node_222222222222', 'DOE', 'completed')],
      { kind: 'failed', text: "The run failed at 'Calculator': Missing required input: dataset", nodeIds: ['node_111111111111'] }],
    ['failed', "Source node 'node_222222222222' has no output key 'x'", [node('node_222222222222', 'DOE', 'completed')],
      { kind: 'failed', text: "The run failed: Source node 'DOE' has no output key 'x'", nodeIds: [] }],
  ])('a %s run (%s)', (status, message, nodes, outcome) => {
    expect(outcomeOf(task({ status: status as TaskResponse['status'], error_message: message }), nodes)).toEqual(outcome);
  });

  it('a run refused before any node ran names the nodes whose required input is not connected', () => {
    const ports: Record<string, Record<string, string>> = {
      calculator: { dataset: 'DataSet' }, gaussian_process_surrogate: { train_dataset: 'DataSet', val_dataset: 'Union[DataSet, NoneType]' },
    };
    const nodes = [{ node_id: 'node_c', node_type: 'calculator', name: 'Branin', status: 'pending' },
      { node_id: 'node_d', node_type: 'calculator', name: 'Mass', status: 'pending' },
      { node_id: 'node_g', node_type: 'gaussian_process_surrogate', name: 'GP', status: 'pending' }] as NodeResponse[];
    const wiring = { inputsOf: (t: string) => ports[t] ?? {}, connections: [{ target_node_id: 'node_d', target_input_key: 'dataset' }] };
    expect(outcomeOf(task({ status: 'failed', error_message: 'Missing required input: dataset' }), nodes, wiring))
      .toEqual({ kind: 'failed', text: "The run failed at 'Branin': Missing required input: dataset", nodeIds: ['node_c'] });
    // An optional input is never the one missing.
    expect(outcomeOf(task({ status: 'failed', error_message: 'Missing required input: val_dataset' }), nodes, wiring).nodeIds).toEqual([]);
  });

  it('names nodes by their names, leaving unknown ids alone', () => {
    expect(withNames("Input 'dataset' is connected to node 'node_7db7aaaaaaaa' and node_000000000000",
      [{ node_id: 'node_7db7aaaaaaaa', name: 'Split' }])).toBe("Input 'dataset' is connected to node 'Split' and node_000000000000");
  });
});

describe('expression fields around the service check', () => {
  it('marks the findings by code point, and a finding at the end after the text', () => {
    // "été" is three code points; the service's positions count them.
    expect(markSegments('été + nope', [{ start: 6, end: 10, message: 'm' }]))
      .toEqual([{ text: 'été + ', bad: false }, { text: 'nope', bad: true }]);
    expect(markSegments('x1 *', [{ start: 4, end: 4, message: 'ends early' }]))
      .toEqual([{ text: 'x1 *', bad: false }, { text: ' ', bad: true }]);
    expect(markSegments('😀a', [{ start: 1, end: 2, message: 'm' }])).toEqual([{ text: '😀', bad: false }, { text: 'a', bad: true }]);
  });

  const answer = { valid: true, findings: [], columns_known: true, columns_message: '', columns: ['x1', 'x2', 'Mass|kg'],
    functions: ['exp', 'max'], constants: ['e', 'pi'], keywords: [] };
  it.each([
    ['x', ['x1', 'x2']],
    ['E', ['exp(']],
    ['ma', ['Mass|kg', 'max(']],
    ['x1', []],
    ['', []],
  ])('completes %j', (word, texts) => {
    expect(completionsFor(word, answer).map((c) => c.text)).toEqual(texts);
  });

  it('finds the word at the caret and quotes filter names that are not plain words', () => {
    expect(wordAt('2 * Mass|k + 1', 10)).toEqual({ start: 4, word: 'Mass|k' });
    expect(wordAt('(x', 2)).toEqual({ start: 1, word: 'x' });
    expect(asName('no such', 'filter')).toBe('"no such"');
    expect(asName('Mass|kg', 'filter')).toBe('Mass|kg');
    expect(asName('no such', 'calculator')).toBe('no such');
  });
});

describe('names of copies', () => {
  it.each([
    ['Branin', [], 'Branin'],
    ['Branin', ['Branin'], 'Branin 2'],
    ['Branin', ['Branin', 'Branin 2'], 'Branin 3'],
    ['Branin 2', ['Branin 2', 'Branin 3'], 'Branin 4'],
    ['DOE 1999', ['DOE 1999'], 'DOE 2000'],
  ])('%s among %j', (name, taken, unique) => expect(uniqueName(name, new Set(taken))).toBe(unique));
});

describe('tidy layout', () => {
  it('puts every node one column right of its furthest source, in the order added', () => {
    // doe → calc → filter → split → gp ; doe → gp (a second, shorter way) ; note stands alone
    const c = (s: string, t: string) => ({ source_node_id: s, target_node_id: t });
    const placed = tidyLayout(['note', 'doe', 'gp', 'calc', 'filter', 'split'],
      [c('doe', 'calc'), c('calc', 'filter'), c('filter', 'split'), c('split', 'gp'), c('doe', 'gp')], { x: 0, y: 0 });
    expect(placed).toEqual({
      note: { x: 0, y: 0 }, doe: { x: 0, y: 170 }, calc: { x: 300, y: 0 }, filter: { x: 600, y: 0 }, split: { x: 900, y: 0 }, gp: { x: 1200, y: 0 },
    });
  });
  it('ignores connections to nodes it is not given', () => {
    expect(tidyLayout(['a'], [{ source_node_id: 'gone', target_node_id: 'a' }], { x: 0, y: 0 })).toEqual({ a: { x: 0, y: 0 } });
  });
});
