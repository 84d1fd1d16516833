// A design variable's domain in a form: a record with a `domain` choice and a
// `levels` list (a DOE variable) shows bounds for continuous and integer
// variables and level names for categorical ones, and switching the domain
// gives the record what the new one needs and drops what it does not take.
import type { Field } from './schema';

export type DomainKind = 'continuous' | 'integer' | 'categorical';

const BOUNDS = ['lower_bound', 'upper_bound'];

export function isDomainRecord(fields: Field[]): boolean {
  return fields.some((f) => f.key === 'domain' && f.kind === 'enum') && fields.some((f) => f.key === 'levels');
}

export function domainOf(rec: Record<string, unknown>): DomainKind {
  return rec.domain === 'integer' || rec.domain === 'categorical' ? rec.domain : 'continuous';
}

// The members shown for the record as it is.
export function visibleFields(fields: Field[], rec: Record<string, unknown>): Field[] {
  const categorical = domainOf(rec) === 'categorical';
  return fields.filter((f) => (f.key === 'levels' ? categorical : BOUNDS.includes(f.key) ? !categorical : true));
}

// The record under another domain: bounds (0 and 1 unless it has them)
// for a continuous or integer variable, two level names to fill in for a
// categorical one.
export function withDomain(rec: Record<string, unknown>, domain: DomainKind): Record<string, unknown> {
  const out: Record<string, unknown> = { ...rec, domain };
  if (domain === 'categorical') {
    for (const b of BOUNDS) delete out[b];
    if (!Array.isArray(out.levels) || out.levels.length === 0) out.levels = ['', ''];
    return out;
  }
  delete out.levels;
  out.lower_bound ??= 0;
  out.upper_bound ??= 1;
  return out;
}
