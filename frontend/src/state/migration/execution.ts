// The run of a prepared plan: seven stages one after the other, at most four
// commands in flight within a stage, new ids handed to the transactions that
// wait for them, failures passed on to everything that depends on them.
import type { AppThunk } from '../store';
import type { Bridge } from '../../bridge/bridge';
import { errorText, ProgramStoppedError, removeNul } from '../../bridge/bridge';
import * as commands from '../../bridge/commands';
import type { ServerEntry } from '../serverTypes';
import { destinationPresence, equalSinceText, existsSinceText, identityOf, type Presence } from './destinationCheck';
import { serverTitle } from '../serverTypes';
import {
  runGoesOnRecord,
  runWaitsRecord,
  startTransactionsRecord,
  transactionsFinished,
  updateProgress,
  isPlan,
  kindName,
  transactionName,
  type DepKey,
  type EntityType,
  type Plan,
  type Transaction,
} from './plan';

export const POOL_SIZE = 4;

/** Run `tasks` with at most `limit` in flight, starting the next as one ends. */
export async function runPool(tasks: (() => Promise<void>)[], limit = POOL_SIZE): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) {
      const task = tasks[next++]!;
      await task();
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, tasks.length) }, worker));
}

// What a successful transaction writes into the payloads of its dependants.
const FILLS: Partial<Record<DepKey, string>> = {
  srsId: 'srsId',
  featureClassId: 'featureClassId',
  targetId: 'targetId',
  parentId: 'parentId',
};

type Dependants = Map<number, [Transaction, DepKey][]>;

// Who names whom, as adjacency lists built once per plan: a run only ever
// removes dependencies, so the lists built at the first look-up stay a
// superset, and each use checks that the dependency is still open. Without
// them every finished operation would scan every transaction of the plan.
const dependantsOfPlan = new WeakMap<Plan, Dependants>();

function dependantsIndex(plan: Plan): Dependants {
  let index = dependantsOfPlan.get(plan);
  if (!index) {
    index = new Map();
    for (const t of Object.values(plan.transactions))
      for (const [key, dep] of Object.entries(t.deps ?? {}) as [DepKey, number][]) {
        const list = index.get(dep);
        if (list) list.push([t, key]);
        else index.set(dep, [[t, key]]);
      }
    dependantsOfPlan.set(plan, index);
  }
  return index;
}

/** The transactions whose open dependencies name `id`, with the key naming it, in plan order. */
function dependants(plan: Plan, id: number): [Transaction, DepKey][] {
  return (dependantsIndex(plan).get(id) ?? []).filter(([t, key]) => t.deps?.[key] === id);
}

export function markSucceeded(plan: Plan, t: Transaction, answer?: unknown): void {
  t.status = 'Success';
  handOn(plan, t, answer);
}

/**
 * An add whose entry appeared on the destination after the plan was made:
 * nothing is added, and the entry that is there takes its place for
 * everything that depends on it.
 */
export function markSkipped(plan: Plan, t: Transaction, existingId: unknown, note: string): void {
  t.status = 'Skipped';
  t.note = note;
  handOn(plan, t, existingId);
}

function handOn(plan: Plan, t: Transaction, answer: unknown): void {
  // Edits answer nothing worth keeping, except the class edit's class id.
  const keeps = t.type === 'Add' || t.entityType === 'FeaureClass';
  if (keeps && answer !== undefined && answer !== null) t.result = answer;
  if (t.entityType === 'Feature' && t.type === 'Edit') return;
  if (t.entityType === 'ColorMap' || t.entityType === 'ColorScale') return;
  for (const [d, key] of dependants(plan, t.id)) {
    if (d.status !== 'Waiting' && d.status !== 'Ready') continue;
    if (key === 'featureClassEdit') {
      d.status = 'Ready';
      continue;
    }
    const field = FILLS[key]!;
    d.payload[field] = answer;
    const rest = { ...d.deps };
    delete rest[key];
    if (Object.keys(rest).length === 0 || (key === 'featureClassId' || key === 'srsId')) {
      d.status = 'Ready';
      delete d.deps;
    } else d.deps = rest;
  }
}

/**
 * Everything that depends on a failed transaction, directly or through other
 * dependants, will never run: all of it is marked at once, so nothing is left
 * waiting without an outcome.
 */
export function markDependantsFailed(plan: Plan, id: number): void {
  const queue = [id];
  for (let next = 0; next < queue.length; next++) {
    const cur = queue[next]!;
    for (const [d] of dependants(plan, cur)) {
      if (d.status !== 'Waiting' && d.status !== 'Ready') continue;
      d.status = 'DependencyFailure';
      queue.push(d.id);
    }
  }
}

export function markFailed(plan: Plan, t: Transaction, failure: unknown): void {
  t.status = 'Failure';
  if (failure instanceof Error) t.error = removeNul(failure.message);
  else if (typeof failure === 'string') t.error = removeNul(failure);
  else {
    t.error = 'Unexpected error type. See console.';
    console.error(failure);
  }
  markDependantsFailed(plan, t.id);
}

export function commandFor(
  bridge: Bridge,
  t: Transaction,
  source: ServerEntry,
  destination: ServerEntry,
): Promise<unknown> {
  const p = t.payload;
  switch (`${t.entityType}/${t.type}`) {
    case 'Srs/Add':
      return commands.addSrs(bridge, destination, p);
    case 'FeaureClass/Add':
      return commands.addFeatureClass(bridge, destination, p);
    case 'FeaureClass/Edit':
      return commands.editFeatureClass(bridge, destination, p);
    case 'Feature/Add':
      return commands.addFeature(bridge, source, destination, { featureInfo: p, featureClassId: p.featureClassId });
    case 'Feature/Edit':
      return commands.editFeature(bridge, source, destination, { featureInfo: p, id: p.featureToEditId });
    case 'Element/Add':
      return commands.addMomaElement(bridge, destination, p);
    case 'LinkAdjacency/Add':
      return commands.addMomaLink(bridge, destination, p);
    case 'ColorMap/Add':
      return commands.addColormap(bridge, destination, p);
    case 'ColorMap/Edit':
      return commands.editColormap(bridge, destination, p);
    case 'ColorScale/Add':
      return commands.addDynamicColorscale(bridge, destination, p);
    case 'ColorScale/Edit':
      return commands.editDynamicColorscale(bridge, destination, p);
  }
  return Promise.reject(new Error(`No command for ${t.entityType} ${t.type}`));
}

export interface RunHooks {
  run: (t: Transaction) => Promise<unknown>;
  progress: () => void;
  /** What the destination holds of a stage's kind, read when the stage starts (none: nothing is checked). */
  presence?: (stage: EntityType) => Promise<Presence>;
}

const CHECK_FAILED = 'Could not check the destination before adding';
export const UNKNOWN_OUTCOME = 'the program stopped before it answered: whether it was done is not known (compare again)';

/** The seven stages over a plan copy; returns the executed copy. */
export async function executePlan(plan: Plan, hooks: RunHooks): Promise<Plan> {
  const tx = (ids: number[]) => ids.map((id) => plan.transactions[id]!).filter(Boolean);
  let presence: Presence | null = null;
  // Once the program stops answering nothing more is sent: what was not run is listed as such.
  const stop = (e: unknown) => {
    if (plan.stopped === undefined) plan.stopped = e instanceof Error ? e.message : String(e);
  };
  // Read what the destination holds of the stage's kind, when the stage has
  // anything to do: adds are not made twice, edits not made again.
  const check = async (stage: EntityType, list: Transaction[]) => {
    presence = null;
    if (plan.stopped !== undefined || !hooks.presence || list.length === 0) return;
    try {
      presence = await hooks.presence(stage);
    } catch (e) {
      if (e instanceof ProgramStoppedError) {
        stop(e);
        return;
      }
      // Without knowing what is there, an add could make a second entry.
      for (const t of list)
        if (t.type === 'Add' && (t.status === 'Ready' || t.status === 'Waiting'))
          markFailed(plan, t, `${CHECK_FAILED}: ${e instanceof Error ? e.message : String(e)}`);
    }
  };
  // Whether the destination has the add's entry or the edit's change by now.
  const alreadyThere = async (t: Transaction, p: Presence): Promise<boolean> => {
    try {
      if (t.type === 'Add') {
        const refusal = await p.refused?.(t);
        if (refusal !== undefined) {
          markFailed(plan, t, refusal);
          return true;
        }
        const existing = await p.find(t);
        if (existing === undefined) return false;
        markSkipped(plan, t, existing, existsSinceText(kindName(t), transactionName(t)));
        return true;
      }
      p.adjust?.(t);
      if (!(await p.equal?.(t))) return false;
      // A class edit hands its class on to the adds that wait for it.
      markSkipped(plan, t, t.entityType === 'FeaureClass' ? t.payload.id : undefined, equalSinceText(kindName(t), transactionName(t)));
      return true;
    } catch (e) {
      if (e instanceof ProgramStoppedError) {
        // Nothing was sent: the transaction is left as not run.
        stop(e);
        return true;
      }
      // Without knowing what is there, an add could make a second entry; an edit is made.
      if (t.type === 'Edit') return false;
      markFailed(plan, t, `${CHECK_FAILED}: ${e instanceof Error ? e.message : String(e)}`);
      return true;
    }
  };
  const runOne = async (t: Transaction) => {
    if (plan.stopped !== undefined) return;
    try {
      if (presence && (await alreadyThere(t, presence))) return;
      if (plan.stopped !== undefined) return;
      const answer = await hooks.run(t);
      if (t.type === 'Add') presence?.added(t, answer);
      markSucceeded(plan, t, answer);
    } catch (e) {
      if (e instanceof ProgramStoppedError) {
        stop(e);
        // Sent, never answered: it may have been done.
        t.status = 'Failure';
        t.error = UNKNOWN_OUTCOME;
        return;
      }
      if (await addedMeanwhile(t)) return;
      markFailed(plan, t, e);
    }
  };
  // The storage refuses a second class, colour map, colour scale or SRS of
  // one name: when such an add fails, another run may have made the entry
  // after this stage read the destination. Read again: the entry that is
  // there now takes the add's place instead of a failure.
  const refusesSecond = new Set<EntityType>(['FeaureClass', 'ColorMap', 'ColorScale', 'Srs']);
  const addedMeanwhile = async (t: Transaction): Promise<boolean> => {
    if (t.type !== 'Add' || !refusesSecond.has(t.entityType) || !hooks.presence) return false;
    try {
      const existing = await (await hooks.presence(t.entityType)).find(t);
      if (existing === undefined) return false;
      markSkipped(plan, t, existing, existsSinceText(kindName(t), transactionName(t)));
      return true;
    } catch {
      return false;
    }
  };
  // Adds of one identity (features of one name in one class, elements of
  // one label) go one after the other, in the plan's order: the destination
  // then lists them in the order of their source entries, and the next
  // comparison pairs each with its own.
  const chains = new Map<string, Promise<void>>();
  const operation = (t: Transaction) => async () => {
    const key = t.type === 'Add' && t.nth !== undefined ? identityOf(t) : null;
    const before = key === null ? undefined : chains.get(key);
    let done = () => undefined as void;
    if (key !== null) chains.set(key, new Promise<void>((r) => (done = r)));
    try {
      if (before) await before;
      // An add whose check failed has its outcome already.
      if (t.status !== 'Failure') await runOne(t);
    } finally {
      done();
    }
    if (t.status !== 'Ready' && t.status !== 'Waiting') hooks.progress();
  };
  const pooled = async (stage: EntityType, list: Transaction[]) => {
    await check(stage, list);
    await runPool(list.map(operation));
  };
  const addsThenEdits = (list: Transaction[], readyOnly: boolean) => {
    const pick = (type: string) => list.filter((t) => t.type === type && (!readyOnly || t.status === 'Ready'));
    return [...pick('Add'), ...pick('Edit')];
  };

  await pooled('Srs', tx(plan.srsTransactions));
  await pooled('FeaureClass', addsThenEdits(tx(plan.featureClassTransactions), true));
  await pooled('Feature', addsThenEdits(tx(plan.featureTransactions), true));
  await pooled('Element', tx(plan.momaElementTransactions));
  const links = tx(plan.momaNodeTransactions).filter((l) => l.type === 'Add');
  await check('LinkAdjacency', links);
  for (const link of links) {
    if (link.status === 'DependencyFailure' || link.status === 'Failure') {
      // skipped without a command
    } else if (plan.stopped !== undefined) {
      continue;
    } else if (link.status !== 'Ready') {
      markFailed(plan, link, `Unexpected transaction status: ${link.status}`);
    } else await runOne(link);
    hooks.progress();
  }
  await pooled('ColorMap', addsThenEdits(tx(plan.colorMapTransactions), false));
  await pooled('ColorScale', addsThenEdits(tx(plan.colorScaleTransactions), false));
  return plan;
}

/** How often a waiting run asks again, and a running one says it is still at work. */
export const LOCK_ASK_MS = 1000;
export const LOCK_KEEP_MS = 2000;

/** What a run says it is, for a run that waits for it. */
export function runPurpose(source: ServerEntry | undefined, started: Date): string {
  const at = started.toLocaleTimeString('en-GB', { hour12: false });
  return source ? `the migration from ${serverTitle(source)} started at ${at}` : `the migration started at ${at}`;
}

/** The text of a run that waits for another run against its destination. */
export const runWaitsText = (destination: ServerEntry, waitsFor: string, ahead: number) =>
  `Another migration to ${serverTitle(destination)} is running in this program: this one starts when it has ended. ` +
  `It waits for ${waitsFor}${ahead > 1 ? ` (${ahead} runs are ahead of it)` : ''}.`;

const newRunId = () =>
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * Runs `body` while no other run of this program writes to the same
 * destination (server and user). The lock is the program's, so windows of
 * any browser, profile or private window wait for each other: a second run
 * asks until its turn comes, and says what it waits for. A running run keeps
 * saying that it is at work; one whose window is gone loses the lock after
 * the program's lease.
 */
export async function withDestinationLock<T>(
  bridge: Bridge,
  destination: ServerEntry,
  purpose: string,
  waits: (text: string) => void,
  body: () => Promise<T>,
): Promise<T> {
  const run = newRunId();
  let answer = await commands.lockDestination(bridge, destination, run, purpose);
  while (!answer.granted) {
    waits(runWaitsText(destination, answer.waitsFor, answer.ahead));
    await pause(LOCK_ASK_MS);
    answer = await commands.lockDestination(bridge, destination, run, purpose);
  }
  const keep = setInterval(() => {
    commands.lockDestination(bridge, destination, run, purpose).catch(() => undefined);
  }, LOCK_KEEP_MS);
  try {
    return await body();
  } finally {
    clearInterval(keep);
    await commands.unlockDestination(bridge, destination, run).catch(() => undefined);
  }
}

/** A plan that did not start because its destination's lock could not be taken. */
const LOCK_FAILED = "Could not take the destination's lock";

export const startTransactions = (): AppThunk<Promise<void>> => async (dispatch, getState, { bridge }) => {
  const state = getState();
  const prepared = state.migration.transactions;
  if (!isPlan(prepared) || prepared.status !== 'Prepared') return;
  const copy = JSON.parse(JSON.stringify(prepared)) as Plan;
  const find = (id: number) => state.serverList.find((s) => s.id === id);
  const source = find(state.migration.settings.source);
  const destination = find(state.migration.settings.destination);
  dispatch(startTransactionsRecord());
  const run = () =>
    executePlan(copy, {
      run: (t) =>
        source && destination
          ? commandFor(bridge, t, source, destination)
          : Promise.reject(new Error('The source or destination server is no longer in the server list.')),
      progress: () => dispatch(updateProgress()),
      presence: destination ? (stage) => destinationPresence(bridge, destination, stage) : undefined,
    });
  let executed: Plan;
  if (!destination) executed = await run();
  else
    try {
      executed = await withDestinationLock(
        bridge,
        destination,
        runPurpose(source, new Date()),
        (text) => dispatch(runWaitsRecord(text)),
        async () => {
          dispatch(runGoesOnRecord());
          return run();
        },
      );
    } catch (e) {
      // Only the lock's calls fail here: the run itself ends with outcomes.
      executed = copy;
      executed.stopped = e instanceof ProgramStoppedError ? e.message : `${LOCK_FAILED}: ${errorText(e)}`;
    }
  dispatch(transactionsFinished(executed));
};
