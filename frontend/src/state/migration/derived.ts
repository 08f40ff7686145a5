// Lists derived from the loaded data, one set per side, memoised so that the
// matching and the trees recompute only when the loaded data changes.
import { createSelector } from 'reselect';
import type { RootState } from '../store';
import type { SideData } from '../rawData';
import { sortBy, type Rec } from './entries';

export type Side = 'source' | 'destination';

const byName = (list: unknown): Rec => {
  const out: Rec = {};
  if (Array.isArray(list)) for (const item of list as Rec[]) out[item.name] = item;
  return out;
};

/**
 * Colour values keyed by their value (discrete) or upper bound (continuous),
 * as an ordered map: keys carry a leading "#" so that numeric-looking values
 * keep their list order, and a repeated value gets " (2)", " (3)", ... so
 * that no value of the list is lost.
 */
export function orderedValueMap(values: unknown, keyField: string): Rec {
  const out: Rec = {};
  const seen = new Map<string, number>();
  if (!Array.isArray(values)) return out;
  for (const v of values as Rec[]) {
    const base = `#${String(v?.[keyField])}`;
    const n = (seen.get(base) ?? 0) + 1;
    seen.set(base, n);
    out[n === 1 ? base : `${base} (${n})`] = v;
  }
  return out;
}

/** The label shown for a key of `orderedValueMap`. */
export const valueKeyLabel = (key: string) => (key.startsWith('#') ? key.slice(1) : key);

export function deriveFeature(f: Rec): Rec {
  return { ...f, objectPropertyValues: byName(f.objectPropertyValues) };
}

export function deriveClass(cls: Rec, features: Record<string, Rec>): Rec {
  const subMap = (m: unknown): Rec => {
    const out: Rec = {};
    if (m && typeof m === 'object') for (const [kind, list] of Object.entries(m as Rec)) out[kind] = byName(list);
    return out;
  };
  return {
    ...cls,
    objectProperties: byName(cls.objectProperties),
    simplexProperties: byName(cls.simplexProperties),
    subFeatureKinds: byName(cls.subFeatureKinds),
    subFeatureObjectProperties: subMap(cls.subFeatureObjectProperties),
    subFeatureSimplexProperties: subMap(cls.subFeatureSimplexProperties),
    features: (Array.isArray(cls.features) ? cls.features : [])
      .map((id: unknown) => features[String(id)])
      .filter((f: Rec | undefined): f is Rec => f !== undefined)
      .map(deriveFeature),
  };
}

export function deriveColor(r: Rec): Rec {
  return { ...r, values: orderedValueMap(r.values, r.type === 'Discrete' ? 'value' : 'toValue') };
}

export interface MomaTree {
  topLevelNodes: Rec[];
  childMap: Record<string, Rec[]>;
}

export interface SideLists {
  classes: Rec[];
  features: Rec[];
  owners: Rec[];
  srs: Rec[];
  srsByCode: Record<string, Rec>;
  colorScales: Rec[];
  colorMaps: Rec[];
  momaElements: Rec[];
  momaElementsByLabel: Record<string, Rec>;
  momaNodes: Rec[];
  momaTree: MomaTree;
}

export function deriveSide(side: SideData): SideLists {
  const owners = Object.values(side.owners);
  const ownerName = new Map(owners.map((o) => [String(o.id), o.name]));
  const classes = Object.values(side.featureClasses).map((c) => deriveClass(c, side.features));
  const features = Object.values(side.features).map(deriveFeature);
  const srs = Object.values(side.srs);
  const srsByCode: Record<string, Rec> = {};
  for (const r of srs) srsByCode[r.code] = r;
  const momaElements = Object.values(side.elements)
    .filter((e) => ownerName.has(String(e.ownerId)))
    .map((e): Rec => {
      const { ownerId, ...rest } = e;
      return { ...rest, owner: ownerName.get(String(ownerId)) };
    });
  const momaElementsByLabel: Record<string, Rec> = {};
  for (const e of momaElements) momaElementsByLabel[e.label] = e;
  const elementById = new Map(momaElements.map((e) => [String(e.id), e]));
  const featureById = new Map<string, Rec>();
  for (const c of Object.values(side.featureClasses))
    for (const fid of c.features ?? []) {
      const f = side.features[String(fid)];
      if (f) featureById.set(String(fid), { ...f, owner: c.owner });
    }
  const momaNodes: Rec[] = [];
  for (const link of Object.values(side.momaNodes)) {
    const base = { id: link.id, targetId: link.targetId, targetType: link.targetType, parentId: link.parentId };
    if (link.targetType === 'Element') {
      const e = elementById.get(String(link.targetId));
      if (e) momaNodes.push({ ...base, owner: e.owner, label: e.label, type: 'ElementNode' });
    } else if (link.targetType === 'Feature') {
      const f = featureById.get(String(link.targetId));
      if (f) momaNodes.push({ ...base, owner: f.owner, label: f.name, type: 'FeatureNode' });
    }
  }
  const childMap: Record<string, Rec[]> = {};
  for (const n of momaNodes) if (n.parentId !== 0) (childMap[String(n.parentId)] ??= []).push(n);
  for (const k of Object.keys(childMap)) childMap[k] = sortBy(childMap[k]!, (n) => n.label);
  return {
    classes,
    features,
    owners,
    srs,
    srsByCode,
    colorScales: Object.values(side.colorScales).map(deriveColor),
    colorMaps: Object.values(side.colorMaps).map(deriveColor),
    momaElements,
    momaElementsByLabel,
    momaNodes,
    momaTree: { topLevelNodes: sortBy(momaNodes.filter((n) => n.parentId === 0), (n) => n.label), childMap },
  };
}

export const selectRawSource = (s: RootState) => s.rawData.source;
export const selectRawDestination = (s: RootState) => s.rawData.destination;
export const selectSourceLists = createSelector([selectRawSource], deriveSide);
export const selectDestinationLists = createSelector([selectRawDestination], deriveSide);

/** Source features whose class does not carry exactly the one tag "Default". */
export function restrictedFeatureIds(side: SideData): Set<string> {
  const out = new Set<string>();
  for (const c of Object.values(side.featureClasses)) {
    const tags = Array.isArray(c.tags) ? c.tags : [];
    if (tags.length === 1 && tags[0] === 'Default') continue;
    for (const id of c.features ?? []) out.add(String(id));
  }
  return out;
}
export const selectRestrictedFeatureIds = createSelector([selectRawSource], restrictedFeatureIds);
export const RESTRICTED_ELEMENT_LABELS: ReadonlySet<string> = new Set();

export const selectHaveSource = (s: RootState) => s.rawData.source.id !== null;
export const selectHaveDestination = (s: RootState) => s.rawData.destination.id !== null;
export const selectHaveBoth = (s: RootState) => selectHaveSource(s) && selectHaveDestination(s);

/** Lists that failed to load, per side; a side with one is incomplete. */
export const selectIncompleteSides = createSelector(
  [selectRawSource, selectRawDestination],
  (src, dst) => ({
    source: Object.keys(src.failures).length > 0,
    destination: Object.keys(dst.failures).length > 0,
  }),
);
