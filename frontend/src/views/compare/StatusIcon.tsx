// The icon of an entry or field status.
export type ShownStatus = 'None' | 'Add' | 'Source' | 'Conflict' | 'Remove';

const ICONS: Record<ShownStatus, [string, string]> = {
  None: ['fa-minus', 'Nothing'],
  Add: ['fa-plus', 'Add to destination'],
  Source: ['fa-arrow-right', 'Copy from source'],
  Conflict: ['fa-exclamation', 'Unresolved conflict'],
  Remove: ['fa-times', 'Remove from destination'],
};

export function StatusIcon({ status, highlighted = false }: { status: string; highlighted?: boolean }) {
  const [icon, title] = ICONS[status as ShownStatus] ?? ICONS.None;
  return (
    <i
      className={`fa ${icon} status-icon status-${status}${highlighted ? ' highlighted' : ''}`}
      title={title}
      aria-label={title}
      data-status={status}
    />
  );
}
