// Bringing an entry into view on the compare page: its panel opened, the
// rows above it expanded and the entry highlighted, so that the details pane
// shows it. The conflict summary uses it for each conflict it lists.
import type { AppThunk } from '../store';
import type { MatchEntry } from './common';
import { classOfChildren, setEntryRecord } from './featureMatching';
import { toggleMomaEntryRecord, type MomaEntry } from './momaMatching';
import * as ui from './ui';

/** The summary's kinds: `feature`, `featureClass`, `moma`, `colorScale`, `colorMap`. */
export type RevealKind = 'feature' | 'featureClass' | 'moma' | 'colorScale' | 'colorMap';

/** The `data-testid` of the entry's source row, once it is revealed. */
export function revealedRowTestId(kind: RevealKind, id: string): string {
  const panel = kind === 'feature' || kind === 'featureClass' ? 'feature' : kind === 'colorScale' ? 'theme' : kind === 'colorMap' ? 'colormap' : 'moma';
  return `row-${panel}-source-${id}`;
}

export const revealEntry =
  (kind: RevealKind, id: string): AppThunk =>
  (dispatch, getState) => {
    const state = getState();
    const flags = state.migration.ui;
    if (kind === 'feature' || kind === 'featureClass') {
      if (!flags.featureTreeToggled) dispatch(ui.toggleMatchedFeatureTreeRecord(true));
      if (kind === 'feature') {
        const entries = state.migration.featureMatching.entries;
        const classId = classOfChildren(entries).get(id);
        const cls: MatchEntry | undefined = classId ? entries[classId] : undefined;
        if (cls && !cls.toggled) dispatch(setEntryRecord({ ...cls, toggled: true }));
      }
      dispatch(ui.highlightFeatureEntry(id));
    } else if (kind === 'moma') {
      if (!flags.momaTreeToggled) dispatch(ui.toggleMomaTree());
      const entries = state.migration.momaMatching.entries as Record<string, MomaEntry>;
      const above: MomaEntry[] = [];
      for (let p = entries[id]?.parent; p && p !== 'ROOT'; p = entries[p]?.parent) {
        const e = entries[p];
        if (e) above.push(e);
      }
      for (const e of above) if (!e.toggled) dispatch(toggleMomaEntryRecord(e));
      dispatch(ui.highlightMomaEntry(id));
    } else if (kind === 'colorScale') {
      if (!flags.colorScalesTreeToggled) dispatch(ui.toggleColorScalesTreeRecord(true));
      dispatch(ui.highlightColorScaleEntry(id));
    } else {
      if (!flags.colorMapsTreeToggled) dispatch(ui.toggleColorMapsTreeRecord(true));
      dispatch(ui.highlightColorMapEntry(id));
    }
  };
