// Confirmations of the compare page: the same kind is not asked twice within
// a few seconds, and aborting the feature matching is refused while Moma
// matches depend on it.
import { useMemo, type ReactNode } from 'react';
import { showConfirmation, type NotificationArea } from './notifications';
import type { AppThunk } from '../state/store';
import type { Alert } from '../state/migration/ui';
import type { MatchEntry } from '../state/migration/common';
import { clearEntryMatch, clearMatchedTrees } from '../state/migration/featureMatching';
import { clearMomaTreeMatch } from '../state/migration/momaMatching';

export const CONFIRMATION_LIFETIME_MS = 5000;
export const KIND_MEMORY_MS = 5000;
export const FEATURE_ABORT_REFUSAL = "Can't abort feature matching because moma depends on it.";
/** The name of the refusal's notification: it goes once no Moma match depends on the features. */
export const FEATURE_ABORT_REFUSAL_ID = 'feature-abort-refusal';

export class ConfirmationGate {
  private rememberedKind: string | undefined;

  constructor(
    private readonly area: NotificationArea,
    private readonly featureAbortRefused: () => boolean,
    private readonly timers: { setTimeout: (f: () => void, ms: number) => unknown } = globalThis,
  ) {}

  /**
   * Ask for a confirmation. A request without a kind (the server selection
   * bar's) is always shown; one with a kind only when it differs from the
   * kind remembered from the last request.
   */
  request(content: ReactNode, kind?: string): void {
    if (kind === 'feature' && this.featureAbortRefused()) {
      this.area.show(FEATURE_ABORT_REFUSAL, { lifetime: 8000, style: 'info', icon: 'none', id: FEATURE_ABORT_REFUSAL_ID });
    } else if (kind === undefined || kind !== this.rememberedKind) {
      showConfirmation(this.area, content, CONFIRMATION_LIFETIME_MS);
    }
    this.rememberedKind = kind;
    // Forget whatever kind is remembered by then.
    this.timers.setTimeout(() => {
      this.rememberedKind = undefined;
    }, KIND_MEMORY_MS);
  }
}

export function useConfirmationGate(area: NotificationArea, featureAbortRefused: () => boolean): ConfirmationGate {
  return useMemo(() => new ConfirmationGate(area, featureAbortRefused), [area, featureAbortRefused]);
}

/**
 * The button "Unmatch moma too" of an unmatch alert: first the Moma matches
 * that depend on the features, then the feature matching the alert was
 * about (all of it when the alert says `allEntries`, else its one entry),
 * and then every notification of the page goes, the alert's own included.
 */
export const unmatchMomaToo =
  (alert: Alert, area: Pick<NotificationArea, 'removeAll'>): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    for (const d of (alert.dependents ?? []) as { id: string }[]) {
      const m = getState().migration.momaMatching.entries[d.id];
      if (m) await dispatch(clearMomaTreeMatch(m));
    }
    if (alert.allEntries) dispatch(clearMatchedTrees());
    else if (alert.entry) dispatch(clearEntryMatch(alert.entry as MatchEntry));
    area.removeAll();
  };
