// Matching of feature classes and, inside matched classes, their features.
import { defineAction, plainReducer } from '../actions';
import type { AppThunk, RootState } from '../store';
import { clearMigration, type MatchEntry, type MatchingState } from './common';
import { compareRecords, entryId, flipDecision, hasId, statusFromDiff, type EntryStatus, type Rec } from './entries';
import { selectDestinationLists, selectSourceLists } from './derived';
import { showAlertMessage } from './ui';

export const FEATURE_IGNORE = [['id'], ['matchedEntryID'], ['classType'], ['featureClassId'], ['featureClassInternalId'], ['lockedByMe']];
export const FEATURE_CLASS_IGNORE = [['id'], ['internalId'], ['features'], ['matchedEntryID'], ['classType'], ['srsId']];

export const initialFeatureMatching: MatchingState = {
  entries: {},
  entryList: [],
  conflicts: [],
  status: 'inactive',
  ignoreProperties: { feature: FEATURE_IGNORE, featureClass: FEATURE_CLASS_IGNORE },
};

// ---- entry builders -------------------------------------------------------

function side(record: Rec | undefined, id: string, classType: string): Rec {
  return record ? { ...record, matchedEntryID: id, classType } : { matchedEntryID: id, classType };
}

export function makeEntry(
  classType: 'feature' | 'featureClass',
  source: Rec | undefined,
  destination: Rec | undefined,
  status: EntryStatus,
  extra: Partial<MatchEntry> = {},
): MatchEntry {
  const id = entryId(source?.id, destination?.id);
  const e: MatchEntry = {
    matchedEntryID: id,
    classType,
    source: side(source, id, classType),
    destination: side(destination, id, classType),
    status,
    diff: [],
    children: [],
    ...extra,
  };
  if (classType === 'featureClass' && e.toggled === undefined) e.toggled = false;
  return e;
}

function pairFeatures(source: Rec, destination: Rec): MatchEntry {
  const e = makeEntry('feature', source, destination, 'None');
  e.diff = compareRecords(e.destination, e.source, FEATURE_IGNORE);
  e.status = statusFromDiff(e.diff);
  return e;
}

const withoutFeatures = (r: Rec) => {
  const { features: _f, ...rest } = r;
  return rest;
};

export interface ClassContext {
  destinationOwnerNames: Set<string>;
  sourceSrs: Rec[];
  destinationSrs: Rec[];
  destinationClassIds: Set<string>;
}

const srsCode = (list: Rec[], id: unknown) => list.find((s) => s.id === id)?.code as string | undefined;
const onlyDefaultTag = (c: Rec) => Array.isArray(c.tags) && c.tags.length === 1 && c.tags[0] === 'Default';

export function compatible(s: Rec, d: Rec, ctx: ClassContext): boolean {
  if (!ctx.destinationOwnerNames.has(s.owner)) return false;
  if (s.featureType !== d.featureType || s.owner !== d.owner || s.zAxisDomain !== d.zAxisDomain) return false;
  const sc = srsCode(ctx.sourceSrs, s.srsId);
  const dc = srsCode(ctx.destinationSrs, d.srsId);
  if (sc === undefined || dc === undefined || sc !== dc) return false;
  const constrained = (c: Rec) => Object.values(c.objectProperties ?? {}).some((p: any) => p?.isConstrained === true);
  if (constrained(s) || constrained(d)) return false;
  if (!onlyDefaultTag(s) || !onlyDefaultTag(d)) return false;
  for (const [name, p] of Object.entries(s.objectProperties ?? {}) as [string, Rec][]) {
    const q = d.objectProperties?.[name];
    if (q && q.type !== p.type) return false;
  }
  for (const [name, p] of Object.entries(s.simplexProperties ?? {}) as [string, Rec][]) {
    const q = d.simplexProperties?.[name];
    if (q && (q.type !== p.type || q.alignment !== p.alignment)) return false;
  }
  return true;
}

/**
 * A source class without partner may be added when its owner exists on the
 * destination, no destination class has its id, it carries only the tag
 * "Default", and its SRS is known (an unknown SRS could not be created).
 */
export function addable(s: Rec, ctx: ClassContext): boolean {
  return (
    ctx.destinationOwnerNames.has(s.owner) &&
    !ctx.destinationClassIds.has(s.id) &&
    onlyDefaultTag(s) &&
    srsCode(ctx.sourceSrs, s.srsId) !== undefined
  );
}

type Entries = Record<string, MatchEntry>;

function removeWithChildren(entries: Entries, id: string): void {
  const e = entries[id];
  if (!e) return;
  for (const c of e.children ?? []) if (c !== id) delete entries[c];
  delete entries[id];
}

function featureList(c: Rec | undefined): Rec[] {
  return Array.isArray(c?.features) ? (c!.features as Rec[]) : [];
}

/** One-sided class entry with its features as one-sided entries. */
function oneSidedClass(
  entries: Entries,
  cls: Rec,
  isSource: boolean,
  status: EntryStatus,
  ignoreChildren: boolean,
  toggled: boolean,
): MatchEntry {
  const children: string[] = [];
  if (!ignoreChildren) {
    for (const f of featureList(cls)) {
      const fe = isSource ? makeEntry('feature', f, undefined, status) : makeEntry('feature', undefined, f, 'None');
      entries[fe.matchedEntryID] = fe;
      children.push(fe.matchedEntryID);
    }
  }
  // Class records in entries keep their features: the details and the plan read them.
  return isSource
    ? makeEntry('featureClass', cls, undefined, status, { children, toggled })
    : makeEntry('featureClass', undefined, cls, status, { children, toggled });
}

function matchFeaturesInside(entries: Entries, s: Rec, d: Rec, ignoreChildren: boolean): string[] {
  const children: string[] = [];
  const put = (e: MatchEntry) => {
    entries[e.matchedEntryID] = e;
    children.push(e.matchedEntryID);
  };
  const sf = featureList(s);
  const df = featureList(d);
  if (ignoreChildren) {
    for (const f of sf) put(makeEntry('feature', f, undefined, 'None'));
    for (const f of df) put(makeEntry('feature', undefined, f, 'None'));
    return children;
  }
  // Features of one name are paired in the order both sides list them: the
  // k-th of a name on the source with the k-th of that name on the
  // destination. A run adds them in that order, so the next comparison
  // pairs each with its own.
  const byName = new Map<string, { list: Rec[]; next: number }>();
  for (const g of df) {
    const named = byName.get(g.name);
    if (named) named.list.push(g);
    else byName.set(g.name, { list: [g], next: 0 });
  }
  const paired = new Set<Rec>();
  for (const f of sf) {
    const named = byName.get(f.name);
    const partner = named && named.next < named.list.length ? named.list[named.next++]! : undefined;
    if (partner) {
      put(pairFeatures(f, partner));
      paired.add(partner);
    } else put(makeEntry('feature', f, undefined, 'Add'));
  }
  for (const g of df) if (!paired.has(g)) put(makeEntry('feature', undefined, g, 'None'));
  return children;
}

export interface AutoMatchInput extends ClassContext {
  sourceClasses: Rec[];
  destinationClasses: Rec[];
  ignoreChildren: boolean;
}

export function autoMatchClasses(state: MatchingState, input: AutoMatchInput): Entries {
  const entries: Entries = { ...state.entries };
  const takenDestinations = new Set(
    Object.values(entries)
      .filter((e) => e.classType === 'featureClass' && hasId(e.source) && hasId(e.destination))
      .map((e) => String(e.destination.id)),
  );
  const candidates = input.destinationClasses.filter((d) => !takenDestinations.has(String(d.id)));
  const keys: string[] = [];
  const seen = new Set<string>();
  for (const c of [...input.sourceClasses, ...candidates]) {
    const k = String(c.id);
    if (!seen.has(k)) {
      seen.add(k);
      keys.push(k);
    }
  }
  const firstByKey = (list: Rec[]) => {
    const out = new Map<string, Rec>();
    for (const c of list) if (!out.has(String(c.id))) out.set(String(c.id), c);
    return out;
  };
  const sourceByKey = firstByKey(input.sourceClasses);
  const candidateByKey = firstByKey(candidates);
  const toggledOf = (id: string) => entries[id]?.toggled ?? false;
  for (const key of keys) {
    const s = sourceByKey.get(key);
    const d = candidateByKey.get(key);
    const results: MatchEntry[] = [];
    const staged: Entries = {};
    if (s && d && compatible(s, d, input)) {
      const e = makeEntry('featureClass', s, d, 'None', { toggled: toggledOf(entryId(s.id, undefined)) });
      e.diff = compareRecords(withoutFeatures(e.destination), withoutFeatures(e.source), FEATURE_CLASS_IGNORE);
      e.status = statusFromDiff(e.diff);
      if (e.status === 'Source') e.diff = e.diff.map((x) => ({ ...x, customKind: 'N' }));
      e.children = matchFeaturesInside(staged, s, d, input.ignoreChildren);
      results.push(e);
    } else {
      if (s) {
        const status: EntryStatus = !d && addable(s, input) ? 'Add' : 'None';
        const ce = oneSidedClass(staged, s, true, status, input.ignoreChildren, toggledOf(entryId(s.id, undefined)));
        // With children ignored the class keeps the feature entries it had, so
        // that single features can still be matched inside it afterwards.
        const before = entries[entryId(s.id, undefined)];
        if (input.ignoreChildren && before) {
          ce.children = (before.children ?? []).filter((c) => entries[c]);
          for (const c of ce.children) staged[c] = entries[c]!;
        }
        results.push(ce);
      }
      if (d) {
        const de = oneSidedClass(staged, d, false, 'None', input.ignoreChildren, toggledOf(entryId(undefined, d.id)));
        // The same for a destination class: it keeps its features' entries
        // instead of showing up empty.
        const before = entries[entryId(undefined, d.id)];
        if (input.ignoreChildren && before) {
          de.children = (before.children ?? []).filter((c) => entries[c]);
          for (const c of de.children) staged[c] = entries[c]!;
        }
        results.push(de);
      }
    }
    if (s) removeWithChildren(entries, entryId(s.id, undefined));
    if (d) removeWithChildren(entries, entryId(undefined, d.id));
    for (const r of results) removeWithChildren(entries, r.matchedEntryID);
    Object.assign(entries, staged);
    for (const r of results) entries[r.matchedEntryID] = r;
  }
  return entries;
}

export function customMatch(sourceClasses: Rec[], destinationClasses: Rec[]): Entries {
  const entries: Entries = {};
  for (const c of sourceClasses) {
    const e = oneSidedClass(entries, c, true, 'None', false, false);
    entries[e.matchedEntryID] = e;
  }
  for (const c of destinationClasses) {
    const e = oneSidedClass(entries, c, false, 'None', false, false);
    entries[e.matchedEntryID] = e;
  }
  return entries;
}

export function classEntryOf(entries: Entries, featureEntryId: string): MatchEntry | undefined {
  return Object.values(entries).find((e) => e.classType === 'featureClass' && e.children?.includes(featureEntryId));
}

/** Which class entry lists which feature entry (the first one that lists it), built in one pass. */
export function classOfChildren(entries: Entries): Map<string, string> {
  const out = new Map<string, string>();
  for (const e of Object.values(entries))
    if (e.classType === 'featureClass') for (const c of e.children ?? []) if (!out.has(c)) out.set(c, e.matchedEntryID);
  return out;
}

/** A class entry's children while single features are matched inside it. */
interface ClassWork {
  /** Destination-only children by destination name, in the order of the children. */
  destinationOnly: Map<unknown, { ids: string[]; next: number }>;
  destinationOnlyLeft: number;
  replaced: Map<string, string>;
  removed: Set<string>;
}

/**
 * Step 3 of the partial auto match on a working copy of the entries (changed
 * in place): each given source feature is paired by name with the first
 * destination-only feature entry of its class. A class's destination-only
 * children are indexed when the first of its features is met, and its list
 * of children is rebuilt once at the end, so the work grows with the given
 * features and their classes' children, not with their product.
 */
function matchFeatureEntriesInto(entries: Entries, classOf: Map<string, string>, featureEntries: readonly MatchEntry[]): void {
  const work = new Map<string, ClassWork>();
  const workOf = (cls: MatchEntry): ClassWork => {
    let w = work.get(cls.matchedEntryID);
    if (!w) {
      w = { destinationOnly: new Map(), destinationOnlyLeft: 0, replaced: new Map(), removed: new Set() };
      for (const id of cls.children ?? []) {
        const e = entries[id];
        if (!e || hasId(e.source) || !hasId(e.destination)) continue;
        w.destinationOnlyLeft++;
        const named = w.destinationOnly.get(e.destination.name);
        if (named) named.ids.push(id);
        else w.destinationOnly.set(e.destination.name, { ids: [id], next: 0 });
      }
      work.set(cls.matchedEntryID, w);
    }
    return w;
  };
  for (const given of featureEntries) {
    const current = entries[given.matchedEntryID];
    if (!current || !hasId(current.source)) continue;
    const clsId = classOf.get(current.matchedEntryID);
    const cls = clsId ? entries[clsId] : undefined;
    if (!cls) continue;
    const w = workOf(cls);
    if (w.destinationOnlyLeft > 0) {
      const named = w.destinationOnly.get(current.source.name);
      let partnerId: string | undefined;
      // An entry listed by another class too may have been paired there already.
      while (named && named.next < named.ids.length && partnerId === undefined) {
        const id = named.ids[named.next++]!;
        if (entries[id]) partnerId = id;
      }
      if (partnerId !== undefined) {
        const partner = entries[partnerId]!;
        const pair = pairFeatures(strip(current.source), strip(partner.destination));
        delete entries[current.matchedEntryID];
        delete entries[partnerId];
        entries[pair.matchedEntryID] = pair;
        w.destinationOnlyLeft--;
        w.replaced.set(current.matchedEntryID, pair.matchedEntryID);
        w.removed.add(partnerId);
        classOf.set(pair.matchedEntryID, cls.matchedEntryID);
      } else entries[current.matchedEntryID] = { ...current, status: 'Add' };
    } else if ((hasId(cls.source) && hasId(cls.destination)) || cls.status === 'Add') {
      entries[current.matchedEntryID] = { ...current, status: 'Add' };
    }
  }
  // The pair takes its source entry's place among the children, the partner
  // leaves them, and no id is listed twice.
  for (const [clsId, w] of work) {
    if (w.replaced.size === 0 && w.removed.size === 0) continue;
    const cls = entries[clsId]!;
    const out: string[] = [];
    const seen = new Set<string>();
    for (const id of cls.children ?? []) {
      if (w.removed.has(id)) continue;
      let next = id;
      while (w.replaced.has(next)) next = w.replaced.get(next)!;
      if (seen.has(next)) continue;
      seen.add(next);
      out.push(next);
    }
    entries[clsId] = { ...cls, children: out };
  }
}

/** Step 3 of the partial auto match: match single feature entries inside their classes. */
export function autoMatchFeatureEntries(state: MatchingState, featureEntries: MatchEntry[]): Entries {
  const entries: Entries = { ...state.entries };
  matchFeatureEntriesInto(entries, classOfChildren(entries), featureEntries);
  return entries;
}

const strip = (r: Rec): Rec => {
  const { matchedEntryID: _m, classType: _c, ...rest } = r;
  return rest;
};

export function clearMatch(state: MatchingState, entry: MatchEntry): Entries {
  const entries: Entries = { ...state.entries };
  const current = entries[entry.matchedEntryID];
  if (!current) return entries;
  if (current.classType === 'feature') {
    const cls = classEntryOf(entries, current.matchedEntryID);
    delete entries[current.matchedEntryID];
    const replacements: string[] = [];
    if (hasId(current.source)) {
      const e = makeEntry('feature', strip(current.source), undefined, 'None');
      entries[e.matchedEntryID] = e;
      replacements.push(e.matchedEntryID);
    }
    if (hasId(current.destination)) {
      const e = makeEntry('feature', undefined, strip(current.destination), 'None');
      entries[e.matchedEntryID] = e;
      replacements.push(e.matchedEntryID);
    }
    if (cls) {
      const children = (cls.children ?? []).flatMap((id) => (id === current.matchedEntryID ? replacements : [id]));
      entries[cls.matchedEntryID] = { ...cls, children: [...new Set(children)] };
    }
    return entries;
  }
  removeWithChildren(entries, current.matchedEntryID);
  if (hasId(current.source)) {
    const e = oneSidedClass(entries, strip(current.source), true, 'None', false, current.toggled ?? false);
    entries[e.matchedEntryID] = e;
  }
  if (hasId(current.destination)) {
    const e = oneSidedClass(entries, strip(current.destination), false, 'None', false, false);
    entries[e.matchedEntryID] = e;
  }
  return entries;
}

/**
 * Two source features paired with one destination feature cannot both be
 * copied onto it: all such pairs are conflicts, and stay so until the user
 * unmatches all but one of them.
 */
export function markSharedDestinations(entries: Entries): Entries {
  const ids = Object.keys(entries);
  const pairedWith = new Map<string, number>();
  const destinationOf = (e: MatchEntry) =>
    e.classType === 'feature' && hasId(e.source) && hasId(e.destination) ? String(e.destination.id) : undefined;
  for (const id of ids) {
    const d = destinationOf(entries[id]!);
    if (d !== undefined) pairedWith.set(d, (pairedWith.get(d) ?? 0) + 1);
  }
  let out = entries;
  for (const id of ids) {
    const e = entries[id]!;
    const d = destinationOf(e);
    const shared = d !== undefined && pairedWith.get(d)! > 1;
    if (shared && (!e.sharedDestination || e.status !== 'Conflict')) {
      if (out === entries) out = { ...entries };
      out[id] = { ...e, sharedDestination: true, status: 'Conflict' };
    } else if (!shared && e.sharedDestination) {
      if (out === entries) out = { ...entries };
      // The conflict came only from the shared target: the pair's own differences decide again.
      const { sharedDestination: _s, ...rest } = e;
      out[id] = { ...rest, status: statusFromDiff(rest.diff) };
    }
  }
  return out;
}

/**
 * `keepList`: one entry changed in place (its status, its expanded state or
 * its dependents), so the list of ids stays, and so do the pairs, which the
 * shared-destination marks depend on alone.
 */
function finish(state: MatchingState, entries: Entries, status = state.status, keepList = false): MatchingState {
  const marked = keepList ? entries : markSharedDestinations(entries);
  const ids = Object.keys(marked);
  const conflicts: string[] = [];
  for (const id of ids) if (marked[id]!.status === 'Conflict') conflicts.push(id);
  return {
    ...state,
    entries: marked,
    entryList: keepList ? state.entryList : ids,
    conflicts,
    status,
  };
}

// ---- actions ----------------------------------------------------------------

export const clearMatchingTrees = defineAction('CLEAR_MIGRATION_MATCHING_TREES');
export const customMatchRecord = defineAction(
  'START_MIGRATION_CUSTOM_MATCH',
  (sourceClasses: Rec[], destinationClasses: Rec[], sourceFeatures: Rec[], destinationFeatures: Rec[]) => ({
    sourceClasses,
    destinationClasses,
    sourceFeatures,
    destinationFeatures,
  }),
);
export const autoMatchRecord = defineAction('START_MIGRATION_AUTO_MATCH', (input: AutoMatchInput) => ({ input }));
export const autoMatchFeatureEntriesRecord = defineAction('AUTO_MATCH_FEATURE_ENTRIES', (entries: MatchEntry[]) => ({
  entries,
}));
export const clearMatchRecord = defineAction('CLEAR_MIGRATION_MATCH', (entry: MatchEntry) => ({ entry }));
export const setEntryStatusRecord = defineAction('SET_MIGRATION_ENTRY_STATUS', (entry: MatchEntry) => ({ entry }));
export const setEntryRecord = defineAction('SET_MIGRATION_ENTRY', (entry: MatchEntry) => ({ entry }));
export type FeatureDependents = Record<string, { id: string; type: 'momaMatching' }[]>;
/** The source features of one class that Moma nodes place. */
export interface DependentGroup {
  features: Rec[];
  featureClass: Rec;
}
/**
 * The dependents of the features of one or more classes, class after class
 * as if sent one class at a time: a class's group touches only the entries
 * of its own class entry, so one record for all classes of a Moma match
 * gives the same entries as one record per class, without recomputing the
 * whole slice once per class.
 */
export const addDependentsRecord = defineAction(
  'ADD_DEPENDENTS_TO_FEATURES',
  (groups: DependentGroup[], dependents: FeatureDependents) => ({ groups, dependents }),
);
export const removeDependentRecord = defineAction(
  'REMOVE_DEPENDENT_FROM_ENTRY',
  (momaEntryId: string, featureEntryId: string) => ({ momaEntryId, featureEntryId }),
);

/** "ADD_DEPENDENTS_TO_FEATURES": pair or add the given features, then record who depends on them. */
export function addDependents(state: MatchingState, groups: readonly DependentGroup[], dependents: FeatureDependents): Entries | null {
  const entries: Entries = { ...state.entries };
  const classBySource = new Map<unknown, MatchEntry>();
  const firstEntry = new Map<unknown, MatchEntry>();
  for (const e of Object.values(entries)) {
    if (!hasId(e.source)) continue;
    if (e.classType === 'featureClass' && !classBySource.has(e.source.id)) classBySource.set(e.source.id, e);
    if (e.classType === 'feature' && !firstEntry.has(e.source.id)) firstEntry.set(e.source.id, e);
  }
  const classOf = classOfChildren(entries);
  const given = new Set<unknown>();
  for (const g of groups) {
    const cls = classBySource.get(g.featureClass.id);
    if (!cls) continue;
    const children = new Set(cls.children ?? []);
    const toMatch = g.features
      .map((f) => firstEntry.get(f.id))
      .filter((e): e is MatchEntry => !!e && children.has(e.matchedEntryID) && !hasId(e.destination));
    matchFeatureEntriesInto(entries, classOf, toMatch);
    for (const f of g.features) given.add(f.id);
  }
  if (given.size === 0) return null;
  for (const [id, e] of Object.entries(entries)) {
    if (e.classType !== 'feature' || !hasId(e.source)) continue;
    const deps = dependents[String(e.source.id)];
    if (deps && given.has(e.source.id)) entries[id] = { ...e, dependents: deps };
  }
  return entries;
}

export const featureMatchingReducer = plainReducer<MatchingState>(initialFeatureMatching, (on) => [
  on(clearMigration, () => initialFeatureMatching),
  on(clearMatchingTrees, () => initialFeatureMatching),
  on(customMatchRecord, (s, a) => finish(s, customMatch(a.sourceClasses, a.destinationClasses), 'custom_started')),
  on(autoMatchRecord, (s, a) => finish(s, autoMatchClasses(s, a.input), 'custom_started')),
  on(autoMatchFeatureEntriesRecord, (s, a) => finish(s, autoMatchFeatureEntries(s, a.entries), 'custom_started')),
  on(clearMatchRecord, (s, a) => finish(s, clearMatch(s, a.entry))),
  on(setEntryRecord, (s, a) => {
    if (!s.entries[a.entry.matchedEntryID]) return undefined;
    return finish(s, { ...s.entries, [a.entry.matchedEntryID]: a.entry }, s.status, true);
  }),
  on(setEntryStatusRecord, (s, a) => {
    const e = s.entries[a.entry.matchedEntryID];
    if (!e) return undefined;
    let next: MatchEntry;
    if (e.sharedDestination) next = e;
    else if (e.classType === 'feature' && e.diff.length === 0) next = { ...e, status: e.status === 'None' ? 'Source' : 'None' };
    else next = { ...e, ...flipDecision(e.status, e.diff) };
    return finish(s, { ...s.entries, [e.matchedEntryID]: next }, s.status, true);
  }),
  on(addDependentsRecord, (s, a) => {
    const entries = addDependents(s, a.groups, a.dependents);
    return entries ? finish(s, entries, 'custom_started') : undefined;
  }),
  on(removeDependentRecord, (s, a) => {
    const e = s.entries[a.featureEntryId];
    if (!e || !e.dependents) return undefined;
    const rest = e.dependents.filter((d) => d.id !== a.momaEntryId);
    const next: MatchEntry = { ...e };
    if (rest.length > 0) next.dependents = rest;
    else delete next.dependents;
    return finish(s, { ...s.entries, [e.matchedEntryID]: next }, s.status, true);
  }),
]);

// ---- operations -------------------------------------------------------------

export function classContext(state: RootState): ClassContext {
  const src = selectSourceLists(state);
  const dst = selectDestinationLists(state);
  return {
    destinationOwnerNames: new Set(dst.owners.map((o) => o.name)),
    sourceSrs: src.srs,
    destinationSrs: dst.srs,
    destinationClassIds: new Set(dst.classes.map((c) => String(c.id))),
  };
}

export const startCustomMatch = (): AppThunk => (dispatch, getState) => {
  const src = selectSourceLists(getState());
  const dst = selectDestinationLists(getState());
  dispatch(customMatchRecord(src.classes, dst.classes, src.features, dst.features));
};

const autoMatchOf =
  (sourceClasses: Rec[], ignoreChildren: boolean): AppThunk =>
  (dispatch, getState) => {
    const dst = selectDestinationLists(getState());
    dispatch(autoMatchRecord({ sourceClasses, destinationClasses: dst.classes, ignoreChildren, ...classContext(getState()) }));
  };

export const startAutoMatch = (): AppThunk => (dispatch, getState) => {
  dispatch(autoMatchOf(selectSourceLists(getState()).classes, false));
};

export const partialAutoMatch =
  (given: MatchEntry[], ignoreChildren = false): AppThunk =>
  (dispatch, getState) => {
    const srcClasses = selectSourceLists(getState()).classes;
    const classById = new Map<unknown, Rec>();
    for (const c of srcClasses) if (!classById.has(c.id)) classById.set(c.id, c);
    const classOf = (id: unknown) => classById.get(id);
    const classEntries = given.filter((e) => e.classType === 'featureClass' && hasId(e.source));
    if (classEntries.length > 0)
      dispatch(autoMatchOf(classEntries.map((e) => classOf(e.source.id)).filter((c): c is Rec => !!c), ignoreChildren));
    const featureEntries = given.filter((e) => e.classType === 'feature' && hasId(e.source));
    const lonely = new Set<Rec>();
    if (featureEntries.length > 0) {
      const entries = getState().migration.featureMatching.entries;
      const classOfChild = classOfChildren(entries);
      for (const fe of featureEntries) {
        const clsId = classOfChild.get(fe.matchedEntryID);
        const cls = clsId ? entries[clsId] : undefined;
        if (cls && !hasId(cls.destination) && hasId(cls.source)) {
          const c = classOf(cls.source.id);
          if (c) lonely.add(c);
        }
      }
    }
    if (lonely.size > 0) dispatch(autoMatchOf([...lonely], true));
    if (featureEntries.length > 0) dispatch(autoMatchFeatureEntriesRecord(featureEntries));
  };

export const setEntryStatus =
  (entry: MatchEntry): AppThunk =>
  (dispatch) => {
    const both = hasId(entry.source) && hasId(entry.destination);
    if (both) {
      if (entry.classType === 'feature' || entry.status !== 'None') dispatch(setEntryStatusRecord(entry));
    } else if (hasId(entry.source)) dispatch(partialAutoMatch([entry]));
  };

/** Path of a Moma entry: the source labels from the top down, joined by " / ". */
export function momaPath(state: RootState, momaEntryId: string): string {
  const entries = state.migration.momaMatching.entries as Record<string, any>;
  const labels: string[] = [];
  let cur = entries[momaEntryId];
  while (cur && cur.id !== 'ROOT') {
    labels.unshift(cur.source?.label ?? cur.destination?.label ?? '');
    cur = entries[cur.parent];
  }
  return labels.join(' / ');
}

export const clearEntryMatch =
  (entry: MatchEntry): AppThunk =>
  (dispatch, getState) => {
    const entries = getState().migration.featureMatching.entries;
    const current = entries[entry.matchedEntryID] ?? entry;
    const affected =
      current.classType === 'feature'
        ? [current]
        : (current.children ?? []).map((id) => entries[id]).filter((e): e is MatchEntry => !!e);
    const dependents = affected.flatMap((e) => e.dependents ?? []);
    if (dependents.length > 0) {
      const first = `"${momaPath(getState(), dependents[0]!.id)}"`;
      const who =
        dependents.length === 1 ? `${first} depends` : `${first} and ${dependents.length - 1} other moma nodes depend`;
      dispatch(showAlertMessage(`Can't abort feature matching because ${who} on it.`, 'confirmUnmatch', dependents, current));
      return;
    }
    dispatch(clearMatchRecord(current));
  };

export const clearMatchedTrees = (): AppThunk => (dispatch) => {
  dispatch(clearMatchingTrees());
};

export const toggleEntry =
  (id: string): AppThunk =>
  (dispatch, getState) => {
    const e = getState().migration.featureMatching.entries[id];
    if (e) dispatch(setEntryRecord({ ...e, toggled: !e.toggled }));
  };

export const removeDependentFromEntry = (momaEntryId: string, featureEntryId: string) =>
  removeDependentRecord(momaEntryId, featureEntryId);

/** Any feature entry with Moma dependents: the feature abort is refused. */
export const selectFeatureHasDependents = (s: RootState) =>
  Object.values(s.migration.featureMatching.entries).some((e) => (e.dependents?.length ?? 0) > 0);
