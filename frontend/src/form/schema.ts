// Maps a node type's configuration schema (JSON Schema as the catalogue
// publishes it) to form fields, and fills defaults. The form never guesses
// beyond the schema: a construct it does not know becomes a raw JSON field.
import type { ExpressionLanguage } from '../expr/tokenizer';
import type { NodeRegistryInfo } from '../api/types';
import { isDomainRecord, withDomain } from './domain';

export type JsonSchema = {
  type?: string | string[];
  $ref?: string;
  anyOf?: JsonSchema[];
  enum?: unknown[];
  properties?: Record<string, JsonSchema>;
  required?: string[];
  items?: JsonSchema;
  additionalProperties?: boolean | JsonSchema;
  default?: unknown;
  title?: string;
  description?: string;
  minimum?: number;
  maximum?: number;
  exclusiveMinimum?: number;
  exclusiveMaximum?: number;
  minItems?: number;
  maxItems?: number;
  $defs?: Record<string, JsonSchema>;
};

interface Common {
  key: string;
  label: string;
  description?: string;
  required: boolean;
  nullable: boolean; // null is an accepted value ("not set")
  default?: unknown;
}
export type Field =
  | (Common & { kind: 'text' })
  | (Common & { kind: 'expression'; language: ExpressionLanguage })
  | (Common & { kind: 'number' | 'integer'; min?: number; max?: number; exclusiveMin?: boolean; exclusiveMax?: boolean })
  | (Common & { kind: 'boolean' })
  | (Common & { kind: 'enum'; options: (string | number)[] })
  | (Common & { kind: 'list'; item: Field; minItems?: number; maxItems?: number })
  | (Common & { kind: 'record'; fields: Field[] })
  | (Common & { kind: 'map'; value: Field })
  | (Common & { kind: 'json' });

// Which configuration members are expressions, and in which language. The one
// place that knows it: the built-in node types that evaluate expressions.
export function expressionLanguageOf(nodeType: string, key: string): ExpressionLanguage | null {
  if (key !== 'expression') return null;
  if (nodeType === 'calculator') return 'calculator';
  if (nodeType === 'expression_filter') return 'filter';
  return null;
}

function resolve(schema: JsonSchema, defs: Record<string, JsonSchema>): JsonSchema {
  let s = schema;
  for (let guard = 0; s.$ref && guard < 20; ++guard) {
    const name = s.$ref.replace(/^#\/(\$defs|definitions)\//, '');
    const target = defs[name];
    if (!target) break;
    // Members beside the reference (title, default, description) win.
    const { $ref: _ref, ...rest } = s;
    s = { ...target, ...rest };
  }
  return s;
}

const humanize = (key: string) => key.replace(/_/g, ' ').replace(/^./, (c) => c.toUpperCase());

export function fieldOf(key: string, raw: JsonSchema, required: boolean, defs: Record<string, JsonSchema>,
  nodeType = ''): Field {
  let s = resolve(raw, defs);
  let nullable = false;
  if (s.anyOf) {
    const alternatives = s.anyOf.map((a) => resolve(a, defs));
    const nonNull = alternatives.filter((a) => a.type !== 'null');
    nullable = nonNull.length < alternatives.length;
    if (nonNull.length === 1) {
      const { anyOf: _anyOf, ...outer } = s;
      s = { ...nonNull[0], ...outer };
    }
  }
  if (Array.isArray(s.type)) {
    nullable ||= s.type.includes('null');
    const rest = s.type.filter((t) => t !== 'null');
    s = { ...s, type: rest.length === 1 ? rest[0] : rest };
  }
  const common: Common = {
    key, label: s.title ?? humanize(key), description: s.description, required, nullable,
    ...('default' in s ? { default: s.default } : {}),
  };
  if (s.enum) return { ...common, kind: 'enum', options: s.enum as (string | number)[] };
  switch (s.type) {
    case 'string': {
      const language = expressionLanguageOf(nodeType, key);
      return language ? { ...common, kind: 'expression', language } : { ...common, kind: 'text' };
    }
    case 'number':
    case 'integer':
      return {
        ...common, kind: s.type,
        min: s.minimum ?? s.exclusiveMinimum, max: s.maximum ?? s.exclusiveMaximum,
        exclusiveMin: s.exclusiveMinimum !== undefined, exclusiveMax: s.exclusiveMaximum !== undefined,
      };
    case 'boolean':
      return { ...common, kind: 'boolean' };
    case 'array':
      if (!s.items) return { ...common, kind: 'json' };
      return { ...common, kind: 'list', item: fieldOf('item', s.items, true, defs, nodeType), minItems: s.minItems, maxItems: s.maxItems };
    case 'object':
      if (s.properties) return { ...common, kind: 'record', fields: fieldsOf(s, defs, nodeType) };
      if (s.additionalProperties && typeof s.additionalProperties === 'object') {
        return { ...common, kind: 'map', value: fieldOf('value', s.additionalProperties, true, defs, nodeType) };
      }
      return { ...common, kind: 'json' };
    default:
      return { ...common, kind: 'json' };
  }
}

function fieldsOf(s: JsonSchema, defs: Record<string, JsonSchema>, nodeType: string): Field[] {
  const required = new Set(s.required ?? []);
  return Object.entries(s.properties ?? {}).map(([k, p]) => fieldOf(k, p, required.has(k), defs, nodeType));
}

// The form of a node type: the base members (name, description, caching)
// first, then the type's own.
export function formOf(nodeType: string, base: JsonSchema | undefined, own: JsonSchema | undefined): Field[] {
  const fields: Field[] = [];
  for (const s of [base, own]) {
    if (s) fields.push(...fieldsOf(s, { ...(s.$defs ?? {}) }, nodeType));
  }
  return fields;
}

export const formOfNodeType = (info: NodeRegistryInfo) =>
  formOf(info.node_type, info.base_config_schema as JsonSchema, info.node_config_schema as JsonSchema);

// The value a new form starts with: the schema's default, else an empty value
// of the field's kind (null where null is allowed), lists with their smallest
// number of items.
export function defaultOf(f: Field): unknown {
  if (f.default !== undefined) return structuredClone(f.default);
  if (f.nullable) return null;
  switch (f.kind) {
    case 'text':
    case 'expression':
      return '';
    case 'number':
    case 'integer':
      return f.min !== undefined && !f.exclusiveMin ? f.min : 0;
    case 'boolean':
      return false;
    case 'enum':
      return f.options[0];
    case 'list':
      return Array.from({ length: f.minItems ?? 0 }, () => defaultOf(f.item));
    case 'record':
      // A new design variable starts continuous, with bounds to edit.
      return isDomainRecord(f.fields) ? withDomain(defaultsOf(f.fields), 'continuous') : defaultsOf(f.fields);
    case 'map':
      return {};
    case 'json':
      return null;
  }
}

export function defaultsOf(fields: Field[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of fields) {
    // Optional members without a default are left for the service to fill.
    if (f.required || f.default !== undefined) out[f.key] = defaultOf(f);
  }
  return out;
}

// A number typed into a field: NaN for text that is not a number, so the
// form can say so instead of sending something else.
export function parseNumberInput(text: string, integer: boolean): number | null {
  const t = text.trim();
  if (t === '') return null;
  const v = Number(t);
  if (!Number.isFinite(v) || (integer && !Number.isInteger(v))) return NaN;
  return v;
}

// What the form says about a value before sending it; the service has the last word.
export function checkValue(f: Field, v: unknown): string | null {
  if (v === null || v === undefined || v === '') {
    return f.required && !f.nullable && f.kind !== 'text' && f.kind !== 'expression' ? 'Required' : null;
  }
  if ((f.kind === 'number' || f.kind === 'integer') && typeof v === 'number') {
    if (Number.isNaN(v)) return f.kind === 'integer' ? 'Enter a whole number' : 'Enter a number';
    if (f.min !== undefined && (f.exclusiveMin ? v <= f.min : v < f.min)) return `Must be ${f.exclusiveMin ? 'above' : 'at least'} ${f.min}`;
    if (f.max !== undefined && (f.exclusiveMax ? v >= f.max : v > f.max)) return `Must be ${f.exclusiveMax ? 'below' : 'at most'} ${f.max}`;
  }
  return null;
}
