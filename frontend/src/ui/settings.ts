// The user's preferences, kept in the service's UI store so they follow the
// user across browsers and restarts.
import { api, uiGetJson, uiGetText } from '../api/client';

export interface Settings {
  theme: 'light' | 'dark';
  showMinimap: boolean;
  snapToGrid: boolean;
  paletteWidth: number;
}

export const DEFAULT_SETTINGS: Settings = { theme: 'light', showMinimap: true, snapToGrid: false, paletteWidth: 220 };
const KEY = 'settings';

export async function loadSettings(): Promise<Settings> {
  const stored = await uiGetJson<Partial<Settings>>(KEY);
  return { ...DEFAULT_SETTINGS, ...(stored ?? {}) };
}

export const saveSettings = (s: Settings) => api.uiPut(KEY, s);

// Node positions and the viewport of one workflow's canvas.
export interface Layout {
  positions: Record<string, { x: number; y: number }>;
  viewport?: { x: number; y: number; zoom: number };
  // The user's notes on nodes, by node id (workflow documents carry them).
  notes?: Record<string, string>;
}
// Keys are one path segment: workflow ids never hold a '/'.
const layoutKey = (workflowId: string) => `layout.${workflowId}`;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finiteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// A stored layout as the canvas can use it. The text may have been written by
// an older front end or by hand: whatever is not a usable place is dropped
// entry by entry (those nodes get the default placement), and a viewport the
// canvas cannot show is dropped whole (the canvas then fits the nodes).
export function readLayout(text: string): Layout | null {
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(stored)) return null;
  // fromEntries defines own members: an id "__proto__" cannot reach the prototype.
  const positions: Layout['positions'] = Object.fromEntries(
    Object.entries(isRecord(stored.positions) ? stored.positions : {}).flatMap(([id, p]) =>
      isRecord(p) && finiteNumber(p.x) && finiteNumber(p.y) ? [[id, { x: p.x, y: p.y }]] : []));
  const notes: Record<string, string> = Object.fromEntries(
    Object.entries(isRecord(stored.notes) ? stored.notes : {}).flatMap(([id, n]) => (typeof n === 'string' ? [[id, n]] : [])));
  const v = stored.viewport;
  const layout: Layout = isRecord(v) && finiteNumber(v.x) && finiteNumber(v.y) && finiteNumber(v.zoom) && v.zoom > 0
    ? { positions, viewport: { x: v.x, y: v.y, zoom: v.zoom } }
    : { positions };
  return Object.keys(notes).length ? { ...layout, notes } : layout;
}

export async function loadLayout(workflowId: string): Promise<Layout | null> {
  const text = await uiGetText(layoutKey(workflowId));
  return text === null ? null : readLayout(text);
}
export const saveLayout = (workflowId: string, layout: Layout) => api.uiPut(layoutKey(workflowId), layout);
export const forgetLayout = (workflowId: string) => api.uiDelete(layoutKey(workflowId)).catch(() => undefined);
