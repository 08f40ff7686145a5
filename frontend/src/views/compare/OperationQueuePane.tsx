// The operation queue: summary before preparation, the plan before its start,
// progress while it runs and the results after.
import { useMemo, useState, type ReactNode } from 'react';
import { useAppDispatch, useAppSelector } from '../hooks';
import {
  selectConflictMap,
  selectDataProblem,
  selectEntriesToMigrate,
  selectMigrationHasStarted,
  selectNothingToMigrate,
  selectNumberOfConflicts,
  selectSameNamesApart,
  selectTransactionsByOutcome,
  sameNamesText,
} from '../../state/compareSelectors';
import {
  cancelTransactionsBeforeStart,
  isPlan,
  kindName,
  prepareTransactions,
  transactionName,
  type Transaction,
} from '../../state/migration/plan';
import { startTransactions } from '../../state/migration/execution';
import { clearAllMigration } from '../../state/migration/common';
import { fetchDestinationData } from '../../state/rawData';
import { StatusIcon } from './StatusIcon';
import { WindowedList } from './WindowedList';
import type { Rec } from '../../state/migration/entries';
import { revealEntry, revealedRowTestId, type RevealKind } from '../../state/migration/reveal';

const CONFLICT_FIELD: Record<string, string> = { feature: 'name', featureClass: 'id' };

/** Opens a listed conflict: its panel and rows expanded, the entry highlighted and scrolled to. */
function useRevealConflict() {
  const dispatch = useAppDispatch();
  return (kind: RevealKind, id: string) => {
    dispatch(revealEntry(kind, id));
    const testId = revealedRowTestId(kind, id);
    requestAnimationFrame(() => {
      const row = [...document.querySelectorAll('[data-testid^="row-"]')].find((el) => el.getAttribute('data-testid') === testId);
      row?.scrollIntoView?.({ block: 'center' });
    });
  };
}

function ConflictSummaryList() {
  const map = useAppSelector(selectConflictMap) as Record<string, Rec[]>;
  const reveal = useRevealConflict();
  return (
    <div data-testid="conflict-summary">
      {Object.entries(map)
        .filter(([, list]) => list.length > 0)
        .map(([kind, list]) => {
          const field = CONFLICT_FIELD[kind] ?? 'label';
          return (
            <div key={kind}>
              <p>
                {list.length} {kind} conflict{list.length === 1 ? '' : 's'}
              </p>
              <WindowedList
                as="ul"
                items={list}
                keyOf={(e) => e.matchedEntryID ?? e.id}
                line={(e) => {
                  const id = String(e.matchedEntryID ?? e.id);
                  return (
                    <button
                      type="button"
                      className="link-button"
                      data-testid={`conflict-${id}`}
                      title="Show this conflict"
                      onClick={(ev) => {
                        ev.stopPropagation();
                        reveal(kind as RevealKind, id);
                      }}
                    >
                      {e.source?.[field]} -&gt; {e.destination?.[field]}
                    </button>
                  );
                }}
              />
            </div>
          );
        })}
    </div>
  );
}

const KIND_ORDER = ['featureClass', 'feature', 'ElementNode', 'FeatureNode', 'colorMap', 'colorScale'];

function PlanSummaryList() {
  const entries = useAppSelector(selectEntriesToMigrate) as Rec[];
  const sameNames = useAppSelector(selectSameNamesApart);
  const lines: ReactNode[] = [];
  for (const status of ['Add', 'Source']) {
    for (const kind of KIND_ORDER) {
      const n = entries.filter((e) => e.status === status && e.classType === kind).length;
      if (n === 0) continue;
      const ending = n <= 1 ? '' : kind === 'featureClass' ? 'es' : 's';
      lines.push(
        <div key={`${status}-${kind}`} data-testid={`plan-line-${status}-${kind}`}>
          <StatusIcon status={status} /> {status === 'Add' ? 'Will add' : 'Will overwrite'} {n} {kind}
          {ending}.
        </div>,
      );
    }
  }
  if (sameNames.length > 0)
    lines.push(
      <div key="same-names" data-testid="plan-same-names">
        <i className="fa fa-exclamation-triangle" aria-hidden /> {sameNamesText(sameNames)}
      </div>,
    );
  return <div data-testid="plan-summary">{lines}</div>;
}

function CollapsiblePane({ header, testId, children }: { header: ReactNode; testId: string; children: ReactNode }) {
  const [open, setOpen] = useState(true);
  return (
    <div className="collapsible" data-testid={testId}>
      <div className="collapsible-header">
        <button type="button" className="caret" onClick={() => setOpen(!open)} aria-expanded={open}>
          <i className={`fa ${open ? 'fa-caret-down' : 'fa-caret-right'}`} aria-hidden />
        </button>
        {header}
      </div>
      {open && <div className="collapsible-body">{children}</div>}
    </div>
  );
}

/** What the results say of a run the program left unfinished; the "Not run" pane is named only where it is shown. */
export const stoppedText = (why: string, notRun: number) =>
  notRun === 0
    ? `The run ended early: ${why}. Every transaction was started.`
    : `The run ended early: ${why}. ${notRun === 1 ? 'One transaction was' : `${notRun} transactions were`} not run (listed under "Not run").`;

function TransactionResultsView() {
  const r = useAppSelector(selectTransactionsByOutcome);
  const stopped = useAppSelector((s) => (isPlan(s.migration.transactions) ? s.migration.transactions.stopped : undefined));
  const line = (t: Transaction, text: string) => (
    <span data-testid={`transaction-${t.id}`} data-status={t.status}>
      {text}
    </span>
  );
  const lines = (list: Transaction[], text: (t: Transaction) => string) => (
    <WindowedList items={list} keyOf={(t) => t.id} line={(t) => line(t, text(t))} />
  );
  const failed = (t: Transaction, reason: string) =>
    `${t.type === 'Add' ? 'Could not add' : 'Could not edit'} the ${kindName(t)} ${transactionName(t)}: ${reason}`;
  const warn = <i className="fa fa-exclamation-triangle" aria-hidden />;
  return (
    <div data-testid="transaction-results">
      {stopped !== undefined && (
        <p data-testid="results-stopped">
          {warn}
          {stoppedText(stopped, r.notRun.length)}
        </p>
      )}
      {r.success.length > 0 && (
        <CollapsiblePane testId="results-completed" header={<>Completed Transactions ({r.success.length})</>}>
          {lines(r.success, (t) => `${t.type === 'Add' ? 'Added' : 'Edited'} the ${kindName(t)} "${transactionName(t)}"`)}
        </CollapsiblePane>
      )}
      {r.skipped.length > 0 && (
        <CollapsiblePane testId="results-skipped" header={<>Skipped Transactions ({r.skipped.length})</>}>
          {lines(r.skipped, (t) => t.note ?? '')}
        </CollapsiblePane>
      )}
      {r.failure.length > 0 && (
        <CollapsiblePane testId="results-failed" header={<>{warn}Failed Transactions ({r.failure.length})</>}>
          {lines(r.failure, (t) => failed(t, t.error ?? ''))}
        </CollapsiblePane>
      )}
      {r.dependencyFailure.length > 0 && (
        <CollapsiblePane testId="results-subsequent" header={<>{warn}Subsequent errors ({r.dependencyFailure.length})</>}>
          {lines(r.dependencyFailure, (t) => failed(t, 'One of the dependencies could not be finished.'))}
        </CollapsiblePane>
      )}
      {r.notRun.length > 0 && (
        <CollapsiblePane testId="results-not-run" header={<>{warn}Not run ({r.notRun.length})</>}>
          {lines(r.notRun, (t) => `${t.type === 'Add' ? 'Did not add' : 'Did not edit'} the ${kindName(t)} ${transactionName(t)}`)}
        </CollapsiblePane>
      )}
    </div>
  );
}

export function OperationQueuePane() {
  const dispatch = useAppDispatch();
  const transactions = useAppSelector((s) => s.migration.transactions);
  const hasStarted = useAppSelector(selectMigrationHasStarted);
  const conflicts = useAppSelector(selectNumberOfConflicts);
  const problem = useAppSelector(selectDataProblem);
  const destination = useAppSelector((s) => s.serverList.find((x) => x.id === s.migration.settings.destination));
  const status = transactions.status;
  // Counted once per plan, not on every step of the progress.
  const planMap = isPlan(transactions) ? transactions.transactions : null;
  const total = useMemo(() => (planMap ? Object.keys(planMap).length : 0), [planMap]);
  const nothing = useAppSelector(selectNothingToMigrate);
  // Conflicts are listed even where nothing else is to migrate.
  if (!hasStarted && status === 'None' && conflicts === 0)
    return (
      <div className="operation-queue" data-testid="operation-queue" data-plan-status={status}>
        {nothing && <p data-testid="queue-nothing">{nothing}</p>}
      </div>
    );
  let face: ReactNode;
  if (status === 'None' && conflicts > 0)
    face = (
      <>
        <h3>
          <i className="fa fa-exclamation-triangle" aria-hidden /> Summary
        </h3>
        <ConflictSummaryList />
      </>
    );
  else if (status === 'None')
    face = (
      <>
        <h3>
          Summary{' '}
          <button
            type="button"
            className="btn"
            disabled={problem !== null}
            title={problem ?? undefined}
            onClick={() => dispatch(prepareTransactions())}
            data-testid="queue-prepare"
          >
            Prepare Migration
          </button>
        </h3>
        {problem && <p data-testid="queue-data-problem">{problem}</p>}
        <p>No conflicts</p>
      </>
    );
  else if (status === 'Prepared')
    face = (
      <>
        <div>
          <button type="button" className="btn" onClick={() => void dispatch(startTransactions())} data-testid="queue-start">
            Start Migration
          </button>{' '}
          <button type="button" className="btn" onClick={() => dispatch(cancelTransactionsBeforeStart())} data-testid="queue-cancel">
            Cancel
          </button>
        </div>
        <PlanSummaryList />
      </>
    );
  else if (status === 'Started')
    face = (
      <>
        {transactions.waiting !== undefined ? (
          <div data-testid="queue-waiting">
            {transactions.waiting} <i className="fa fa-spinner fa-spin" aria-hidden />
          </div>
        ) : (
          <div>
            transactions in process <i className="fa fa-spinner fa-spin" aria-hidden />
          </div>
        )}
        <div data-testid="queue-progress">
          {transactions.progress} of {total} done.
        </div>
      </>
    );
  else
    face = (
      <>
        <button
          type="button"
          className="btn"
          data-testid="queue-okay"
          onClick={() => {
            dispatch(cancelTransactionsBeforeStart());
            dispatch(clearAllMigration());
            if (destination) void dispatch(fetchDestinationData(destination));
          }}
        >
          Okay
        </button>
        <TransactionResultsView />
      </>
    );
  return (
    <div className="operation-queue" data-testid="operation-queue" data-plan-status={status}>
      {face}
    </div>
  );
}
