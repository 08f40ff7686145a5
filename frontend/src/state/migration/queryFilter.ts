// Query filters of the source server: the chosen filter is evaluated against
// the loaded source classes and features, and what it selects is matched.
import type { AppDispatch, AppThunk, RootState } from '../store';
import { getQueryFilter } from '../../bridge/commands';
import { errorText } from '../../bridge/bridge';
import { showErrorMessage } from '../gui';
import { serverTitle } from '../serverTypes';
import { selectSourceLists } from './derived';
import { partialAutoMatch, startCustomMatch } from './featureMatching';
import { hasId, type Rec } from './entries';

export const FEATURE_TYPE_NAMES: Record<string, string> = {
  Multipoint: 'Pointset',
  Multilinestring: 'Lineset',
  Tin: 'Triangulated Surface',
  Multipolygon: 'Tetrahedron Body',
  RegularGrid: 'Regular Grid',
  StructuredGrid: 'Structured Grid',
  Profile: 'Profile',
  Segy2D: 'Segy2D',
  Segy3D: 'Segy3D',
  ElevationGrid: 'Elevation Grid',
};
export const TAG_NAMES: Record<string, string> = {
  Default: 'Default',
  TexturedGeometry: 'Textured Geometry',
  SHPCollection: 'Shapefile Collection',
};
const RULE_TYPES: Record<string, string> = { RuleBoolean: 'Bool', RuleInteger: 'Long', RuleFloat: 'Double', RuleText: 'Text' };

/** "*" any run, "?" any one character, the whole name, case ignored. */
export function nameMatches(pattern: string, name: string): boolean {
  if (!pattern) return true;
  const re = pattern.replace(/[.+^${}()|[\]\\*?]/g, (c) => (c === '*' ? '.*' : c === '?' ? '.' : `\\${c}`));
  return new RegExp(`^${re}$`, 'is').test(name);
}

const enabled = (options: unknown, value: unknown) =>
  Array.isArray(options) && options.some((o: Rec) => o?.isEnabled === true && o.value === value);

function classPasses(f: Rec, c: Rec): boolean {
  if (!nameMatches(typeof f.name === 'string' ? f.name : '', String(c.name ?? ''))) return false;
  if (!enabled(f.owner, c.owner)) return false;
  if (!enabled(f.geometryType, FEATURE_TYPE_NAMES[c.featureType])) return false;
  if (!enabled(f.zAxisDomain, c.zAxisDomain)) return false;
  const tags: unknown[] = Array.isArray(c.tags) ? c.tags : [];
  return tags.some((t) => TAG_NAMES[String(t)] !== undefined && enabled(f.tag, TAG_NAMES[String(t)]));
}

function ruleHolds(rule: Rec, f: Rec): boolean {
  const v = f.objectPropertyValues?.[rule.attribute]?.value;
  if (v === undefined || v === null || v === '') return false;
  switch (rule.type) {
    case 'RuleBoolean':
      return (v === 'true') === (rule.value === true);
    case 'RuleInteger':
    case 'RuleFloat': {
      const x = Number(v);
      const y = Number(rule.value);
      switch (rule.operator) {
        case '=':
          return x === y;
        case '!=':
          return x !== y;
        case '>':
          return x > y;
        case '>=':
          return x >= y;
        case '<':
          return x < y;
        case '<=':
          return x <= y;
      }
      return false;
    }
    case 'RuleText':
      if (rule.operator === 'Contains') return String(v).includes(String(rule.value));
      if (rule.operator === 'Equals') return String(v) === String(rule.value);
      return false;
  }
  return false;
}

export type Selection = ({ kind: 'classes'; items: Rec[] } | { kind: 'features'; items: Rec[] }) & {
  /** Why the page cannot read the filter: it selects nothing then. */
  unreadable?: string;
};

/** Evaluate a filter over the derived source classes (with their features). */
export function evaluateQueryFilter(filter: Rec, classes: Rec[]): Selection {
  let kept = classes;
  let part = 'class filter';
  try {
    if (filter.fcFilter !== undefined && filter.fcFilter !== null) {
      const f = JSON.parse(filter.fcFilter) as Rec;
      if (!f || typeof f !== 'object' || Array.isArray(f)) return { kind: 'classes', items: [], unreadable: 'its class filter is not a JSON object' };
      kept = kept.filter((c) => classPasses(f, c));
    }
    part = 'attribute filter';
    if (filter.attributeFilter !== undefined && filter.attributeFilter !== null) {
      const rules = JSON.parse(filter.attributeFilter) as Rec[];
      if (!Array.isArray(rules)) return { kind: 'features', items: [], unreadable: 'its attribute filter is not a JSON list of rules' };
      const fitting = kept.filter((c) => rules.every((r) => c.objectProperties?.[r.attribute]?.type === RULE_TYPES[r.type]));
      return {
        kind: 'features',
        items: fitting.flatMap((c) => (c.features as Rec[]).filter((f) => rules.every((r) => ruleHolds(r, f)))),
      };
    }
  } catch {
    return { kind: 'classes', items: [], unreadable: `its ${part} is not JSON` };
  }
  return { kind: 'classes', items: kept };
}

/** What the page says of a filter it cannot read, or one that selects nothing. */
export const unreadableFilterText = (name: string, why: string) =>
  `The query filter "${name}" cannot be read by this page (${why}): it selects nothing.`;
export const emptyFilterText = (name: string) => `The query filter "${name}" selects nothing of the source's classes and features.`;

export const filterMatching =
  (filter: Rec, name = ''): AppThunk =>
  (dispatch, getState) => {
    const selection = readableSelection(filter, name, getState, dispatch);
    if (selection) matchSelection(selection, getState, dispatch);
  };

/** What the filter selects, or null after saying why it selects nothing the page can match. */
function readableSelection(filter: Rec, name: string, getState: () => RootState, dispatch: AppDispatch) {
  const selection = evaluateQueryFilter(filter, selectSourceLists(getState()).classes);
  if (selection.unreadable !== undefined) {
    dispatch(showErrorMessage(unreadableFilterText(name, selection.unreadable)));
    return null;
  }
  if (selection.items.length === 0) {
    dispatch(showErrorMessage(emptyFilterText(name)));
    return null;
  }
  return selection;
}

function matchSelection(selection: ReturnType<typeof evaluateQueryFilter>, getState: () => RootState, dispatch: AppDispatch) {
  const ids = new Set(selection.items.map((r) => String(r.id)));
  const classType = selection.kind === 'classes' ? 'featureClass' : 'feature';
  const entries = Object.values(getState().migration.featureMatching.entries).filter(
    (e) => e.classType === classType && hasId(e.source) && ids.has(String(e.source.id)),
  );
  if (entries.length > 0) dispatch(partialAutoMatch(entries));
}

/**
 * A custom match of what the filter selects. A filter that cannot be read or
 * selects nothing is said so and begins no match: the panels stay as they
 * were, and the page never reads as if nothing had been chosen in a custom
 * match the user did not begin.
 */
export const startFilterMatch =
  (filter: Rec, name = ''): AppThunk =>
  (dispatch, getState) => {
    const selection = readableSelection(filter, name, getState, dispatch);
    if (!selection) return;
    dispatch(startCustomMatch());
    matchSelection(selection, getState, dispatch);
  };

/** Fetch the chosen filter from the source server and match what it selects. */
export const chooseQueryFilter =
  (id: number): AppThunk<Promise<void>> =>
  async (dispatch, getState, { bridge }) => {
    const source = getState().serverList.find((s) => s.id === getState().migration.settings.source);
    if (!source) return;
    let filter: unknown;
    try {
      filter = await getQueryFilter(bridge, source, id);
    } catch (e) {
      dispatch(
        showErrorMessage(
          `The query filter could not be loaded from the source server ${serverTitle(source)}: ${errorText(e) || 'Unknown Error'}`,
        ),
      );
      return;
    }
    const name = (getState().rawData.source.queryFilter ?? []).find((f) => f.id === id)?.name;
    dispatch(startFilterMatch((filter ?? {}) as Rec, String(name ?? id)));
  };
