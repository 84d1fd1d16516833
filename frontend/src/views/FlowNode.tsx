// One node on the canvas: its ports as handles labelled with their types,
// coloured by live status; while a connection is dragged, the inputs the
// service calls compatible light up; an output's label previews what it holds.
import { memo } from 'react';
import { Handle, Position, type NodeProps, type Node } from '@xyflow/react';
import type { NodeResponse, NodeRegistryInfo } from '../api/types';
import { readableType } from '../editor/columns';
import { PortPreview } from './PortPreview';

export interface FlowNodeData extends Record<string, unknown> {
  workflowId: string;
  node: NodeResponse;
  info: NodeRegistryInfo | undefined;
  // Inputs of this node that the dragged connection may reach; null when no
  // connection is being dragged.
  compatibleInputs: Set<string> | null;
  // How the version chosen in the history changed this node; null when none is chosen.
  diffMark?: 'added' | 'changed' | 'removed' | null;
  // The run's progress, on a node that runs.
  progress?: { percent: number; message: string } | null;
  // Why the last run was refused at this node before it started.
  refusal?: string | null;
}
export type TarnovaFlowNode = Node<FlowNodeData, 'tarnova'>;

const STATUS_BADGE: Record<string, string> = {
  pending: '○', running: '◐', completed: '✓', cached: '⚡', failed: '✕', cancelled: '⊘',
};

function FlowNodeView({ data, selected }: NodeProps<TarnovaFlowNode>) {
  const { workflowId, node, info, compatibleInputs, diffMark, progress, refusal } = data;
  const inputs = Object.entries(info?.input_schema ?? {});
  const outputs = Object.entries(info?.output_schema ?? {});
  const rows = Math.max(inputs.length, outputs.length, 1);
  const description = (node.config as { description?: string | null } | undefined)?.description ?? null;
  return (
    <div className={`flow-node status-${node.status}${refusal ? ' refused' : ''}${selected ? ' selected' : ''}${diffMark ? ` diff-${diffMark}` : ''}`} data-node-id={node.node_id}
      data-status={node.status} title={node.error_message ?? undefined}>
      <div className="flow-node-head">
        <span className="flow-node-name">{node.name}</span>
        <span className="status-badge" aria-label={`status ${node.status}`}>{STATUS_BADGE[node.status] ?? '?'}</span>
      </div>
      <div className="flow-node-type">{info?.name ?? node.node_type}</div>
      <div className="flow-node-ports" style={{ height: rows * 22 }}>
        {inputs.map(([key, type], i) => {
          const state = compatibleInputs === null ? '' : compatibleInputs.has(key) ? ' compatible' : ' incompatible';
          return (
            <div key={`in-${key}`} className="port port-in" style={{ top: i * 22 }}>
              <Handle type="target" id={key} position={Position.Left} className={`handle${state}`} data-port={key} />
              <span title={`${key}: ${readableType(String(type))}`}>{key}: <em>{readableType(String(type))}</em></span>
            </div>
          );
        })}
        {outputs.map(([key, type], i) => (
          <div key={`out-${key}`} className="port port-out" style={{ top: i * 22 }}>
            <PortPreview workflowId={workflowId} nodeId={node.node_id} outputKey={key} status={node.status}>
              <span title={`${key}: ${readableType(String(type))}`}>{key}: <em>{readableType(String(type))}</em></span>
            </PortPreview>
            <Handle type="source" id={key} position={Position.Right} className="handle" data-port={key} />
          </div>
        ))}
      </div>
      {description && <div className="flow-node-desc" title={description}>{description}</div>}
      {node.status === 'running' && progress && (
        <div className="flow-node-progress" role="progressbar" aria-valuenow={progress.percent} title={progress.message}>
          <div style={{ width: `${progress.percent}%` }} />
        </div>
      )}
      {node.status === 'failed' && node.error_message && <div className="flow-node-error">{node.error_message}</div>}
      {refusal && node.status !== 'failed' && <div className="flow-node-error" role="alert">{refusal}</div>}
    </div>
  );
}

export const FlowNode = memo(FlowNodeView);
