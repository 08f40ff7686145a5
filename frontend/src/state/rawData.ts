// Catalogue data fetched from the source and the destination server, and the
// load of one side. Every record action carries the number of the load it
// belongs to; a result of an earlier load of the same side (the user switched
// servers while it was running) is dropped instead of being mixed in.
import { defineAction } from './actions';
import type { AppThunk } from './store';
import { serverTitle, type ServerEntry } from './serverTypes';
import { errorText } from '../bridge/bridge';
import * as commands from '../bridge/commands';
import { showErrorMessage, withdrawErrorMessage } from './gui';

export type Target = 'SOURCE_TARGET' | 'DESTINATION_TARGET';
type Rec = Record<string, any>;

/** The six lists fetched after the owners. */
export const LISTS = ['srs', 'colorScales', 'colorMaps', 'featureClasses', 'momaTree', 'queryFilter'] as const;
export type ListName = (typeof LISTS)[number] | 'owners';

export const LIST_LABELS: Record<ListName, string> = {
  owners: 'owners',
  srs: 'spatial reference systems',
  colorScales: 'themes',
  colorMaps: 'color maps',
  featureClasses: 'feature classes',
  momaTree: 'Moma tree',
  queryFilter: 'query filters',
};

export interface SideData {
  id: number | null;
  isFetching: boolean;
  featureClasses: Record<string, Rec>;
  features: Record<string, Rec>;
  momaNodes: Record<string, Rec>;
  elements: Record<string, Rec>;
  srs: Record<string, Rec>;
  owners: Record<string, Rec>;
  colorScales: Record<string, Rec>;
  colorMaps: Record<string, Rec>;
  queryFilter?: Rec[];
  /** Number of the load the side shows; null when none. */
  loadId: number | null;
  /** Lists whose load failed, with the failure text: the side is incomplete. */
  failures: Partial<Record<ListName, string>>;
  /** Classes the listing names but cannot show (`leftOut`: why), in the server's order. */
  leftOutClasses: Rec[];
  /** The same for colour scales (themes) and colour maps: `{ id, label, reason }`. */
  leftOutColorScales: Rec[];
  leftOutColorMaps: Rec[];
  /** The same for the source's query filters, which the page has nothing to apply of: `{ id, name, reason }`. */
  leftOutQueryFilters: Rec[];
  /**
   * The chosen entry holds no password (after a restart without a Secret
   * Service): nothing was asked of the server, whose login would only
   * count as a failed one.
   */
  passwordMissing: boolean;
}

function emptySide(withQueryFilter: boolean): SideData {
  const side: SideData = {
    id: null,
    isFetching: false,
    featureClasses: {},
    features: {},
    momaNodes: {},
    elements: {},
    srs: {},
    owners: {},
    colorScales: {},
    colorMaps: {},
    loadId: null,
    failures: {},
    leftOutClasses: [],
    leftOutColorScales: [],
    leftOutColorMaps: [],
    leftOutQueryFilters: [],
    passwordMissing: false,
  };
  if (withQueryFilter) side.queryFilter = [];
  return side;
}

export interface RawDataState {
  source: SideData;
  destination: SideData;
}

export const initialRawData: RawDataState = { source: emptySide(true), destination: emptySide(false) };

export const clearData = defineAction('CLEAR_DATA', (target: Target) => ({ target }));
export const clearSourceData = () => clearData('SOURCE_TARGET');
export const clearDestinationData = () => clearData('DESTINATION_TARGET');
export const fetchSourceDataRecord = defineAction('FETCH_SOURCE_DATA', (target: Target, id: number, loadId: number) => ({
  target,
  id,
  loadId,
}));
export const fetchDataSuccess = defineAction('FETCH_DATA_SUCCESS', (target: Target, loadId: number) => ({ target, loadId }));
export const fetchDataFailure = defineAction('FETCH_DATA_FAILURE', (target: Target, loadId: number) => ({ target, loadId }));
/** The lock of this user on a feature of the side was given back. */
export const lockReleasedRecord = defineAction('FEATURE_LOCK_RELEASED', (target: Target, featureId: string) => ({ target, featureId }));
export const passwordMissingRecord = defineAction('FETCH_DATA_PASSWORD_MISSING', (target: Target, loadId: number) => ({
  target,
  loadId,
}));

/** What the page says for a chosen entry without password. */
export const passwordMissingText = (role: 'source' | 'destination', server: ServerEntry) =>
  `No password is held for the ${role} server ${serverTitle(server)}: enter it under Preferences (Edit), and the ${role} loads once it is saved.`;

const LIST_ACTION: Record<ListName, string> = {
  owners: 'FETCH_OWNERS',
  srs: 'FETCH_SRS',
  colorScales: 'FETCH_COLORSCALES',
  colorMaps: 'FETCH_COLORMAPS',
  featureClasses: 'FETCH_FEATURECLASSES',
  momaTree: 'FETCH_MOMATREE',
  queryFilter: 'FETCH_QUERY_FILTER',
};

export interface ListAction {
  [extra: string]: unknown;
  type: string;
  target: Target;
  loadId: number;
  list: ListName;
  data?: unknown;
  message?: string;
}
export const listStart = (list: ListName, target: Target, loadId: number): ListAction => ({
  type: LIST_ACTION[list],
  target,
  loadId,
  list,
});
export const listSuccess = (list: ListName, target: Target, loadId: number, data: unknown): ListAction => ({
  type: `${LIST_ACTION[list]}_SUCCESS`,
  target,
  loadId,
  list,
  data,
});
export const listFailure = (list: ListName, target: Target, loadId: number, message: string): ListAction => ({
  type: `${LIST_ACTION[list]}_FAILURE`,
  target,
  loadId,
  list,
  message,
});

const byId = (list: unknown, key = 'id'): Record<string, Rec> => {
  const out: Record<string, Rec> = {};
  if (Array.isArray(list)) for (const r of list) if (r && typeof r === 'object') out[String((r as Rec)[key])] = r as Rec;
  return out;
};

/** Front-end class id: owner name, a dot, class name. */
export const frontEndClassId = (cls: Rec) => `${cls.owner}.${cls.name}`;

/**
 * The classes and features of `list_feature_tree`, keyed as the page keeps
 * them. The answer is the bridge's own fresh copy, read from JSON text for
 * this load alone, so its feature records are kept as they are and get their
 * two fields in place (the same values each time the answer is stored):
 * copying 100,000s of records only to add two fields cost more than the
 * rest of storing them. A class is copied and keeps the ids of its features.
 */
function featureTree(data: unknown): Pick<SideData, 'featureClasses' | 'features' | 'leftOutClasses'> {
  const featureClasses: Record<string, Rec> = {};
  const features: Record<string, Rec> = {};
  const leftOutClasses: Rec[] = [];
  if (Array.isArray(data))
    for (const cls of data as Rec[]) {
      if (!cls || typeof cls !== 'object') continue;
      // A class the listing cannot show comes as its name and the reason.
      if (typeof cls.leftOut === 'string') {
        leftOutClasses.push({ id: frontEndClassId(cls), internalId: cls.id, reason: cls.leftOut });
        continue;
      }
      const id = frontEndClassId(cls);
      const list = Array.isArray(cls.features) ? (cls.features as Rec[]) : [];
      const ids: unknown[] = [];
      for (let i = 0; i < list.length; i++) {
        const f = list[i];
        if (!f || typeof f !== 'object') continue;
        f.featureClassId = id;
        f.featureClassInternalId = cls.id;
        features[String(f.id)] = f;
        ids.push(f.id);
      }
      featureClasses[id] = { ...cls, id, internalId: cls.id, features: ids };
    }
  return { featureClasses, features, leftOutClasses };
}

/**
 * A listing's records split into those the page shows and those it names
 * as left out: the back end puts, in a left-out entry's place, its name and
 * why (`leftOut`).
 */
function splitLeftOut(data: unknown, name: string): { shown: Rec[]; leftOut: Rec[] } {
  const shown: Rec[] = [];
  const leftOut: Rec[] = [];
  if (Array.isArray(data))
    for (const r of data as Rec[]) {
      if (!r || typeof r !== 'object') continue;
      if (typeof r.leftOut === 'string') leftOut.push({ id: r.id, [name]: r[name], reason: r.leftOut });
      else shown.push(r);
    }
  return { shown, leftOut };
}

let loadCounter = 0;

const SIDE_OF: Record<string, 'source' | 'destination'> = { SOURCE_TARGET: 'source', DESTINATION_TARGET: 'destination' };

/** What a list's answer changes in its side. */
function listFields(list: ListName, data: unknown, k: 'source' | 'destination'): Partial<SideData> | null {
  switch (list) {
    case 'owners':
      return { owners: byId(data) };
    case 'srs':
      return { srs: byId(data) };
    case 'colorScales': {
      const { shown, leftOut } = splitLeftOut(data, 'label');
      return { colorScales: byId(shown), leftOutColorScales: leftOut };
    }
    case 'colorMaps': {
      const { shown, leftOut } = splitLeftOut(data, 'label');
      return { colorMaps: byId(shown), leftOutColorMaps: leftOut };
    }
    case 'featureClasses':
      return featureTree(data);
    case 'momaTree': {
      const tree = (data ?? {}) as Rec;
      return { momaNodes: byId(tree.linkAdjacencies), elements: byId(tree.elements) };
    }
    case 'queryFilter': {
      if (k !== 'source') return null;
      const { shown, leftOut } = splitLeftOut(data, 'name');
      return { queryFilter: shown, leftOutQueryFilters: leftOut };
    }
  }
  return null;
}

const isListAction = (a: unknown): a is ListAction =>
  typeof (a as ListAction).list === 'string' && typeof (a as ListAction).loadId === 'number';

/**
 * The loaded lists are the largest part of the state (100,000s of features
 * per side): the reducer builds each side anew from its parts instead of
 * through Immer, which would walk and freeze every record of a list once
 * more on each of the side's actions.
 */
export function rawDataReducer(s: RawDataState = initialRawData, a: { type: string }): RawDataState {
  const put = (k: 'source' | 'destination', side: SideData): RawDataState => ({ ...s, [k]: side });
  if (clearData.match(a)) {
    if (a.target === 'SOURCE_TARGET') return put('source', emptySide(true));
    if (a.target === 'DESTINATION_TARGET') return put('destination', emptySide(false));
    return s;
  }
  if (fetchSourceDataRecord.match(a)) {
    const k = SIDE_OF[a.target];
    if (!k) return s;
    return put(k, { ...s[k], id: a.id, isFetching: true, loadId: a.loadId, failures: {} });
  }
  if (isListAction(a)) {
    const k = SIDE_OF[a.target];
    if (!k || s[k].loadId !== a.loadId) return s;
    const side = s[k];
    if (a.type.endsWith('_FAILURE')) {
      // The destination's query filters are fetched but never used.
      if (a.list === 'queryFilter' && k === 'destination') return s;
      return put(k, { ...side, failures: { ...side.failures, [a.list]: a.message ?? 'Unknown Error' } });
    }
    if (!a.type.endsWith('_SUCCESS')) {
      if (!(a.list in side.failures)) return s;
      const failures = { ...side.failures };
      delete failures[a.list];
      return put(k, { ...side, failures });
    }
    const fields = listFields(a.list, a.data, k);
    return fields ? put(k, { ...side, ...fields }) : s;
  }
  if (lockReleasedRecord.match(a)) {
    const k = SIDE_OF[a.target];
    const f = k ? s[k].features[a.featureId] : undefined;
    if (!k || !f) return s;
    const { lockedByMe: _l, ...rest } = f;
    return put(k, { ...s[k], features: { ...s[k].features, [a.featureId]: rest } });
  }
  if (passwordMissingRecord.match(a)) {
    const k = SIDE_OF[a.target];
    if (!k || s[k].loadId !== a.loadId) return s;
    return put(k, { ...s[k], isFetching: false, passwordMissing: true });
  }
  if (fetchDataSuccess.match(a) || fetchDataFailure.match(a)) {
    const k = SIDE_OF[a.target];
    if (!k || s[k].loadId !== a.loadId) return s;
    return put(k, { ...s[k], isFetching: false });
  }
  return s;
}

const FETCHERS: Record<(typeof LISTS)[number], (b: any, s: ServerEntry) => Promise<unknown>> = {
  srs: commands.listSrs,
  colorScales: commands.listDynamicColorscales,
  colorMaps: commands.listColormaps,
  featureClasses: commands.listFeatureTree,
  momaTree: commands.listMomaTree,
  queryFilter: commands.listQueryFilterSummaries,
};

const sideKey = (target: Target) => (target === 'SOURCE_TARGET' ? 'source' : 'destination');
const sideName = (target: Target) => (target === 'SOURCE_TARGET' ? 'source' : 'destination');

/**
 * Load one side from a server: the owners first, then the six other lists at
 * once. A list that fails is reported to the user and leaves the side marked
 * incomplete (no migration can be prepared from it until a reload succeeds).
 */
export const fetchSideData =
  (target: Target, server: ServerEntry): AppThunk<Promise<void>> =>
  async (dispatch, getState, { bridge }) => {
    const loadId = ++loadCounter;
    const current = () => getState().rawData[sideKey(target)].loadId === loadId;
    dispatch(clearData(target));
    dispatch(fetchSourceDataRecord(target, server.id, loadId));
    if (!server.password) {
      // A login without password would only be refused (and counted as a
      // failed login by the server): ask for the password instead.
      dispatch(passwordMissingRecord(target, loadId));
      dispatch(showErrorMessage(passwordMissingText(sideName(target), server)));
      return;
    }
    // A password asked for earlier is held now.
    dispatch(withdrawErrorMessage(passwordMissingText(sideName(target), server)));
    dispatch(listStart('owners', target, loadId));
    let owners: unknown;
    try {
      owners = await commands.listOwners(bridge, server);
    } catch (e) {
      if (!current()) return;
      const message = errorText(e) || 'Unknown Error';
      // The side keeps its server and the failure: every panel says that it
      // could not be loaded and offers the reload.
      dispatch(listFailure('owners', target, loadId, message));
      dispatch(fetchDataFailure(target, loadId));
      dispatch(showErrorMessage(`The ${sideName(target)} server ${serverTitle(server)} could not be loaded: ${message}`));
      return;
    }
    if (!current()) return;
    dispatch(listSuccess('owners', target, loadId, owners));
    await Promise.all(
      LISTS.map(async (list) => {
        dispatch(listStart(list, target, loadId));
        try {
          const data = await FETCHERS[list](bridge, server);
          dispatch(listSuccess(list, target, loadId, data));
        } catch (e) {
          const message = errorText(e) || 'Unknown Error';
          dispatch(listFailure(list, target, loadId, message));
          if (current() && !(list === 'queryFilter' && target === 'DESTINATION_TARGET')) {
            dispatch(
              showErrorMessage(
                `The ${LIST_LABELS[list]} of the ${sideName(target)} server ${serverTitle(server)} could not be loaded: ${message}`,
              ),
            );
          }
        }
      }),
    );
    dispatch(fetchDataSuccess(target, loadId));
  };

export const fetchSourceData = (server: ServerEntry) => fetchSideData('SOURCE_TARGET', server);
export const fetchDestinationData = (server: ServerEntry) => fetchSideData('DESTINATION_TARGET', server);

/** What the page says of the features a side holds locked by this user. */
export const lockedByYouText = (side: 'source' | 'destination') =>
  `Locked by you on the ${side}: an edit that did not end (the program stopped during it) left these locks, or another program of the same user may still be editing these features; nobody else can change them until the locks are given back. An edit of the feature takes its lock over; "Release lock" gives it back now, and an edit that another program is still making then fails.`;

/**
 * Gives back a lock of this user that an edit left on a feature: the
 * storage hands the same user the feature's lock again in its place, and
 * that one is released (`release_feature_lock`).
 */
export const releaseFeatureLock =
  (target: Target, featureId: string): AppThunk<Promise<void>> =>
  async (dispatch, getState, { bridge }) => {
    const side = getState().rawData[sideKey(target)];
    const server = getState().serverList.find((s) => s.id === side.id);
    const feature = side.features[featureId];
    if (!server || !feature) return;
    try {
      await commands.releaseFeatureLock(bridge, server, Number(feature.id));
    } catch (e) {
      dispatch(
        showErrorMessage(
          `The lock of the Feature "${feature.name}" on the ${sideName(target)} server ${serverTitle(server)} could not be released: ${errorText(e) || 'Unknown Error'}`,
        ),
      );
      return;
    }
    dispatch(lockReleasedRecord(target, featureId));
  };
