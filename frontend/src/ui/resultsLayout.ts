// How the results area of a workflow is laid out: its height (a share of the
// canvas column, so it fits any window), whether it fills the column, and the
// tab last shown. Kept per workflow in the UI store; a popped-out results tab
// follows the editor's selection over a broadcast channel.
import { api, uiGetText } from '../api/client';

export interface ResultsLayout {
  share: number; // of the canvas column's height, 0.15 to 0.95
  maximised: boolean;
  tab?: string;
}
export const DEFAULT_RESULTS_LAYOUT: ResultsLayout = { share: 0.52, maximised: false };
export const MIN_SHARE = 0.15, MAX_SHARE = 0.95;

const key = (workflowId: string) => `results.${workflowId}`;

export const clampShare = (s: number) => Math.min(MAX_SHARE, Math.max(MIN_SHARE, s));

// A stored layout as the area can use it; what is not usable falls back to the default.
export function readResultsLayout(text: string | null): ResultsLayout {
  if (text === null) return DEFAULT_RESULTS_LAYOUT;
  let v: unknown;
  try { v = JSON.parse(text); } catch { return DEFAULT_RESULTS_LAYOUT; }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return DEFAULT_RESULTS_LAYOUT;
  const o = v as Record<string, unknown>;
  const share = typeof o.share === 'number' && Number.isFinite(o.share) ? clampShare(o.share) : DEFAULT_RESULTS_LAYOUT.share;
  const layout: ResultsLayout = { share, maximised: o.maximised === true };
  return typeof o.tab === 'string' ? { ...layout, tab: o.tab } : layout;
}

export async function loadResultsLayout(workflowId: string): Promise<ResultsLayout> {
  return readResultsLayout(await uiGetText(key(workflowId)));
}
export const saveResultsLayout = (workflowId: string, layout: ResultsLayout) => api.uiPut(key(workflowId), layout);

// What the editor's results area shows, for a results tab of the same workflow.
export interface ShownResults { nodeId: string; outputKey: string }
export const resultsChannel = (workflowId: string) => new BroadcastChannel(`tarnova-results.${workflowId}`);
export const resultsPageHref = (workflowId: string, nodeId: string, outputKey: string) =>
  `${location.pathname}${location.search}#/workflows/${encodeURIComponent(workflowId)}/results/${encodeURIComponent(nodeId)}` +
  `?output=${encodeURIComponent(outputKey)}`;
