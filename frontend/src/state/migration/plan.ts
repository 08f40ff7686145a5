// The migration plan: the matching turned into add and edit transactions
// with the dependencies between them.
import { defineAction, plainReducer } from '../actions';
import type { AppThunk } from '../store';
import type { RawDataState } from '../rawData';
import type { MatchEntry, MatchingState } from './common';
import type { MomaEntry, MomaMatchingState } from './momaMatching';
import { deriveSide, selectDestinationLists, selectSourceLists, type SideLists } from './derived';
import {
  classWithLists,
  colorMapAddPayload,
  colorMapEditPayload,
  colorScaleAddPayload,
  colorScaleEditPayload,
  elementAddPayload,
  featureAddPayload,
  featureClassAddPayload,
  featureClassEditPayload,
  featureEditPayload,
  linkAddPayload,
  srsAddPayload,
} from './payloads';
import { showErrorMessage } from '../gui';
import { errorText } from '../../bridge/bridge';

type Rec = Record<string, any>;

export type EntityType = 'Srs' | 'FeaureClass' | 'Feature' | 'Element' | 'LinkAdjacency' | 'ColorMap' | 'ColorScale';
export type TransactionStatus = 'Ready' | 'Waiting' | 'Success' | 'Skipped' | 'Failure' | 'DependencyFailure';
export type DepKey = 'srsId' | 'featureClassId' | 'featureClassEdit' | 'targetId' | 'parentId';

export interface Transaction {
  id: number;
  type: 'Add' | 'Edit';
  entityType: EntityType;
  payload: Rec;
  status: TransactionStatus;
  deps?: Partial<Record<DepKey, number>>;
  result?: unknown;
  error?: string;
  /** Why a skipped add was not made. */
  note?: string;
  /** What the results view calls the entity (the plan's payloads do not always name it). */
  name?: string;
  /**
   * An add of a feature or Moma element: the place its entry takes among the
   * destination's entries of its name (in its class), counted from 0. Entries
   * of one name are told apart by it, not by the name.
   */
  nth?: number;
  /** A feature edit: the destination class of the feature. */
  within?: unknown;
  /**
   * A feature add into a class the destination had when the plan was made
   * and that the run leaves as it is: the class's owner and name then. A
   * class renamed since takes no add of the plan.
   */
  intoClass?: { owner: string; name: string };
  /**
   * A feature edit: whether the pair's listed records differed when the plan
   * was made. An edit of an equal pair copies what the listing cannot show
   * (the geometry), so only one that differed can become equal meanwhile.
   */
  differed?: boolean;
}

export interface Plan {
  status: 'Prepared' | 'Started' | 'Finished';
  transactions: Record<string, Transaction>;
  srsTransactions: number[];
  featureClassTransactions: number[];
  featureTransactions: number[];
  momaElementTransactions: number[];
  momaNodeTransactions: number[];
  colorMapTransactions: number[];
  colorScaleTransactions: number[];
  progress: number;
  /** While the run waits for another run against the same destination: what the page says. */
  waiting?: string;
  /** The run ended early because the program stopped answering: why. */
  stopped?: string;
}

export type TransactionsState = { status: 'None'; progress: number } | Plan;
/** A prepared plan with no transaction yet. */
export function emptyPlan(): Plan {
  return {
    status: 'Prepared',
    transactions: {},
    srsTransactions: [],
    featureClassTransactions: [],
    featureTransactions: [],
    momaElementTransactions: [],
    momaNodeTransactions: [],
    colorMapTransactions: [],
    colorScaleTransactions: [],
    progress: 0,
  };
}

export const initialTransactions: TransactionsState = { status: 'None', progress: 0 };

let transactionCounter = 0;
/** Transaction ids: one counter for the lifetime of the page. */
export function nextTransactionId(): number {
  return transactionCounter++;
}

export function makeTransaction(
  type: 'Add' | 'Edit',
  entityType: EntityType,
  payload: Rec,
  deps?: Partial<Record<DepKey, number>>,
  name?: string,
): Transaction {
  const t: Transaction = { id: nextTransactionId(), type, entityType, payload, status: deps ? 'Waiting' : 'Ready' };
  if (deps) t.deps = deps;
  if (name !== undefined) t.name = name;
  return t;
}

/** What the results call the kind of a transaction. */
export const kindName = (t: Transaction) => (t.entityType === 'LinkAdjacency' ? 'Moma Link' : t.entityType);

export function transactionName(t: Transaction): string {
  const p = t.payload;
  switch (t.entityType) {
    case 'ColorScale':
    case 'ColorMap':
      return String((t.type === 'Add' ? p.label : p.newLabel) ?? '');
    case 'Element':
      return String(p.label ?? '');
    case 'Feature':
      return String(p.name ?? '');
    case 'FeaureClass':
      return t.type === 'Add' ? `${p.owner}.${p.name}` : (t.name ?? String(p.newName ?? ''));
    case 'Srs':
      return p.codeValue === undefined ? String(p.codeType ?? '') : `${p.codeType}:${p.codeValue}`;
    case 'LinkAdjacency':
      return t.name ?? '';
  }
  return '';
}

export class PlanError extends Error {}

export interface MigrationSlices {
  featureMatching: MatchingState;
  momaMatching: MomaMatchingState;
  colorMapMatching: MatchingState;
  colorScaleMatching: MatchingState;
}

const both = (e: { source?: Rec; destination?: Rec }) => e.source?.id !== undefined && e.destination?.id !== undefined;

export function buildMigrationPlan(
  data: MigrationSlices,
  rawData: RawDataState,
  lists?: { source: SideLists; destination: SideLists },
): Plan {
  const src = lists?.source ?? deriveSide(rawData.source);
  const dst = lists?.destination ?? deriveSide(rawData.destination);
  const plan = emptyPlan();
  const put = (t: Transaction, list: number[]) => {
    plan.transactions[t.id] = t;
    list.push(t.id);
    return t.id;
  };
  const srcSrsById = new Map(src.srs.map((s) => [String(s.id), s]));
  const dstSrsByCode = dst.srsByCode;
  const dstOwnerByName = new Map(dst.owners.map((o) => [o.name, o]));
  const fm = data.featureMatching;
  const classEntries = fm.entryList.map((id) => fm.entries[id]).filter((e): e is MatchEntry => e?.classType === 'featureClass');
  const srsOf = (e: MatchEntry) => {
    const s = srcSrsById.get(String(e.source.srsId));
    if (!s) throw new PlanError(`The spatial reference system of the feature class ${e.source.id} is not known on the source server.`);
    return s;
  };

  // 1. SRS to add
  const srsTx = new Map<string, number>();
  const srsIds = new Set<string>();
  for (const e of classEntries) if (e.status === 'Add' || e.status === 'Source') srsIds.add(String(e.source.srsId));
  for (const e of classEntries) if (e.status === 'Add' || e.status === 'Source') srsOf(e);
  for (const id of srsIds) {
    const s = srcSrsById.get(id)!;
    if (dstSrsByCode[s.code]) continue;
    srsTx.set(id, put(makeTransaction('Add', 'Srs', srsAddPayload(s), undefined, s.code), plan.srsTransactions));
  }

  // 2. and 3. feature classes
  const classTx = new Map<string, number>();
  for (const e of classEntries) {
    if (e.status !== 'Add') continue;
    const pending = srsTx.get(String(e.source.srsId));
    const srsId = pending !== undefined ? null : (dstSrsByCode[srsOf(e).code]?.id ?? null);
    const raw = rawData.source.featureClasses[e.source.id] ?? e.source;
    const payload = featureClassAddPayload(classWithLists({ ...raw, owner: e.source.owner, name: e.source.name }), srsId);
    const t = makeTransaction('Add', 'FeaureClass', payload, pending !== undefined ? { srsId: pending } : undefined, String(e.source.id));
    classTx.set(e.matchedEntryID, put(t, plan.featureClassTransactions));
  }
  for (const e of classEntries) {
    if (e.status !== 'Source') continue;
    const newSrsId = dstSrsByCode[srsOf(e).code]?.id ?? null;
    const payload = featureClassEditPayload(e.destination.internalId, classWithLists(e.source), classWithLists(e.destination), newSrsId);
    classTx.set(e.matchedEntryID, put(makeTransaction('Edit', 'FeaureClass', payload, undefined, String(e.source.id)), plan.featureClassTransactions));
  }

  // 4. features
  const featureTx = new Map<string, number>();
  for (const e of classEntries) {
    if (!(e.status === 'Add' || e.status === 'Source' || both(e))) continue;
    const ct = classTx.get(e.matchedEntryID);
    // Features of one name are told apart by their place among those of
    // their name: the adds come after what the destination has of it.
    const places = new Map<unknown, number>();
    for (const childId of e.children ?? []) {
      const name = fm.entries[childId]?.destination?.name;
      if (name !== undefined) places.set(name, (places.get(name) ?? 0) + 1);
    }
    for (const childId of e.children ?? []) {
      const f = fm.entries[childId];
      if (!f || f.status === 'None') continue;
      const rawFeature = rawData.source.features[String(f.source.id)] ?? f.source;
      let t: Transaction;
      if (f.status === 'Add') {
        if (e.status === 'None' || ct === undefined) {
          t = makeTransaction('Add', 'Feature', featureAddPayload(rawFeature, e.destination.internalId ?? null), undefined, f.source.name);
          const into = e.destination;
          if (e.status === 'None' && typeof into?.owner === 'string' && typeof into?.name === 'string')
            t.intoClass = { owner: into.owner, name: into.name };
        } else t = makeTransaction('Add', 'Feature', featureAddPayload(rawFeature, null), { featureClassId: ct }, f.source.name);
        t.nth = places.get(f.source.name) ?? 0;
        places.set(f.source.name, t.nth + 1);
      } else {
        const deps = e.status === 'Source' && ct !== undefined ? { featureClassEdit: ct } : undefined;
        t = makeTransaction('Edit', 'Feature', featureEditPayload(rawFeature, f.destination.id), deps, f.source.name);
        if (e.destination?.internalId !== undefined) t.within = e.destination.internalId;
        t.differed = (f.diff?.length ?? 0) > 0;
      }
      featureTx.set(f.matchedEntryID, put(t, plan.featureTransactions));
    }
  }

  // 5. Moma elements
  const moma = data.momaMatching.entries;
  const srcElementById = new Map(src.momaElements.map((el) => [String(el.id), el]));
  const elementTx = new Map<string, number>();
  // Elements of one label are told apart by their place among those of their label.
  const elementPlaces = new Map<string, number>();
  for (const e of Object.values(moma)) {
    if (e.status !== 'Add' || e.source?.targetType !== 'Element') continue;
    const key = String(e.source.targetId);
    if (elementTx.has(key)) continue;
    const el = srcElementById.get(key);
    if (!el || dst.momaElementsByLabel[el.label]) continue;
    const payload = elementAddPayload({ label: el.label, ownerId: dstOwnerByName.get(el.owner)?.id });
    const t = makeTransaction('Add', 'Element', payload, undefined, el.label);
    t.nth = elementPlaces.get(el.label) ?? 0;
    elementPlaces.set(el.label, t.nth + 1);
    elementTx.set(key, put(t, plan.momaElementTransactions));
  }

  // 6. Moma links, parents first
  const linkTx = new Map<string, number>();
  const visit = (entry: MomaEntry) => {
    for (const childId of entry.children) {
      const c = moma[childId];
      if (!c) continue;
      const paired = c.status === 'None' && !!c.source && !!c.destination;
      if (c.status !== 'Add' && !paired) continue;
      if (c.status === 'Add' && c.source) {
        const deps: Partial<Record<DepKey, number>> = {};
        let targetId: unknown = null;
        if (c.source.targetType === 'Element') {
          const t = elementTx.get(String(c.source.targetId));
          if (t !== undefined) deps.targetId = t;
          else targetId = dst.momaElementsByLabel[c.source.label]?.id ?? null;
        } else {
          const dep = c.dependencies?.find((d) => d.type === 'featureMatching');
          if (!dep) throw new PlanError('Precondition violated. Expected a featureMatching dependency');
          const fe = fm.entries[dep.id];
          const t = fe ? featureTx.get(fe.matchedEntryID) : undefined;
          if (fe?.status === 'Add' && t !== undefined) deps.targetId = t;
          else targetId = fe?.destination?.id ?? null;
        }
        let parentId: unknown;
        if (entry.id === 'ROOT') parentId = 0;
        else if (entry.status !== 'Add') parentId = entry.destination?.id ?? null;
        else {
          parentId = null;
          const pt = linkTx.get(entry.id);
          if (pt !== undefined) deps.parentId = pt;
        }
        const payload = linkAddPayload(targetId, c.source.targetType, parentId, dstOwnerByName.get(c.source.owner)?.id);
        const t = makeTransaction('Add', 'LinkAdjacency', payload, Object.keys(deps).length > 0 ? deps : undefined, c.source.label);
        linkTx.set(c.id, put(t, plan.momaNodeTransactions));
      }
      visit(c);
    }
  };
  if (moma.ROOT) visit(moma.ROOT);

  // 7. and 8. colour maps and colour scales
  const colors = (
    m: MatchingState,
    raw: Record<string, Rec>,
    entityType: 'ColorMap' | 'ColorScale',
    add: (r: Rec) => Rec,
    edit: (id: unknown, r: Rec) => Rec,
    list: number[],
  ) => {
    const entries = m.entryList.map((id) => m.entries[id]).filter((e): e is MatchEntry => !!e);
    // A duplicate of an earlier record of its side is never created a second time.
    for (const e of entries)
      if (e.status === 'Add' && !e.duplicate) put(makeTransaction('Add', entityType, add(raw[String(e.source.id)] ?? e.source), undefined, e.source.label), list);
    for (const e of entries)
      if (e.status === 'Source')
        put(makeTransaction('Edit', entityType, edit(e.destination.id, raw[String(e.source.id)] ?? e.source), undefined, e.source.label), list);
  };
  colors(data.colorMapMatching, rawData.source.colorMaps, 'ColorMap', colorMapAddPayload, colorMapEditPayload, plan.colorMapTransactions);
  colors(data.colorScaleMatching, rawData.source.colorScales, 'ColorScale', colorScaleAddPayload, colorScaleEditPayload, plan.colorScaleTransactions);
  return plan;
}

export const prepareTransactionsRecord = defineAction(
  'PREPARE_TRANSACTIONS',
  (data: unknown, rawData: RawDataState, plan: Plan) => ({ data, rawData, plan }),
);
export const startTransactionsRecord = defineAction('START_TRANSACTIONS');
export const runWaitsRecord = defineAction('RUN_WAITS', (text: string) => ({ text }));
export const runGoesOnRecord = defineAction('RUN_GOES_ON');
export const updateProgress = defineAction('UPDATE_PROGRESS');
export const transactionsFinished = defineAction('TRANSACTIONS_FINISHED', (transactionState: Plan) => ({ transactionState }));
export const cancelTransactionBeforeStart = defineAction('CANCEL_TRANSACTION_BEFORE_START');

// A plan holds a transaction per entry to migrate, and a run counts its
// progress once per operation: the cases share the plan instead of letting
// Immer walk it on every count.
export const transactionsReducer = plainReducer<TransactionsState>(initialTransactions, (on) => [
  on(prepareTransactionsRecord, (_s, a) => a.plan),
  on(startTransactionsRecord, (s) => ({ ...s, status: 'Started' }) as TransactionsState),
  on(runWaitsRecord, (s, a) => (s.status === 'Started' ? { ...s, waiting: a.text } : s)),
  on(runGoesOnRecord, (s) => {
    if (s.status !== 'Started') return s;
    const { waiting: _, ...rest } = s;
    return rest;
  }),
  on(updateProgress, (s) => ({ ...s, progress: s.progress + 1 })),
  on(transactionsFinished, (_s, a) => ({ ...a.transactionState, status: 'Finished' })),
  on(cancelTransactionBeforeStart, () => initialTransactions),
]);

/**
 * Build the plan from the matching and the loaded data. The plan is built
 * here, not in the reducer, because taking ids from the page's counter is a
 * side effect.
 */
export const prepareTransactions = (): AppThunk => (dispatch, getState) => {
  const { migration, rawData } = getState();
  let plan: Plan;
  try {
    plan = buildMigrationPlan(migration, rawData, {
      source: selectSourceLists(getState()),
      destination: selectDestinationLists(getState()),
    });
  } catch (e) {
    dispatch(showErrorMessage(errorText(e)));
    return;
  }
  dispatch(prepareTransactionsRecord(migration, rawData, plan));
};

export const cancelTransactionsBeforeStart = () => cancelTransactionBeforeStart();

export const isPlan = (t: TransactionsState): t is Plan => t.status !== 'None';
