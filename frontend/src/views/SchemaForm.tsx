// A form drawn from a configuration schema; findings of the service are shown
// at the field they name.
import { createContext, useContext, useState } from 'react';
import { checkValue, defaultOf, parseNumberInput, type Field } from '../form/schema';
import { domainOf, isDomainRecord, visibleFields, withDomain } from '../form/domain';
import { ExpressionInput } from './ExpressionInput';
import { columnsFor, pickerOf, ROLE_LABEL, type Column, type InputChoices, type PickerRule } from '../editor/columns';

type Findings = Record<string, string>;

// What the parameter fields of the form pick from: the data of the node's
// input that they refer to, or nothing when the form is not a node's.
export type PickerData = InputChoices & { runSource?: () => void };
export const PickerContext = createContext<PickerData | null>(null);

export function SchemaForm(props: { fields: Field[]; value: Record<string, unknown>; onChange: (v: Record<string, unknown>) => void; findings: Findings }) {
  return (
    <div className="schema-form">
      {props.fields.map((f) => (
        <FieldView key={f.key} field={f} path={f.key} value={props.value[f.key]} findings={props.findings}
          onChange={(v) => props.onChange({ ...props.value, [f.key]: v })} />
      ))}
    </div>
  );
}

function FieldView({ field: f, path, value, onChange, findings, raw, note }: { field: Field; path: string; value: unknown;
  onChange: (v: unknown) => void; findings: Findings; raw?: boolean; note?: React.ReactNode }) {
  const id = `f-${path}`;
  const local = checkValue(f, value);
  const finding = findings[path] ?? local;
  // Findings below a list or record are shown by its members.
  const label = (
    <label htmlFor={id} title={f.description}>
      {f.label}{f.required && !f.nullable ? ' *' : ''}
    </label>
  );
  let input: React.ReactNode;
  const choices = useContext(PickerContext);
  const picker = choices && !raw ? pickerOf(path) : null;
  if (choices && picker && picker.by === 'id' && (f.kind === 'list' || f.kind === 'integer')) {
    // Until the data is known the form says why, and offers the plain field.
    if (choices.state !== 'available') {
      return <FieldView field={f} path={path} value={value} onChange={onChange} findings={findings} raw note={<PickerNote choices={choices} />} />;
    }
    return (
      <div className={`field field-picker${finding ? ' has-finding' : ''}`} data-field={path}>
        {label}
        <ParameterPicker id={id} rule={picker} choices={choices} value={value} onChange={onChange} />
        {finding && <div className="finding" role="alert">{finding}</div>}
      </div>
    );
  }
  switch (f.kind) {
    case 'text':
      input = <input id={id} value={(value as string | null) ?? ''} onChange={(e) => onChange(e.target.value === '' && f.nullable ? null : e.target.value)} />;
      break;
    case 'expression':
      input = <ExpressionInput id={id} label={f.label} language={f.language} value={(value as string | null) ?? ''} onChange={onChange} />;
      break;
    case 'number':
    case 'integer':
      input = <NumberInput id={id} integer={f.kind === 'integer'} min={f.min} max={f.max} value={value as number | null} nullable={f.nullable} onChange={onChange} />;
      break;
    case 'boolean':
      input = <input id={id} type="checkbox" checked={Boolean(value)} onChange={(e) => onChange(e.target.checked)} />;
      break;
    case 'enum':
      input = (
        <select id={id} value={value === null || value === undefined ? '' : String(value)}
          onChange={(e) => onChange(e.target.value === '' ? null : f.options.find((o) => String(o) === e.target.value))}>
          {(f.nullable || value === undefined) && <option value="">(not set)</option>}
          {f.options.map((o) => <option key={String(o)} value={String(o)}>{String(o)}</option>)}
        </select>
      );
      break;
    case 'list': {
      const items = Array.isArray(value) ? value : [];
      input = (
        <div className="list-field" id={id}>
          {items.map((item, i) => (
            <div key={i} className="list-item">
              <FieldView field={{ ...f.item, key: String(i), label: `${i + 1}` }} path={`${path}.${i}`} value={item} findings={findings}
                onChange={(v) => onChange(items.map((x, j) => (j === i ? v : x)))} />
              <button type="button" className="ghost" aria-label={`Remove ${f.label} ${i + 1}`} disabled={f.minItems !== undefined && items.length <= f.minItems}
                onClick={() => onChange(items.filter((_, j) => j !== i))}>✕</button>
            </div>
          ))}
          <button type="button" className="ghost" disabled={f.maxItems !== undefined && items.length >= f.maxItems}
            onClick={() => onChange([...items, defaultOf(f.item)])}>+ Add</button>
        </div>
      );
      break;
    }
    case 'record': {
      const rec = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
      const domains = isDomainRecord(f.fields);
      input = (
        <fieldset className="record-field" id={id}>
          {(domains ? visibleFields(f.fields, rec) : f.fields).map((sub) => (
            <FieldView key={sub.key} field={sub} path={`${path}.${sub.key}`} value={rec[sub.key]} findings={findings}
              onChange={(v) => onChange(domains && sub.key === 'domain' ? withDomain(rec, domainOf({ domain: v })) : { ...rec, [sub.key]: v })} />
          ))}
        </fieldset>
      );
      break;
    }
    case 'map':
      input = <MapInput id={id} field={f} path={path} value={(value && typeof value === 'object' && !Array.isArray(value) ? value : {}) as Record<string, unknown>}
        findings={findings} onChange={onChange} />;
      break;
    case 'json':
      input = <JsonInput id={id} value={value} onChange={onChange} />;
      break;
  }
  // A composite that may be null has two meanings for "nothing": not set (the
  // service's default applies, often something else than empty) and empty.
  // The form keeps them apart: not set is shown as such, and is one click away.
  const composite = f.kind === 'list' || f.kind === 'map' || f.kind === 'record';
  if (composite && f.nullable) {
    input = value === null || value === undefined ? (
      <div className="unset" id={id}>
        <span>Not set</span>
        <button type="button" className="ghost" onClick={() => onChange(defaultOf({ ...f, nullable: false, default: undefined }))}>Set</button>
      </div>
    ) : (
      <>
        {input}
        <button type="button" className="ghost unset-button" onClick={() => onChange(null)}>Unset</button>
      </>
    );
  }
  return (
    <div className={`field field-${f.kind}${finding ? ' has-finding' : ''}`} data-field={path}>
      {label}
      {note}
      {input}
      {finding && <div className="finding" role="alert">{finding}</div>}
    </div>
  );
}

// Entries keyed by a name the user types: each value is a form of its own,
// and a name already taken cannot be added twice.
function MapInput({ id, field: f, path, value, findings, onChange }: { id: string; field: Extract<Field, { kind: 'map' }>; path: string;
  value: Record<string, unknown>; findings: Findings; onChange: (v: unknown) => void }) {
  const [name, setName] = useState('');
  const choices = useContext(PickerContext);
  const picker = pickerOf(path);
  // Keys that are names of the data's variables are picked from them.
  const names = choices?.state === 'available' && picker?.by === 'name' ? columnsFor(choices, picker).map((c) => c.name) : null;
  const key = name.trim();
  const add = () => {
    onChange({ ...value, [key]: defaultOf(f.value) });
    setName('');
  };
  return (
    <div className="map-field" id={id}>
      {Object.entries(value).map(([k, v]) => (
        <div key={k} className="list-item">
          <FieldView field={{ ...f.value, key: k, label: k }} path={`${path}.${k}`} value={v} findings={findings}
            onChange={(nv) => onChange({ ...value, [k]: nv })} />
          <button type="button" className="ghost" aria-label={`Remove ${f.label} ${k}`}
            onClick={() => onChange(Object.fromEntries(Object.entries(value).filter(([other]) => other !== k)))}>✕</button>
        </div>
      ))}
      <div className="map-add">
        {names ? (
          <select aria-label={`New ${f.label} name`} value={name} onChange={(e) => setName(e.target.value)}>
            <option value="">(choose a variable)</option>
            {names.filter((n) => !Object.hasOwn(value, n)).map((n) => <option key={n} value={n}>{n}</option>)}
          </select>
        ) : (
          <input aria-label={`New ${f.label} name`} placeholder="name" value={name} onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => { if (e.key === 'Enter' && key !== '' && !Object.hasOwn(value, key)) { e.preventDefault(); add(); } }} />
        )}
        <button type="button" className="ghost" disabled={key === '' || Object.hasOwn(value, key)} onClick={add}>+ Add</button>
      </div>
    </div>
  );
}

function NumberInput(props: { id: string; integer: boolean; min?: number; max?: number; value: number | null; nullable: boolean; onChange: (v: number | null) => void }) {
  const [text, setText] = useState(props.value === null || props.value === undefined ? '' : String(props.value));
  return (
    <input id={props.id} type="text" inputMode="decimal" value={text}
      placeholder={[props.min !== undefined ? `≥ ${props.min}` : '', props.max !== undefined ? `≤ ${props.max}` : ''].filter(Boolean).join(', ')}
      onChange={(e) => {
        setText(e.target.value);
        const v = parseNumberInput(e.target.value, props.integer);
        props.onChange(v === null && !props.nullable ? NaN : v);
      }} />
  );
}

function JsonInput(props: { id: string; value: unknown; onChange: (v: unknown) => void }) {
  const [text, setText] = useState(() => JSON.stringify(props.value ?? null, null, 1));
  const [bad, setBad] = useState(false);
  return (
    <textarea id={props.id} className={bad ? 'bad' : ''} rows={3} value={text} spellCheck={false}
      onChange={(e) => {
        setText(e.target.value);
        try {
          props.onChange(JSON.parse(e.target.value));
          setBad(false);
        } catch {
          setBad(true);
        }
      }} />
  );
}

export function findingsMap(list: { path: string; message: string }[]): Findings {
  const out: Findings = {};
  for (const f of list) out[f.path] = out[f.path] ? `${out[f.path]}; ${f.message}` : f.message;
  return out;
}

// Whether every value passes the form's own checks (the service still decides).
export function formProblems(fields: Field[], value: Record<string, unknown>): string[] {
  const out: string[] = [];
  const walk = (f: Field, v: unknown, path: string) => {
    const p = checkValue(f, v);
    if (p) out.push(`${path}: ${p}`);
    if (f.kind === 'list' && Array.isArray(v)) v.forEach((x, i) => walk(f.item, x, `${path}.${i}`));
    if (f.kind === 'record' && v && typeof v === 'object') for (const s of f.fields) walk(s, (v as Record<string, unknown>)[s.key], `${path}.${s.key}`);
    if (f.kind === 'map' && v && typeof v === 'object') for (const [k, x] of Object.entries(v)) walk(f.value, x, `${path}.${k}`);
  };
  for (const f of fields) walk(f, value[f.key], f.key);
  return out;
}

function PickerNote({ choices }: { choices: PickerData }) {
  return (
    <div className="picker-note" data-state={choices.state}>
      {choices.message}
      {choices.state === 'not_run' && choices.runSource && choices.sourceName && (
        <button type="button" className="ghost" onClick={choices.runSource}>Run '{choices.sourceName}'</button>
      )}
    </div>
  );
}

// Parameters picked by name from the data the node will get, with their
// roles; ids stay out of sight.
function ParameterPicker({ id, rule, choices, value, onChange }: { id: string; rule: PickerRule; choices: PickerData;
  value: unknown; onChange: (v: unknown) => void }) {
  const columns = columnsFor(choices, rule);
  const label = (c: Column) => `${c.name}${c.unit ? ` [${c.unit}]` : ''}`;
  if (!rule.many) {
    const v = typeof value === 'number' ? value : null;
    const known = columns.some((c) => c.param_id === v);
    return (
      <select id={id} className="picker" value={v === null ? '' : String(v)}
        onChange={(e) => onChange(e.target.value === '' ? null : Number(e.target.value))}>
        {(v === null || !known) && <option value={v === null ? '' : String(v)}>{v === null ? '(choose)' : `id ${v}: not in the data`}</option>}
        {columns.map((c) => <option key={c.param_id} value={String(c.param_id)}>{label(c)} · {ROLE_LABEL[c.role]}</option>)}
      </select>
    );
  }
  const ids = Array.isArray(value) ? (value as number[]) : [];
  const unknown = ids.filter((i) => !columns.some((c) => c.param_id === i));
  const toggle = (pid: number, on: boolean) => onChange(on ? [...ids, pid] : ids.filter((i) => i !== pid));
  return (
    <div className="picker picker-many" id={id} role="group">
      {columns.length === 0 && <div className="picker-note">The data has no {rule.roles.map((r) => ROLE_LABEL[r]).join(' or ')} columns</div>}
      {columns.map((c) => (
        <label key={c.param_id} className="picker-option" data-param-name={c.name}>
          <input type="checkbox" checked={ids.includes(c.param_id)} onChange={(e) => toggle(c.param_id, e.target.checked)} />
          <span>{label(c)}</span> <span className={`role role-${c.role}`}>{ROLE_LABEL[c.role]}</span>
        </label>
      ))}
      {unknown.map((i) => (
        <label key={`u${i}`} className="picker-option unknown">
          <input type="checkbox" checked onChange={() => toggle(i, false)} />
          <span>id {i}: not in the data</span>
        </label>
      ))}
    </div>
  );
}
