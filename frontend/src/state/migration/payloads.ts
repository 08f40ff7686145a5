// Argument records of the add and edit commands, built from the matched
// records. Every nested record is copied: a payload shares nothing with the
// matching state, and the run fills fields of payloads in its own copy.
type Rec = Record<string, any>;

/** Deep copy of a JSON-like value (plain objects and lists), cheaper than structuredClone. */
function copy<T>(v: T): T {
  if (Array.isArray(v)) return v.map(copy) as T;
  if (v && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, x] of Object.entries(v)) out[k] = copy(x);
    return out as T;
  }
  return v;
}

/** Leave out the keys whose value is absent. */
function defined(r: Rec): Rec {
  const out: Rec = {};
  for (const [k, v] of Object.entries(r)) if (v !== undefined) out[k] = v;
  return out;
}

export function srsAddPayload(srs: Rec): Rec {
  const parts = String(srs.code ?? '').split(':');
  return defined({ label: srs.label, codeType: parts[0], codeValue: parts.length > 1 ? parts[1] : undefined, param: srs.param });
}

const asList = (v: unknown): Rec[] => (Array.isArray(v) ? (v as Rec[]) : v && typeof v === 'object' ? (Object.values(v) as Rec[]) : []);

/** A class record with its property maps turned back into lists. */
export function classWithLists(cls: Rec): Rec {
  const subLists = (m: unknown): Record<string, Rec[]> => {
    const out: Record<string, Rec[]> = {};
    if (m && typeof m === 'object') for (const [k, v] of Object.entries(m as Rec)) out[k] = asList(v);
    return out;
  };
  return {
    ...cls,
    objectProperties: asList(cls.objectProperties),
    simplexProperties: asList(cls.simplexProperties),
    subFeatureKinds: asList(cls.subFeatureKinds),
    subFeatureObjectProperties: subLists(cls.subFeatureObjectProperties),
    subFeatureSimplexProperties: subLists(cls.subFeatureSimplexProperties),
  };
}

function withSubKinds(top: Rec[], sub: Record<string, Rec[]> | undefined): Rec[] {
  const out = top.map((p) => copy(p));
  for (const [kind, list] of Object.entries(sub ?? {})) for (const p of list) out.push({ ...copy(p), subFeatureKind: kind });
  return out;
}

export function featureClassAddPayload(cls: Rec, srsId: number | null): Rec {
  return {
    name: cls.name,
    owner: cls.owner,
    srsId,
    featureType: cls.featureType,
    objectProperties: withSubKinds(asList(cls.objectProperties), cls.subFeatureObjectProperties),
    simplexProperties: withSubKinds(asList(cls.simplexProperties), cls.subFeatureSimplexProperties),
    zAxisDomain: cls.zAxisDomain,
    tags: copy(cls.tags),
    subFeatureKinds: asList(cls.subFeatureKinds).map((k) => copy(k)),
  };
}

const hasAlias = (p: Rec) => p.alias !== undefined && p.alias !== null && p.accessLevelId !== undefined && p.accessLevelId !== null;

function propertyChanges(source: Rec[], destination: Rec[]) {
  const dstByName = new Map(destination.map((p) => [p.name, p]));
  const srcByName = new Map(source.map((p) => [p.name, p]));
  const added = source.filter((p) => {
    const d = dstByName.get(p.name);
    return !d || d.type !== p.type;
  });
  const removed = destination.filter((d) => {
    const s = srcByName.get(d.name);
    return !s || s.type !== d.type;
  });
  const aliasUpdates: Rec[] = [];
  const aliasRemovals: unknown[] = [];
  for (const s of source) {
    const d = dstByName.get(s.name);
    if (!d || d.type !== s.type) continue;
    if (hasAlias(s)) {
      if (s.alias !== d.alias || s.accessLevelId !== d.accessLevelId)
        aliasUpdates.push({ id: d.id, name: s.name, alias: s.alias, accessLevelId: s.accessLevelId });
    } else if (hasAlias(d)) aliasRemovals.push(d.id);
  }
  return { added, removed, aliasUpdates, aliasRemovals };
}

export function featureClassEditPayload(destinationClassId: unknown, source: Rec, destination: Rec, newSrsId: unknown): Rec {
  const o = propertyChanges(asList(source.objectProperties), asList(destination.objectProperties));
  const s = propertyChanges(asList(source.simplexProperties), asList(destination.simplexProperties));
  return {
    id: destinationClassId,
    newName: source.name,
    newSrsId,
    newObjectProperties: o.added.map((p) => copy(p)),
    newSimplexProperties: s.added.map((p) => copy(p)),
    delObjectProperties: o.removed.map((p) => ({ id: p.id, name: p.name })),
    delSimplexProperties: s.removed.map((p) => p.id),
    addUpdObjectPropertyAliases: o.aliasUpdates,
    addUpdSimplexPropertyAliases: s.aliasUpdates,
    delObjectPropertyAliases: o.aliasRemovals,
    delSimplexPropertyAliases: s.aliasRemovals,
  };
}

function featureBase(f: Rec): Rec {
  return {
    id: f.id,
    name: f.name,
    color: copy(f.color),
    modelFeature: f.modelFeature,
    objectPropertyValues: asList(f.objectPropertyValues).map((v) => copy(v)),
  };
}

export function featureAddPayload(f: Rec, featureClassId: unknown): Rec {
  return { ...featureBase(f), featureClassId };
}

export function featureEditPayload(f: Rec, destinationFeatureId: unknown): Rec {
  return { ...featureBase(f), featureToEditId: destinationFeatureId };
}

export const elementAddPayload = (element: Rec): Rec => ({ label: element.label, ownerId: element.ownerId });

export const linkAddPayload = (targetId: unknown, targetType: unknown, parentId: unknown, ownerId: unknown): Rec => ({
  targetId,
  targetType,
  parentId,
  ownerId,
});

/**
 * Colour values from the record's own list, in its order and with repeated
 * values kept (the matching's keyed form would lose both).
 */
function colorValues(values: unknown, type: unknown, withContinuousLabel: boolean): Rec[] {
  return asList(values).map((v) =>
    type === 'Continuous'
      ? withContinuousLabel
        ? { label: v.label, color: copy(v.color), toValue: v.toValue }
        : { color: copy(v.color), toValue: v.toValue }
      : { label: v.label, color: copy(v.color), value: v.value, order: v.order },
  );
}

export function colorMapAddPayload(m: Rec): Rec {
  return defined({
    label: m.label,
    nodataColor: copy(m.nodataColor),
    nodataTransparentForGrids: m.nodataTransparentForGrids,
    regex: m.regex,
    accessLevelId: m.accessLevelId,
    type: m.type,
    values: colorValues(m.values, m.type, false),
  });
}

export function colorMapEditPayload(destinationId: unknown, m: Rec): Rec {
  return defined({
    id: destinationId,
    type: m.type,
    newLabel: m.label,
    newNodataColor: copy(m.nodataColor),
    newNodataTransparentForGrids: m.nodataTransparentForGrids,
    newRegex: m.regex,
    newAccessLevelId: m.accessLevelId,
    newValues: colorValues(m.values, m.type, false),
  });
}

export function colorScaleAddPayload(c: Rec): Rec {
  return defined({
    label: c.label,
    nodataColor: copy(c.nodataColor),
    nodataLabel: c.nodataLabel,
    nodataDominates: c.nodataDominates,
    regex: c.regex,
    accessLevelId: c.accessLevelId,
    type: c.type,
    values: colorValues(c.values, c.type, true),
  });
}

export function colorScaleEditPayload(destinationId: unknown, c: Rec): Rec {
  return defined({
    id: destinationId,
    type: c.type,
    newLabel: c.label,
    newNodataColor: copy(c.nodataColor),
    newNodataLabel: c.nodataLabel,
    newNodataDominates: c.nodataDominates,
    newRegex: c.regex,
    newAccessLevelId: c.accessLevelId,
    newValues: colorValues(c.values, c.type, true),
  });
}
