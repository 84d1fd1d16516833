// The user's preferences, kept in the service's UI store so they follow the
// user across browsers and restarts.
import { api, uiGetJson } from '../api/client';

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
}
// Keys are one path segment: workflow ids never hold a '/'.
const layoutKey = (workflowId: string) => `layout.${workflowId}`;
export const loadLayout = (workflowId: string) => uiGetJson<Layout>(layoutKey(workflowId));
export const saveLayout = (workflowId: string, layout: Layout) => api.uiPut(layoutKey(workflowId), layout);
export const forgetLayout = (workflowId: string) => api.uiDelete(layoutKey(workflowId)).catch(() => undefined);
