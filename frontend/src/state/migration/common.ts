// Shapes and actions shared by the matching slices.
import { defineAction } from '../actions';
import type { Difference } from './diff';
import type { EntryStatus, IgnoredPath, Rec } from './entries';

/** "CLEAR_ALL_MIGRATION": every matching slice returns to its initial state. */
export const clearMigration = defineAction('CLEAR_ALL_MIGRATION');
export const clearAllMigration = clearMigration;

export type MatchingStatus = 'inactive' | 'custom_started' | 'auto_started';

export interface MatchEntry {
  matchedEntryID: string;
  classType: string;
  source: Rec;
  destination: Rec;
  status: EntryStatus;
  diff: Difference[];
  children?: string[];
  toggled?: boolean;
  dependents?: { id: string; type: 'momaMatching' }[];
  /** A record that shares its match key with an earlier one; it is never paired. */
  duplicate?: boolean;
  /** Feature pairs: another source feature is paired with the same destination feature. */
  sharedDestination?: boolean;
}

export interface MatchingState {
  entries: Record<string, MatchEntry>;
  entryList: string[];
  conflicts: string[];
  status: MatchingStatus;
  ignoreProperties: any;
}

export interface MigrationSettingsState {
  source: number;
  destination: number;
  matchBy: Record<string, string[]>;
}

export const MATCH_BY: Record<string, string[]> = {
  feature: ['name'],
  featureClass: ['id'],
  colorScale: ['label', 'type'],
  colorMap: ['label'],
  srs: ['code'],
  moma: ['label'],
};

export type IgnoreList = readonly IgnoredPath[];
