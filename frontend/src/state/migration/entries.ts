// What all match entries share: identity, ignored paths, status from the
// differences, the user's decision, the match key.
import { diffRecords, type Difference } from './diff';

export type EntryStatus = 'None' | 'Add' | 'Source' | 'Conflict';
export type Rec = Record<string, any>;

export function entryId(sourceId: unknown, destinationId: unknown): string {
  const part = (v: unknown) => (v === undefined || v === null ? '' : String(v));
  return `${part(sourceId)}->${part(destinationId)}`;
}

/** An ignored path: a list of keys, or one key given as plain text. */
export type IgnoredPath = string | (string | number)[];

// Maps whose keys are names chosen by users (property names, attribute names,
// colour values). Such a key is data, never a field name, so it is never
// matched against an ignored path: an attribute that happens to be called
// "id" is still compared.
const NAME_MAPS = new Set(['objectPropertyValues', 'objectProperties', 'simplexProperties', 'subFeatureKinds', 'values']);
const KIND_NAME_MAPS = new Set(['subFeatureObjectProperties', 'subFeatureSimplexProperties']);

/** For each path element: true when it is a user-chosen name inside a keyed map. */
export function nameSegments(path: (string | number)[]): boolean[] {
  const out: boolean[] = [];
  let expectNames = 0;
  for (const seg of path) {
    if (expectNames > 0) {
      out.push(true);
      expectNames--;
      continue;
    }
    out.push(false);
    if (typeof seg === 'string' && NAME_MAPS.has(seg)) expectNames = 1;
    else if (typeof seg === 'string' && KIND_NAME_MAPS.has(seg)) expectNames = 2;
  }
  return out;
}

/**
 * A difference is ignored when its path holds the ignored keys as a run of
 * whole field names. Keys are compared exactly: "id" does not ignore
 * `nodataTransparentForGrids` or `identifier`.
 */
export function isIgnored(path: (string | number)[], ignored: readonly IgnoredPath[]): boolean {
  const names = nameSegments(path);
  for (const entry of ignored) {
    const keys = typeof entry === 'string' ? [entry] : entry;
    if (keys.length === 0) continue;
    for (let start = 0; start + keys.length <= path.length; start++) {
      let all = true;
      for (let j = 0; j < keys.length; j++) {
        const seg = path[start + j];
        if (names[start + j] || seg !== keys[j]) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
  }
  return false;
}

export function compareRecords(destination: unknown, source: unknown, ignored: readonly IgnoredPath[]): Difference[] {
  return diffRecords(destination, source).filter((d) => !isIgnored(d.path, ignored));
}

function effectiveKind(d: Difference): string {
  if (d.customKind) return d.customKind;
  if (d.kind === 'A') return d.item?.kind ?? 'A';
  return d.kind;
}

export function statusFromDiff(diff: readonly Difference[], fallback: EntryStatus = 'None'): EntryStatus {
  if (diff.length === 0) return fallback;
  return diff.every((d) => effectiveKind(d) === 'N') ? 'Source' : 'Conflict';
}

/** The user's decision: "Conflict" becomes "Source", anything else "Conflict". */
export function flipDecision(status: EntryStatus, diff: readonly Difference[]): { status: EntryStatus; diff: Difference[] } {
  if (status === 'Conflict') return { status: 'Source', diff: diff.map((d) => ({ ...d, customKind: 'N' })) };
  return { status: 'Conflict', diff: diff.map((d) => ({ ...d, customKind: 'E' })) };
}

export function matchKey(record: Rec, fields: readonly string[]): string {
  return fields.map((f) => (record[f] === undefined || record[f] === null ? '' : String(record[f]))).join('');
}

export function hasId(side: Rec | undefined): boolean {
  return side !== undefined && side.id !== undefined && side.id !== null;
}

/** Ids of the entries whose status is "Conflict". */
export function conflictIds(entries: Record<string, { status: string }>): string[] {
  return Object.keys(entries).filter((id) => entries[id]!.status === 'Conflict');
}

/** Entries to migrate: status "Add" or "Source". */
export const isToMigrate = (status: string) => status === 'Add' || status === 'Source';

export function sortKeyCompare(a: unknown, b: unknown): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  const x = String(a ?? '');
  const y = String(b ?? '');
  return x < y ? -1 : x > y ? 1 : 0;
}

/** Stable sort by a key (Array.prototype.sort is stable). */
export function sortBy<T>(items: readonly T[], key: (t: T) => unknown): T[] {
  return [...items].sort((a, b) => sortKeyCompare(key(a), key(b)));
}
