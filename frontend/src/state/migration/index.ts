import { combineReducers } from '@reduxjs/toolkit';
import { migrationUiReducer } from './ui';
import {
  colorMapMatchingReducer,
  colorScaleMatchingReducer,
  featureMatchingReducer,
  migrationSettingsReducer,
  momaMatchingReducer,
  transactionsReducer,
} from './placeholders';

export const migrationReducer = combineReducers({
  featureMatching: featureMatchingReducer,
  colorScaleMatching: colorScaleMatchingReducer,
  colorMapMatching: colorMapMatchingReducer,
  settings: migrationSettingsReducer,
  ui: migrationUiReducer,
  transactions: transactionsReducer,
  momaMatching: momaMatchingReducer,
});

export type MigrationState = ReturnType<typeof migrationReducer>;
