// The rows of the matched trees: one row per entry, the same row index in the
// source tree, the status column and the destination tree.
import type { MatchEntry, MatchingState } from '../../state/migration/common';
import type { MomaEntry, MomaMatchingState } from '../../state/migration/momaMatching';
import { hasId, sortKeyCompare } from '../../state/migration/entries';

export interface TreeRow<E> {
  id: string;
  entry: E;
  depth: number;
  hasChildren: boolean;
  /** A collapsed row whose hidden entries hold an unresolved conflict. */
  hidesConflict?: boolean;
}

type Sides = { source?: Record<string, any>; destination?: Record<string, any> };

/** Pairs, then source-only, then destination-only; each group by key. */
export function orderEntries<E extends Sides>(entries: E[], key: (r: Record<string, any>) => unknown): E[] {
  const group = (e: E) => (hasId(e.source) && hasId(e.destination) ? 0 : hasId(e.source) ? 1 : 2);
  const keyOf = (e: E) => key((hasId(e.source) ? e.source : e.destination) ?? {});
  return [...entries].sort((a, b) => group(a) - group(b) || sortKeyCompare(keyOf(a), keyOf(b)));
}

export function featureRows(slice: MatchingState): TreeRow<MatchEntry>[] {
  const classes = orderEntries(
    Object.values(slice.entries).filter((e) => e.classType === 'featureClass'),
    (r) => r.id,
  );
  const rows: TreeRow<MatchEntry>[] = [];
  for (const c of classes) {
    const children = (c.children ?? []).map((id) => slice.entries[id]).filter((e): e is MatchEntry => !!e);
    const row: TreeRow<MatchEntry> = { id: c.matchedEntryID, entry: c, depth: 0, hasChildren: children.length > 0 };
    if (!c.toggled && children.some((f) => f.status === 'Conflict')) row.hidesConflict = true;
    rows.push(row);
    if (c.toggled)
      for (const f of orderEntries(children, (r) => r.name))
        rows.push({ id: f.matchedEntryID, entry: f, depth: 1, hasChildren: false });
  }
  return rows;
}

export function colorRows(slice: MatchingState): TreeRow<MatchEntry>[] {
  return orderEntries(Object.values(slice.entries), (r) => r.label).map((e) => ({
    id: e.matchedEntryID,
    entry: e,
    depth: 0,
    hasChildren: false,
  }));
}

/** The entries above the Moma conflicts: a collapsed one of them hides a conflict. */
function momaConflictAncestors(slice: MomaMatchingState): Set<string> {
  const out = new Set<string>();
  for (const id of slice.conflicts) {
    for (let p = slice.entries[id]?.parent; p && p !== 'ROOT' && !out.has(p); p = slice.entries[p]?.parent) out.add(p);
  }
  return out;
}

export function momaRows(slice: MomaMatchingState): TreeRow<MomaEntry>[] {
  const rows: TreeRow<MomaEntry>[] = [];
  const above = momaConflictAncestors(slice);
  const visit = (id: string, depth: number) => {
    const e = slice.entries[id];
    if (!e) return;
    const children = e.children.map((c) => slice.entries[c]).filter((c): c is MomaEntry => !!c);
    for (const c of orderEntries(children, (r) => r.label)) {
      const row: TreeRow<MomaEntry> = { id: c.id, entry: c, depth, hasChildren: c.children.length > 0 };
      if (!c.toggled && above.has(c.id)) row.hidesConflict = true;
      rows.push(row);
      if (c.toggled) visit(c.id, depth + 1);
    }
  };
  visit('ROOT', 0);
  return rows;
}
