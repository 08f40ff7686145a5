import { combineReducers, type UnknownAction } from '@reduxjs/toolkit';
import { migrationUiReducer } from './ui';
import { featureMatchingReducer } from './featureMatching';
import { colorMapMatchingReducer, colorScaleMatchingReducer } from './colorMatching';
import { momaMatchingReducer } from './momaMatching';
import { migrationSettingsReducer } from './settings';
import { initialTransactions, transactionsReducer } from './plan';

const combined = combineReducers({
  featureMatching: featureMatchingReducer,
  colorScaleMatching: colorScaleMatchingReducer,
  colorMapMatching: colorMapMatchingReducer,
  settings: migrationSettingsReducer,
  ui: migrationUiReducer,
  transactions: transactionsReducer,
  momaMatching: momaMatchingReducer,
});

export type MigrationState = ReturnType<typeof combined>;

const SELECTION_CHANGES = new Set([
  'SET_MIGRATION_SOURCE',
  'SET_MIGRATION_DESTINATION',
  'CLEAR_MIGRATION_SOURCE',
  'CLEAR_MIGRATION_DESTINATION',
]);

/**
 * A prepared plan belongs to the two servers it was built for. When either
 * choice changes, or the entry of a chosen server is edited or removed, the
 * plan would run against something else: it is dropped. A run already
 * started cannot be undone and is left alone.
 */
export function migrationReducer(state: MigrationState | undefined, action: UnknownAction): MigrationState {
  const next = combined(state, action);
  if (!state || next.transactions.status !== 'Prepared') return next;
  let affects = SELECTION_CHANGES.has(action.type);
  if (action.type === 'EDIT_SERVER' || action.type === 'REMOVE_SERVER') {
    const id = (action as { id?: unknown }).id;
    affects = id === state.settings.source || id === state.settings.destination;
  }
  return affects ? { ...next, transactions: initialTransactions } : next;
}
