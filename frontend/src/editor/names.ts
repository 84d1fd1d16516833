// Names of nodes the editor makes (a copy, a paste): one not yet taken, as a
// user would number them by hand.

// A trailing number counts up ("Branin 2" → "Branin 3"), else " 2" is added.
export function uniqueName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  const m = /^(.*?)(?: (\d+))?$/.exec(name)!;
  for (let i = m[2] ? Number(m[2]) + 1 : 2; ; ++i) if (!taken.has(`${m[1]} ${i}`)) return `${m[1]} ${i}`;
}
