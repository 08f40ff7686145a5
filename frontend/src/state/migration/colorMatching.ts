// Matching of colour scales ("themes") and colour maps: two slices that work
// alike, built by one factory.
import type { Reducer, UnknownAction } from '@reduxjs/toolkit';
import { defineAction, plainReducer } from '../actions';
import type { AppThunk, RootState } from '../store';
import { clearMigration, MATCH_BY, type MatchEntry, type MatchingState } from './common';
import { compareRecords, entryId, flipDecision, hasId, matchKey, statusFromDiff, type EntryStatus, type Rec } from './entries';
import { selectDestinationLists, selectSourceLists, type SideLists } from './derived';

export const COLOR_IGNORE = ['id', 'matchedEntryID', 'classType', ['intervals', 'undefined']];

type Kind = 'colorScale' | 'colorMap';
type Entries = Record<string, MatchEntry>;

function sideRecord(r: Rec | undefined, id: string, classType: Kind): Rec {
  return r ? { ...r, matchedEntryID: id, classType } : { matchedEntryID: id, classType };
}

export function colorEntry(kind: Kind, s: Rec | undefined, d: Rec | undefined, status: EntryStatus): MatchEntry {
  const id = entryId(s?.id, d?.id);
  const e: MatchEntry = {
    matchedEntryID: id,
    classType: kind,
    source: sideRecord(s, id, kind),
    destination: sideRecord(d, id, kind),
    status,
    diff: [],
  };
  if (s && d) {
    e.diff = compareRecords(e.destination, e.source, COLOR_IGNORE);
    e.status = statusFromDiff(e.diff);
  }
  return e;
}

const strip = (r: Rec): Rec | undefined => {
  if (!hasId(r)) return undefined;
  const { matchedEntryID: _m, classType: _c, ...rest } = r;
  return rest;
};

export function colorCustomMatch(kind: Kind, sources: Rec[], destinations: Rec[]): Entries {
  const entries: Entries = {};
  for (const s of sources) {
    const e = colorEntry(kind, s, undefined, 'None');
    entries[e.matchedEntryID] = e;
  }
  for (const d of destinations) {
    const e = colorEntry(kind, undefined, d, 'None');
    entries[e.matchedEntryID] = e;
  }
  return entries;
}

/**
 * Auto match by key. A record whose key an earlier record of its side
 * already took is a duplicate: it is never paired and never added (a second
 * map or scale with that key would be created), but kept as an unmatched
 * entry ("None", flagged), so the user sees it. Which records are duplicates
 * follows from the whole list of each side (`allSources`, all
 * `destinations`), so matching a duplicate on its own, by a click on its
 * status or "Add", leaves it a duplicate.
 */
export function colorAutoMatch(
  entries0: Entries,
  kind: Kind,
  sources: Rec[],
  destinations: Rec[],
  allSources: Rec[] = sources,
): Entries {
  const entries: Entries = { ...entries0 };
  const fields = MATCH_BY[kind]!;
  const firstOfKey = (list: Rec[]) => {
    const first = new Set<Rec>();
    const seen = new Set<string>();
    for (const r of list) {
      const k = matchKey(r, fields);
      if (!seen.has(k)) {
        seen.add(k);
        first.add(r);
      }
    }
    return first;
  };
  const firstSources = firstOfKey(allSources);
  const firstDestinations = firstOfKey(destinations);
  const taken = new Set(
    Object.values(entries)
      .filter((e) => hasId(e.source) && hasId(e.destination))
      .map((e) => String(e.destination.id)),
  );
  const candidates = destinations.filter((d) => !taken.has(String(d.id)));
  const byKey = (list: Rec[]) => {
    const out = new Map<string, Rec[]>();
    for (const r of list) {
      const k = matchKey(r, fields);
      const group = out.get(k);
      if (group) group.push(r);
      else out.set(k, [r]);
    }
    return out;
  };
  const sourcesByKey = byKey(sources);
  const candidatesByKey = byKey(candidates);
  const keys = new Set([...sourcesByKey.keys(), ...candidatesByKey.keys()]);
  const store = (e: MatchEntry, s?: Rec, d?: Rec) => {
    if (s) delete entries[entryId(s.id, undefined)];
    if (d) delete entries[entryId(undefined, d.id)];
    entries[e.matchedEntryID] = e;
  };
  for (const key of keys) {
    const ss = sourcesByKey.get(key) ?? [];
    const ds = candidatesByKey.get(key) ?? [];
    const s = ss.find((r) => firstSources.has(r));
    const d = ds.find((r) => firstDestinations.has(r));
    if (s && d) store(colorEntry(kind, s, d, 'None'), s, d);
    else if (s) store(colorEntry(kind, s, undefined, 'Add'), s);
    else if (d) store(colorEntry(kind, undefined, d, 'None'), undefined, d);
    for (const extra of ss) if (extra !== s) store({ ...colorEntry(kind, extra, undefined, 'None'), duplicate: true }, extra);
    for (const extra of ds) if (extra !== d) store({ ...colorEntry(kind, undefined, extra, 'None'), duplicate: true }, undefined, extra);
  }
  return entries;
}

function finish(state: MatchingState, entries: Entries, status = state.status): MatchingState {
  return {
    ...state,
    entries,
    entryList: Object.keys(entries),
    conflicts: Object.keys(entries).filter((id) => entries[id]!.status === 'Conflict'),
    status,
  };
}

interface Family {
  initial: MatchingState;
  reducer: Reducer<MatchingState>;
  startCustom: () => AppThunk;
  startAuto: () => AppThunk;
  partial: (given: MatchEntry[]) => AppThunk;
  clearMatching: () => UnknownAction;
  clearMatch: (entry: MatchEntry) => UnknownAction;
  setStatus: (entry: MatchEntry) => AppThunk;
  records: Record<string, (...args: any[]) => UnknownAction>;
}

function family(kind: Kind, t: { custom: string; auto: string; clearAll: string; clearOne: string; decide: string }): Family {
  const initial: MatchingState = { entries: {}, entryList: [], conflicts: [], status: 'inactive', ignoreProperties: COLOR_IGNORE };
  const customRecord = defineAction(t.custom, (sources: Rec[], destinations: Rec[]) => ({ sources, destinations }));
  const autoRecord = defineAction(t.auto, (sources: Rec[], destinations: Rec[], allSources?: Rec[]) =>
    allSources ? { sources, destinations, allSources } : { sources, destinations },
  );
  const clearAllRecord = defineAction(t.clearAll);
  const clearOneRecord = defineAction(t.clearOne, (entry: MatchEntry) => ({ entry }));
  const decideRecord = defineAction(t.decide, (entry: MatchEntry) => ({ entry }));
  const lists = (s: RootState, f: (l: SideLists) => Rec[]) => [f(selectSourceLists(s)), f(selectDestinationLists(s))] as const;
  const pick = (l: SideLists) => (kind === 'colorScale' ? l.colorScales : l.colorMaps);

  const reducer = plainReducer<MatchingState>(initial, (on) => [
    on(clearMigration, () => initial),
    on(clearAllRecord, () => initial),
    on(customRecord, (s, a) => finish(s, colorCustomMatch(kind, a.sources, a.destinations), 'custom_started')),
    on(autoRecord, (s, a) =>
      finish(s, colorAutoMatch(s.entries, kind, a.sources, a.destinations, (a as { allSources?: Rec[] }).allSources), 'auto_started'),
    ),
    on(clearOneRecord, (s, a) => {
      const e = s.entries[a.entry.matchedEntryID];
      if (!e) return undefined;
      const entries = { ...s.entries };
      delete entries[e.matchedEntryID];
      const src = strip(e.source);
      const dst = strip(e.destination);
      if (src) {
        const n = colorEntry(kind, src, undefined, 'None');
        entries[n.matchedEntryID] = n;
      }
      if (dst) {
        const n = colorEntry(kind, undefined, dst, 'None');
        entries[n.matchedEntryID] = n;
      }
      return finish(s, entries);
    }),
    on(decideRecord, (s, a) => {
      const e = s.entries[a.entry.matchedEntryID];
      if (!e) return undefined;
      return { ...finish(s, { ...s.entries, [e.matchedEntryID]: { ...e, ...flipDecision(e.status, e.diff) } }), entryList: s.entryList };
    }),
  ]) as Reducer<MatchingState>;

  const startCustom = (): AppThunk => (dispatch, getState) => {
    const [src, dst] = lists(getState(), pick);
    dispatch(customRecord(src, dst));
  };
  const startAuto = (): AppThunk => (dispatch, getState) => {
    const [src, dst] = lists(getState(), pick);
    dispatch(autoRecord(src, dst));
  };
  const partial =
    (given: MatchEntry[]): AppThunk =>
    (dispatch, getState) => {
      const [src, dst] = lists(getState(), pick);
      const ids = new Set(given.filter((e) => hasId(e.source)).map((e) => String(e.source.id)));
      dispatch(autoRecord(src.filter((r) => ids.has(String(r.id))), dst, src));
    };
  const clearMatching = () => clearAllRecord();
  const clearMatch = (entry: MatchEntry) => clearOneRecord(entry);
  const setStatus =
    (entry: MatchEntry): AppThunk =>
    (dispatch) => {
      if (hasId(entry.source) && hasId(entry.destination)) {
        if (entry.status !== 'None') dispatch(decideRecord(entry));
      } else if (hasId(entry.source)) dispatch(partial([entry]));
    };
  return { initial, reducer, startCustom, startAuto, partial, clearMatching, clearMatch, setStatus, records: { customRecord, autoRecord, clearAllRecord, clearOneRecord, decideRecord } };
}

const scales = family('colorScale', {
  custom: 'START_COLOR_SCALE_CUSTOM_MATCH',
  auto: 'START_COLOR_SCALE_AUTO_MATCH',
  clearAll: 'CLEAR_COLOR_SCALE_MATCHING',
  clearOne: 'CLEAR_COLOR_SCALE_MATCH',
  decide: 'SET_COLOR_SCALE_ENTRY_STATUS',
});
const maps = family('colorMap', {
  custom: 'START_COLOR_MAP_CUSTOM_MATCH',
  auto: 'START_COLOR_MAP_AUTO_MATCH',
  clearAll: 'CLEAR_COLOR_MAP_MATCHING',
  clearOne: 'CLEAR_COLOR_MAP_MATCH',
  decide: 'SET_COLOR_MAP_ENTRY_STATUS',
});

export const initialColorScaleMatching = scales.initial;
export const initialColorMapMatching = maps.initial;
export const colorScaleMatchingReducer = scales.reducer;
export const colorMapMatchingReducer = maps.reducer;
export const colorScaleRecords = scales.records;
export const colorMapRecords = maps.records;
export const startColorScaleCustomMatch = scales.startCustom;
export const startColorScaleAutoMatch = scales.startAuto;
export const partialColorScaleAutoMatch = scales.partial;
export const clearColorScaleMatching = scales.clearMatching;
export const clearColorScaleMatch = scales.clearMatch;
export const setColorScaleEntryStatus = scales.setStatus;
export const startColorMapCustomMatch = maps.startCustom;
export const startColorMapAutoMatch = maps.startAuto;
export const partialColorMapAutoMatch = maps.partial;
export const clearColorMapMatching = maps.clearMatching;
export const clearColorMapMatch = maps.clearMatch;
export const setColorMapEntryStatus = maps.setStatus;
