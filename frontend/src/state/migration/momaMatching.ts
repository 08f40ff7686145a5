// Matching of the two Moma trees, level by level from the top, and the
// dependency of feature nodes on the feature matching.
import { defineAction, plainReducer } from '../actions';
import type { AppThunk, RootState } from '../store';
import { clearMigration, type MatchingStatus } from './common';
import { compareRecords, entryId, flipDecision, statusFromDiff, type EntryStatus, type Rec } from './entries';
import type { Difference } from './diff';
import {
  RESTRICTED_ELEMENT_LABELS,
  selectDestinationLists,
  selectRestrictedFeatureIds,
  selectSourceLists,
  type MomaTree,
} from './derived';
import {
  addDependentsRecord,
  partialAutoMatch,
  removeDependentRecord,
  startAutoMatch,
  type DependentGroup,
  type FeatureDependents,
} from './featureMatching';
import type { MatchEntry } from './common';

export const MOMA_IGNORE = [['id'], ['targetId'], ['parentId'], ['type'], ['targetType']];

export interface MomaEntry {
  id: string;
  source?: Rec;
  destination?: Rec;
  status: EntryStatus;
  parent?: string;
  children: string[];
  diff: Difference[];
  toggled: boolean;
  classType?: string;
  dependencies?: { id: string; type: 'featureMatching' }[];
}

export interface MomaMatchingState {
  entries: Record<string, MomaEntry>;
  conflicts: string[];
  status: MatchingStatus;
  ignoreProperties: unknown;
}

const ROOT_ENTRY: MomaEntry = { id: 'ROOT', status: 'None', children: [], diff: [], toggled: false };
export const initialMomaMatching: MomaMatchingState = {
  entries: { ROOT: ROOT_ENTRY },
  conflicts: [],
  status: 'inactive',
  ignoreProperties: MOMA_IGNORE,
};

type Entries = Record<string, MomaEntry>;

export interface MatchContext {
  sourceTree: MomaTree;
  destinationTree: MomaTree;
  destinationOwnerNames: Set<string>;
  restrictedElementLabels: ReadonlySet<string>;
  restrictedFeatureIds: ReadonlySet<string>;
}

export const sameNode = (a: Rec, b: Rec) => a.owner === b.owner && a.type === b.type && a.label === b.label;

export function nodeAddable(n: Rec, ctx: Pick<MatchContext, 'destinationOwnerNames' | 'restrictedElementLabels'>, restrictedFeatureIds?: ReadonlySet<string>): boolean {
  if (!ctx.destinationOwnerNames.has(n.owner)) return false;
  if (n.type === 'ElementNode' && ctx.restrictedElementLabels.has(n.label)) return false;
  if (restrictedFeatureIds && n.type === 'FeatureNode' && restrictedFeatureIds.has(String(n.targetId))) return false;
  return true;
}

const childrenOf = (tree: MomaTree, node: Rec) => tree.childMap[String(node.id)] ?? [];

function newEntry(s: Rec | undefined, d: Rec | undefined, status: EntryStatus, parent: string, toggled: boolean): MomaEntry {
  const e: MomaEntry = {
    id: entryId(s?.id, d?.id),
    status,
    parent,
    children: [],
    diff: [],
    toggled,
    classType: (s ?? d)?.type,
  };
  if (s) e.source = s;
  if (d) e.destination = d;
  if (s && d) {
    e.diff = compareRecords(d, s, MOMA_IGNORE);
    e.status = statusFromDiff(e.diff);
  }
  return e;
}

/**
 * The entries of one change of the slice: a copy of the map, in which an
 * entry is copied once, the first time its children change, and then
 * changed in place. Appending a child or taking several out of one parent
 * so costs what it touches, not the length of the parent's list each time.
 */
class MomaWork {
  readonly entries: Entries;
  private readonly owned = new Set<string>();

  constructor(base: Entries) {
    this.entries = { ...base };
  }

  /** A new entry, owned by this change. */
  put(e: MomaEntry): void {
    this.entries[e.id] = e;
    this.owned.add(e.id);
  }

  replace(e: MomaEntry): void {
    this.entries[e.id] = e;
    this.owned.delete(e.id);
  }

  private own(id: string): MomaEntry | undefined {
    const e = this.entries[id];
    if (!e) return undefined;
    if (!this.owned.has(id)) {
      const copy = { ...e, children: [...e.children] };
      this.entries[id] = copy;
      this.owned.add(id);
      return copy;
    }
    return e;
  }

  attach(parent: string, id: string): void {
    this.own(parent)?.children.push(id);
  }

  /** Take the entries out of their parents' children, one pass per parent. */
  detach(ids: Iterable<string>): void {
    const byParent = new Map<string, Set<string>>();
    for (const id of ids) {
      const parent = this.entries[id]?.parent;
      if (parent === undefined || !this.entries[parent]) continue;
      const set = byParent.get(parent);
      if (set) set.add(id);
      else byParent.set(parent, new Set([id]));
    }
    for (const [parent, gone] of byParent) {
      const p = this.own(parent)!;
      p.children = p.children.filter((c) => !gone.has(c));
    }
  }

  removeSubtree(id: string): void {
    const stack = [id];
    while (stack.length > 0) {
      const e = this.entries[stack.pop()!];
      if (!e) continue;
      for (const c of e.children) stack.push(c);
      delete this.entries[e.id];
      this.owned.delete(e.id);
    }
  }
}

/** A node and its whole subtree as one-sided entries "None". */
function oneSidedSubtree(
  work: MomaWork,
  node: Rec,
  tree: MomaTree,
  isSource: boolean,
  parent: string,
  toggledOf: (n: Rec) => boolean,
  topToggled?: boolean,
): void {
  const e = isSource
    ? newEntry(node, undefined, 'None', parent, topToggled ?? toggledOf(node))
    : newEntry(undefined, node, 'None', parent, topToggled ?? toggledOf(node));
  work.put(e);
  work.attach(parent, e.id);
  for (const c of childrenOf(tree, node)) oneSidedSubtree(work, c, tree, isSource, e.id, toggledOf);
}

const keyPart = (v: unknown) => `${typeof v}:${String(v)}`;
/** Nodes that are the same node (`sameNode`) have the same key. */
const nodeKey = (n: Rec) => `${keyPart(n.owner)}\u0000${keyPart(n.type)}\u0000${keyPart(n.label)}`;

export function matchLevel(entries0: Entries, parent: string, S: Rec[], D: Rec[], ctx: MatchContext): Entries {
  const work = new MomaWork(entries0);
  const sIds = new Set(S.map((n) => String(n.id)));
  const dIds = new Set(D.map((n) => String(n.id)));
  const srcToggled = new Map<string, boolean>();
  const dstToggled = new Map<string, boolean>();
  const gone: string[] = [];
  for (const e of Object.values(entries0)) {
    if (e.source && !srcToggled.has(String(e.source.id))) srcToggled.set(String(e.source.id), e.toggled);
    if (e.destination && !e.source && !dstToggled.has(String(e.destination.id)))
      dstToggled.set(String(e.destination.id), e.toggled);
    if ((e.source && sIds.has(String(e.source.id))) || (e.destination && dIds.has(String(e.destination.id)))) gone.push(e.id);
  }
  // Taken out of their parents first, then removed with their subtrees; an
  // entry inside a removed subtree goes with it.
  work.detach(gone);
  for (const id of gone) work.removeSubtree(id);
  const srcT = (n: Rec) => srcToggled.get(String(n.id)) ?? false;
  const dstT = (n: Rec) => dstToggled.get(String(n.id)) ?? false;

  const addSubtree = (node: Rec, p: string) => {
    if (!nodeAddable(node, ctx, ctx.restrictedFeatureIds)) {
      oneSidedSubtree(work, node, ctx.sourceTree, true, p, srcT);
      return;
    }
    const e = newEntry(node, undefined, 'Add', p, srcT(node));
    work.put(e);
    work.attach(p, e.id);
    for (const c of childrenOf(ctx.sourceTree, node)) addSubtree(c, e.id);
  };

  const level = (p: string, s: Rec[], d: Rec[]) => {
    // Siblings of one owner, kind and label pair in the order both sides
    // list them, each with its own: a run adds them in that order.
    const same = new Map<string, { list: Rec[]; next: number }>();
    for (const x of d) {
      const named = same.get(nodeKey(x));
      if (named) named.list.push(x);
      else same.set(nodeKey(x), { list: [x], next: 0 });
    }
    const taken = new Set<string>();
    const unpaired: Rec[] = [];
    for (const sn of s) {
      const named = same.get(nodeKey(sn));
      const dn = named && named.next < named.list.length ? named.list[named.next++] : undefined;
      if (!dn) {
        unpaired.push(sn);
        continue;
      }
      taken.add(String(dn.id));
      const e = newEntry(sn, dn, 'None', p, srcT(sn));
      work.put(e);
      work.attach(p, e.id);
      level(e.id, childrenOf(ctx.sourceTree, sn), childrenOf(ctx.destinationTree, dn));
    }
    for (const sn of unpaired) addSubtree(sn, p);
    for (const dn of d) if (!taken.has(String(dn.id))) oneSidedSubtree(work, dn, ctx.destinationTree, false, p, dstT);
  };
  level(parent, S, D);
  return work.entries;
}

export function momaCustomMatch(sourceTree: MomaTree, destinationTree: MomaTree): Entries {
  const work = new MomaWork({});
  work.put({ ...ROOT_ENTRY, children: [] });
  for (const n of sourceTree.topLevelNodes) oneSidedSubtree(work, n, sourceTree, true, 'ROOT', () => false);
  for (const n of destinationTree.topLevelNodes) oneSidedSubtree(work, n, destinationTree, false, 'ROOT', () => false);
  return work.entries;
}

function ancestors(entries: Entries, id: string): string[] {
  const out: string[] = [];
  let cur = entries[entries[id]?.parent ?? ''];
  while (cur && cur.id !== 'ROOT') {
    out.unshift(cur.id);
    cur = entries[cur.parent ?? ''];
  }
  return out;
}

/** Pair or add the ancestors of an entry, top down; null when one can be neither. */
export function simpleAddParents(
  entries0: Entries,
  id: string,
  ctx: Pick<MatchContext, 'destinationOwnerNames' | 'restrictedElementLabels'>,
): Entries | null {
  const work = new MomaWork(entries0);
  const entries = work.entries;
  const depth = ancestors(entries, id).length;
  for (let i = 0; i < depth; i++) {
    const chain = ancestors(entries, id);
    const a = entries[chain[i]!]!;
    if (!a.source || a.status === 'Add' || a.destination) continue;
    const partner = Object.values(entries).find(
      (x) => !x.source && x.destination && x.status === 'None' && sameNode(x.destination, a.source!),
    );
    if (partner) {
      const pair = newEntry(a.source, partner.destination, 'None', a.parent!, a.toggled);
      pair.children = [...a.children, ...partner.children];
      work.detach([a.id]);
      work.detach([partner.id]);
      delete entries[a.id];
      delete entries[partner.id];
      work.put(pair);
      for (const c of pair.children) if (entries[c]) work.replace({ ...entries[c]!, parent: pair.id });
      work.attach(pair.parent!, pair.id);
    } else if (nodeAddable(a.source, ctx)) {
      work.replace({ ...a, status: 'Add' });
    } else return null;
  }
  return entries;
}

export function clearMomaEntry(entries0: Entries, id: string, sourceTree: MomaTree, destinationTree: MomaTree): Entries {
  const work = new MomaWork(entries0);
  const entries = work.entries;
  const e = entries[id];
  if (!e || id === 'ROOT') return entries;
  const toggledBefore = new Map<string, boolean>();
  const walk = (x: string) => {
    const en = entries[x];
    if (!en) return;
    if (en.source) toggledBefore.set(`s${en.source.id}`, en.toggled);
    if (en.destination) toggledBefore.set(`d${en.destination.id}`, en.toggled);
    en.children.forEach(walk);
  };
  walk(id);
  work.detach([id]);
  work.removeSubtree(id);
  const parent = e.parent ?? 'ROOT';
  if (e.source)
    oneSidedSubtree(work, e.source, sourceTree, true, parent, (n) => toggledBefore.get(`s${n.id}`) ?? false, e.toggled);
  if (e.destination)
    oneSidedSubtree(work, e.destination, destinationTree, false, parent, (n) => toggledBefore.get(`d${n.id}`) ?? false, e.toggled);
  return entries;
}

const conflictsOf = (entries: Entries) => Object.keys(entries).filter((k) => entries[k]!.status === 'Conflict');
const done = (s: MomaMatchingState, entries: Entries, status: MatchingStatus = s.status): MomaMatchingState => ({
  ...s,
  entries,
  conflicts: conflictsOf(entries),
  status,
});

// ---- actions ----------------------------------------------------------------

export const momaCustomMatchRecord = defineAction('START_MOMA_CUSTOM_MATCH', (sourceTree: MomaTree, destinationTree: MomaTree) => ({
  sourceTree,
  destinationTree,
}));
export const momaAutoMatchRecord = defineAction(
  'START_MOMA_AUTO_MATCH',
  (parent: string, S: Rec[], D: Rec[], ctx: MatchContext) => ({ parent, S, D, ctx }),
);
export const simpleAddParentsRecord = defineAction(
  'SIMPLE_ADD_PARENT_ENTRIES',
  (id: string, ctx: Pick<MatchContext, 'destinationOwnerNames' | 'restrictedElementLabels'>) => ({ id, ctx }),
);
export const clearMomaMatchRecord = defineAction(
  'CLEAR_MOMA_MATCH',
  (entry: MomaEntry, sourceTree: MomaTree, destinationTree: MomaTree) => ({ entry, sourceTree, destinationTree }),
);
export const clearMomaMatchingRecord = defineAction('CLEAR_MOMA_MATCHING');
export const setMomaEntriesRecord = defineAction('SET_MOMA_ENTRIES', (entries: MomaEntry[]) => ({ entries }));
export const setMomaEntryStatusRecord = defineAction('SET_MOMA_ENTRY_STATUS', (entry: MomaEntry) => ({ entry }));
export const toggleMomaEntryRecord = defineAction('TOGGLE_MOMA_ENTRY', (entry: MomaEntry) => ({ entry }));

export const momaMatchingReducer = plainReducer<MomaMatchingState>(initialMomaMatching, (on) => [
  on(clearMigration, () => initialMomaMatching),
  on(clearMomaMatchingRecord, () => initialMomaMatching),
  on(momaCustomMatchRecord, (s, a) => done(s, momaCustomMatch(a.sourceTree, a.destinationTree), 'custom_started')),
  on(momaAutoMatchRecord, (s, a) => {
    if (!s.entries[a.parent]) return undefined;
    return done(s, matchLevel(s.entries, a.parent, a.S, a.D, a.ctx), 'auto_started');
  }),
  on(simpleAddParentsRecord, (s, a) => {
    const next = simpleAddParents(s.entries, a.id, a.ctx);
    return next ? done(s, next, 'auto_started') : undefined;
  }),
  on(clearMomaMatchRecord, (s, a) => done(s, clearMomaEntry(s.entries, a.entry.id, a.sourceTree, a.destinationTree))),
  on(setMomaEntriesRecord, (s, a) => {
    const entries = { ...s.entries };
    for (const e of a.entries) entries[e.id] = e;
    return done(s, entries);
  }),
  on(setMomaEntryStatusRecord, (s, a) => {
    const e = s.entries[a.entry.id];
    if (!e) return undefined;
    return done(s, { ...s.entries, [e.id]: { ...e, ...flipDecision(e.status, e.diff) } });
  }),
  on(toggleMomaEntryRecord, (s, a) => {
    const e = s.entries[a.entry.id];
    if (!e) return undefined;
    return { ...s, entries: { ...s.entries, [e.id]: { ...e, toggled: !e.toggled } } };
  }),
]);

// ---- operations -------------------------------------------------------------

/**
 * Why a source-only Moma entry cannot be added: the first node, from the
 * entry up through its source-only ancestors, whose owner the destination
 * does not have (a node is added only under a parent the destination has or
 * gets). Null when no such owner stands in the way.
 */
export function missingOwnerOf(
  entries: Entries,
  id: string,
  destinationOwnerNames: ReadonlySet<string>,
): { label: string; owner: string; self: boolean } | null {
  let cur = entries[id];
  let self = true;
  while (cur && cur.id !== 'ROOT' && cur.source && !cur.destination && cur.status !== 'Add') {
    const owner = String(cur.source.owner ?? '');
    if (!destinationOwnerNames.has(owner)) return { label: String(cur.source.label ?? ''), owner, self };
    cur = entries[cur.parent ?? ''];
    self = false;
  }
  return null;
}

/** The text the details pane gives for `missingOwnerOf`. */
export function missingOwnerText(m: { label: string; owner: string; self: boolean }): string {
  return m.self
    ? `Its owner "${m.owner}" is missing on the destination: it cannot be added until the destination has that owner.`
    : `The owner "${m.owner}" of "${m.label}" above it is missing on the destination: it cannot be added until the destination has that owner.`;
}

export const MOMA_STEP_DELAY_MS = 50;
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function momaContext(state: RootState): MatchContext {
  const src = selectSourceLists(state);
  const dst = selectDestinationLists(state);
  return {
    sourceTree: src.momaTree,
    destinationTree: dst.momaTree,
    destinationOwnerNames: new Set(dst.owners.map((o) => o.name)),
    restrictedElementLabels: RESTRICTED_ELEMENT_LABELS,
    restrictedFeatureIds: selectRestrictedFeatureIds(state),
  };
}

export const startMomaTreeCustomMatch = (): AppThunk => (dispatch, getState) => {
  const ctx = momaContext(getState());
  dispatch(momaCustomMatchRecord(ctx.sourceTree, ctx.destinationTree));
};

function subtreeIds(entries: Entries, id: string, out: string[] = []): string[] {
  const e = entries[id];
  if (!e) return out;
  out.push(id);
  for (const c of e.children) subtreeIds(entries, c, out);
  return out;
}

/** For each source id, the first of the entries (in their order) whose source has it. */
function firstBySource<E extends { source?: Rec }>(entries: Iterable<E>, keep: (e: E) => boolean = () => true): Map<unknown, E> {
  const out = new Map<unknown, E>();
  for (const e of entries) if (e.source && keep(e) && !out.has(e.source.id)) out.set(e.source.id, e);
  return out;
}

/** Feature nodes placed by Moma entries make their features dependencies of the feature matching. */
export const dependencyStep =
  (entryIds: string[] | null): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const moma = getState().migration.momaMatching.entries;
    const ids = entryIds ?? Object.keys(moma);
    const nodes: Rec[] = [];
    const seenNodes = new Set<string>();
    for (const id of ids) {
      const n = moma[id]?.source;
      if (n && n.type === 'FeatureNode' && !seenNodes.has(String(n.id))) {
        seenNodes.add(String(n.id));
        nodes.push(n);
      }
    }
    const src = selectSourceLists(getState());
    const featureById = new Map(src.features.map((f) => [String(f.id), f]));
    const entryOfNode = firstBySource(Object.values(moma));
    const features: Rec[] = [];
    const collected = new Set<Rec>();
    const dependents: FeatureDependents = {};
    for (const n of nodes) {
      const f = featureById.get(String(n.targetId));
      if (!f) continue;
      if (!collected.has(f)) {
        collected.add(f);
        features.push(f);
      }
      const entry = entryOfNode.get(n.id)?.id;
      if (entry) (dependents[String(f.id)] ??= []).push({ id: entry, type: 'momaMatching' });
    }
    if (features.length === 0) return;
    // Features not matched yet are auto-matched, as if "Auto match" had been
    // pressed first: a custom match here would leave every class one-sided
    // and the features' own "Auto match" no longer offered.
    if (getState().migration.featureMatching.status === 'inactive') dispatch(startAutoMatch());
    await sleep(0);
    // Class after class: a class entry without destination is auto-matched
    // (children ignored), then its features get their dependents. The classes
    // do not touch each other's entries, so the auto matches go out as one
    // record and the dependents of all classes as another.
    const featuresOfClass = new Map<unknown, Rec[]>();
    for (const f of features) {
      const list = featuresOfClass.get(f.featureClassId);
      if (list) list.push(f);
      else featuresOfClass.set(f.featureClassId, [f]);
    }
    const classById = firstBySource(src.classes.map((c) => ({ source: c })));
    const classEntries = firstBySource(
      Object.values(getState().migration.featureMatching.entries),
      (e) => e.classType === 'featureClass',
    );
    const lonely: MatchEntry[] = [];
    const groups: DependentGroup[] = [];
    for (const [cid, list] of featuresOfClass) {
      const cls = classById.get(cid)?.source;
      if (!cls) continue;
      const classEntry = classEntries.get(cid);
      if (classEntry && classEntry.destination?.id === undefined) lonely.push(classEntry);
      groups.push({ features: list, featureClass: cls });
    }
    if (lonely.length > 0) dispatch(partialAutoMatch(lonely, true));
    if (groups.length > 0) dispatch(addDependentsRecord(groups, dependents));
    await sleep(MOMA_STEP_DELAY_MS);
    const featureEntryOf = firstBySource(
      Object.values(getState().migration.featureMatching.entries),
      (e) => e.classType === 'feature',
    );
    const current = getState().migration.momaMatching.entries;
    const updates: MomaEntry[] = [];
    for (const e of Object.values(current)) {
      if (e.source?.type !== 'FeatureNode') continue;
      const f = featureById.get(String(e.source.targetId));
      if (!f || !collected.has(f)) continue;
      const fe = featureEntryOf.get(f.id)?.matchedEntryID;
      if (fe) updates.push({ ...e, dependencies: [{ id: fe, type: 'featureMatching' }] });
    }
    if (updates.length > 0) dispatch(setMomaEntriesRecord(updates));
  };

export const startMomaTreeAutoMatch = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  await sleep(MOMA_STEP_DELAY_MS);
  const ctx = momaContext(getState());
  dispatch(momaAutoMatchRecord('ROOT', ctx.sourceTree.topLevelNodes, ctx.destinationTree.topLevelNodes, ctx));
  await sleep(MOMA_STEP_DELAY_MS);
  await dispatch(dependencyStep(null));
};

export const partialMomaTreeAutoMatch =
  (list: MomaEntry[]): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    if (list.length !== 1 || !list[0]!.source) return;
    const given = list[0]!;
    const ctx = momaContext(getState());
    const needsParent = (st: RootState) => {
      const e = st.migration.momaMatching.entries[given.id];
      const p = e ? st.migration.momaMatching.entries[e.parent ?? ''] : undefined;
      return !!p && p.id !== 'ROOT' && p.status === 'None' && (!p.source || !p.destination);
    };
    if (needsParent(getState())) dispatch(simpleAddParentsRecord(given.id, ctx));
    if (needsParent(getState())) return;
    await sleep(MOMA_STEP_DELAY_MS);
    const entries = getState().migration.momaMatching.entries;
    const e = entries[given.id];
    if (!e || !e.source) return;
    const p = entries[e.parent ?? 'ROOT']!;
    const D = p.children
      .map((c) => entries[c])
      .filter((c): c is MomaEntry => !!c && !c.source && !!c.destination && c.status === 'None')
      .map((c) => c.destination!);
    dispatch(momaAutoMatchRecord(p.id, [e.source], D, ctx));
    await sleep(MOMA_STEP_DELAY_MS);
    const after = getState().migration.momaMatching.entries;
    const top = Object.values(after).find((x) => x.source?.id === e.source!.id && x.parent === p.id);
    await dispatch(dependencyStep(top ? subtreeIds(after, top.id) : []));
  };

export const setMomaTreeEntryStatus =
  (entry: MomaEntry): AppThunk =>
  (dispatch) => {
    if (entry.source && entry.destination) {
      if (entry.status !== 'None') dispatch(setMomaEntryStatusRecord(entry));
    } else if (entry.source) void dispatch(partialMomaTreeAutoMatch([entry]));
  };

export const toggleMomaTreeEntry = (entry: MomaEntry) => toggleMomaEntryRecord(entry);

function releaseDependencies(dispatch: (a: any) => unknown, entries: Entries, ids: string[]): void {
  for (const id of ids) {
    const e = entries[id];
    for (const dep of e?.dependencies ?? []) dispatch(removeDependentRecord(id, dep.id));
  }
}

export const clearMomaTreeMatch =
  (entry: MomaEntry): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const entries = getState().migration.momaMatching.entries;
    releaseDependencies(dispatch, entries, subtreeIds(entries, entry.id));
    await sleep(0);
    const ctx = momaContext(getState());
    const current = getState().migration.momaMatching.entries[entry.id] ?? entry;
    dispatch(clearMomaMatchRecord(current, ctx.sourceTree, ctx.destinationTree));
  };

export const clearMomaTreeMatching = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  const entries = getState().migration.momaMatching.entries;
  releaseDependencies(dispatch, entries, Object.keys(entries));
  await sleep(0);
  dispatch(clearMomaMatchingRecord());
};
