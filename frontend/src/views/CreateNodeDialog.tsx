// Shown when a dropped node type needs values its defaults do not give.
import { useMemo, useState } from 'react';
import { ApiError, messageOf } from '../api/client';
import type { NodeRegistryInfo } from '../api/types';
import { defaultsOf, formOfNodeType } from '../form/schema';
import { SchemaForm, findingsMap, formProblems } from './SchemaForm';

export function CreateNodeDialog(props: { info: NodeRegistryInfo; initialError: ApiError; onCancel: () => void; onCreate: (config: Record<string, unknown>) => Promise<void> }) {
  const fields = useMemo(() => formOfNodeType(props.info), [props.info]);
  const [value, setValue] = useState<Record<string, unknown>>(() => ({ ...defaultsOf(fields), name: props.info.name }));
  const [findings, setFindings] = useState(() => findingsMap(props.initialError.findings));
  const [error, setError] = useState<string | null>(props.initialError.message);
  const problems = formProblems(fields, value);
  const create = async () => {
    try {
      await props.onCreate(value);
    } catch (e) {
      setFindings(e instanceof ApiError ? findingsMap(e.findings) : {});
      setError(messageOf(e));
    }
  };
  return (
    <div className="dialog-backdrop">
      <form className="dialog" role="dialog" aria-label={`New ${props.info.name}`} onSubmit={(e) => { e.preventDefault(); void create(); }}>
        <h2>New {props.info.name}</h2>
        <p className="muted">{props.info.description}</p>
        <SchemaForm fields={fields} value={value} onChange={setValue} findings={findings} />
        {error && <div className="error-box" role="alert">{error}</div>}
        <div className="row">
          <button type="submit" disabled={problems.length > 0} title={problems.join('\n')}>Create</button>
          <button type="button" className="ghost" onClick={props.onCancel}>Cancel</button>
        </div>
      </form>
    </div>
  );
}
