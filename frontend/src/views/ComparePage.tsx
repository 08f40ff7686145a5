// The compare page: the server selection bar, the four comparison panels, the
// bottom pane with the details and the operation queue, and the notification
// area for the page's errors, alerts and confirmations.
import { useCallback, useEffect } from 'react';
import { useStore } from 'react-redux';
import { useAppDispatch, useAppSelector } from './hooks';
import type { RootState } from '../state/store';
import { selectAnyMatchingStarted } from '../state/selectors';
import { Confirmation, NotificationContainer, useNotificationArea } from './notifications';
import { useAlertNotifications, useErrorNotifications, usePasswordsNotice } from './pageMessages';
import { FEATURE_ABORT_REFUSAL_ID, unmatchMomaToo, useConfirmationGate } from './confirmations';
import { BottomPane } from './BottomPane';
import { SelectionBar } from './compare/SelectionBar';
import { ColorPanel, FeaturePanel, MomaPanel } from './compare/Panels';
import { DetailsPane } from './compare/DetailsPane';
import { OperationQueuePane } from './compare/OperationQueuePane';
import { unHighlightEntry, type Alert } from '../state/migration/ui';
import { selectFeatureHasDependents } from '../state/migration/featureMatching';

const AREA = 'compare';

export function ComparePage() {
  const dispatch = useAppDispatch();
  const store = useStore<RootState>();
  const area = useNotificationArea(AREA);
  const planStatus = useAppSelector((s) => s.migration.transactions.status);
  const matchingStarted = useAppSelector(selectAnyMatchingStarted);
  const refused = useCallback(() => selectFeatureHasDependents(store.getState()), [store]);
  const gate = useConfirmationGate(area, refused);
  const featuresHaveDependents = useAppSelector(selectFeatureHasDependents);
  useEffect(() => {
    // The refusal is no longer true once nothing of the Moma tree depends on the features.
    if (!featuresHaveDependents) area.remove(FEATURE_ABORT_REFUSAL_ID);
  }, [featuresHaveDependents, area]);
  useErrorNotifications(area, 0, false);
  usePasswordsNotice(area);
  const onUnmatch = useCallback(
    (alert: Alert) => {
      gate.request(
        <Confirmation text={alert.message} button="Unmatch moma too" onConfirm={() => void dispatch(unmatchMomaToo(alert, area))} />,
      );
    },
    [dispatch, gate, area],
  );
  useAlertNotifications(area, onUnmatch);
  return (
    <div className="page compare-page" data-testid="compare-page">
      <h1 className="page-header">{planStatus === 'None' ? 'COMPARE MODE2' : 'SUMMARY'}</h1>
      {planStatus === 'None' ? (
        <>
          <SelectionBar gate={gate} />
          <div className="compare-content" data-testid="compare-content" onClick={() => dispatch(unHighlightEntry())}>
            <MomaPanel gate={gate} />
            <FeaturePanel gate={gate} />
            <ColorPanel which="theme" gate={gate} />
            <ColorPanel which="colormap" gate={gate} />
          </div>
        </>
      ) : (
        <div className="compare-content">
          <OperationQueuePane />
        </div>
      )}
      {matchingStarted && planStatus === 'None' && (
        <BottomPane>
          <DetailsPane />
        </BottomPane>
      )}
      <NotificationContainer containerId={AREA} />
    </div>
  );
}
