// The workflow editor: palette, canvas, the selected node's panel, the run
// controls and the results of the selected node.
import { lazy, Suspense, useCallback, useEffect, useMemo, useReducer, useRef, useState, type DragEvent } from 'react';
import {
  Background, ControlButton, Controls, MiniMap, ReactFlow, ReactFlowProvider, useReactFlow,
  type Connection, type Edge, type EdgeChange, type NodeChange, type NodeSelectionChange, type OnConnectStartParams, type Viewport,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { api, ApiError, messageOf } from '../api/client';
import { followWorkflow, type StreamState } from '../api/events';
import type { NodeConnection, NodeRegistryInfo, NodeResponse, TaskResponse, WorkflowDiff, WorkflowResponse } from '../api/types';
import { useNotify } from '../ui/notify';
import { saveLayout, type Layout, type Settings } from '../ui/settings';
import { FlowNode, type FlowNodeData, type TarnovaFlowNode } from './FlowNode';
import { Palette, NODE_TYPE_MIME } from './Palette';
import { NodePanel } from './NodePanel';
import { CreateNodeDialog } from './CreateNodeDialog';
import { defaultsOf, formOfNodeType } from '../form/schema';
import { rememberOpenWorkflow } from '../ui/routes';
import { registryOnce, takeEditorRequests, type EditorRequests } from '../api/prefetch';
import { isSaveEvent, useSaveState } from './saveState';
import { SaveBanner } from './SaveBanner';
import { HistoryPanel } from './HistoryPanel';
import { diffMarks } from './history';
import { findActiveTask, followTask, initialRun, isActive, outcomeOf, runReducer, withNames } from '../editor/runStore';
import { defaultsFor, wantsDefaults } from '../editor/columns';
import { loadChoices } from '../editor/choices';
import { uniqueName } from '../editor/names';
import { tidyLayout } from '../editor/tidy';

const nodeTypes = { tarnova: FlowNode };

// The results views bring the charts along: loaded when first opened.
const ResultsView = lazy(() => import('./ResultsView').then((m) => ({ default: m.ResultsView })));
const edgeId = (c: NodeConnection) => `${c.source_node_id}:${c.source_output_key}->${c.target_node_id}:${c.target_input_key}`;

const STATUS_COLOUR: Record<string, string> = {
  pending: '#9aa3b0', running: '#2f6fdf', completed: '#2a9d55', cached: '#169c9c', failed: '#c8302c', cancelled: '#7d8694',
};
const minimapColour = (n: TarnovaFlowNode) => STATUS_COLOUR[n.data.node.status] ?? '#9aa3b0';

// One user action as one step of undo and redo. Steps name nodes by the ids
// they had when the action was taken; a node brought back gets a new id from
// the service, and `resolve` follows it there.
interface UndoStep { label: string; undo: () => Promise<void>; redo: () => Promise<void> }

export function Editor(props: { workflowId: string; settings: Settings; onSettings: (s: Settings) => void }) {
  return (
    <ReactFlowProvider>
      <EditorInner {...props} />
    </ReactFlowProvider>
  );
}

function EditorInner({ workflowId, settings, onSettings }: { workflowId: string; settings: Settings; onSettings: (s: Settings) => void }) {
  const rawNotify = useNotify();
  // The service's refusals may name nodes by id ("connected to node 'node_7db7…'"):
  // the user reads the names they gave them.
  const nodesRef = useRef<NodeResponse[]>([]);
  const notify = useCallback((text: string, kind?: 'error' | 'info') => rawNotify(withNames(text, nodesRef.current), kind), [rawNotify]);
  const guard = useCallback(async <R,>(action: () => Promise<R>, what?: string): Promise<R | undefined> => {
    try {
      return await action();
    } catch (e) {
      notify(what ? `${what}: ${messageOf(e)}` : messageOf(e));
      return undefined;
    }
  }, [notify]);
  const flow = useReactFlow();
  const [workflow, setWorkflow] = useState<WorkflowResponse | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [registry, setRegistry] = useState<Map<string, NodeRegistryInfo>>(new Map());
  const registryRef = useRef(registry);
  registryRef.current = registry;
  const [nodes, setNodes] = useState<NodeResponse[]>([]);
  nodesRef.current = nodes;
  const [connections, setConnections] = useState<NodeConnection[]>([]);
  const [positions, setPositions] = useState<Layout['positions']>({});
  const [viewport, setViewport] = useState<Viewport | undefined>(undefined);
  const [loaded, setLoaded] = useState(false);
  const fitOnLoad = useRef<boolean | null>(null);
  // The selected nodes (a box, Ctrl- or Shift-click); the panel shows the one node when one is selected.
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const selected = selection.size === 1 ? [...selection][0] : null;
  const setSelected = useCallback((id: string | null) => setSelection(id === null ? new Set() : new Set([id])), []);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const dirtyRef = useRef(false);
  const onDirty = useCallback((d: boolean) => { dirtyRef.current = d; }, []);
  const [connecting, setConnecting] = useState<{ nodeId: string; compatible: Map<string, Set<string>> } | null>(null);
  const [run, dispatchRun] = useReducer(runReducer, initialRun);
  const task = run.task;
  const running = isActive(task);
  const [stream, setStream] = useState<StreamState>('connecting');
  const { failure: saveFailure, onEvent: onSaveEvent } = useSaveState();
  const [creating, setCreating] = useState<{ info: NodeRegistryInfo; position: { x: number; y: number }; error: ApiError } | null>(null);
  const [showResults, setShowResults] = useState(false);
  const [showHistory, setShowHistory] = useState(false);
  const [diff, setDiff] = useState<WorkflowDiff | null>(null);
  // Notes on nodes kept in the layout (a document brings them along); kept when the layout is saved again.
  const notes = useRef<Layout['notes']>(undefined);
  const undoStack = useRef<UndoStep[]>([]);
  const dragFrom = useRef<Layout['positions'] | null>(null);
  const [undoLabel, setUndoLabel] = useState<string | null>(null);

  const redoStack = useRef<UndoStep[]>([]);
  const [redoLabel, setRedoLabel] = useState<string | null>(null);
  const aliases = useRef(new Map<string, string>());
  const resolve = (id: string) => {
    let at = id;
    for (let i = 0; i < 100 && aliases.current.has(at); ++i) at = aliases.current.get(at)!;
    return at;
  };
  const resolved = (c: NodeConnection): NodeConnection => ({ ...c, source_node_id: resolve(c.source_node_id), target_node_id: resolve(c.target_node_id) });
  const pushUndo = (step: UndoStep) => {
    undoStack.current = [...undoStack.current.slice(-49), step];
    setUndoLabel(step.label);
    // A new action starts another history: what was undone cannot be redone over it.
    redoStack.current = [];
    setRedoLabel(null);
  };

  // Everything the canvas shows, read afresh (also after the event stream
  // reconnects: events sent while it was down are lost).
  const reload = useCallback(async (requests?: EditorRequests) => {
    try {
      const r = requests ?? { workflow: api.getWorkflow(workflowId), nodes: api.listNodes(workflowId), connections: api.listConnections(workflowId) };
      const [w, ns, cs] = await Promise.all([r.workflow, r.nodes, r.connections]);
      setWorkflow(w);
      setNodes(ns);
      setConnections(cs);
      setLoadError(null);
      return { nodes: ns, connections: cs };
    } catch (e) {
      setLoadError(messageOf(e));
      return null;
    }
  }, [workflowId]);

  useEffect(() => {
    rememberOpenWorkflow(workflowId);
    let cancelled = false;
    void (async () => {
      // Everything the first paint needs, asked for at once (or already asked for by the entry script).
      const requests = takeEditorRequests(workflowId);
      const [reg, layout, , active] = await Promise.all([
        guard(registryOnce, 'Could not read the node catalogue'),
        guard(() => requests.layout, 'Could not read the saved layout'),
        reload(requests),
        // A run started before a reload (or in another window) goes on in the service: follow it again.
        guard(() => findActiveTask(workflowId), 'Could not look for a running task'),
      ]);
      if (cancelled) return;
      if (active) dispatchRun({ type: 'started', task: active });
      const m = new Map<string, NodeRegistryInfo>();
      for (const list of Object.values(reg?.groups ?? {})) for (const info of list ?? []) m.set(info.node_type, info);
      setRegistry(m);
      if (layout) {
        setPositions(layout.positions ?? {});
        setViewport(layout.viewport);
        notes.current = layout.notes;
      }
      setLoaded(true);
    })();
    return () => { cancelled = true; };
  }, [workflowId, guard, reload]);

  // Live status from the event stream.
  useEffect(() => {
    return followWorkflow(
      workflowId,
      (e) => {
        onSaveEvent(e);
        // Saving changes nothing the canvas shows: no reason to read it again.
        if (isSaveEvent(e)) return;
        if (e.event_type === 'node_status_changed' && e.data.node_id) {
          const { node_id, status, error_message, execution_time } = e.data;
          setNodes((ns) => ns.map((n) => n.node_id === node_id
            ? { ...n, status: status ?? n.status, error_message: error_message ?? null, execution_time: execution_time ?? n.execution_time,
                has_outputs: status === 'completed' || status === 'cached' ? true : n.has_outputs }
            : n));
        } else if (e.event_type === 'workflow_started') {
          // A run started elsewhere: follow it here too.
          void findActiveTask(workflowId).then((t) => { if (t) dispatchRun({ type: 'started', task: t }); }).catch(() => undefined);
        }
        if (e.event_type !== 'node_status_changed') void reload();
      },
      setStream,
      () => void reload(),
    );
  }, [workflowId, reload, notify, onSaveEvent]);

  // Settings that the data now known fills in: a surrogate's evaluations, an
  // optimiser's objectives. Only empty ones; the user's own choice stays.
  const applyDefaults = useCallback(async (ids: string[]) => {
    for (const id of ids) {
      const n = nodesRef.current.find((x) => x.node_id === id);
      const info = n && registry.get(n.node_type);
      if (!n || !wantsDefaults(info, n.config as Record<string, unknown>)) continue;
      try {
        const next = defaultsFor(info, n.config as Record<string, unknown>, await loadChoices(workflowId, n, info));
        if (!next) continue;
        const updated = await api.updateNodeConfig(workflowId, id, next);
        setNodes((ns) => ns.map((x) => (x.node_id === id ? updated : x)));
        notify(`'${n.name}' now uses the objectives and constraints of its data; change them in its form`, 'info');
      } catch {
        // Its form's pickers say what is missing.
      }
    }
  }, [registry, workflowId, notify]);

  // Follows the background task's progress until it ends; its end reads the
  // workflow again, so that the outcome can name the nodes that failed.
  const taskId = task && isActive(task) ? task.task_id : null;
  // What the end of a run calls, read when it ends: the following itself
  // depends on the task alone, so that nothing drawn meanwhile restarts it.
  const atRunEnd = useRef({ reload, notify, applyDefaults });
  atRunEnd.current = { reload, notify, applyDefaults };
  useEffect(() => {
    if (!taskId) return;
    return followTask(taskId, (t) => {
      if (isActive(t)) { dispatchRun({ type: 'progress', task: t }); return; }
      void atRunEnd.current.reload().then((read) => {
        const ns = read?.nodes ?? [];
        const outcome = outcomeOf(t, ns, {
          inputsOf: (type) => registryRef.current.get(type)?.input_schema ?? {}, connections: read?.connections ?? [],
        });
        dispatchRun({ type: 'ended', task: t, outcome });
        void atRunEnd.current.applyDefaults(ns.map((n) => n.node_id));
        if (outcome.kind === 'failed') atRunEnd.current.notify(outcome.text);
      });
    }, (e) => {
      atRunEnd.current.notify(`Could not follow the task: ${messageOf(e)}`);
      dispatchRun({ type: 'lost' });
    });
  }, [taskId]);

  // Layout: saved a moment after the last change, not on every frame.
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const persistLayout = useCallback((p: Layout['positions'], v: Viewport | undefined) => {
    clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(() => {
      void guard(() => saveLayout(workflowId, { positions: p, viewport: v, ...(notes.current ? { notes: notes.current } : {}) }),
        'Could not save the layout');
    }, 300);
  }, [workflowId, guard]);

  // Nodes that have no saved place yet get one in a loose grid.
  const placed = useMemo(() => {
    const out: Layout['positions'] = {};
    nodes.forEach((n, i) => { out[n.node_id] = positions[n.node_id] ?? { x: 60 + (i % 5) * 260, y: 60 + Math.floor(i / 5) * 180 }; });
    return out;
  }, [nodes, positions]);

  // Node data apart from positions: while a node is dragged only its position
  // changes, and the other nodes (memoised on their data) are not drawn again.
  const marks = useMemo(() => diffMarks(diff), [diff]);
  // A new value whenever the workflow was read again: the history lists the versions again then.
  const revision = useMemo(() => ({}), [workflow, nodes, connections]);
  const dataById = useMemo(() => new Map<string, FlowNodeData>(nodes.map((n) => [n.node_id, {
    workflowId,
    node: n,
    info: registry.get(n.node_type),
    compatibleInputs: connecting ? connecting.compatible.get(n.node_id) ?? new Set<string>() : null,
    diffMark: marks.get(n.node_id) ?? null,
  }])), [workflowId, nodes, registry, connecting, marks]);

  // Progress of the run on the nodes that run: only their data changes while it is polled.
  const progress = running && task ? { percent: Math.round(task.progress ?? 0), message: task.progress_message ?? '' } : null;
  const progressKey = progress ? `${progress.percent}|${progress.message}` : '';
  // A run refused before it started marks the nodes it names, which did not fail themselves.
  const refused = run.outcome?.kind === 'failed' ? run.outcome : null;
  const refusal = refused ? task?.error_message ?? refused.text : null;
  const shownData = useMemo(() => {
    if (!progress && !refused) return dataById;
    const m = new Map(dataById);
    for (const [id, d] of dataById) {
      if (progress && d.node.status === 'running') m.set(id, { ...d, progress });
      if (refused?.nodeIds.includes(id) && d.node.status !== 'failed') m.set(id, { ...d, refusal });
    }
    return m;
  }, [dataById, progressKey, refused, refusal]);

  // The canvas compares node objects by identity: a node whose position,
  // selection and data are unchanged keeps its object, so a drag redraws the
  // dragged node alone.
  const previousFlowNodes = useRef(new Map<string, TarnovaFlowNode>());
  // Sizes the canvas measured: a node object made afresh carries them, or the
  // canvas would hide the node until it is measured again, which it never is
  // while the node's size stays the same.
  const measured = useRef(new Map<string, { width: number; height: number }>());
  // A new size is drawn into the node objects too: the minimap reads the
  // sizes from them, and a node without one is left off it.
  const [sizes, setSizes] = useState(0);
  const flowNodes: TarnovaFlowNode[] = useMemo(() => {
    const next = new Map<string, TarnovaFlowNode>();
    const list = nodes.map((n) => {
      const position = placed[n.node_id];
      const data = shownData.get(n.node_id)!;
      const isSelected = selection.has(n.node_id);
      const old = previousFlowNodes.current.get(n.node_id);
      const size = measured.current.get(n.node_id);
      const same = old && old.data === data && old.selected === isSelected &&
        old.position.x === position.x && old.position.y === position.y && old.measured === size;
      const node: TarnovaFlowNode = same ? old
        : { id: n.node_id, type: 'tarnova', position, selected: isSelected, data, measured: size };
      next.set(n.node_id, node);
      return node;
    });
    previousFlowNodes.current = next;
    return list;
  }, [nodes, placed, shownData, selection, sizes]);

  const [selectedEdges, setSelectedEdges] = useState<Set<string>>(new Set());
  const onEdgesChange = useCallback((changes: EdgeChange[]) => {
    setSelectedEdges((cur) => {
      const next = new Set(cur);
      for (const c of changes) {
        if (c.type === 'select') {
          if (c.selected) next.add(c.id);
          else next.delete(c.id);
        }
      }
      return next;
    });
  }, []);

  // A connection is selected on its own, or between two selected nodes; one
  // that leads out of a selection is not (Delete would remove it unseen).
  const shownEdges = useMemo(() => new Set(connections.filter((c) => selectedEdges.has(edgeId(c)) &&
    (selection.size === 0 || (selection.has(c.source_node_id) && selection.has(c.target_node_id)))).map(edgeId)),
  [connections, selectedEdges, selection]);
  useEffect(() => {
    if (shownEdges.size !== selectedEdges.size) setSelectedEdges(shownEdges);
  }, [shownEdges, selectedEdges]);
  const flowEdges: Edge[] = useMemo(() => connections.map((c) => ({
    id: edgeId(c), source: c.source_node_id, target: c.target_node_id, selected: shownEdges.has(edgeId(c)),
    sourceHandle: c.source_output_key, targetHandle: c.target_input_key,
    label: c.source_output_key !== 'output' ? c.source_output_key : undefined,
  })), [connections, shownEdges]);

  const onNodesChange = useCallback((changes: NodeChange<TarnovaFlowNode>[]) => {
    let moved = false;
    const next = { ...placed };
    const selects = changes.filter((c): c is NodeSelectionChange => c.type === 'select');
    if (selects.length > 0) {
      const nextSelection = new Set(selectionRef.current);
      for (const c of selects) { if (c.selected) nextSelection.add(c.id); else nextSelection.delete(c.id); }
      // The panel's node changes while its form holds unapplied edits: the user says whether they go.
      const shown = nextSelection.size === 1 ? [...nextSelection][0] : null;
      const leaving = selectedRef.current !== null && shown !== selectedRef.current;
      const keep = leaving && dirtyRef.current && !window.confirm(`Discard the changes not applied to '${nodesRef.current.find((n) => n.node_id === selectedRef.current)?.name ?? 'the node'}'?`);
      if (!keep) setSelection(nextSelection);
    }
    for (const c of changes) {
      if (c.type === 'position' && c.position) { next[c.id] = c.position; moved = true; }
      if (c.type === 'dimensions' && c.dimensions) {
        const was = measured.current.get(c.id);
        if (!was || was.width !== c.dimensions.width || was.height !== c.dimensions.height) {
          measured.current.set(c.id, c.dimensions);
          setSizes((v) => v + 1);
        }
      }
    }
    if (moved) {
      // A drag is one step of undo, whatever it moved: the places before it
      // are noted when it starts and the step is taken when it ends.
      if (!dragFrom.current && changes.some((c) => c.type === 'position' && c.dragging)) dragFrom.current = { ...placed };
      setPositions(next);
      if (changes.some((c) => c.type === 'position' && !c.dragging)) {
        persistLayout(next, flow.getViewport());
        const before = dragFrom.current;
        dragFrom.current = null;
        const ids = before ? Object.keys(next).filter((id) => before[id] && (before[id].x !== next[id].x || before[id].y !== next[id].y)) : [];
        if (before && ids.length > 0) {
          const after = { ...next };
          const apply = async (p: Layout['positions']) => { setPositions(p); persistLayout(p, flow.getViewport()); };
          const name = nodesRef.current.find((n) => n.node_id === ids[0])?.name ?? 'node';
          pushUndo({ label: ids.length === 1 ? `move of ${name}` : `move of ${ids.length} nodes`, undo: () => apply(before), redo: () => apply(after) });
        }
      }
    }
  }, [placed, persistLayout, flow]);

  const onConnectStart = useCallback((_: unknown, p: OnConnectStartParams) => {
    if (!p.nodeId || p.handleType !== 'source') return;
    const from = p.nodeId;
    const key = p.handleId ?? 'output';
    void api.compatibleConnections(workflowId, from).then((list) => {
      const m = new Map<string, Set<string>>();
      for (const c of list) {
        if (c.source_output_key !== key) continue;
        if (!m.has(c.target_node_id)) m.set(c.target_node_id, new Set());
        m.get(c.target_node_id)!.add(c.target_input_key);
      }
      setConnecting((cur) => (cur === null || cur.nodeId === from ? { nodeId: from, compatible: m } : cur));
    }).catch((e) => notify(`Could not ask for compatible targets: ${messageOf(e)}`));
    setConnecting({ nodeId: from, compatible: new Map() });
  }, [workflowId, notify]);

  const connect = useCallback(async (c: NodeConnection, record = true) => {
    try {
      await api.addConnection(workflowId, c);
      setConnections((cs) => [...cs.filter((x) => edgeId(x) !== edgeId(c)), c]);
      void applyDefaults([c.target_node_id]);
      // The target's reset to pending comes on the event stream: nothing to read again.
      if (record) pushUndo({ label: 'connection', undo: () => act.current.disconnect(resolved(c), false), redo: () => act.current.connect(resolved(c), false) });
    } catch (e) {
      notify(`Connection refused: ${messageOf(e)}`);
    }
  }, [workflowId, notify, applyDefaults]);

  const disconnect = useCallback(async (c: NodeConnection, record = true) => {
    const ok = await guard(() => api.removeConnection(workflowId, c), 'Could not remove the connection');
    if (ok === undefined) return;
    setConnections((cs) => cs.filter((x) => edgeId(x) !== edgeId(c)));
    if (record) pushUndo({ label: 'removed connection', undo: () => act.current.connect(resolved(c), false), redo: () => act.current.disconnect(resolved(c), false) });
  }, [workflowId, guard, connect]);

  const onConnect = useCallback((c: Connection) => {
    setConnecting(null);
    void connect({ source_node_id: c.source, target_node_id: c.target, source_output_key: c.sourceHandle ?? 'output', target_input_key: c.targetHandle ?? 'dataset' });
  }, [connect]);

  const addNode = useCallback(async (info: NodeRegistryInfo, position: { x: number; y: number }, config: Record<string, unknown>) => {
    const n = await api.addNode(workflowId, info.node_type, config);
    setNodes((ns) => [...ns, n]);
    setPositions((p) => {
      const next = { ...p, [n.node_id]: position };
      persistLayout(next, flow.getViewport());
      return next;
    });
    return n;
  }, [workflowId, persistLayout, flow]);

  // Nodes removed together are one step of undo, which brings them back with
  // their configurations, places and connections (the service gives them new ids).
  const removeNodes = useCallback(async (nodeIds: string[], record = true) => {
    const gone = nodes.filter((x) => nodeIds.includes(x.node_id));
    // A running node's work would be lost with it: the user says so first.
    const running = gone.filter((n) => n.status === 'running');
    if (record && running.length > 0 &&
        !window.confirm(`${running.map((n) => `'${n.name}'`).join(', ')} ${running.length === 1 ? 'is' : 'are'} running. Delete ${running.length === 1 ? 'it' : 'them'} and stop ${running.length === 1 ? 'its' : 'their'} work?`)) return;
    const touching = connections.filter((c) => nodeIds.includes(c.source_node_id) || nodeIds.includes(c.target_node_id));
    const positions = { ...placed };
    const removed: NodeResponse[] = [];
    for (const n of gone) {
      if (await guard(() => api.removeNode(workflowId, n.node_id), `Could not remove '${n.name}'`) !== undefined) removed.push(n);
    }
    const ids = new Set(removed.map((n) => n.node_id));
    if (ids.size === 0) return;
    setNodes((ns) => ns.filter((x) => !ids.has(x.node_id)));
    setConnections((cs) => cs.filter((c) => !ids.has(c.source_node_id) && !ids.has(c.target_node_id)));
    setSelection((sel) => new Set([...sel].filter((id) => !ids.has(id))));
    if (!record) return;
    pushUndo({ label: removed.length === 1 ? `removed ${removed[0].name}` : `removed ${removed.length} nodes`, undo: async () => {
      for (const n of removed) {
        const info = registry.get(n.node_type);
        if (!info) continue;
        const from = resolve(n.node_id);
        aliases.current.set(from, (await act.current.addNode(info, positions[n.node_id], n.config as Record<string, unknown>)).node_id);
      }
      for (const c of touching) {
        if (ids.has(c.source_node_id) || ids.has(c.target_node_id)) await act.current.connect(resolved(c), false);
      }
    }, redo: () => act.current.removeNodes(removed.map((n) => resolve(n.node_id)), false) });
  }, [nodes, connections, placed, workflowId, guard, registry, addNode, connect]);
  const removeNode = useCallback((nodeId: string, record = true) => removeNodes([nodeId], record), [removeNodes]);

  // A node of a type added at a place, as a drop or the quick-add box does.
  const addAt = useCallback(async (info: NodeRegistryInfo, position: { x: number; y: number }) => {
    const names = new Set(nodes.map((n) => n.name));
    let name = info.name;
    for (let i = 2; names.has(name); ++i) name = `${info.name} ${i}`;
    const config = { ...defaultsOf(formOfNodeType(info)), name };
    try {
      const n = await addNode(info, position, config);
      pushUndo(addStep(n, info, position));
      setSelected(n.node_id);
    } catch (err) {
      // Defaults the service refuses (a required list, say): let the user fill them in.
      if (err instanceof ApiError && (err.status === 400 || err.status === 422)) setCreating({ info, position, error: err });
      else notify(`Could not add the node: ${messageOf(err)}`);
    }
  }, [nodes, addNode, notify]);
  const onDrop = useCallback(async (e: DragEvent) => {
    e.preventDefault();
    const info = registry.get(e.dataTransfer.getData(NODE_TYPE_MIME));
    if (info) await addAt(info, flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }));
  }, [registry, flow, addAt]);

  // Quick add: a key over the canvas opens a search of the node types; Enter
  // adds the first match where the pointer was.
  const pointer = useRef<{ x: number; y: number } | null>(null);
  const [quickAdd, setQuickAdd] = useState<{ at: { x: number; y: number }; screen: { x: number; y: number } } | null>(null);

  // A node added, as a step: undo removes it, redo adds it again.
  const addStep = (n: NodeResponse, info: NodeRegistryInfo, position: { x: number; y: number }): UndoStep => ({
    label: `added ${n.name}`,
    undo: () => act.current.removeNodes([resolve(n.node_id)], false),
    redo: async () => {
      const from = resolve(n.node_id);
      aliases.current.set(from, (await act.current.addNode(info, position, n.config as Record<string, unknown>)).node_id);
    },
  });
  // What the steps call when they run: the actions as they are then, not as
  // they were when the step was made (they read the nodes of their time).
  const act = useRef({ removeNodes, connect, disconnect, addNode });
  act.current = { removeNodes, connect, disconnect, addNode };

  // Copy and paste: the selected nodes with their configurations, places and
  // the connections between them; pasted beside the originals under names
  // of their own, as one step.
  const clipboard = useRef<{ nodes: { id: string; info: NodeRegistryInfo; config: Record<string, unknown>; position: { x: number; y: number } }[];
    connections: NodeConnection[] } | null>(null);
  const copySelection = () => {
    const chosen = nodes.filter((n) => selection.has(n.node_id) && registry.has(n.node_type));
    if (chosen.length === 0) return false;
    const ids = new Set(chosen.map((n) => n.node_id));
    clipboard.current = {
      nodes: chosen.map((n) => ({ id: n.node_id, info: registry.get(n.node_type)!, config: n.config as Record<string, unknown>, position: placed[n.node_id] })),
      connections: connections.filter((c) => ids.has(c.source_node_id) && ids.has(c.target_node_id)),
    };
    return true;
  };
  const paste = async () => {
    const copied = clipboard.current;
    if (!copied) return;
    const place = async () => {
      const taken = new Set(nodesRef.current.map((n) => n.name));
      const made = new Map<string, string>();
      for (const c of copied.nodes) {
        const name = uniqueName(String(c.config.name ?? c.info.name), taken);
        taken.add(name);
        const n = await act.current.addNode(c.info, { x: c.position.x + 40, y: c.position.y + 40 }, { ...c.config, name });
        made.set(c.id, n.node_id);
      }
      for (const c of copied.connections) {
        await act.current.connect({ ...c, source_node_id: made.get(c.source_node_id)!, target_node_id: made.get(c.target_node_id)! }, false);
      }
      return [...made.values()];
    };
    const first = await guard(place, 'Could not paste');
    if (!first) return;
    setSelection(new Set(first));
    let live = first;
    pushUndo({
      label: copied.nodes.length === 1 ? 'paste' : `paste of ${copied.nodes.length} nodes`,
      undo: () => act.current.removeNodes(live.map(resolve), false),
      redo: async () => { live = await place(); },
    });
  };

  // Tidy: every node placed again in layers by the order they run in; one step of undo.
  const tidy = () => {
    const before = { ...placed };
    const after = tidyLayout(nodes.map((n) => n.node_id), connections);
    const apply = async (p: Layout['positions']) => {
      setPositions(p);
      persistLayout(p, flow.getViewport());
      requestAnimationFrame(() => void flow.fitView({ maxZoom: 1, duration: 0 }));
    };
    void apply(after);
    pushUndo({ label: 'tidy layout', undo: () => apply(before), redo: () => apply(after) });
  };

  const undo = async () => {
    const step = undoStack.current.pop();
    setUndoLabel(undoStack.current.at(-1)?.label ?? null);
    if (!step) return;
    if (await guard(async () => { await step.undo(); return true; }, `Could not undo ${step.label}`)) {
      redoStack.current = [...redoStack.current, step];
      setRedoLabel(step.label);
    }
  };
  const redo = async () => {
    const step = redoStack.current.pop();
    setRedoLabel(redoStack.current.at(-1)?.label ?? null);
    if (!step) return;
    if (await guard(async () => { await step.redo(); return true; }, `Could not redo ${step.label}`)) {
      undoStack.current = [...undoStack.current, step];
      setUndoLabel(step.label);
    }
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement) return;
      const key = e.key.toLowerCase();
      if (key === 'c') {
        if (copySelection()) e.preventDefault();
      } else if (key === 'v' && clipboard.current) {
        e.preventDefault();
        void paste();
      } else if (key === 'd') {
        e.preventDefault();
        if (copySelection()) void paste();
      } else if (key === 'z' && !e.shiftKey) {
        e.preventDefault();
        void undo();
      } else if (key === 'y' || (key === 'z' && e.shiftKey)) {
        e.preventDefault();
        void redo();
      }
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || quickAdd) return;
      if (e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement || e.target instanceof HTMLSelectElement) return;
      const canvas = document.querySelector('.canvas')?.getBoundingClientRect();
      if (!canvas) return;
      const screen = pointer.current ?? { x: canvas.x + canvas.width / 2, y: canvas.y + canvas.height / 2 };
      e.preventDefault();
      setQuickAdd({ at: flow.screenToFlowPosition(screen), screen: { x: screen.x - canvas.x, y: screen.y - canvas.y } });
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, [flow, quickAdd]);

  const started = (taskId: string, nodeId: string | null) => dispatchRun({ type: 'started', task: {
    task_id: taskId, task_type: nodeId ? 'node_execution' : 'workflow_execution', workflow_id: workflowId, node_id: nodeId,
    status: 'pending', progress: 0, progress_message: 'Starting', created_at: '',
  } as TaskResponse });
  const runWorkflow = async () => {
    const r = await guard(() => api.executeBackground(workflowId), 'Could not start the execution');
    if (r) started(r.task_id, null);
  };
  const runNode = async (nodeId: string) => {
    const r = await guard(async () => api.executeNodeBackground(workflowId, nodeId), 'Could not start the node');
    if (r) started(r.task_id, nodeId);
  };
  const cancel = async () => {
    if (task) await guard(() => api.cancelTask(task.task_id), 'Could not cancel');
  };

  if (loadError && !workflow) {
    return (
      <div className="fault">
        <h2>The workflow cannot be opened</h2>
        <pre>{loadError}</pre>
        <a href="#/">Back to the workflows</a>
      </div>
    );
  }

  // The view is fitted to the nodes once, when a workflow without a saved view
  // opens with nodes; never later, or the first node dropped on an empty
  // canvas would move under the next drop.
  if (loaded && fitOnLoad.current === null) fitOnLoad.current = !viewport && nodes.length > 0;
  const selectedNode = nodes.find((n) => n.node_id === selected) ?? null;
  const upstreamKey = connections.filter((c) => c.target_node_id === selected)
    .map((c) => `${c.source_node_id}.${c.source_output_key}>${c.target_input_key}:${nodes.find((n) => n.node_id === c.source_node_id)?.status}`).join(',');

  return (
    <div className="editor" style={{ gridTemplateColumns: `${settings.paletteWidth}px 1fr 340px` }}>
      <Palette registry={registry} />
      <div className="canvas-column">
        <div className="toolbar">
          <strong className="wf-name">{workflow?.name ?? '…'}</strong>
          <button onClick={() => void runWorkflow()} disabled={running || nodes.length === 0}>Run workflow</button>
          {/* Always there, so that the toolbar keeps its height and the canvas stays where it is. */}
          <div className="progress" data-task-status={task?.status ?? 'none'} data-outcome={run.outcome?.kind ?? 'none'}>
            {running && task && (
              <>
                <div className="progress-bar"><div style={{ width: `${Math.round(task.progress ?? 0)}%` }} /></div>
                <span className="progress-text" title={task.progress_message ?? ''}>
                  {task.status === 'pending' ? 'Waiting' : 'Running'} {Math.round(task.progress ?? 0)}% {task.progress_message ?? ''}
                </span>
                <button className="danger" onClick={() => void cancel()}>Cancel</button>
              </>
            )}
            {!running && run.outcome && (
              <span className={`outcome outcome-${run.outcome.kind}`} title={run.outcome.text}>
                <span className="outcome-text">{run.outcome.kind === 'failed' ? 'Failed' : run.outcome.text}</span>
                <button className="ghost" aria-label="Dismiss the run's outcome" onClick={() => dispatchRun({ type: 'dismiss' })}>✕</button>
              </span>
            )}
          </div>
          <button className="ghost" onClick={tidy} disabled={nodes.length === 0} title="Place the nodes in columns by the order they run in">Tidy</button>
          <span className="spacer" />
          <a className="button ghost" href={api.exportHref(workflowId, false)} download title="The workflow as a file">Download</a>
          <a className="button ghost" href={api.exportHref(workflowId, true)} download title="The workflow with its nodes' results">Download with results</a>
          <button className="ghost" aria-pressed={showHistory} onClick={() => { setShowHistory((h) => !h); setShowResults(false); }}>History</button>
          <button className="ghost undo" disabled={!undoLabel} onClick={() => void undo()} title={`Ctrl+Z${undoLabel ? `: undo ${undoLabel}` : ''}`}>Undo{undoLabel ? ` ${undoLabel}` : ''}</button>
          <button className="ghost undo" disabled={!redoLabel} onClick={() => void redo()} title={`Ctrl+Y or Ctrl+Shift+Z${redoLabel ? `: redo ${redoLabel}` : ''}`}>Redo{redoLabel ? ` ${redoLabel}` : ''}</button>
          <span className={`stream stream-${stream}`} title="Live status">{stream === 'open' ? '● live' : stream === 'reconnecting' ? '○ reconnecting…' : '○ connecting…'}</span>
        </div>
        <SaveBanner failure={saveFailure} />
        <div className="canvas" onMouseMove={(e) => { pointer.current = { x: e.clientX, y: e.clientY }; }} onMouseLeave={() => { pointer.current = null; }}
          onDragOver={(e) => { e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; }} onDrop={(e) => void onDrop(e)}>
          {quickAdd && (
            <QuickAdd registry={registry} at={quickAdd.screen} onClose={() => setQuickAdd(null)}
              onPick={(info) => { const at = quickAdd.at; setQuickAdd(null); void addAt(info, at); }} />
          )}
          {loaded && (
            <ReactFlow<TarnovaFlowNode, Edge>
              nodes={flowNodes}
              edges={flowEdges}
              nodeTypes={nodeTypes}
              onNodesChange={onNodesChange}
              onEdgesChange={onEdgesChange}
              onConnectStart={onConnectStart}
              onConnectEnd={() => setConnecting(null)}
              onConnect={onConnect}
              onDelete={({ nodes: ns, edges: es }) => {
                // A removed node takes its connections along: only the others are removed one by one.
                const gone = new Set(ns.map((n) => n.id));
                if (ns.length > 0) void removeNodes(ns.map((n) => n.id));
                for (const e of es) {
                  const c = connections.find((x) => edgeId(x) === e.id);
                  if (c && !gone.has(c.source_node_id) && !gone.has(c.target_node_id)) void disconnect(c);
                }
              }}
              onMoveEnd={(_, v) => { setViewport(v); persistLayout(placed, v); }}
              defaultViewport={viewport ?? { x: 0, y: 0, zoom: 1 }}
              fitView={fitOnLoad.current === true}
              fitViewOptions={{ maxZoom: 1 }}
              snapToGrid={settings.snapToGrid}
              deleteKeyCode={['Delete', 'Backspace']}
              multiSelectionKeyCode={['Control', 'Meta', 'Shift']}
              colorMode={settings.theme}
              onlyRenderVisibleElements
              minZoom={0.1}
            >
              <Background />
              <Controls>
                <ControlButton onClick={() => onSettings({ ...settings, showMinimap: !settings.showMinimap })}
                  title={settings.showMinimap ? 'Hide the minimap' : 'Show the minimap'}
                  aria-label={settings.showMinimap ? 'Hide the minimap' : 'Show the minimap'}>▣</ControlButton>
              </Controls>
            </ReactFlow>
          )}
        </div>
        {/* Beside the canvas, never over it: a node under the minimap could not be clicked.
            The history and the results take that place (and the canvas's height) while they are open. */}
        {loaded && settings.showMinimap && !showHistory && !(showResults && selectedNode) && (
          <div className="minimap-dock">
            <MiniMap pannable zoomable nodeColor={minimapColour} nodeStrokeWidth={3} position="bottom-right" ariaLabel="Minimap"
              // Outside the canvas its colours are not inherited: named here for either theme.
              bgColor={settings.theme === 'dark' ? '#1d2129' : '#ffffff'}
              maskColor={settings.theme === 'dark' ? 'rgba(10, 12, 16, 0.55)' : 'rgba(235, 238, 243, 0.75)'}
              maskStrokeColor={settings.theme === 'dark' ? '#6a9cf5' : '#2f6fdf'} maskStrokeWidth={1} />
          </div>
        )}
        {showHistory && (
          <HistoryPanel workflowId={workflowId} revision={revision}
            onDiff={setDiff} onRestored={() => void reload()} onClose={() => setShowHistory(false)} />
        )}
        {showResults && !showHistory && selectedNode && (
          <Suspense fallback={<section className="results"><p className="muted">Loading…</p></section>}>
            <ResultsView key={selectedNode.node_id} workflowId={workflowId} node={selectedNode} info={registry.get(selectedNode.node_type)}
              onClose={() => setShowResults(false)} />
          </Suspense>
        )}
      </div>
      <NodePanel
        workflowId={workflowId}
        node={selectedNode}
        info={selectedNode ? registry.get(selectedNode.node_type) : undefined}
        running={running}
        upstreamKey={upstreamKey}
        selectedCount={selection.size}
        onDirty={onDirty}
        onChanged={(n, before) => {
          setNodes((ns) => ns.map((x) => (x.node_id === n.node_id ? n : x)));
          const set = async (config: Record<string, unknown>) => {
            const back = await api.updateNodeConfig(workflowId, resolve(n.node_id), config);
            setNodes((ns) => ns.map((x) => (x.node_id === back.node_id ? back : x)));
          };
          const after = n.config as Record<string, unknown>;
          pushUndo({ label: `change of ${n.name}`, undo: () => set(before), redo: () => set(after) });
        }}
        onRun={(id) => void runNode(id)}
        onRemove={(id) => void removeNode(id)}
        onShowResults={() => { setShowResults(true); setShowHistory(false); }}
      />
      {creating && (
        <CreateNodeDialog info={creating.info} initialError={creating.error}
          onCancel={() => setCreating(null)}
          onCreate={async (config) => {
            const n = await addNode(creating.info, creating.position, config);
            pushUndo(addStep(n, creating.info, creating.position));
            setCreating(null);
            setSelected(n.node_id);
          }} />
      )}
    </div>
  );
}

function QuickAdd({ registry, at, onPick, onClose }: { registry: Map<string, NodeRegistryInfo>; at: { x: number; y: number };
  onPick: (info: NodeRegistryInfo) => void; onClose: () => void }) {
  const [text, setText] = useState('');
  const [chosen, setChosen] = useState(0);
  const words = text.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const matches = [...registry.values()].filter((i) => {
    const hay = `${i.name} ${i.node_type} ${(i.tags ?? []).join(' ')}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  }).slice(0, 8);
  return (
    <div className="quick-add" style={{ left: at.x, top: at.y }} role="dialog" aria-label="Add a node">
      <input autoFocus aria-label="Node type" placeholder="Add a node…" value={text}
        onChange={(e) => { setText(e.target.value); setChosen(0); }}
        onBlur={onClose}
        onKeyDown={(e) => {
          if (e.key === 'Escape') onClose();
          else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            if (matches.length) setChosen((c) => (c + (e.key === 'ArrowDown' ? 1 : matches.length - 1)) % matches.length);
          } else if (e.key === 'Enter' && matches.length) {
            e.preventDefault();
            onPick(matches[Math.min(chosen, matches.length - 1)]);
          }
        }} />
      <ul role="listbox">
        {matches.map((m, i) => (
          <li key={m.node_type} role="option" aria-selected={i === chosen} className={i === chosen ? 'chosen' : ''}
            onMouseDown={(e) => { e.preventDefault(); onPick(m); }}>{m.name} <span className="muted">{m.group}</span></li>
        ))}
      </ul>
    </div>
  );
}
