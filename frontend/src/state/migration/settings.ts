// The choice of source and destination server of the compare page.
import { createReducer } from '@reduxjs/toolkit';
import { defineAction } from '../actions';
import type { AppThunk } from '../store';
import { clearMigration, MATCH_BY, type MigrationSettingsState } from './common';
import { clearMatchingTrees } from './featureMatching';
import { clearData, fetchDestinationData, fetchSourceData } from '../rawData';

export const initialMigrationSettings: MigrationSettingsState = { source: -1, destination: -1, matchBy: MATCH_BY };

export const setSource = defineAction('SET_MIGRATION_SOURCE', (id: number) => ({ id }));
export const setDestination = defineAction('SET_MIGRATION_DESTINATION', (id: number) => ({ id }));
export const clearSourceRecord = defineAction('CLEAR_MIGRATION_SOURCE');
export const clearDestinationRecord = defineAction('CLEAR_MIGRATION_DESTINATION');

export const clearSource = (): AppThunk => (dispatch) => {
  dispatch(clearMatchingTrees());
  dispatch(clearSourceRecord());
};
export const clearDestination = (): AppThunk => (dispatch) => {
  dispatch(clearMatchingTrees());
  dispatch(clearDestinationRecord());
};

export const migrationSettingsReducer = createReducer(initialMigrationSettings, (b) =>
  b
    .addCase(setSource, (s, a) => {
      s.source = a.id;
    })
    .addCase(setDestination, (s, a) => {
      s.destination = a.id;
    })
    .addCase(clearSourceRecord, (s) => {
      s.source = -1;
    })
    .addCase(clearDestinationRecord, (s) => {
      s.destination = -1;
    }),
);

export type Role = 'source' | 'destination';

/** Whether any of the four matchings has started. */
export const matchingStarted = (m: { featureMatching: { status: string }; colorScaleMatching: { status: string }; colorMapMatching: { status: string }; momaMatching: { status: string } }) =>
  [m.featureMatching, m.colorScaleMatching, m.colorMapMatching, m.momaMatching].some((x) => x.status !== 'inactive');

/**
 * Apply a choice of the selection bar (after any confirmation): clear the
 * matching when it had started, then select and load the server, or clear
 * the side.
 */
export const chooseServer =
  (role: Role, id: number): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    if (matchingStarted(getState().migration)) dispatch(clearMigration());
    const target = role === 'source' ? 'SOURCE_TARGET' : 'DESTINATION_TARGET';
    const server = getState().serverList.find((s) => s.id === id);
    if (id === -1 || !server) {
      dispatch(role === 'source' ? clearSource() : clearDestination());
      dispatch(clearData(target));
      return;
    }
    dispatch(role === 'source' ? setSource(id) : setDestination(id));
    await dispatch(role === 'source' ? fetchSourceData(server) : fetchDestinationData(server));
  };

/** Load a side again from its chosen server (after a list failed). */
export const reloadSide =
  (role: Role): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const id = getState().migration.settings[role];
    const server = getState().serverList.find((s) => s.id === id);
    if (!server) return;
    await dispatch(role === 'source' ? fetchSourceData(server) : fetchDestinationData(server));
  };
