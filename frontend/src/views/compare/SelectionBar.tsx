// The server selection bar: a source and a destination list, the load state of
// each side, and "Prepare Migration".
import { useAppDispatch, useAppSelector } from '../hooks';
import type { ConfirmationGate } from '../confirmations';
import { Confirmation } from '../notifications';
import { chooseServer, matchingStarted, reloadSide, type Role } from '../../state/migration/settings';
import { selectCanPrepareMigration, selectNothingToMigrate } from '../../state/compareSelectors';
import { LIST_LABELS, type ListName } from '../../state/rawData';
import { prepareTransactions } from '../../state/migration/plan';
import { unHighlightEntry } from '../../state/migration/ui';

function SideSelect({ role, gate }: { role: Role; gate: ConfirmationGate }) {
  const dispatch = useAppDispatch();
  const servers = useAppSelector((s) => s.serverList);
  const settings = useAppSelector((s) => s.migration.settings);
  const started = useAppSelector((s) => matchingStarted(s.migration));
  const side = useAppSelector((s) => s.rawData[role]);
  const other = role === 'source' ? settings.destination : settings.source;
  const chosen = settings[role];
  const noneText = role === 'source' ? 'No source' : 'No destination';
  const failures = Object.entries(side.failures) as [ListName, string][];

  const onChange = (value: string) => {
    const id = Number.parseInt(value, 10);
    const apply = () => void dispatch(chooseServer(role, Number.isNaN(id) ? -1 : id));
    if (!started) {
      apply();
      return;
    }
    const action = `${id === -1 ? 'Clear' : 'Change'} the ${role} server`;
    gate.request(
      <Confirmation text={`Do you realy want to ${action}? This will clear all current matches.`} button={action} onConfirm={apply} />,
    );
  };

  return (
    <div className={`side-select side-${role}`}>
      <label>
        {role === 'source' ? (
          <>
            Source <i className="fa fa-arrow-right" aria-hidden />
          </>
        ) : (
          <>
            <i className="fa fa-arrow-left" aria-hidden /> Destination
          </>
        )}{' '}
        <select value={String(chosen)} onChange={(e) => onChange(e.target.value)} data-testid={`${role}-select`}>
          <option value="-1">{noneText}</option>
          <option disabled>──────────</option>
          {servers
            .filter((s) => s.id !== other)
            .map((s) => (
              <option key={s.id} value={String(s.id)}>
                {s.label || s.host}
              </option>
            ))}
        </select>
      </label>
      {side.isFetching && (
        <span className="loading" data-testid={`${role}-loading`}>
          <i className="fa fa-spinner fa-spin" aria-hidden />
        </span>
      )}
      {side.passwordMissing && !side.isFetching && (
        <div className="side-problem" data-testid={`${role}-password-missing`}>
          <i className="fa fa-key" aria-hidden /> No password held: enter it under Preferences.
        </div>
      )}
      {failures.length > 0 && (
        <div className="side-problem" data-testid={`${role}-incomplete`}>
          <i className="fa fa-exclamation-triangle" aria-hidden /> Incomplete:{' '}
          {failures.map(([list, message]) => `${LIST_LABELS[list]} (${message})`).join(', ')}{' '}
          <button type="button" className="btn" onClick={() => void dispatch(reloadSide(role))} data-testid={`reload-${role}`}>
            Reload
          </button>
        </div>
      )}
    </div>
  );
}

export function SelectionBar({ gate }: { gate: ConfirmationGate }) {
  const dispatch = useAppDispatch();
  const canPrepare = useAppSelector(selectCanPrepareMigration);
  const nothing = useAppSelector(selectNothingToMigrate);
  return (
    <div className="selection-bar" data-testid="selection-bar">
      <SideSelect role="source" gate={gate} />
      {canPrepare && (
        <button
          type="button"
          className="btn prepare"
          data-testid="prepare-migration"
          onClick={() => {
            dispatch(unHighlightEntry());
            dispatch(prepareTransactions());
          }}
        >
          Prepare Migration
        </button>
      )}
      {!canPrepare && nothing && (
        // In place of "Prepare Migration": why there is nothing to prepare.
        <span className="nothing-to-migrate" data-testid="nothing-to-migrate">
          {nothing}
        </span>
      )}
      <SideSelect role="destination" gate={gate} />
    </div>
  );
}
