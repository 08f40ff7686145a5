// Catalogue data fetched from the source and the destination server. The
// loading itself belongs to the compare page; here is the shape and clearing.
import { createReducer } from '@reduxjs/toolkit';
import { defineAction } from './actions';

export type Target = 'SOURCE_TARGET' | 'DESTINATION_TARGET';

export interface SideData {
  id: number | null;
  isFetching: boolean;
  featureClasses: Record<string, unknown>;
  features: Record<string, unknown>;
  momaNodes: Record<string, unknown>;
  elements: Record<string, unknown>;
  srs: Record<string, unknown>;
  owners: Record<string, unknown>;
  colorScales: Record<string, unknown>;
  colorMaps: Record<string, unknown>;
  queryFilter?: unknown[];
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

export const rawDataReducer = createReducer(initialRawData, (b) =>
  b.addCase(clearData, (s, a) => {
    if (a.target === 'SOURCE_TARGET') s.source = emptySide(true);
    else if (a.target === 'DESTINATION_TARGET') s.destination = emptySide(false);
  }),
);
