// What the destination holds when a run reaches an entry. A plan is made
// from the destination as it was loaded; before each add the run looks here
// for the entry the add would make, by the identity the plan paired on (a
// class by owner and name; a feature by its place among the features of its
// name within its class; a Moma element by its place among the elements of
// its label; a link by its target within its parent; a colour map or scale
// by label; an SRS by its code). One that is there was added since the plan
// was made, by another run: the add is skipped and its id handed on. Before
// each edit the run looks whether the entry is already as the edit would
// make it (another run made it so): then nothing is sent.
//
// The features of a class are read right before the run's first add or edit
// in that class, so a run never takes its own adds for someone else's and
// what another program added while the stage ran up to that class is seen.
import type { Bridge } from '../../bridge/bridge';
import * as commands from '../../bridge/commands';
import type { ServerEntry } from '../serverTypes';
import { compareRecords } from './entries';
import { classWithLists, colorMapEditPayload, colorScaleEditPayload, featureEditPayload } from './payloads';
import type { EntityType, Transaction } from './plan';

type Rec = Record<string, any>;

/** The entries of one stage's kind on the destination, by identity. */
export interface Presence {
  /** The destination id of the entry the add would make, if it is there by now. */
  find(t: Transaction): unknown | Promise<unknown>;
  /** An add of this run succeeded: its entry is now on the destination too. */
  added(t: Transaction, id: unknown): void;
  /** Takes out of an edit what the destination has by now (properties added, removals made). */
  adjust?(t: Transaction): void;
  /** Whether the edit's entry is on the destination as the edit would make it. */
  equal?(t: Transaction): boolean | Promise<boolean>;
  /** Why the add must not be made any more (its class was renamed since the plan was made), if it must not. */
  refused?(t: Transaction): string | undefined | Promise<string | undefined>;
}

/** What an add into a class renamed since the plan was made is told. */
export const renamedClassText = (planned: string, now: string) =>
  `The class ${planned} is called ${now} on the destination since the plan was made: the feature was not added into it (compare again)`;

const list = (v: unknown): Rec[] => (Array.isArray(v) ? (v as Rec[]).filter((r) => r && typeof r === 'object') : []);
const part = (v: unknown) => `${typeof v}:${String(v)}`;
const join = (...parts: unknown[]) => parts.map(part).join('\u0000');

/** The identity of an add, from its payload as the run has filled it (its place among entries of one name aside). */
export function identityOf(t: Transaction): string | null {
  const p = t.payload;
  switch (t.entityType) {
    case 'Srs':
      return join(p.codeValue === undefined ? `${p.codeType ?? ''}` : `${p.codeType ?? ''}:${p.codeValue}`);
    case 'FeaureClass':
      return join(p.owner, p.name);
    case 'Feature':
      return p.featureClassId === null || p.featureClassId === undefined ? null : join(p.featureClassId, p.name);
    case 'Element':
      return join(p.label);
    case 'LinkAdjacency':
      return p.parentId === null || p.targetId === null ? null : join(p.parentId, p.targetType, p.targetId);
    case 'ColorMap':
    case 'ColorScale':
      return join(p.label);
  }
  return null;
}

const same = (a: Rec, b: Rec) => a.name === b.name && a.type === b.type;

/**
 * A class edit adds the properties the destination lacked and removes the
 * ones it had more, as the plan saw it: what is there by now is not added a
 * second time, and what is gone is not removed again.
 */
function adjustClassEdit(p: Rec, now: Rec): void {
  const objects = list(now.objectProperties);
  const simplices = list(now.simplexProperties);
  if (Array.isArray(p.newObjectProperties)) p.newObjectProperties = list(p.newObjectProperties).filter((n) => !objects.some((o) => same(o, n)));
  if (Array.isArray(p.newSimplexProperties))
    p.newSimplexProperties = list(p.newSimplexProperties).filter((n) => !simplices.some((o) => same(o, n)));
  if (Array.isArray(p.delObjectProperties)) p.delObjectProperties = list(p.delObjectProperties).filter((d) => objects.some((o) => o.id === d.id));
  if (Array.isArray(p.delSimplexProperties)) p.delSimplexProperties = (p.delSimplexProperties as unknown[]).filter((id) => simplices.some((o) => o.id === id));
}

const empty = (v: unknown) => !Array.isArray(v) || v.length === 0;
const hasAlias = (p: Rec | undefined) => p?.alias !== undefined && p?.alias !== null;

/** After `adjustClassEdit`: whether the class is already as the edit would make it. */
function classEditDone(p: Rec, now: Rec): boolean {
  if (p.newName !== undefined && p.newName !== now.name) return false;
  if (p.newSrsId !== undefined && p.newSrsId !== null && p.newSrsId !== now.srsId) return false;
  if (![p.newObjectProperties, p.newSimplexProperties, p.delObjectProperties, p.delSimplexProperties].every(empty)) return false;
  const byId = (props: Rec[]) => new Map(props.map((o) => [o.id, o]));
  const objects = byId(list(now.objectProperties));
  const simplices = byId(list(now.simplexProperties));
  const aliased = (props: Map<unknown, Rec>, updates: unknown) =>
    list(updates).every((u) => props.get(u.id)?.alias === u.alias && props.get(u.id)?.accessLevelId === u.accessLevelId);
  const unaliased = (props: Map<unknown, Rec>, ids: unknown) => (Array.isArray(ids) ? ids : []).every((id) => !hasAlias(props.get(id)));
  return (
    aliased(objects, p.addUpdObjectPropertyAliases) &&
    aliased(simplices, p.addUpdSimplexPropertyAliases) &&
    unaliased(objects, p.delObjectPropertyAliases) &&
    unaliased(simplices, p.delSimplexPropertyAliases)
  );
}

/** Whether an edit's payload is what the same edit would be made from the destination's entry as it is now. */
const samePayload = (planned: Rec, fromNow: Rec, ignored: string[]) => compareRecords(fromNow, planned, ignored.map((k) => [k])).length === 0;

/**
 * Entries by identity, each identity with its entries in the listing's
 * order: an add with a place among entries of one name (`nth`) is there when
 * the listing holds that many of its name; one without is there when any is.
 */
function presenceOf(entries: [string, unknown][], rest: Partial<Presence> = {}): Presence {
  const ids = new Map<string, unknown[]>();
  for (const [key, id] of entries) {
    const known = ids.get(key);
    if (known) known.push(id);
    else ids.set(key, [id]);
  }
  return {
    find: (t) => {
      const key = identityOf(t);
      const known = key === null ? undefined : ids.get(key);
      if (!known) return undefined;
      return t.nth === undefined ? known[0] : known[t.nth];
    },
    added: (t, id) => {
      // Adds with a place are checked against the listing as it was, before this run added to it.
      if (t.nth !== undefined) return;
      const key = identityOf(t);
      if (key !== null && !ids.has(key)) ids.set(key, [id]);
    },
    ...rest,
  };
}

/**
 * The Feature stage: each class's features read when the run first comes to
 * that class (the add's class once its own add has answered, the edit's
 * class as the plan knows it), once per class.
 */
function featurePresence(bridge: Bridge, destination: ServerEntry): Presence {
  const classes = new Map<string, Promise<{ byName: Map<string, unknown[]>; byId: Map<string, Rec>; title: string | undefined }>>();
  const classOf = (classId: unknown) => {
    const key = String(classId);
    let read = classes.get(key);
    if (!read) {
      read = commands.listClassFeatures(bridge, destination, Number(classId)).then((cls) => {
        const byName = new Map<string, unknown[]>();
        const byId = new Map<string, Rec>();
        for (const f of list((cls as Rec | null)?.features)) {
          const named = byName.get(f.name);
          if (named) named.push(f.id);
          else byName.set(f.name, [f.id]);
          byId.set(String(f.id), f);
        }
        const c = cls as Rec | null;
        const title = typeof c?.owner === 'string' && typeof c?.name === 'string' ? `${c.owner}.${c.name}` : undefined;
        return { byName, byId, title };
      });
      classes.set(key, read);
    }
    return read;
  };
  return {
    find: async (t) => {
      const classId = t.payload.featureClassId;
      if (classId === null || classId === undefined) return undefined;
      const named = (await classOf(classId)).byName.get(t.payload.name);
      if (!named) return undefined;
      return t.nth === undefined ? named[0] : named[t.nth];
    },
    added: () => undefined,
    refused: async (t) => {
      const classId = t.payload.featureClassId;
      if (t.type !== 'Add' || !t.intoClass || classId === null || classId === undefined) return undefined;
      const planned = `${t.intoClass.owner}.${t.intoClass.name}`;
      const now = (await classOf(classId)).title;
      return now !== undefined && now !== planned ? renamedClassText(planned, now) : undefined;
    },
    equal: async (t) => {
      // An edit of a pair that was equal copies what no listing shows: it is always made.
      if (!t.differed || t.within === undefined || t.within === null) return false;
      const now = (await classOf(t.within)).byId.get(String(t.payload.featureToEditId));
      return now !== undefined && samePayload(t.payload, featureEditPayload(now, t.payload.featureToEditId), ['id']);
    },
  };
}

/** The stages whose entries are checked, with the listing each one reads. */
export async function destinationPresence(bridge: Bridge, destination: ServerEntry, stage: EntityType): Promise<Presence> {
  switch (stage) {
    case 'Srs':
      return presenceOf(list(await commands.listSrs(bridge, destination)).map((s) => [join(s.code), s.id]));
    case 'FeaureClass': {
      const classes = list(await commands.listFeatureTree(bridge, destination));
      const byId = new Map(classes.map((c) => [c.id, c]));
      const now = (t: Transaction) => (t.type === 'Edit' ? byId.get(t.payload.id) : undefined);
      return presenceOf(
        classes.map((c) => [join(c.owner, c.name), c.id]),
        {
          adjust: (t) => {
            const cls = now(t);
            if (cls) adjustClassEdit(t.payload, classWithLists(cls));
          },
          equal: (t) => {
            const cls = now(t);
            return cls !== undefined && classEditDone(t.payload, classWithLists(cls));
          },
        },
      );
    }
    case 'Feature':
      return featurePresence(bridge, destination);
    case 'Element': {
      const tree = ((await commands.listMomaTree(bridge, destination)) ?? {}) as Rec;
      return presenceOf(list(tree.elements).map((e) => [join(e.label), e.id]));
    }
    case 'LinkAdjacency': {
      const tree = ((await commands.listMomaTree(bridge, destination)) ?? {}) as Rec;
      return presenceOf(list(tree.linkAdjacencies).map((l) => [join(l.parentId, l.targetType, l.targetId), l.id]));
    }
    case 'ColorMap':
    case 'ColorScale': {
      const records = list(await (stage === 'ColorMap' ? commands.listColormaps : commands.listDynamicColorscales)(bridge, destination));
      const byId = new Map(records.map((r) => [String(r.id), r]));
      const edit = stage === 'ColorMap' ? colorMapEditPayload : colorScaleEditPayload;
      return presenceOf(
        records.map((m) => [join(m.label), m.id]),
        {
          equal: (t) => {
            const now = byId.get(String(t.payload.id));
            return now !== undefined && samePayload(t.payload, edit(now.id, now), []);
          },
        },
      );
    }
  }
}

/** What the results say of a skipped add. */
export const existsSinceText = (kind: string, name: string) => `The ${kind} "${name}" exists on the destination since the plan was made`;

/** What the results say of a skipped edit. */
export const equalSinceText = (kind: string, name: string) => `The ${kind} "${name}" is already equal on the destination: nothing to edit`;
