import { Component, lazy, Suspense, useEffect, useState, type ReactNode } from 'react';
import { WorkflowList } from './views/WorkflowList';
import { Editor } from './views/Editor';
import { DesignPools } from './views/DesignPools';
import { SettingsView } from './views/SettingsView';
import { DEFAULT_SETTINGS, loadSettings, saveSettings, type Settings } from './ui/settings';
import { useGuard } from './ui/notify';
import { routeOf, type Route } from './ui/routes';

// Only a popped-out results tab needs it, and it brings the charts along.
const ResultsPage = lazy(() => import('./views/ResultsPage').then((m) => ({ default: m.ResultsPage })));

// A fault in one view shows its message with a way back, never a blank page.
class Boundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) { return { error }; }
  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="fault">
        <h2>This view failed</h2>
        <pre>{this.state.error.message}</pre>
        <button onClick={() => { this.setState({ error: null }); location.hash = '#/'; }}>Back to the workflows</button>
      </div>
    );
  }
}

export function App() {
  const [route, setRoute] = useState<Route>(() => routeOf(location.hash));
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const guard = useGuard();

  useEffect(() => {
    const onHash = () => setRoute(routeOf(location.hash));
    addEventListener('hashchange', onHash);
    return () => removeEventListener('hashchange', onHash);
  }, []);
  useEffect(() => {
    void guard(loadSettings, 'Could not read the settings').then((s) => s && setSettings(s));
  }, [guard]);
  useEffect(() => { document.documentElement.dataset.theme = settings.theme; }, [settings.theme]);

  const changeSettings = (s: Settings) => {
    setSettings(s);
    void guard(() => saveSettings(s), 'Could not save the settings');
  };

  // A popped-out results tab is the results alone, without the editor around them.
  if (route.page === 'results')
    return (
      <div className="app">
        <main>
          <Boundary key={`results-${route.workflowId}`}>
            <Suspense fallback={<p className="muted">Loading…</p>}>
              <ResultsPage workflowId={route.workflowId} nodeId={route.nodeId} outputKey={route.outputKey} />
            </Suspense>
          </Boundary>
        </main>
      </div>
    );
  return (
    <div className="app">
      <header className="topbar">
        <a className="brand" href="#/">Tarnova</a>
        <nav>
          <a href="#/" className={route.page === 'list' || route.page === 'editor' ? 'active' : ''}>Workflows</a>
          <a href="#/pools" className={route.page === 'pools' ? 'active' : ''}>Design pools</a>
          <a href="#/settings" className={route.page === 'settings' ? 'active' : ''}>Settings</a>
        </nav>
        <button className="ghost" title="Switch theme" onClick={() => changeSettings({ ...settings, theme: settings.theme === 'dark' ? 'light' : 'dark' })}>
          {settings.theme === 'dark' ? '☀' : '☾'}
        </button>
      </header>
      <main>
        <Boundary key={route.page === 'editor' ? route.workflowId : route.page}>
          {route.page === 'list' && <WorkflowList />}
          {route.page === 'editor' && <Editor workflowId={route.workflowId} settings={settings} onSettings={changeSettings} />}
          {route.page === 'pools' && <DesignPools />}
          {route.page === 'settings' && <SettingsView settings={settings} onChange={changeSettings} />}
        </Boundary>
      </main>
    </div>
  );
}
