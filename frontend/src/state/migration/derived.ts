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

/**
 * `features`: the raw features by id, or a map of the derived ones
 * (`deriveFeature`), whose records the class's list then shares with the
 * side's feature list.
 */
export function deriveClass(cls: Rec, features: ReadonlyMap<string, Rec> | Record<string, Rec>): Rec {
  const featureOf =
    features instanceof Map
      ? (id: string) => features.get(id)
      : (id: string) => {
          const f = (features as Record<string, Rec>)[id];
          return f === undefined ? undefined : deriveFeature(f);
        };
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
      .map((id: unknown) => featureOf(String(id)))
      .filter((f: Rec | undefined): f is Rec => f !== undefined),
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

// The parts of a side's lists, each computed from the raw lists it needs, so
// that the arrival of one list (the SRS, the colour maps) does not derive
// the 100,000s of features again.

function derivedFeatures(features: SideData['features']): { list: Rec[]; byId: Map<string, Rec> } {
  const list: Rec[] = [];
  const byId = new Map<string, Rec>();
  for (const [id, f] of Object.entries(features)) {
    const d = deriveFeature(f);
    list.push(d);
    byId.set(id, d);
  }
  return { list, byId };
}

function derivedClasses(featureClasses: SideData['featureClasses'], features: { byId: Map<string, Rec> }): Rec[] {
  return Object.values(featureClasses).map((c) => deriveClass(c, features.byId));
}

function derivedSrs(srs: SideData['srs']): { list: Rec[]; byCode: Record<string, Rec> } {
  const list = Object.values(srs);
  const byCode: Record<string, Rec> = {};
  for (const r of list) byCode[r.code] = r;
  return { list, byCode };
}

const derivedColors = (records: Record<string, Rec>) => Object.values(records).map(deriveColor);

function derivedMoma(
  owners: SideData['owners'],
  elements: SideData['elements'],
  links: SideData['momaNodes'],
  featureClasses: SideData['featureClasses'],
  features: SideData['features'],
): Pick<SideLists, 'momaElements' | 'momaElementsByLabel' | 'momaNodes' | 'momaTree'> {
  const ownerName = new Map(Object.values(owners).map((o) => [String(o.id), o.name]));
  const momaElements = Object.values(elements)
    .filter((e) => ownerName.has(String(e.ownerId)))
    .map((e): Rec => {
      const { ownerId, ...rest } = e;
      return { ...rest, owner: ownerName.get(String(ownerId)) };
    });
  const momaElementsByLabel: Record<string, Rec> = {};
  for (const e of momaElements) momaElementsByLabel[e.label] = e;
  const elementById = new Map(momaElements.map((e) => [String(e.id), e]));
  // Only the features a link places are looked up, with their class's owner.
  const ownerOfFeature = new Map<string, unknown>();
  for (const c of Object.values(featureClasses)) for (const fid of c.features ?? []) ownerOfFeature.set(String(fid), c.owner);
  const momaNodes: Rec[] = [];
  for (const link of Object.values(links)) {
    const base = { id: link.id, targetId: link.targetId, targetType: link.targetType, parentId: link.parentId };
    if (link.targetType === 'Element') {
      const e = elementById.get(String(link.targetId));
      if (e) momaNodes.push({ ...base, owner: e.owner, label: e.label, type: 'ElementNode' });
    } else if (link.targetType === 'Feature') {
      const key = String(link.targetId);
      const f = ownerOfFeature.has(key) ? features[key] : undefined;
      if (f) momaNodes.push({ ...base, owner: ownerOfFeature.get(key), label: f.name, type: 'FeatureNode' });
    }
  }
  const childMap: Record<string, Rec[]> = {};
  for (const n of momaNodes) if (n.parentId !== 0) (childMap[String(n.parentId)] ??= []).push(n);
  for (const k of Object.keys(childMap)) childMap[k] = sortBy(childMap[k]!, (n) => n.label);
  return {
    momaElements,
    momaElementsByLabel,
    momaNodes,
    momaTree: { topLevelNodes: sortBy(momaNodes.filter((n) => n.parentId === 0), (n) => n.label), childMap },
  };
}

function combine(
  features: { list: Rec[] },
  classes: Rec[],
  owners: SideData['owners'],
  srs: { list: Rec[]; byCode: Record<string, Rec> },
  colorScales: Rec[],
  colorMaps: Rec[],
  moma: Pick<SideLists, 'momaElements' | 'momaElementsByLabel' | 'momaNodes' | 'momaTree'>,
): SideLists {
  return {
    classes,
    features: features.list,
    owners: Object.values(owners),
    srs: srs.list,
    srsByCode: srs.byCode,
    colorScales,
    colorMaps,
    ...moma,
  };
}

export function deriveSide(side: SideData): SideLists {
  const features = derivedFeatures(side.features);
  return combine(
    features,
    derivedClasses(side.featureClasses, features),
    side.owners,
    derivedSrs(side.srs),
    derivedColors(side.colorScales),
    derivedColors(side.colorMaps),
    derivedMoma(side.owners, side.elements, side.momaNodes, side.featureClasses, side.features),
  );
}

/** `deriveSide` as memoised selectors over the parts of one side. */
function sideListsSelector(pick: (s: RootState) => SideData) {
  const features = createSelector([(s: RootState) => pick(s).features], derivedFeatures);
  const classes = createSelector([(s: RootState) => pick(s).featureClasses, features], derivedClasses);
  const srs = createSelector([(s: RootState) => pick(s).srs], derivedSrs);
  const colorScales = createSelector([(s: RootState) => pick(s).colorScales], derivedColors);
  const colorMaps = createSelector([(s: RootState) => pick(s).colorMaps], derivedColors);
  const moma = createSelector(
    [
      (s: RootState) => pick(s).owners,
      (s: RootState) => pick(s).elements,
      (s: RootState) => pick(s).momaNodes,
      (s: RootState) => pick(s).featureClasses,
      (s: RootState) => pick(s).features,
    ],
    derivedMoma,
  );
  return createSelector([features, classes, (s: RootState) => pick(s).owners, srs, colorScales, colorMaps, moma], combine);
}

export const selectRawSource = (s: RootState) => s.rawData.source;
export const selectRawDestination = (s: RootState) => s.rawData.destination;
export const selectSourceLists = sideListsSelector(selectRawSource);
export const selectDestinationLists = sideListsSelector(selectRawDestination);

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

/** A side whose server answered at least its owners: one that could not be reached or has no password is not there. */
const sideThere = (side: SideData) => side.id !== null && !side.passwordMissing && side.failures.owners === undefined;
export const selectHaveSource = (s: RootState) => sideThere(s.rawData.source);
export const selectHaveDestination = (s: RootState) => sideThere(s.rawData.destination);
export const selectHaveBoth = (s: RootState) => selectHaveSource(s) && selectHaveDestination(s);

/** Lists that failed to load, per side; a side with one is incomplete. */
export const selectIncompleteSides = createSelector(
  [selectRawSource, selectRawDestination],
  (src, dst) => ({
    source: Object.keys(src.failures).length > 0,
    destination: Object.keys(dst.failures).length > 0,
  }),
);
