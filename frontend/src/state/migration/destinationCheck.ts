// What the destination holds when a run reaches a stage. A plan is made from
// the destination as it was loaded; before each add the run looks here for
// an entry of the same identity the matching paired by (a class by owner and
// name, a feature by name within its class, a Moma element by label, a link
// by its target within its parent, a colour map or scale by label, an SRS by
// its code). One that is there was added since the plan was made, by another
// window or another program: the add is skipped and its id handed on.
import type { Bridge } from '../../bridge/bridge';
import * as commands from '../../bridge/commands';
import type { ServerEntry } from '../serverTypes';
import type { EntityType, Transaction } from './plan';

type Rec = Record<string, any>;

/** The entries of one stage's kind on the destination, by identity. */
export interface Presence {
  /** The destination id of an entry of the same identity as the add, if one is there. */
  find(t: Transaction): unknown;
  /** An add of this run succeeded: its entry is now on the destination too. */
  added(t: Transaction, id: unknown): void;
  /** Takes out of an edit what the destination has by now (properties added, removals made). */
  adjust?(t: Transaction): void;
}

const list = (v: unknown): Rec[] => (Array.isArray(v) ? (v as Rec[]).filter((r) => r && typeof r === 'object') : []);
const part = (v: unknown) => `${typeof v}:${String(v)}`;
const join = (...parts: unknown[]) => parts.map(part).join('\u0000');

/** The identity of an add, from its payload as the run has filled it. */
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

function presenceOf(entries: [string, unknown][], adjust?: (t: Transaction) => void): Presence {
  const ids = new Map<string, unknown>();
  // The first of several entries of one identity is the one the matching paired with.
  for (const [key, id] of entries) if (!ids.has(key)) ids.set(key, id);
  return {
    find: (t) => {
      const key = identityOf(t);
      return key === null ? undefined : ids.get(key);
    },
    added: (t, id) => {
      const key = identityOf(t);
      if (key !== null && !ids.has(key)) ids.set(key, id);
    },
    adjust,
  };
}

/** The stages whose adds are checked, with the listing each one reads. */
export async function destinationPresence(bridge: Bridge, destination: ServerEntry, stage: EntityType): Promise<Presence> {
  switch (stage) {
    case 'Srs':
      return presenceOf(list(await commands.listSrs(bridge, destination)).map((s) => [join(s.code), s.id]));
    case 'FeaureClass': {
      const classes = list(await commands.listFeatureTree(bridge, destination));
      const byId = new Map(classes.map((c) => [c.id, c]));
      return presenceOf(
        classes.map((c) => [join(c.owner, c.name), c.id]),
        (t) => {
          const now = t.type === 'Edit' && t.entityType === 'FeaureClass' ? byId.get(t.payload.id) : undefined;
          if (now) adjustClassEdit(t.payload, now);
        },
      );
    }
    case 'Feature': {
      const out: [string, unknown][] = [];
      for (const c of list(await commands.listFeatureTree(bridge, destination)))
        for (const f of list(c.features)) out.push([join(c.id, f.name), f.id]);
      return presenceOf(out);
    }
    case 'Element': {
      const tree = ((await commands.listMomaTree(bridge, destination)) ?? {}) as Rec;
      return presenceOf(list(tree.elements).map((e) => [join(e.label), e.id]));
    }
    case 'LinkAdjacency': {
      const tree = ((await commands.listMomaTree(bridge, destination)) ?? {}) as Rec;
      return presenceOf(list(tree.linkAdjacencies).map((l) => [join(l.parentId, l.targetType, l.targetId), l.id]));
    }
    case 'ColorMap':
      return presenceOf(list(await commands.listColormaps(bridge, destination)).map((m) => [join(m.label), m.id]));
    case 'ColorScale':
      return presenceOf(list(await commands.listDynamicColorscales(bridge, destination)).map((m) => [join(m.label), m.id]));
  }
}

/** What the results say of a skipped add. */
export const existsSinceText = (kind: string, name: string) => `The ${kind} "${name}" exists on the destination since the plan was made`;
