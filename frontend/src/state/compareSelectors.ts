// Memoised derivations of the compare page and the operation queue pane.
import { createSelector } from 'reselect';
import type { RootState } from './store';
import { isToMigrate } from './migration/entries';
import { selectHaveDestination, selectHaveSource, selectIncompleteSides } from './migration/derived';
import { isPlan, type Transaction } from './migration/plan';

type Rec = Record<string, any>;

const fm = (s: RootState) => s.migration.featureMatching;
const cs = (s: RootState) => s.migration.colorScaleMatching;
const cm = (s: RootState) => s.migration.colorMapMatching;
const mm = (s: RootState) => s.migration.momaMatching;
const tx = (s: RootState) => s.migration.transactions;

export const selectMatchingStarted = createSelector([fm, cs, cm, mm], (...slices) =>
  slices.some((x) => x.status !== 'inactive'),
);

/** Entries with status "Add" or "Source" over the four matchings. */
export const selectEntriesToMigrate = createSelector([fm, cs, cm, mm], (f, s, c, m) => [
  ...Object.values(f.entries).filter((e) => isToMigrate(e.status)),
  ...Object.values(m.entries).filter((e) => isToMigrate(e.status)),
  ...Object.values(c.entries).filter((e) => isToMigrate(e.status)),
  ...Object.values(s.entries).filter((e) => isToMigrate(e.status)),
]);

export const selectNumberOfConflicts = createSelector(
  [fm, cs, cm, mm],
  (f, s, c, m) => f.conflicts.length + s.conflicts.length + c.conflicts.length + m.conflicts.length,
);

/** Conflicting entries per kind, in the order the summary lists them. */
export const selectConflictMap = createSelector([fm, cs, cm, mm], (f, s, c, m) => {
  const fEntries = f.conflicts.map((id) => f.entries[id]!).filter(Boolean);
  return {
    feature: fEntries.filter((e) => e.classType === 'feature'),
    featureClass: fEntries.filter((e) => e.classType === 'featureClass'),
    moma: m.conflicts.map((id) => m.entries[id]!).filter(Boolean),
    colorScale: s.conflicts.map((id) => s.entries[id]!).filter(Boolean),
    colorMap: c.conflicts.map((id) => c.entries[id]!).filter(Boolean),
    srs: [] as unknown[],
  };
});

/** Whether any entry of the four matchings is to be migrated; stops at the first. */
const selectAnyToMigrate = createSelector([fm, cs, cm, mm], (...slices) =>
  slices.some((slice) => {
    const entries = slice.entries as Record<string, { status: string }>;
    for (const id in entries) if (isToMigrate(entries[id]!.status)) return true;
    return false;
  }),
);

/** Every matching begun is a custom one, and none of them pairs two entries yet. */
const selectCustomWithNothingChosen = createSelector([fm, cs, cm, mm], (...slices) => {
  const started = slices.filter((x) => x.status !== 'inactive');
  if (started.length === 0 || started.some((x) => x.status !== 'custom_started')) return false;
  return started.every((slice) => {
    const entries = slice.entries as Record<string, { source?: { id?: unknown }; destination?: { id?: unknown } }>;
    for (const id in entries) {
      const e = entries[id]!;
      if (e.source?.id !== undefined && e.destination?.id !== undefined) return false;
    }
    return true;
  });
});

export const selectMigrationHasStarted = createSelector(
  [selectMatchingStarted, selectAnyToMigrate],
  (started, any) => started && any,
);

/** Why "Prepare Migration" cannot be offered although the matching would allow it. */
export const selectDataProblem = createSelector(
  [selectIncompleteSides, (s: RootState) => s.rawData.source.isFetching, (s: RootState) => s.rawData.destination.isFetching],
  (incomplete, srcLoading, dstLoading): string | null => {
    if (incomplete.source || incomplete.destination) {
      const which = incomplete.source && incomplete.destination ? 'source and destination' : incomplete.source ? 'source' : 'destination';
      return `The ${which} data could not be loaded completely. Reload it before preparing the migration.`;
    }
    if (srcLoading || dstLoading) return 'The server data is still loading.';
    return null;
  },
);

/**
 * Why the queue has nothing to prepare, while no plan exists and nothing is
 * to be migrated; null when something is.
 */
export const selectNothingToMigrate = createSelector(
  [
    selectHaveSource,
    selectHaveDestination,
    selectMatchingStarted,
    selectAnyToMigrate,
    tx,
    selectCustomWithNothingChosen,
    (s: RootState) => s.serverList.length,
    selectNumberOfConflicts,
  ],
  (source, destination, started, any, t, customEmpty, servers, conflicts): string | null => {
    if (t.status !== 'None' || (started && any)) return null;
    if (servers === 0) return 'Nothing to migrate: no server is saved yet. Add the source and the destination under Preferences ("Add TEV Storage").';
    if (!source || !destination) {
      const which = !source && !destination ? 'a source and a destination' : !source ? 'a source' : 'a destination';
      return `Nothing to migrate: choose ${which} server that can be loaded.`;
    }
    if (!started) return 'Nothing to migrate yet: match the panels below ("Auto match" or "Custom match") to see what differs.';
    if (conflicts > 0)
      return `Nothing to migrate yet: ${conflicts === 1 ? 'one matched entry differs' : `${conflicts} matched entries differ`} on both sides ("Conflict", listed in the summary). Resolve each in its details.`;
    if (customEmpty)
      return 'Nothing to migrate yet: nothing is chosen in the custom match. Click an entry and choose "Add" in its details, or "Abort" and "Auto match".';
    return 'Nothing to migrate: every matched entry is equal on both sides or cannot be added (see its details), and nothing is marked to be copied.';
  },
);

export const selectCanPrepareMigration = createSelector(
  [tx, selectNumberOfConflicts, selectMigrationHasStarted, selectDataProblem],
  (t, conflicts, started, problem) => t.status === 'None' && conflicts === 0 && started && problem === null,
);

const allTransactions = createSelector([tx], (t): Transaction[] =>
  isPlan(t) ? Object.values(t.transactions).sort((a, b) => a.id - b.id) : [],
);
export const selectAllTransactions = allTransactions;
export const selectTransactionsByOutcome = createSelector([allTransactions], (all) => ({
  success: all.filter((t) => t.status === 'Success'),
  skipped: all.filter((t) => t.status === 'Skipped'),
  failure: all.filter((t) => t.status === 'Failure'),
  dependencyFailure: all.filter((t) => t.status === 'DependencyFailure'),
  notRun: all.filter((t) => t.status === 'Waiting' || t.status === 'Ready'),
}));

/** Features of one name in one class that a comparison after the run cannot tell apart. */
export interface SameNames {
  className: string;
  name: string;
}

/**
 * A comparison pairs the features of one name in the order both sides list
 * them, and a run adds them after what the destination holds, in the
 * plan's order. Where the plan pairs them otherwise (a custom pairing, an
 * entry of the name left out), the next comparison will pair them as the
 * order says, not as this plan did: such names are listed before the run.
 */
export const selectSameNamesApart = createSelector([fm, (s: RootState) => s.rawData], (f, raw): SameNames[] => {
  const out: SameNames[] = [];
  for (const e of Object.values(f.entries)) {
    if (e.classType !== 'featureClass' || !e.children || e.children.length < 2) continue;
    const srcClass = e.source?.id !== undefined ? raw.source.featureClasses[String(e.source.id)] : undefined;
    const dstClass = e.destination?.id !== undefined ? raw.destination.featureClasses[String(e.destination.id)] : undefined;
    if (!srcClass || !(e.status === 'Add' || dstClass)) continue;
    // Each source feature's partner as the plan makes it: its destination, a new entry, or none.
    const partner = new Map<string, string | null>();
    const added: { name: string; key: string }[] = [];
    for (const id of e.children) {
      const c = f.entries[id];
      if (!c || c.source?.id === undefined) continue;
      const key = String(c.source.id);
      if (c.destination?.id !== undefined) partner.set(key, `d${String(c.destination.id)}`);
      else if (c.status === 'Add') {
        partner.set(key, `n${key}`);
        added.push({ name: String(c.source.name), key: `n${key}` });
      } else partner.set(key, null);
    }
    const byName = (ids: unknown, side: Record<string, Rec>, prefix: string) => {
      const m = new Map<string, string[]>();
      for (const fid of Array.isArray(ids) ? ids : []) {
        const rec = side[String(fid)];
        if (!rec) continue;
        const list = m.get(String(rec.name));
        const key = `${prefix}${String(fid)}`;
        if (list) list.push(key);
        else m.set(String(rec.name), [key]);
      }
      return m;
    };
    const sources = byName(srcClass.features, raw.source.features, '');
    const after = dstClass ? byName(dstClass.features, raw.destination.features, 'd') : new Map<string, string[]>();
    for (const a of added) {
      const list = after.get(a.name);
      if (list) list.push(a.key);
      else after.set(a.name, [a.key]);
    }
    for (const [name, list] of sources) {
      const there = after.get(name) ?? [];
      if (list.length < 2 && there.length < 2) continue;
      const apart = list.some((s, k) => (partner.get(s) ?? null) !== (there[k] ?? null));
      if (apart) out.push({ className: String(srcClass.id), name });
    }
  }
  return out.sort((a, b) => a.className.localeCompare(b.className) || a.name.localeCompare(b.name));
});

/** What the plan says of them. */
export const sameNamesText = (names: SameNames[]) =>
  `After the run a new comparison cannot tell apart these features of one name: it pairs them in the order the servers list them, not as this plan does: ${names
    .map((n) => `"${n.name}" in ${n.className}`)
    .join(', ')}.`;
