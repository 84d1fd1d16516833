// The service's HTTP API as typed functions. Every failure becomes an
// ApiError carrying the service's own `detail` text, so the page can always
// say what went wrong.
import type * as T from './types';

export interface Finding { path: string; message: string }

export class ApiError extends Error {
  readonly status: number;
  // Field-level findings: from a 422 body's list, or from the lines of a
  // refused node configuration ("<field path>\n  <message>").
  readonly findings: Finding[];
  constructor(status: number, message: string, findings: Finding[] = []) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.findings = findings;
  }
}

// Request validation answers a list of {loc, msg}; the leading "body" of a
// location names the request body itself and is not part of the field path.
function findingsOfList(detail: T.ValidationError[]): Finding[] {
  return detail.map((d) => {
    const loc = d.loc.slice(d.loc[0] === 'body' ? 1 : 0);
    // A node request's configuration lives under "config".
    if (loc[0] === 'config') loc.shift();
    return { path: loc.join('.'), message: d.msg };
  });
}

// "Failed to add node: 2 validation errors\nvariables.0.name\n  Field required\n..."
export function findingsOfText(detail: string): Finding[] {
  const lines = detail.split('\n');
  if (!/\d+ validation errors?$/.test(lines[0] ?? '')) return [];
  const out: Finding[] = [];
  for (let i = 1; i + 1 < lines.length; i += 2) {
    if (lines[i].startsWith(' ') || !lines[i + 1].startsWith('  ')) break;
    out.push({ path: lines[i].trim(), message: lines[i + 1].trim() });
  }
  return out;
}

export function errorOfBody(status: number, statusText: string, body: unknown): ApiError {
  const detail = (body as { detail?: unknown } | null)?.detail;
  if (typeof detail === 'string') return new ApiError(status, detail, findingsOfText(detail));
  if (Array.isArray(detail)) {
    const findings = findingsOfList(detail as T.ValidationError[]);
    const text = findings.map((f) => (f.path ? `${f.path}: ${f.message}` : f.message)).join('; ');
    return new ApiError(status, text || `${status} ${statusText}`, findings);
  }
  return new ApiError(status, `${status} ${statusText}`.trim());
}

// The service writes missing values as NaN (and infinities as Infinity),
// which JSON.parse refuses: read them as null, outside strings only.
export function parseServiceJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch (e) {
    if (!/NaN|Infinity/.test(text)) throw e;
    const fixed = text.replace(/"(?:[^"\\]|\\.)*"|-?Infinity|NaN/g, (m) => (m[0] === '"' ? m : 'null'));
    return JSON.parse(fixed);
  }
}

// A body given as `text` goes as it is (a document read from a file), any other as its JSON text.
export async function request<R>(method: string, path: string, body?: unknown, text?: string): Promise<R> {
  let res: Response;
  try {
    const sent = text ?? (body === undefined ? undefined : JSON.stringify(body));
    res = await fetch(path, {
      method,
      headers: sent === undefined ? {} : { 'Content-Type': 'application/json' },
      body: sent,
    });
  } catch (e) {
    throw new ApiError(0, `The service cannot be reached (${(e as Error).message})`);
  }
  const answer = await res.text();
  let parsed: unknown = null;
  if (answer) {
    try {
      parsed = parseServiceJson(answer);
    } catch {
      if (!res.ok) throw new ApiError(res.status, answer.slice(0, 300));
      throw new ApiError(res.status, 'The service answered something that is not JSON');
    }
  }
  if (!res.ok) throw errorOfBody(res.status, res.statusText, parsed);
  return parsed as R;
}

const enc = encodeURIComponent;
const wf = (id: string) => `/workflows/${enc(id)}`;
const node = (w: string, n: string) => `${wf(w)}/nodes/${enc(n)}`;

export const api = {
  listWorkflows: () => request<T.WorkflowResponse[]>('GET', '/workflows/'),
  createWorkflow: (name: string, description?: string) =>
    request<T.WorkflowResponse>('POST', '/workflows/', { name, description: description ?? null }),
  getWorkflow: (id: string) => request<T.WorkflowResponse>('GET', wf(id)),
  renameWorkflow: (id: string, name: string) => request<T.WorkflowResponse>('PATCH', wf(id), { name }),
  deleteWorkflow: (id: string) => request<unknown>('DELETE', wf(id)),

  listNodes: (w: string) => request<T.NodeResponse[]>('GET', `${wf(w)}/nodes`),
  getNode: (w: string, n: string) => request<T.NodeResponse>('GET', node(w, n)),
  addNode: (w: string, nodeType: string, config: Record<string, unknown>) =>
    request<T.NodeResponse>('POST', `${wf(w)}/nodes`, { node_type: nodeType, config }),
  updateNodeConfig: (w: string, n: string, config: Record<string, unknown>) =>
    request<T.NodeResponse>('PATCH', node(w, n), { config }),
  removeNode: (w: string, n: string) => request<unknown>('DELETE', node(w, n)),
  nodeOutput: (w: string, n: string, key: string) =>
    request<T.NodeOutputResponse>('GET', `${node(w, n)}/outputs?output_key=${enc(key)}`),
  nodeCache: (w: string, n: string) => request<T.NodeCacheInfo>('GET', `${node(w, n)}/cache`),
  clearNodeCache: (w: string, n: string) => request<unknown>('DELETE', `${node(w, n)}/cache`),
  inputColumns: (w: string, n: string) => request<T.InputColumnsResponse>('GET', `${node(w, n)}/input-columns`),
  outputPreview: (w: string, n: string, key: string) => request<T.OutputPreview>('GET', `${node(w, n)}/outputs/${enc(key)}/preview?rows=5`),
  compatibleConnections: (w: string, n: string) =>
    request<T.CompatibleConnectionResponse[]>('GET', `${node(w, n)}/compatible-connections`),

  listConnections: (w: string) => request<T.NodeConnection[]>('GET', `${wf(w)}/connections`),
  addConnection: (w: string, c: T.ConnectionRequest) => request<unknown>('POST', `${wf(w)}/connections`, c),
  removeConnection: (w: string, c: T.ConnectionRequest) =>
    request<unknown>('DELETE', `${wf(w)}/connections?${new URLSearchParams({
      source_node_id: c.source_node_id, target_node_id: c.target_node_id,
      source_output_key: c.source_output_key ?? 'output', target_input_key: c.target_input_key ?? 'input',
    })}`),
  validateConnection: (w: string, c: T.ConnectionRequest) =>
    request<T.ConnectionValidationResponse>('POST', `${wf(w)}/connections/validate`, c),

  workflowStatus: (w: string) => request<T.ExecutionStatus>('GET', `${wf(w)}/status`),
  executeBackground: (w: string) =>
    request<T.BackgroundExecutionResponse>('POST', `/tasks/workflows/${enc(w)}/execute-background`, { parallel: true }),
  executeNodeBackground: (w: string, n: string) =>
    request<T.BackgroundExecutionResponse>('POST', `/tasks/workflows/${enc(w)}/nodes/${enc(n)}/execute-background`),
  getTask: (id: string) => request<T.TaskResponse>('GET', `/tasks/${enc(id)}`),
  cancelTask: (id: string) => request<unknown>('POST', `/tasks/${enc(id)}/cancel`),

  // Documents and history. A download is a link: the browser saves the answer as it comes.
  downloadHref: (w: string, n: string, key: string, format: 'csv' | 'json') =>
    `${node(w, n)}/outputs/${enc(key)}/download?format=${format}`,
  exportHref: (w: string, withData: boolean) => `${wf(w)}/export${withData ? '?include_data=true' : ''}`,
  importWorkflow: (documentText: string, name?: string) =>
    request<T.WorkflowResponse>('POST', `/workflows/import${name ? `?name=${enc(name)}` : ''}`, undefined, documentText),
  listVersions: (w: string, offset = 0, limit = 50) =>
    request<T.WorkflowVersionList>('GET', `${wf(w)}/versions?offset=${offset}&limit=${limit}`),
  versionDiff: (w: string, n: number, against?: number) =>
    request<T.WorkflowDiff>('GET', `${wf(w)}/versions/${n}/diff${against === undefined ? '' : `?against=${against}`}`),
  restoreVersion: (w: string, n: number) => request<T.WorkflowResponse>('POST', `${wf(w)}/versions/${n}/restore`),

  registry: () => request<T.GroupedNodeRegistry>('GET', '/noderegistry'),

  uiGet: (key: string) => request<T.UIDataResponse>('GET', `/ui-store/${enc(key)}`),
  // POST creates or replaces.
  uiPut: (key: string, data: unknown) => request<T.UIDataResponse>('POST', `/ui-store/${enc(key)}`, { data: JSON.stringify(data) }),
  uiDelete: (key: string) => request<unknown>('DELETE', `/ui-store/${enc(key)}`),

  designPools: () => request<T.DesignPoolListItem[]>('GET', '/zalvekproxy/designpool'),
  designPoolInfo: (runid: number) => request<T.DesignPoolInfo>('GET', `/zalvekproxy/designpool/${runid}/info`),

  surrogates: () => request<T.SurrogateNodeInfo[]>('GET', '/surrogates/list'),
  predictedVsActual: (w: string, nodeType: string, n: string) =>
    request<T.PredictedVsActual>('GET', `${wf(w)}/${enc(nodeType)}/${enc(n)}/predicted-vs-actual`),
  evaluationChoices: (w: string, nodeType: string, n: string) =>
    request<T.EvaluationChoices>('GET', `${wf(w)}/${enc(nodeType)}/${enc(n)}/evaluation-choices`),
  inputChoices: (w: string, nodeType: string, n: string) =>
    request<T.SurrogateInputVariables>('GET', `${wf(w)}/${enc(nodeType)}/${enc(n)}/input-choices`),
  checkExpression: (w: string, nodeType: string, n: string, expression: string) =>
    request<T.ExpressionCheck>('POST', `${wf(w)}/${enc(nodeType)}/${enc(n)}/check-expression`, { expression }),
  listTasks: (w: string) => request<T.TaskListResponse>('GET', `/tasks/list?workflow_id=${enc(w)}`),
  surrogateInputs: (w: string, nodeType: string, n: string) =>
    request<T.SurrogateInputVariables>('GET', `${wf(w)}/${enc(nodeType)}/${enc(n)}/input-variables`),
  evaluateSurrogate: (w: string, nodeType: string, n: string, variables: Record<string, number>) =>
    request<T.SurrogateEvaluation>('POST', `${wf(w)}/${enc(nodeType)}/${enc(n)}/evaluate?include_std=true`, { variables }),
};

// A UI-store read that treats a missing key as "nothing stored yet".
// The stored text under a key, or null when nothing is stored there.
export async function uiGetText(key: string): Promise<string | null> {
  try {
    return (await api.uiGet(key)).data;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}

export async function uiGetJson<V>(key: string): Promise<V | null> {
  const text = await uiGetText(key);
  return text === null ? null : JSON.parse(text) as V;
}

export function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
