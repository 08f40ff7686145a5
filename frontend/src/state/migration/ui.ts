// Panel flags and the latest alert of the compare page.
import { createReducer } from '@reduxjs/toolkit';
import { defineAction } from '../actions';
import type { AppThunk } from '../store';

export interface Alert {
  message: string;
  time: number;
  messageType?: 'confirmUnmatch' | 'error' | string;
  dependents?: unknown[];
  entry?: unknown;
  allEntries?: boolean;
}

export interface HighlightedEntry {
  id: string;
  classType: string;
}

export interface MigrationUiState {
  featureTreeToggled?: boolean;
  colorScalesTreeToggled?: boolean;
  colorMapsTreeToggled?: boolean;
  srsTreeToggled?: boolean;
  momaTreeToggled: boolean;
  latestAlert: Alert;
  statusFilter: unknown[];
  filteredEntryList: unknown[];
  selectedEntries: unknown[];
  highlightedEntry?: HighlightedEntry;
  highlightedDetail?: HighlightedDetail;
}

/** The panel flags that go into the settings file. */
export const PERSISTED_TREE_FLAGS = [
  'featureTreeToggled',
  'colorMapsTreeToggled',
  'colorScalesTreeToggled',
  'srsTreeToggled',
] as const;
export type PersistedTreeFlag = (typeof PERSISTED_TREE_FLAGS)[number];
export type PersistedMigrationUi = Partial<Record<PersistedTreeFlag, boolean>>;

export const initialMigrationUiState: MigrationUiState = {
  featureTreeToggled: true,
  colorScalesTreeToggled: true,
  colorMapsTreeToggled: true,
  srsTreeToggled: true,
  momaTreeToggled: true,
  latestAlert: { message: '', time: 0 },
  statusFilter: [],
  filteredEntryList: [],
  selectedEntries: [],
};

export const toggleMatchedFeatureTreeRecord = defineAction('TOGGLE_MATCHED_FEATURE_TREE', (newValue: boolean) => ({
  newValue,
}));
export const toggleColorScalesTreeRecord = defineAction('TOGGLE_MATCHED_COLOR_SCALES_TREE', (newValue: boolean) => ({
  newValue,
}));
export const toggleColorMapsTreeRecord = defineAction(
  'TOGGLE_MATCHED_SIMPLEX_COLOR_MAPS_TREE',
  (newValue: boolean) => ({ newValue }),
);
export const toggleSRSTreeRecord = defineAction('TOGGLE_MATCHED_SRS_TREE', (newValue: boolean) => ({ newValue }));
export const toggleMomaTree = defineAction('TOGGLE_MOMA_TREE');
export const rehydrateMigrationGUI = defineAction('REHYDRATE_MIGRATION_GUI', (payload: PersistedMigrationUi) => ({
  payload,
}));
export const showAlertRecord = defineAction(
  'SHOW_ALERT',
  (
    message: string,
    messageType: string,
    dependents: unknown[] | undefined,
    entry: unknown,
    allEntries: boolean,
    time: number,
  ) => ({ message, messageType, dependents, entry, allEntries, time }),
);

export const setHighlightedEntry = defineAction(
  'SET_HIGHLIGHTED_MIGRATION_ENTRY',
  (id?: string, classType?: string) => ({ id, classType }),
);
export interface HighlightedDetail {
  path: (string | number)[];
  propertyType: 'simple' | 'nested';
  diff: unknown[];
  classType: 'featureClass' | 'moma';
}
export const setHighlightedDetail = defineAction('SET_HIGHLIGHTED_MIGRATION_DETAIL', (detail: HighlightedDetail) => ({
  detail,
}));
export const highlightFeatureEntry = (id: string) => setHighlightedEntry(id, 'featureClass');
export const highlightColorScaleEntry = (id: string) => setHighlightedEntry(id, 'colorScale');
export const highlightColorMapEntry = (id: string) => setHighlightedEntry(id, 'colorMap');
export const highlightMomaEntry = (id: string) => setHighlightedEntry(id, 'moma');
export const highlightDetail = (path: (string | number)[], propertyType: 'simple' | 'nested', diff: unknown[]) =>
  setHighlightedDetail({ path, propertyType, diff, classType: 'featureClass' });
export const highlightMomaDetail = (path: (string | number)[], propertyType: 'simple' | 'nested', diff: unknown[]) =>
  setHighlightedDetail({ path, propertyType, diff, classType: 'moma' });
export const unHighlightEntry = (): AppThunk => (dispatch, getState) => {
  if (getState().migration.ui.highlightedEntry) dispatch(setHighlightedEntry());
};

type FlagRecord = (v: boolean) => { type: string; newValue: boolean };

function treeToggle(flag: PersistedTreeFlag, record: FlagRecord) {
  return (force?: unknown): AppThunk =>
    (dispatch, getState) => {
      if (force) {
        dispatch(record(true));
        return;
      }
      dispatch(record(!getState().migration.ui[flag]));
    };
}

export const toggleMatchedFeatureTree = treeToggle('featureTreeToggled', toggleMatchedFeatureTreeRecord);
export const toggleColorScalesTree = treeToggle('colorScalesTreeToggled', toggleColorScalesTreeRecord);
export const toggleColorMapsTree = treeToggle('colorMapsTreeToggled', toggleColorMapsTreeRecord);
export const toggleSRSTree = treeToggle('srsTreeToggled', toggleSRSTreeRecord);

export const showAlertMessage =
  (message: string, messageType: string, dependents?: unknown[], entry?: unknown, allEntries = false): AppThunk =>
  (dispatch, _getState, services) => {
    dispatch(showAlertRecord(message, messageType, dependents, entry, allEntries, services.now()));
  };

export const migrationUiReducer = createReducer(initialMigrationUiState, (builder) => {
  builder
    .addCase(toggleMatchedFeatureTreeRecord, (s, a) => {
      s.featureTreeToggled = a.newValue;
    })
    .addCase(toggleColorScalesTreeRecord, (s, a) => {
      s.colorScalesTreeToggled = a.newValue;
    })
    .addCase(toggleColorMapsTreeRecord, (s, a) => {
      s.colorMapsTreeToggled = a.newValue;
    })
    .addCase(toggleSRSTreeRecord, (s, a) => {
      s.srsTreeToggled = a.newValue;
    })
    .addCase(toggleMomaTree, (s) => {
      s.momaTreeToggled = !s.momaTreeToggled;
    })
    .addCase(rehydrateMigrationGUI, (s, a) => {
      const payload = (a.payload ?? {}) as Record<string, unknown>;
      // A flag the file lacks becomes absent, which reads as collapsed.
      for (const flag of PERSISTED_TREE_FLAGS) {
        const v = payload[flag];
        if (typeof v === 'boolean') s[flag] = v;
        else delete s[flag];
      }
    })
    .addCase(setHighlightedEntry, (s, a) => {
      if (a.id === undefined) delete s.highlightedEntry;
      else s.highlightedEntry = { id: a.id, classType: a.classType ?? '' };
    })
    .addCase(setHighlightedDetail, (s, a) => {
      s.highlightedDetail = a.detail as any;
    })
    .addCase(showAlertRecord, (s, a) => {
      const { type: _type, ...alert } = a;
      s.latestAlert = alert;
    })
    .addMatcher(
      (a) => (a as { type?: string }).type === 'CLEAR_MIGRATION_MATCHING_TREES',
      (s) => {
        delete s.highlightedEntry;
      },
    );
});
