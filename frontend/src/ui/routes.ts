// Places of the app live in the URL's hash, so reload and back work.
export type Route = { page: 'list' } | { page: 'editor'; workflowId: string } | { page: 'pools' } | { page: 'settings' }
  | { page: 'results'; workflowId: string; nodeId: string; outputKey: string | null };

export function routeOf(hash: string): Route {
  const m = /^#\/workflows\/([^/]+)$/.exec(hash);
  if (m) return { page: 'editor', workflowId: decodeURIComponent(m[1]) };
  // A results area popped out into a tab of its own.
  const r = /^#\/workflows\/([^/]+)\/results\/([^/?]+)(?:\?output=([^&]*))?$/.exec(hash);
  if (r) return { page: 'results', workflowId: decodeURIComponent(r[1]), nodeId: decodeURIComponent(r[2]), outputKey: r[3] ? decodeURIComponent(r[3]) : null };
  if (hash === '#/pools') return { page: 'pools' };
  if (hash === '#/settings') return { page: 'settings' };
  return { page: 'list' };
}

export const workflowHref = (id: string) => `#/workflows/${encodeURIComponent(id)}`;
export const openWorkflow = (id: string) => { location.hash = workflowHref(id); };

// The workflow last open in the editor: where the design-pool page adds its
// import nodes unless the user picks another.
let lastOpened: string | null = null;
export const rememberOpenWorkflow = (id: string) => { lastOpened = id; };
export const lastOpenWorkflow = () => lastOpened;
