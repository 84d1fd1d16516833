// Parameter pickers: which configuration fields take parameter ids (or
// variable names), where their choices come from, and the defaults the editor
// fills in once the data a node will get is known. The choices are what the
// service says the node's inputs will carry; nothing here guesses columns.
import type { NodeRegistryInfo } from '../api/types';

export type ColumnRole = 'design_variable' | 'objective' | 'constraint' | 'evaluation' | 'flag';
export interface Column { param_id: number; name: string; role: ColumnRole; unit?: string | null }
export type SourceState = 'available' | 'not_run' | 'not_connected' | 'no_columns';

// What one input of a node will carry.
export interface InputChoices {
  input: string;
  state: SourceState;
  message: string;
  sourceNodeId: string | null;
  sourceName: string | null;
  columns: Column[];
}
export type NodeChoices = Record<string, InputChoices>;

const EVALUATION_ROLES: ColumnRole[] = ['objective', 'constraint', 'evaluation'];

export const ROLE_LABEL: Record<ColumnRole, string> = {
  design_variable: 'variable', objective: 'objective', constraint: 'constraint', evaluation: 'evaluation', flag: 'flag',
};

// A field that picks parameters: ids of one input's columns of some roles,
// one id or a list of ids, or variable names (the keys of a bounds map).
export interface PickerRule { roles: ColumnRole[]; by: 'id' | 'name'; many: boolean }

// The last member of a field path without list indices: "objectives.0.eval_param_id" → "eval_param_id".
const memberOf = (path: string) => path.split('.').filter((p) => !/^\d+$/.test(p)).at(-1) ?? path;

export function pickerOf(path: string): PickerRule | null {
  switch (memberOf(path)) {
    case 'evaluation_param_ids': return { roles: EVALUATION_ROLES, by: 'id', many: true };
    case 'input_param_ids': return { roles: ['design_variable'], by: 'id', many: true };
    case 'eval_param_id': return { roles: EVALUATION_ROLES, by: 'id', many: false };
    case 'variable_bounds': return { roles: ['design_variable'], by: 'name', many: true };
    default: return null;
  }
}

// The input whose data a node's parameter fields refer to: the training data
// of a surrogate, the surrogate of a node that uses one, else the first input.
export function parameterInputOf(info: NodeRegistryInfo | undefined): string | null {
  const inputs = Object.keys(info?.input_schema ?? {});
  for (const preferred of ['train_dataset', 'surrogate']) if (inputs.includes(preferred)) return preferred;
  return inputs[0] ?? null;
}

export const isSurrogateTrainer = (info: NodeRegistryInfo | undefined) =>
  Object.hasOwn(info?.input_schema ?? {}, 'train_dataset');

export function columnsFor(choices: InputChoices | undefined, rule: PickerRule): Column[] {
  return (choices?.columns ?? []).filter((c) => rule.roles.includes(c.role));
}

// The configuration with the defaults the data now allows, or null when none
// applies. Only empty settings are filled: a choice the user made stays.
// A surrogate trains every objective and constraint of its data (every
// evaluation when none is marked); an optimiser seeks the surrogate's
// objectives, minimised.
export function defaultsFor(info: NodeRegistryInfo | undefined, config: Record<string, unknown>,
  choices: NodeChoices): Record<string, unknown> | null {
  const input = parameterInputOf(info);
  const data = input ? choices[input] : undefined;
  if (!data || data.state !== 'available') return null;
  const empty = (v: unknown) => v === undefined || v === null || (Array.isArray(v) && v.length === 0);
  if (isSurrogateTrainer(info) && 'evaluation_param_ids' in config && empty(config.evaluation_param_ids)) {
    const marked = data.columns.filter((c) => c.role === 'objective' || c.role === 'constraint');
    const picked = marked.length > 0 ? marked : data.columns.filter((c) => c.role === 'evaluation');
    if (picked.length === 0) return null;
    return { ...config, evaluation_param_ids: picked.map((c) => c.param_id) };
  }
  if (input === 'surrogate' && 'objectives' in config && empty(config.objectives)) {
    const objectives = data.columns.filter((c) => c.role === 'objective');
    if (objectives.length === 0) return null;
    return { ...config, objectives: objectives.map((c) => ({ eval_param_id: c.param_id, direction: 'minimize' })) };
  }
  return null;
}

// Whether a node has settings that its data could fill (before asking for the data).
export function wantsDefaults(info: NodeRegistryInfo | undefined, config: Record<string, unknown>): boolean {
  const empty = (v: unknown) => v === undefined || v === null || (Array.isArray(v) && v.length === 0);
  if (isSurrogateTrainer(info)) return 'evaluation_param_ids' in config && empty(config.evaluation_param_ids);
  return parameterInputOf(info) === 'surrogate' && 'objectives' in config && empty(config.objectives);
}

// The service's answer about a node's inputs, as the pickers use it.
export interface InputColumnsAnswer {
  node_id: string;
  inputs: {
    input_key: string; state: SourceState; message: string;
    source_node_id?: string | null; source_node_name?: string | null;
    columns: { param_id: number; name: string; role: ColumnRole; unit?: string | null }[];
  }[];
}

export function choicesOfAnswer(a: InputColumnsAnswer): NodeChoices {
  const out: NodeChoices = {};
  for (const i of a.inputs) {
    // An input fed by several sources offers what they hold together; the
    // first source that has not run speaks for the input.
    const cur = out[i.input_key];
    const entry: InputChoices = {
      input: i.input_key, state: i.state, message: i.message,
      sourceNodeId: i.source_node_id ?? null, sourceName: i.source_node_name ?? null,
      columns: i.columns.map((c) => ({ param_id: c.param_id, name: c.name, role: c.role, unit: c.unit ?? null })),
    };
    if (!cur) out[i.input_key] = entry;
    else if (cur.state === 'available' && entry.state === 'available') cur.columns.push(...entry.columns);
    else if (cur.state === 'available') out[i.input_key] = entry;
  }
  return out;
}

// A surrogate's own answers about its training data replace the generic
// listing of that input: they are what its training will use.
export function withSurrogateChoices(choices: NodeChoices,
  evaluations: { param_id: number; name: string; is_objective: boolean; is_constraint: boolean }[],
  variables: { param_id: number; name: string }[]): NodeChoices {
  const train = choices.train_dataset;
  if (!train) return choices;
  const columns: Column[] = [
    ...variables.map((v) => ({ param_id: v.param_id, name: v.name, role: 'design_variable' as const })),
    ...evaluations.map((e) => ({
      param_id: e.param_id, name: e.name,
      role: (e.is_objective ? 'objective' : e.is_constraint ? 'constraint' : 'evaluation') as ColumnRole,
    })),
  ];
  return { ...choices, train_dataset: { ...train, columns } };
}

// Port types as a user reads them: "Union[DataSet, NoneType]" → "DataSet or nothing".
export function readableType(text: string): string {
  const t = text.trim();
  const inner = (s: string) => s.slice(s.indexOf('[') + 1, -1);
  const split = (s: string) => {
    const parts: string[] = [];
    let depth = 0, start = 0;
    for (let i = 0; i < s.length; ++i) {
      if (s[i] === '[') depth++;
      else if (s[i] === ']') depth--;
      else if (s[i] === ',' && depth === 0) { parts.push(s.slice(start, i)); start = i + 1; }
    }
    parts.push(s.slice(start));
    return parts.map((p) => p.trim());
  };
  if (t === 'NoneType' || t === 'None') return 'nothing';
  if (t === 'Any') return 'anything';
  if (/^Optional\[.*\]$/.test(t)) return `${readableType(inner(t))} or nothing`;
  if (/^Union\[.*\]$/.test(t)) {
    const parts = split(inner(t));
    const named = parts.filter((p) => p !== 'NoneType' && p !== 'None').map(readableType);
    const text = named.join(' or ');
    return named.length < parts.length ? `${text} or nothing` : text;
  }
  if (/^(list|List)\[.*\]$/.test(t)) return `list of ${readableType(inner(t))}`;
  if (/^(dict|Dict)\[.*\]$/.test(t)) {
    const [k, v] = split(inner(t));
    return `map of ${readableType(k ?? '')} to ${readableType(v ?? '')}`;
  }
  return t;
}
