// The details pane: the highlighted entry field by field, with the buttons
// "Add" and "Unmatch"; the operation queue while nothing is highlighted.
import { useState, type ReactNode } from 'react';
import { createSelector } from 'reselect';
import { useAppDispatch, useAppSelector } from '../hooks';
import type { RootState } from '../../state/store';
import type { Difference } from '../../state/migration/diff';
import { hasId, type Rec } from '../../state/migration/entries';
import { MATCH_BY } from '../../state/migration/common';
import { valueKeyLabel } from '../../state/migration/derived';
import { StatusIcon } from './StatusIcon';
import { OperationQueuePane } from './OperationQueuePane';
import * as fm from '../../state/migration/featureMatching';
import * as cm from '../../state/migration/colorMatching';
import * as mm from '../../state/migration/momaMatching';
import { highlightDetail, type HighlightedDetail } from '../../state/migration/ui';

type Status = 'None' | 'Add' | 'Source' | 'Conflict' | 'Remove';

const startsWith = (path: (string | number)[], prefix: (string | number)[]) => prefix.every((p, i) => path[i] === p);

export function fieldStatus(diff: Difference[], key: string): Status {
  const d = diff.find((x) => x.path[0] === key);
  if (!d) return 'None';
  if (!d.customKind || d.customKind === 'E') return 'Conflict';
  return d.kind === 'E' ? 'Source' : d.kind === 'D' ? 'Remove' : d.kind === 'N' ? 'Add' : 'None';
}

export function groupStatus(diff: Difference[], prefix: (string | number)[]): Status {
  const ds = diff.filter((x) => startsWith(x.path, prefix));
  if (ds.length === 0) return 'None';
  if (ds.length === 1 && ds[0]!.path.length === 2) return fieldStatus(ds, String(ds[0]!.path[0]));
  return !ds[0]!.customKind || ds[0]!.customKind === 'E' ? 'Conflict' : 'Source';
}

const LABELS: Record<string, string> = {
  simplexProperties: 'Simplex Properties',
  srs: 'SRS',
  srsId: 'SRS',
  objectProperties: 'Object Properties',
  shapeType: 'Shape Type',
  owner: 'Owner',
  subFeatureKinds: 'Sub Feature Kinds',
};
const labelOf = (k: string | number) => LABELS[String(k)] ?? valueKeyLabel(String(k));

function show(v: unknown, key?: string): ReactNode {
  if (v === true) return '✓';
  if (v === false) return '✘';
  if ((key === 'color' || key === 'nodataColor') && v && typeof v === 'object') return <Swatch color={v as Rec} />;
  if (v === undefined || v === null) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

function Swatch({ color }: { color?: Rec }) {
  const ref = (el: HTMLSpanElement | null) => {
    if (!el) return;
    el.style.backgroundColor = color
      ? `rgba(${Math.trunc(color.r * 255)}, ${Math.trunc(color.g * 255)}, ${Math.trunc(color.b * 255)}, ${color.a ?? 1})`
      : 'transparent';
  };
  return <span className="swatch" ref={ref} />;
}

interface RowSpec {
  key: string;
  label: ReactNode;
  src: ReactNode;
  dst: ReactNode;
  status: Status;
  marked?: boolean;
  onClick?: () => void;
}

function Section({ name, rows }: { name: string; rows: RowSpec[] }) {
  const [open, setOpen] = useState(true);
  return (
    <tbody data-testid={`detail-section-${name}`}>
      <tr className="detail-section" onClick={() => setOpen(!open)}>
        <th colSpan={4}>
          <i className={`fa ${open ? 'fa-caret-down' : 'fa-caret-right'}`} aria-hidden /> {name}
        </th>
      </tr>
      {open &&
        rows.map((r) => (
          <tr
            key={r.key}
            className={`detail-row status-${r.status}${r.marked ? ' highlighted' : ''}`}
            data-testid={`detail-row-${name}-${r.key}`}
            data-status={r.status}
            onClick={r.onClick}
          >
            <td>{r.label}</td>
            <td>{r.src}</td>
            <td>
              <StatusIcon status={r.status} />
            </td>
            <td>{r.dst}</td>
          </tr>
        ))}
    </tbody>
  );
}

const union = (a: Rec | undefined, b: Rec | undefined) => [...new Set([...Object.keys(a ?? {}), ...Object.keys(b ?? {})])];
const lastKeys = (list: (string | number)[][]) => new Set(list.map((p) => String(p[p.length - 1])));
const firstKeys = (list: (string | number)[][]) => new Set(list.map((p) => String(p[0])));

function FeatureDetails({ e }: { e: Rec }) {
  const s = hasId(e.source) ? e.source : {};
  const d = hasId(e.destination) ? e.destination : {};
  const addAware = (st: Status): Status => (e.status === 'Add' ? 'Add' : st);
  const ignored = lastKeys(fm.FEATURE_IGNORE);
  const general = union(s, d)
    .filter((k) => k !== 'objectPropertyValues' && !ignored.has(k))
    .map((k) => ({ key: k, label: k, src: show(s[k], k), dst: show(d[k], k), status: addAware(fieldStatus(e.diff, k)) }));
  const props = union(s.objectPropertyValues, d.objectPropertyValues).map((k) => ({
    key: k,
    label: k,
    src: show(s.objectPropertyValues?.[k]?.value),
    dst: show(d.objectPropertyValues?.[k]?.value),
    status: addAware(groupStatus(e.diff, ['objectPropertyValues', k, 'value'])),
  }));
  return (
    <table className="detail-table">
      <Section name="general" rows={general} />
      <Section name="object properties" rows={props} />
    </table>
  );
}

function ClassDetails({ e }: { e: Rec }) {
  const dispatch = useAppDispatch();
  const detail = useAppSelector((st) => st.migration.ui.highlightedDetail) as HighlightedDetail | undefined;
  const s = hasId(e.source) ? e.source : {};
  const d = hasId(e.destination) ? e.destination : {};
  const addAware = (st: Status): Status => (e.status === 'Add' ? 'Add' : st);
  const ignored = firstKeys(fm.FEATURE_CLASS_IGNORE);
  const skip = new Set(['objectProperties', 'simplexProperties', 'subFeatureKinds', 'owner', 'subFeatureObjectProperties', 'subFeatureSimplexProperties']);
  const mark = detail?.path[0];
  const general = union(s, d)
    .filter((k) => !ignored.has(k) && !skip.has(k))
    .map((k) => ({
      key: k,
      label: labelOf(k),
      src: show(s[k], k),
      dst: show(d[k], k),
      status: addAware(fieldStatus(e.diff, k)),
      marked: mark === k,
      onClick: () => dispatch(highlightDetail([k], 'simple', e.diff.filter((x: Difference) => x.path[0] === k))),
    }));
  const nested = (path: string[], sm: Rec | undefined, dm: Rec | undefined): RowSpec[] =>
    union(sm, dm).map((name) => {
      const prefix = [...path, name];
      return {
        key: name,
        label: name,
        src: sm?.[name] ? '✓' : '',
        dst: dm?.[name] ? '✓' : '',
        status: groupStatus(e.diff, prefix),
        marked: mark === path[0],
        onClick: () => dispatch(highlightDetail(prefix, 'nested', e.diff.filter((x: Difference) => startsWith(x.path, prefix)))),
      };
    });
  const kinds = union(s.subFeatureKinds, d.subFeatureKinds);
  let side: ReactNode = null;
  if (detail && detail.path.length > 1) {
    const at = (r: Rec) => detail.path.reduce<any>((o, k) => (o == null ? undefined : o[k]), r) as Rec | undefined;
    const so = at(s);
    const dob = at(d);
    const st = addAware(groupStatus(detail.diff as Difference[], detail.path));
    side = (
      <table className="detail-table" data-testid="detail-nested">
        <Section
          name={labelOf(detail.path[detail.path.length - 1]!)}
          rows={union(so, dob).map((k) => ({ key: k, label: k, src: show(so?.[k], k), dst: show(dob?.[k], k), status: st }))}
        />
      </table>
    );
  }
  return (
    <div className="detail-split">
      <table className="detail-table">
        <Section name="owner" rows={[{ key: 'owner', label: 'Owner', src: show(s.owner), dst: show(d.owner), status: fieldStatus(e.diff, 'owner') }]} />
        <Section name="general" rows={general} />
        <Section name="Object Properties" rows={nested(['objectProperties'], s.objectProperties, d.objectProperties)} />
        <Section name="Simplex Properties" rows={nested(['simplexProperties'], s.simplexProperties, d.simplexProperties)} />
        <Section name="Sub Feature Kinds" rows={nested(['subFeatureKinds'], s.subFeatureKinds, d.subFeatureKinds)} />
        {kinds.flatMap((k) => [
          <Section
            key={`o-${k}`}
            name={`${k}: Object Properties`}
            rows={nested(['subFeatureObjectProperties', k], s.subFeatureObjectProperties?.[k], d.subFeatureObjectProperties?.[k])}
          />,
          <Section
            key={`s-${k}`}
            name={`${k}: Simplex Properties`}
            rows={nested(['subFeatureSimplexProperties', k], s.subFeatureSimplexProperties?.[k], d.subFeatureSimplexProperties?.[k])}
          />,
        ])}
      </table>
      {side}
    </div>
  );
}

function ColorDetails({ e }: { e: Rec }) {
  const [interval, setInterval] = useState<string | null>(null);
  const s = hasId(e.source) ? e.source : {};
  const d = hasId(e.destination) ? e.destination : {};
  const addAware = (st: Status): Status => (e.status === 'Add' ? 'Add' : st);
  const props = union(s, d)
    .filter((k) => !['values', 'id', 'matchedEntryID', 'classType'].includes(k))
    .map((k) => ({ key: k, label: k, src: show(s[k], k), dst: show(d[k], k), status: addAware(fieldStatus(e.diff, k)) }));
  const leaveOut = e.classType === 'colorScale' ? ['color', 'id'] : ['color'];
  const intervals = union(s.values, d.values).map((k) => ({
    key: k,
    label: valueKeyLabel(k),
    src: s.values?.[k] ? <Swatch color={s.values[k].color} /> : '',
    dst: d.values?.[k] ? <Swatch color={d.values[k].color} /> : '',
    status: addAware(groupStatus(e.diff, ['values', k])),
    marked: interval === k,
    onClick: () => setInterval(k),
  }));
  const chosen = interval ? intervals.find((r) => r.key === interval) : undefined;
  return (
    <div className="detail-split">
      <table className="detail-table">
        <Section name={e.classType === 'colorScale' ? 'Theme properties' : 'colormap properties'} rows={props} />
        <Section name="Intervals" rows={intervals} />
      </table>
      {chosen && (
        <table className="detail-table" data-testid="detail-interval">
          <Section
            name={valueKeyLabel(chosen.key)}
            rows={union(s.values?.[chosen.key], d.values?.[chosen.key])
              .filter((k) => !leaveOut.includes(k))
              .map((k) => ({ key: k, label: k, src: show(s.values?.[chosen.key]?.[k]), dst: show(d.values?.[chosen.key]?.[k]), status: chosen.status }))}
          />
        </table>
      )}
    </div>
  );
}

// Memoised: a selector that builds a new list on every call would render the
// pane again on every change of the store.
const ownerNames = (owners: Record<string, Rec>) => Object.values(owners).map((o) => o.name as string);
const selectSourceOwnerNames = createSelector([(st: RootState) => st.rawData.source.owners], ownerNames);
const selectDestinationOwnerNames = createSelector([(st: RootState) => st.rawData.destination.owners], ownerNames);
const selectDestinationOwnerSet = createSelector([selectDestinationOwnerNames], (names) => new Set(names));

function MomaDetails({ e }: { e: Rec }) {
  const srcOwners = useAppSelector(selectSourceOwnerNames);
  const dstOwners = useAppSelector(selectDestinationOwnerNames);
  const s = e.source as Rec | undefined;
  const d = e.destination as Rec | undefined;
  const element = e.classType === 'ElementNode';
  const typeText = element ? 'moma element' : 'linked feature';
  const ownerOf = (n: Rec | undefined, owners: string[]) => (n && owners.includes(n.owner) ? n.owner : '');
  const ignored = firstKeys(mm.MOMA_IGNORE);
  const general = element
    ? union(s, d)
        .filter((k) => !ignored.has(k) && k !== 'owner')
        .map((k) => ({ key: k, label: k, src: show(s?.[k]), dst: show(d?.[k]), status: fieldStatus(e.diff, k) }))
    : [{ key: 'label', label: 'label', src: show(s?.label), dst: show(d?.label), status: 'None' as Status }];
  return (
    <table className="detail-table">
      <Section name="type" rows={[{ key: 'type', label: '', src: s ? typeText : '', dst: d ? typeText : '', status: 'None' }]} />
      <Section
        name="owner"
        rows={[{ key: 'owner', label: 'Owner', src: ownerOf(s, srcOwners), dst: ownerOf(d, dstOwners), status: element ? fieldStatus(e.diff, 'owner') : 'None' }]}
      />
      <Section name="general" rows={general} />
    </table>
  );
}

export function DetailsPane() {
  const dispatch = useAppDispatch();
  const highlighted = useAppSelector((st) => st.migration.ui.highlightedEntry);
  const momaEntries = useAppSelector((st) => st.migration.momaMatching.entries);
  const destinationOwners = useAppSelector(selectDestinationOwnerSet);
  const entry = useAppSelector((st) => {
    if (!highlighted) return undefined;
    const m = st.migration;
    const slice =
      highlighted.classType === 'colorScale'
        ? m.colorScaleMatching
        : highlighted.classType === 'colorMap'
          ? m.colorMapMatching
          : highlighted.classType === 'featureClass' || highlighted.classType === 'feature'
            ? m.featureMatching
            : m.momaMatching;
    return (slice.entries as Record<string, Rec>)[highlighted.id];
  });
  if (!entry) {
    return (
      <div className="details-pane" data-testid="details-pane">
        <h3>operation queue</h3>
        <OperationQueuePane />
      </div>
    );
  }
  const kind = entry.classType as string;
  const isMoma = kind === 'ElementNode' || kind === 'FeatureNode';
  const s = isMoma ? entry.source : hasId(entry.source) ? entry.source : undefined;
  const d = isMoma ? entry.destination : hasId(entry.destination) ? entry.destination : undefined;
  let title: unknown;
  if (kind === 'FeatureNode') title = (s ?? d)?.label;
  else {
    const key = MATCH_BY[isMoma ? 'moma' : kind]?.[0] ?? 'label';
    title = s?.[key] !== undefined ? s[key] : d?.[key];
  }
  const missingOwner = isMoma && !d && s ? mm.missingOwnerOf(momaEntries, entry.id, destinationOwners) : null;
  const canAdd = entry.status === 'None' && !d && !!s && missingOwner === null;
  const canUnmatch = entry.status !== 'None' || (!!s && !!d);
  const add = () => {
    if (kind === 'feature' || kind === 'featureClass') dispatch(fm.partialAutoMatch([entry as any]));
    else if (kind === 'colorScale') dispatch(cm.partialColorScaleAutoMatch([entry as any]));
    else if (kind === 'colorMap') dispatch(cm.partialColorMapAutoMatch([entry as any]));
    else void dispatch(mm.partialMomaTreeAutoMatch([entry as any]));
  };
  const unmatch = () => {
    if (kind === 'feature' || kind === 'featureClass') dispatch(fm.clearEntryMatch(entry as any));
    else if (kind === 'colorScale') dispatch(cm.clearColorScaleMatch(entry as any));
    else if (kind === 'colorMap') dispatch(cm.clearColorMapMatch(entry as any));
    else void dispatch(mm.clearMomaTreeMatch(entry as any));
  };
  return (
    <div className="details-pane" data-testid="details-pane">
      <h3>
        {entry.status === 'Conflict' && <i className="fa fa-exclamation-triangle status-Conflict" aria-hidden />}{' '}
        <span data-testid="details-title">{String(title ?? '')}</span>{' '}
        {canAdd && (
          <button type="button" className="btn" onClick={add} data-testid="details-add">
            Add
          </button>
        )}
        {canUnmatch && (
          <button type="button" className="btn" onClick={unmatch} data-testid="details-unmatch">
            Unmatch
          </button>
        )}
      </h3>
      {missingOwner && (
        <p className="details-note" data-testid="details-owner-missing">
          <i className="fa fa-exclamation-triangle" aria-hidden /> {mm.missingOwnerText(missingOwner)}
        </p>
      )}
      {/* keyed by the entry: tables opened for one entry close when another is shown */}
      <div key={`${highlighted?.classType}/${highlighted?.id}`}>
        {kind === 'feature' && <FeatureDetails e={entry} />}
        {kind === 'featureClass' && <ClassDetails e={entry} />}
        {(kind === 'colorScale' || kind === 'colorMap') && <ColorDetails e={entry} />}
        {isMoma && <MomaDetails e={entry} />}
      </div>
    </div>
  );
}
