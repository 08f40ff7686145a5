// How a page shows the errors and alerts raised in the state: it remembers
// the time of the last one it has shown and shows each one whose time differs.
import { useEffect, useRef } from 'react';
import { useAppDispatch, useAppSelector } from './hooks';
import { selectDismissedErrorTime, selectLatestAlert, selectLatestErrorMessage, selectPasswordsNotice } from '../state/selectors';
import { passwordsNoticeShown } from '../state/app';
import { errorMessageDismissed } from '../state/gui';
import { showAlert, showError, type NotificationArea } from './notifications';
import type { Alert } from '../state/migration/ui';

/**
 * `initialTime` is the remembered time when the page opens: 0 on the compare
 * page (so an error raised elsewhere and not yet closed is shown there too),
 * undefined on the preferences page. `requireText`: the preferences page skips empty messages.
 */
export function useErrorNotifications(
  area: NotificationArea,
  initialTime: number | undefined,
  requireText: boolean,
  fallbackText = 'Unkown error',
): void {
  const dispatch = useAppDispatch();
  const latest = useAppSelector(selectLatestErrorMessage);
  const dismissed = useAppSelector(selectDismissedErrorTime);
  const remembered = useRef<number | undefined>(initialTime);
  // The errors this page shows, by text: a withdrawn text takes its notification back.
  const shown = useRef(new Map<string, string>());
  const withdrawn = useAppSelector((s) => s.gui.withdrawnErrors);
  useEffect(() => {
    if (!withdrawn) return;
    const id = shown.current.get(withdrawn.message);
    if (id !== undefined) {
      area.remove(id);
      shown.current.delete(withdrawn.message);
    }
  }, [withdrawn, area]);
  useEffect(() => {
    if (latest.time === remembered.current) return;
    // An error the user closed stays closed, on this page and every other.
    if (latest.time === dismissed) {
      remembered.current = latest.time;
      return;
    }
    if (requireText && !latest.message) return;
    const time = latest.time;
    const id = `error-${time}`;
    shown.current.set(latest.message, id);
    showError(area, latest.message || fallbackText, () => dispatch(errorMessageDismissed(time)), id);
    remembered.current = latest.time;
  }, [latest, dismissed, area, requireText, fallbackText, dispatch]);
}

export function useAlertNotifications(area: NotificationArea, onUnmatchAlert: (alert: Alert) => void): void {
  const latest = useAppSelector(selectLatestAlert);
  const remembered = useRef<number>(0);
  useEffect(() => {
    if (latest.time === remembered.current) return;
    if (latest.messageType === 'confirmUnmatch') onUnmatchAlert(latest);
    else showAlert(area, latest.message || 'Something went wrong');
    remembered.current = latest.time;
  }, [latest, area, onUnmatchAlert]);
}

/**
 * The notice that passwords will not be remembered: shown once in the page's
 * life, by whichever page with a notification area sees it first, and kept
 * until the user closes it.
 */
export function usePasswordsNotice(area: NotificationArea): void {
  const dispatch = useAppDispatch();
  const { text, shown } = useAppSelector(selectPasswordsNotice);
  useEffect(() => {
    if (text === null || shown) return;
    area.show(text, { lifetime: 0, style: 'info', icon: 'orange-warning' });
    dispatch(passwordsNoticeShown());
  }, [text, shown, area, dispatch]);
}
