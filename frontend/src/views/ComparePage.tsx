// The compare page's shell: header, notification area and bottom pane. The
// panels, trees and the migration plan are added to it by the compare work.
import { useCallback } from 'react';
import { useAppSelector } from './hooks';
import { selectAnyMatchingStarted } from '../state/selectors';
import { NotificationContainer, useNotificationArea } from './notifications';
import { useAlertNotifications, useErrorNotifications } from './pageMessages';
import { BottomPane } from './BottomPane';

const AREA = 'compare';

export function ComparePage() {
  const area = useNotificationArea(AREA);
  const planStatus = useAppSelector((s) => s.migration.transactions.status);
  const matchingStarted = useAppSelector(selectAnyMatchingStarted);
  useErrorNotifications(area, 0, false);
  const onUnmatch = useCallback(() => undefined, []);
  useAlertNotifications(area, onUnmatch);
  return (
    <div className="page compare-page">
      <h1 className="page-header">{planStatus === 'None' ? 'COMPARE MODE2' : 'SUMMARY'}</h1>
      <div className="compare-content" />
      {matchingStarted && <BottomPane>{null}</BottomPane>}
      <NotificationContainer containerId={AREA} />
    </div>
  );
}
