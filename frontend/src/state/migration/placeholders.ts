// The matching, selection and plan slices of the compare page, with their
// initial shapes. The compare page fills in their behaviour; here they answer
// only what the preferences page needs: clearing all matching.
import { createReducer } from '@reduxjs/toolkit';
import { defineAction } from '../actions';

export const clearMigration = defineAction('CLEAR_ALL_MIGRATION');

export type MatchingStatus = 'inactive' | 'custom_started' | 'auto_started';

export interface MatchingState {
  entries: Record<string, unknown>;
  entryList: string[];
  conflicts: string[];
  status: MatchingStatus;
  ignoreProperties: unknown;
}

export const initialFeatureMatching: MatchingState = {
  entries: {},
  entryList: [],
  conflicts: [],
  status: 'inactive',
  ignoreProperties: {
    feature: [['id'], ['matchedEntryID'], ['classType'], ['featureClassId'], ['featureClassInternalId']],
    featureClass: [['id'], ['internalId'], ['features'], ['matchedEntryID'], ['classType'], ['srsId']],
  },
};

const colorIgnore = ['id', 'matchedEntryID', 'classType', ['intervals', 'undefined']];
export const initialColorScaleMatching: MatchingState = {
  entries: {},
  entryList: [],
  conflicts: [],
  status: 'inactive',
  ignoreProperties: colorIgnore,
};
export const initialColorMapMatching: MatchingState = { ...initialColorScaleMatching };

export interface MomaMatchingState {
  entries: Record<string, unknown>;
  conflicts: string[];
  status: MatchingStatus;
  ignoreProperties: unknown;
}

export const initialMomaMatching: MomaMatchingState = {
  entries: { ROOT: { id: 'ROOT', status: 'None', children: [], diff: [], toggled: false } },
  conflicts: [],
  status: 'inactive',
  ignoreProperties: [['id'], ['targetId'], ['parentId'], ['type'], ['targetType']],
};

export interface MigrationSettingsState {
  source: number;
  destination: number;
  matchBy: Record<string, string[]>;
}

export const initialMigrationSettings: MigrationSettingsState = {
  source: -1,
  destination: -1,
  matchBy: {
    feature: ['name'],
    featureClass: ['id'],
    colorScale: ['label', 'type'],
    colorMap: ['label'],
    srs: ['code'],
    moma: ['label'],
  },
};

export interface TransactionsState {
  status: 'None' | 'Prepared' | 'Started' | 'Finished';
  progress: number;
  [field: string]: unknown;
}
export const initialTransactions: TransactionsState = { status: 'None', progress: 0 };

function matchingReducer<S>(initial: S) {
  return createReducer(initial, (b) => b.addCase(clearMigration, () => initial));
}

export const featureMatchingReducer = matchingReducer(initialFeatureMatching);
export const colorScaleMatchingReducer = matchingReducer(initialColorScaleMatching);
export const colorMapMatchingReducer = matchingReducer(initialColorMapMatching);
export const momaMatchingReducer = matchingReducer(initialMomaMatching);
export const migrationSettingsReducer = createReducer(initialMigrationSettings, () => {});
export const transactionsReducer = createReducer(initialTransactions, () => {});
