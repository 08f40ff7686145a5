// The notification area of a page: bottom right, light style, 8000 ms unless
// told otherwise, growing in and shrinking out over 250 ms. Each page that has
// one renders its own area, so its notifications end with the page.
import { useCallback, useMemo, type ReactNode } from 'react';
import { cssTransition, toast, ToastContainer } from 'react-toastify/unstyled';

export const DEFAULT_LIFETIME_MS = 8000;

const scale = cssTransition({
  enter: 'ferrox-notification-grow',
  exit: 'ferrox-notification-shrink',
  collapseDuration: 250,
});

export type NotificationStyle = 'error' | 'info';
export type NotificationIcon = 'red-warning' | 'orange-warning' | 'none';

export interface NotificationOptions {
  /** Milliseconds; 0 keeps the notification until the user closes it. */
  lifetime?: number;
  style?: NotificationStyle;
  icon?: NotificationIcon;
  /** Called when the user closes the notification (not when it times out or leaves with its page). */
  onClosedByUser?: () => void;
  /** Names the notification, so that it can be taken back once it is no longer true; one of a name at a time. */
  id?: string;
}

function iconOf(kind: NotificationIcon | undefined): JSX.Element | false {
  if (kind === 'red-warning') return <i className="fa fa-exclamation-triangle notification-icon-red" aria-hidden />;
  if (kind === 'orange-warning') return <i className="fa fa-exclamation-triangle notification-icon-orange" aria-hidden />;
  return false;
}

export interface NotificationArea {
  show(content: ReactNode, options?: NotificationOptions): void;
  /** Takes back the notification of that name, if it is shown. */
  remove(id: string): void;
  removeAll(): void;
}

export function useNotificationArea(containerId: string): NotificationArea {
  const show = useCallback(
    (content: ReactNode, options: NotificationOptions = {}) => {
      const lifetime = options.lifetime ?? DEFAULT_LIFETIME_MS;
      if (options.id !== undefined) toast.dismiss({ containerId, id: options.id });
      toast(content, {
        containerId,
        toastId: options.id,
        autoClose: lifetime > 0 ? lifetime : false,
        type: options.style === 'error' ? 'error' : 'info',
        icon: iconOf(options.icon),
        onClose: options.onClosedByUser
          ? (reason) => {
              if (reason === true) options.onClosedByUser!();
            }
          : undefined,
      });
    },
    [containerId],
  );
  const remove = useCallback((id: string) => toast.dismiss({ containerId, id }), [containerId]);
  const removeAll = useCallback(() => toast.dismiss({ containerId }), [containerId]);
  return useMemo(() => ({ show, remove, removeAll }), [show, remove, removeAll]);
}

export function NotificationContainer({ containerId }: { containerId: string }) {
  return (
    <ToastContainer
      containerId={containerId}
      position="bottom-right"
      theme="light"
      autoClose={DEFAULT_LIFETIME_MS}
      transition={scale}
      hideProgressBar
      closeOnClick={false}
      draggable={false}
      newestOnTop={false}
    />
  );
}

/**
 * A text followed by one button that runs the confirmed action. Once
 * answered it goes (the notification area hands it `closeToast`): a second
 * press would run the action again on what the first one changed.
 */
export function Confirmation({
  text,
  button,
  onConfirm,
  closeToast,
}: {
  text: string;
  button: string;
  onConfirm: () => void;
  closeToast?: () => void;
}) {
  return (
    <div className="confirmation">
      <div>{text}</div>
      <button
        type="button"
        className="btn confirmation-button"
        onClick={() => {
          closeToast?.();
          onConfirm();
        }}
      >
        {button}
      </button>
    </div>
  );
}

/** Shorthands for the kinds the pages show. */
export function showError(area: NotificationArea, message: string, onClosedByUser?: () => void, id?: string): void {
  area.show(message, { lifetime: 0, style: 'error', icon: 'red-warning', onClosedByUser, id });
}
export function showAlert(area: NotificationArea, message: string): void {
  area.show(message, { lifetime: 8000, style: 'error', icon: 'orange-warning' });
}
export function showConfirmation(area: NotificationArea, content: ReactNode, lifetime: number): void {
  area.show(content, { lifetime, style: 'error', icon: 'orange-warning' });
}
