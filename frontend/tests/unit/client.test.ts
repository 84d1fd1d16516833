// The API client against recorded answers of the service: what reaches the
// user when a request fails, and how the service's answers are read.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, ApiError, parseServiceJson, request, uiGetJson } from '../../src/api/client';

function answer(status: number, body: string) {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(body || null, { status, statusText: status === 404 ? 'Not Found' : '' });
  }));
  return calls;
}
afterEach(() => vi.unstubAllGlobals());

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (e) {
    if (e instanceof ApiError) return e;
    throw e;
  }
  throw new Error('the request did not fail');
}

describe('failures carry the service detail', () => {
  it('a text detail, with the findings of a refused configuration at their fields', async () => {
    answer(400, JSON.stringify({ detail: "Failed to add node: 2 validation errors\nvariables.0.lower_bound\n  Input should be a valid number\nn_samples\n  Value error, n_samples must be between 1 and 10000000" }));
    const e = await failure(api.addNode('w', 'doe_sampler', {}));
    expect(e.status).toBe(400);
    expect(e.message).toMatch(/^Failed to add node: 2 validation errors/);
    expect(e.findings).toEqual([
      { path: 'variables.0.lower_bound', message: 'Input should be a valid number' },
      { path: 'n_samples', message: 'Value error, n_samples must be between 1 and 10000000' },
    ]);
  });

  it('a 422 list detail, locations without "body" and "config"', async () => {
    answer(422, JSON.stringify({ detail: [
      { type: 'string_type', loc: ['body', 'node_type'], msg: 'Input should be a valid string' },
      { type: 'missing', loc: ['body', 'config', 'expression'], msg: 'Field required' },
    ] }));
    const e = await failure(api.addNode('w', 'x', {}));
    expect(e.findings).toEqual([{ path: 'node_type', message: 'Input should be a valid string' }, { path: 'expression', message: 'Field required' }]);
    expect(e.message).toBe('node_type: Input should be a valid string; expression: Field required');
  });

  it.each([
    [404, '{"detail": "Workflow \'w\' not found"}', "Workflow 'w' not found"],
    [502, '<html>Bad gateway</html>', '<html>Bad gateway</html>'],
    [500, '', '500'],
  ])('status %i answers a readable message', async (status, body, message) => {
    answer(status, body);
    expect((await failure(api.getWorkflow('w'))).message).toContain(message);
  });

  it('an unreachable service', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('Failed to fetch'); }));
    const e = await failure(api.listWorkflows());
    expect(e.status).toBe(0);
    expect(e.message).toMatch(/cannot be reached/);
  });
});

describe('requests', () => {
  it('sends JSON bodies with their content type and ids escaped in the path', async () => {
    const calls = answer(200, '{"node_id": "n"}');
    await api.updateNodeConfig('w 1', 'n/2', { expression: 'x > 1' });
    expect(calls[0].url).toBe('/workflows/w%201/nodes/n%2F2');
    expect(calls[0].init.method).toBe('PATCH');
    expect(new Headers(calls[0].init.headers).get('Content-Type')).toBe('application/json');
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ config: { expression: 'x > 1' } });
  });

  it('removes a connection by its query parameters', async () => {
    const calls = answer(200, '{}');
    await api.removeConnection('w', { source_node_id: 'a', target_node_id: 'b', source_output_key: 'train', target_input_key: 'dataset' });
    expect(calls[0].init.method).toBe('DELETE');
    expect(calls[0].url).toBe('/workflows/w/connections?source_node_id=a&target_node_id=b&source_output_key=train&target_input_key=dataset');
  });

  it('stores UI values as JSON text and reads a missing key as nothing', async () => {
    const calls = answer(201, '{"key": "settings", "data": "{}"}');
    await api.uiPut('settings', { theme: 'dark' });
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ data: '{"theme":"dark"}' });
    answer(404, '{"detail": "UI data with key \'layout.w\' not found"}');
    expect(await uiGetJson('layout.w')).toBeNull();
    answer(500, '{"detail": "boom"}');
    await expect(uiGetJson('layout.w')).rejects.toThrow('boom');
  });

  it('reads missing values written as NaN, and leaves strings alone', async () => {
    expect(parseServiceJson('{"data": [[1.0, NaN, -Infinity, Infinity]], "name": "NaN and Infinity"}'))
      .toEqual({ data: [[1, null, null, null]], name: 'NaN and Infinity' });
    answer(200, '{"v": NaN}');
    expect(await request('GET', '/x')).toEqual({ v: null });
  });
});
