import type { Settings } from '../ui/settings';

export function SettingsView({ settings, onChange }: { settings: Settings; onChange: (s: Settings) => void }) {
  return (
    <section className="page settings">
      <h1>Settings</h1>
      <label className="inline">Theme{' '}
        <select aria-label="Theme" value={settings.theme} onChange={(e) => onChange({ ...settings, theme: e.target.value as Settings['theme'] })}>
          <option value="light">Light</option><option value="dark">Dark</option>
        </select>
      </label>
      <label className="inline"><input type="checkbox" checked={settings.showMinimap} onChange={(e) => onChange({ ...settings, showMinimap: e.target.checked })} /> Show the minimap</label>
      <label className="inline"><input type="checkbox" checked={settings.snapToGrid} onChange={(e) => onChange({ ...settings, snapToGrid: e.target.checked })} /> Snap nodes to the grid</label>
      <label className="inline">Palette width{' '}
        <input type="range" min={160} max={360} value={settings.paletteWidth} onChange={(e) => onChange({ ...settings, paletteWidth: Number(e.target.value) })} /> {settings.paletteWidth} px
      </label>
    </section>
  );
}
