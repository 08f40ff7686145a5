// The four comparison panels: a source tree, the status column with its
// toolbar, and a destination tree; raw trees until the panel's matching has
// entries, matched trees after.
import { useMemo, useState, type ReactNode } from 'react';
import { useAppDispatch, useAppSelector } from '../hooks';
import type { AppDispatch } from '../../state/store';
import type { MatchEntry } from '../../state/migration/common';
import type { MomaEntry } from '../../state/migration/momaMatching';
import { hasId, sortBy, type Rec } from '../../state/migration/entries';
import { selectDestinationLists, selectHaveBoth, selectSourceLists, type MomaTree } from '../../state/migration/derived';
import { colorRows, featureRows, momaRows, type TreeRow } from './treeRows';
import { StatusIcon } from './StatusIcon';
import { Confirmation } from '../notifications';
import type { ConfirmationGate } from '../confirmations';
import { persistState } from '../../state/app';
import * as ui from '../../state/migration/ui';
import * as fm from '../../state/migration/featureMatching';
import * as cm from '../../state/migration/colorMatching';
import * as mm from '../../state/migration/momaMatching';
import { QueryFilterSelect } from './QueryFilterSelect';
import { LIST_LABELS, lockedByYouText, releaseFeatureLock, type ListName } from '../../state/rawData';
import { reloadSide } from '../../state/migration/settings';
import { push } from '../../state/router';
import { serverTitle } from '../../state/serverTypes';

export type PanelKind = 'moma' | 'feature' | 'theme' | 'colormap';
type Side = 'source' | 'destination';

function Caret({ open, onClick, testId }: { open: boolean; onClick: () => void; testId?: string }) {
  return (
    <button
      type="button"
      className="caret"
      data-testid={testId}
      aria-expanded={open}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      <i className={`fa ${open ? 'fa-caret-down' : 'fa-caret-right'}`} aria-hidden />
    </button>
  );
}

function Busy() {
  return (
    <div className="busy" data-testid="busy">
      <i className="fa fa-spinner fa-spin" aria-hidden />
    </div>
  );
}

interface ToolbarProps {
  kind: PanelKind;
  active: boolean;
  onCustom: () => void;
  onAuto: () => void;
  onAbort: () => void;
  extra?: ReactNode;
}

function Toolbar({ kind, active, onCustom, onAuto, onAbort, extra }: ToolbarProps) {
  return (
    <div className="toolbar" data-testid={`toolbar-${kind}`}>
      {extra}
      <button type="button" className="btn" disabled={active} onClick={onCustom} data-testid={`custom-match-${kind}`}>
        <i className="fa fa-user" aria-hidden /> Custom match
      </button>
      <button type="button" className="btn" disabled={active} onClick={onAuto} data-testid={`auto-match-${kind}`}>
        <i className="fa fa-cog" aria-hidden /> Auto match
      </button>
      <button type="button" className="btn" disabled={!active} onClick={onAbort} data-testid={`abort-${kind}`}>
        <i className="fa fa-ban" aria-hidden /> Abort
      </button>
    </div>
  );
}

interface MatchedProps<E> {
  kind: PanelKind;
  rows: TreeRow<E>[];
  highlighted: (e: E) => boolean;
  label: (r: Rec, e: E) => ReactNode;
  onHighlight: (e: E) => void;
  onStatus: (e: E) => void;
  onToggle?: (e: E) => void;
  idOf: (e: E) => string;
  expanded: boolean;
}

function sideOf<E>(e: E, side: Side): Rec | undefined {
  const r = (e as Rec)[side] as Rec | undefined;
  return hasId(r) ? r : undefined;
}

function MatchedTree<E extends { status: string; toggled?: boolean }>({ side, p }: { side: Side; p: MatchedProps<E> }) {
  if (!p.expanded) return <div className="tree" />;
  return (
    <div className="tree">
      {p.rows.map((row) => {
        const r = sideOf(row.entry, side);
        const id = p.idOf(row.entry);
        const hl = p.highlighted(row.entry);
        return (
          <div
            key={id}
            className={`tree-row status-${row.entry.status}${row.hidesConflict ? ' hides-conflict' : ''}${hl ? ' highlighted' : ''}`}
            style={{ paddingLeft: `${row.depth * 10}px` }}
            data-testid={`row-${p.kind}-${side}-${id}`}
            data-status={row.entry.status}
            onClick={(ev) => {
              ev.stopPropagation();
              p.onHighlight(row.entry);
            }}
          >
            {r ? (
              <>
                {row.hasChildren && p.onToggle && (
                  <Caret open={!!row.entry.toggled} onClick={() => p.onToggle!(row.entry)} testId={`toggle-${p.kind}-${side}-${id}`} />
                )}
                {p.label(r, row.entry)}
                {(row.entry as Rec).duplicate && (
                  <span className="duplicate-mark" data-testid={`duplicate-${p.kind}-${id}`} title="Another record with this key was matched first">
                    {' '}
                    (duplicate, not matched)
                  </span>
                )}
              </>
            ) : (
              <span>&nbsp;</span>
            )}
          </div>
        );
      })}
    </div>
  );
}

function StatusColumn<E extends { status: string }>({ p }: { p: MatchedProps<E> }) {
  if (!p.expanded) return null;
  return (
    <div className="status-icons">
      {p.rows.map((row) => {
        const id = p.idOf(row.entry);
        return (
          <div key={id} className="tree-row status-cell">
            <button
              type="button"
              className="status-button"
              data-testid={`status-${p.kind}-${id}`}
              data-status={row.entry.status}
              onClick={(ev) => {
                ev.stopPropagation();
                p.onHighlight(row.entry);
                p.onStatus(row.entry);
              }}
            >
              <StatusIcon status={row.entry.status} highlighted={p.highlighted(row.entry)} />
            </button>
            {row.hidesConflict && p.onToggle && (
              // The entry itself may be "Nothing" while an entry inside it is
              // in conflict: the mark says so and opens the row.
              <button
                type="button"
                className="status-button hidden-conflict"
                data-testid={`hidden-conflict-${p.kind}-${id}`}
                title="Holds an unresolved conflict (click to show it)"
                onClick={(ev) => {
                  ev.stopPropagation();
                  p.onToggle!(row.entry);
                }}
              >
                <i className="fa fa-exclamation status-icon status-Conflict" aria-label="Holds an unresolved conflict" />
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

interface PanelFrameProps {
  kind: PanelKind;
  caption: string;
  expanded: boolean;
  onCaret: () => void;
  toolbar?: ReactNode;
  /** Notes of the panel (what it cannot show): above all three columns, so that the rows below stay side by side. */
  notes?: ReactNode;
  left: ReactNode;
  middle: ReactNode;
  right: ReactNode;
}

/**
 * One panel as a grid of three columns: the captions and the toolbar on one
 * line, the notes across the three columns, then the source tree, the
 * status column and the destination tree. Each line of the grid is as high
 * as its highest cell, so a source row, its status and its destination row
 * stand on one line whatever stands above them.
 */
function PanelFrame({ kind, caption, expanded, onCaret, toolbar, notes, left, middle, right }: PanelFrameProps) {
  return (
    <section className="compare-panel" data-testid={`panel-${kind}`}>
      <div className="panel-caption">
        <Caret open={expanded} onClick={onCaret} testId={`panel-caret-${kind}`} />
        <span data-testid={`panel-caption-${kind}`}>{caption}</span>
      </div>
      <div className="panel-toolbar">{toolbar}</div>
      <div className="panel-caption">&nbsp;</div>
      {notes ? <div className="panel-notes">{notes}</div> : null}
      <div className="panel-side">{left}</div>
      <div className="panel-middle">{middle}</div>
      <div className="panel-side">{right}</div>
    </section>
  );
}

// ---- raw trees --------------------------------------------------------------

function RawClassTree({ kind, side, classes }: { kind: PanelKind; side: Side; classes: Rec[] }) {
  const [open, setOpen] = useState<Record<string, boolean>>({});
  return (
    <div className="tree">
      {sortBy(classes, (c) => c.id).map((c) => (
        <div key={c.id}>
          <div className="tree-row" data-testid={`raw-${kind}-${side}-${c.id}`}>
            {c.features.length > 0 && <Caret open={!!open[c.id]} onClick={() => setOpen({ ...open, [c.id]: !open[c.id] })} />}
            {c.id} ({c.features.length})
          </div>
          {open[c.id] &&
            sortBy(c.features as Rec[], (f) => f.name).map((f) => (
              <div key={f.id} className="tree-row" style={{ paddingLeft: '10px' }} data-testid={`raw-${kind}-${side}-feature-${f.id}`}>
                {f.name}
              </div>
            ))}
        </div>
      ))}
    </div>
  );
}

function RawLabelTree({ kind, side, records }: { kind: PanelKind; side: Side; records: Rec[] }) {
  return (
    <div className="tree">
      {sortBy(records, (r) => r.label).map((r) => (
        <div key={r.id} className="tree-row" data-testid={`raw-${kind}-${side}-${r.id}`}>
          {r.label}
        </div>
      ))}
    </div>
  );
}

function RawMomaTree({ side, tree }: { side: Side; tree: MomaTree }) {
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const rows: ReactNode[] = [];
  const visit = (nodes: Rec[], depth: number) => {
    for (const n of nodes) {
      const children = tree.childMap[String(n.id)] ?? [];
      rows.push(
        <div key={n.id} className="tree-row" style={{ paddingLeft: `${depth * 10}px` }} data-testid={`raw-moma-${side}-${n.id}`}>
          {children.length > 0 && <Caret open={!!open[n.id]} onClick={() => setOpen({ ...open, [n.id]: !open[n.id] })} />}
          {n.label}
        </div>,
      );
      if (open[n.id]) visit(children, depth + 1);
    }
  };
  visit(tree.topLevelNodes, 0);
  return <div className="tree">{rows}</div>;
}

// ---- the four panels ----------------------------------------------------------

function useSides() {
  const src = useAppSelector(selectSourceLists);
  const dst = useAppSelector(selectDestinationLists);
  const raw = useAppSelector((s) => s.rawData);
  const haveBoth = useAppSelector(selectHaveBoth);
  return { src, dst, raw, haveBoth };
}

// The lists a panel shows of a side; the owners come first for all.
const PANEL_LISTS: Record<PanelKind, ListName[]> = {
  feature: ['owners', 'featureClasses', 'srs'],
  theme: ['owners', 'colorScales'],
  colormap: ['owners', 'colorMaps'],
  moma: ['owners', 'momaTree'],
};

/**
 * A side whose lists of this panel could not be loaded, or whose entry holds
 * no password: the panel says so in place of a tree that would only look
 * empty, with the way out (a reload, or the preferences).
 */
function SideUnavailable({ kind, side }: { kind: PanelKind; side: Side }) {
  const dispatch = useAppDispatch();
  const raw = useAppSelector((s) => s.rawData[side]);
  const server = useAppSelector((s) => s.serverList.find((x) => x.id === raw.id));
  if (raw.id === null || raw.isFetching) return null;
  const name = server ? `${side} server ${serverTitle(server)}` : `${side} server`;
  if (raw.passwordMissing) {
    return (
      <div className="side-unavailable" data-testid={`unavailable-${kind}-${side}`}>
        <i className="fa fa-key" aria-hidden /> No password is held for the {name}.{' '}
        <button type="button" className="btn" onClick={() => dispatch(push('/preferences'))} data-testid={`preferences-${kind}-${side}`}>
          Enter it under Preferences
        </button>
      </div>
    );
  }
  const failed = PANEL_LISTS[kind].filter((l) => raw.failures[l] !== undefined);
  if (failed.length === 0) return null;
  const what = failed.includes('owners') ? `The ${name}` : `The ${failed.map((l) => LIST_LABELS[l]).join(' and ')} of the ${name}`;
  const why = [...new Set(failed.map((l) => raw.failures[l]))].join('; ');
  return (
    <div className="side-unavailable" data-testid={`unavailable-${kind}-${side}`}>
      <i className="fa fa-exclamation-triangle" aria-hidden /> {what} could not be loaded: {why}{' '}
      <button type="button" className="btn" onClick={() => void dispatch(reloadSide(side))} data-testid={`reload-${kind}-${side}`}>
        Reload
      </button>
    </div>
  );
}

/** Entries a listing names but the page cannot show or apply, each with why. */
function LeftOutNote({ testId, text, items }: { testId: string; text: string; items: { key: string; name: string; reason: string }[] }) {
  if (items.length === 0) return null;
  return (
    <div className="side-unavailable" data-testid={testId}>
      <i className="fa fa-info-circle" aria-hidden /> {text}
      <ul>
        {items.map((c) => (
          <li key={c.key} data-testid={`${testId}-${c.name}`}>
            {c.name}: {c.reason}
          </li>
        ))}
      </ul>
    </div>
  );
}

/** The classes a side's listing names but the page cannot show, and why. */
function LeftOutClasses({ side }: { side: Side }) {
  const list = useAppSelector((s) => s.rawData[side].leftOutClasses);
  return (
    <LeftOutNote
      testId={`left-out-${side}`}
      text={`Not shown, the page cannot show these classes of the ${side}:`}
      items={list.map((c) => ({ key: String(c.internalId), name: String(c.id), reason: String(c.reason) }))}
    />
  );
}

/** The features of a side that the server holds locked by this user, each with the way to give its lock back. */
function LockedFeatures({ side }: { side: Side }) {
  const dispatch = useAppDispatch();
  const features = useAppSelector((s) => s.rawData[side].features);
  const locked = useMemo(() => Object.values(features).filter((f) => f.lockedByMe === true), [features]);
  if (locked.length === 0) return null;
  return (
    <div className="side-unavailable" data-testid={`locked-${side}`}>
      <i className="fa fa-lock" aria-hidden /> {lockedByYouText(side)}
      <ul>
        {locked.map((f) => (
          <li key={String(f.id)} data-testid={`locked-${side}-${f.id}`}>
            {f.featureClassId} / {f.name}{' '}
            <button
              type="button"
              className="btn"
              onClick={() => void dispatch(releaseFeatureLock(side === 'source' ? 'SOURCE_TARGET' : 'DESTINATION_TARGET', String(f.id)))}
              data-testid={`release-lock-${side}-${f.id}`}
            >
              Release lock
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

/** The colour scales (themes) or colour maps a side's listing names but the page cannot show. */
function LeftOutColors({ which, side }: { which: 'theme' | 'colormap'; side: Side }) {
  const list = useAppSelector((s) => (which === 'theme' ? s.rawData[side].leftOutColorScales : s.rawData[side].leftOutColorMaps));
  return (
    <LeftOutNote
      testId={`left-out-${which}-${side}`}
      text={`Not shown, the page cannot show these ${which === 'theme' ? 'themes' : 'color maps'} of the ${side}:`}
      items={list.map((c) => ({ key: String(c.id), name: String(c.label), reason: String(c.reason) }))}
    />
  );
}

/** The source's query filters that "Select Filter" does not offer, and why. */
function LeftOutQueryFilters() {
  const list = useAppSelector((s) => s.rawData.source.leftOutQueryFilters);
  return (
    <LeftOutNote
      testId="left-out-filters-source"
      text="Not offered under Select Filter, the page cannot apply these query filters of the source:"
      items={list.map((c) => ({ key: String(c.id), name: String(c.name), reason: String(c.reason) }))}
    />
  );
}

function rawSide(
  kind: PanelKind,
  side: Side,
  raw: { id: number | null; isFetching: boolean },
  empty: boolean,
  content: ReactNode,
  busyWhole = false,
): ReactNode {
  if (raw.id === null) return <div className="tree" />;
  if (raw.isFetching && (empty || busyWhole)) return <Busy />;
  return (
    <>
      <SideUnavailable kind={kind} side={side} />
      {content}
    </>
  );
}

const askAbort = (gate: ConfirmationGate, target: string, run: () => void) =>
  gate.request(
    <Confirmation text={`Do you realy want to cancel ${target} migration? This will clear all matches.`} button="Clear matches" onConfirm={run} />,
    target,
  );

export function FeaturePanel({ gate }: { gate: ConfirmationGate }) {
  const dispatch = useAppDispatch();
  const slice = useAppSelector((s) => s.migration.featureMatching);
  const expanded = useAppSelector((s) => !!s.migration.ui.featureTreeToggled);
  const highlightedEntry = useAppSelector((s) => s.migration.ui.highlightedEntry);
  const queryFilters = useAppSelector((s) => s.rawData.source.queryFilter ?? []);
  const { src, dst, raw, haveBoth } = useSides();
  const matched = Object.keys(slice.entries).length > 0;
  const active = slice.status !== 'inactive';
  const p: MatchedProps<MatchEntry> = {
    kind: 'feature',
    rows: useMemo(() => featureRows(slice), [slice]),
    idOf: (e) => e.matchedEntryID,
    highlighted: (e) =>
      highlightedEntry?.id === e.matchedEntryID && (highlightedEntry.classType === 'featureClass' || highlightedEntry.classType === 'feature'),
    label: (r, e) => (e.classType === 'featureClass' ? `${r.id} (${(e.children ?? []).length})` : r.name),
    onHighlight: (e) => dispatch(ui.highlightFeatureEntry(e.matchedEntryID)),
    onStatus: (e) => dispatch(fm.setEntryStatus(e)),
    onToggle: (e) => dispatch(fm.toggleEntry(e.matchedEntryID)),
    expanded,
  };
  return (
    <PanelFrame
      kind="feature"
      caption={matched ? 'MATCHED FEATURES' : 'FEATURES'}
      expanded={expanded}
      onCaret={() => {
        dispatch(ui.toggleMatchedFeatureTree());
        void dispatch(persistState());
      }}
      notes={
        expanded && (
          <>
            <LeftOutQueryFilters />
            <LeftOutClasses side="source" />
            <LeftOutClasses side="destination" />
            <LockedFeatures side="source" />
            <LockedFeatures side="destination" />
          </>
        )
      }
      left={
        expanded &&
        (matched ? <MatchedTree side="source" p={p} /> : rawSide('feature', 'source', raw.source, src.classes.length === 0, <RawClassTree kind="feature" side="source" classes={src.classes} />))
      }
      right={
        expanded &&
        (matched ? <MatchedTree side="destination" p={p} /> : rawSide('feature', 'destination', raw.destination, dst.classes.length === 0, <RawClassTree kind="feature" side="destination" classes={dst.classes} />))
      }
      toolbar={
        haveBoth && (
          <Toolbar
            kind="feature"
            active={active}
            onCustom={() => dispatch(fm.startCustomMatch())}
            onAuto={() => dispatch(fm.startAutoMatch())}
            onAbort={() => askAbort(gate, 'feature', () => dispatch(fm.clearMatchedTrees()))}
            extra={queryFilters.length > 0 && <QueryFilterSelect filters={queryFilters} disabled={active} />}
          />
        )
      }
      middle={matched && <StatusColumn p={p} />}
    />
  );
}

interface ColorPanelConfig {
  kind: 'theme' | 'colormap';
  caption: string;
  target: string;
  slice: 'colorScaleMatching' | 'colorMapMatching';
  flag: 'colorScalesTreeToggled' | 'colorMapsTreeToggled';
  highlightKind: string;
}

const COLOR_PANELS: Record<'theme' | 'colormap', ColorPanelConfig & { ops: Record<string, any> }> = {
  theme: {
    kind: 'theme',
    caption: 'THEMES',
    target: 'Theme',
    slice: 'colorScaleMatching',
    flag: 'colorScalesTreeToggled',
    highlightKind: 'colorScale',
    ops: {
      custom: cm.startColorScaleCustomMatch,
      auto: cm.startColorScaleAutoMatch,
      abort: cm.clearColorScaleMatching,
      status: cm.setColorScaleEntryStatus,
      toggle: ui.toggleColorScalesTree,
      highlight: ui.highlightColorScaleEntry,
    },
  },
  colormap: {
    kind: 'colormap',
    caption: 'COLOR MAPS',
    target: 'color map',
    slice: 'colorMapMatching',
    flag: 'colorMapsTreeToggled',
    highlightKind: 'colorMap',
    ops: {
      custom: cm.startColorMapCustomMatch,
      auto: cm.startColorMapAutoMatch,
      abort: cm.clearColorMapMatching,
      status: cm.setColorMapEntryStatus,
      toggle: ui.toggleColorMapsTree,
      highlight: ui.highlightColorMapEntry,
    },
  },
};

export function ColorPanel({ which, gate }: { which: 'theme' | 'colormap'; gate: ConfirmationGate }) {
  const c = COLOR_PANELS[which];
  const dispatch: AppDispatch = useAppDispatch();
  const slice = useAppSelector((s) => s.migration[c.slice]);
  const expanded = useAppSelector((s) => !!s.migration.ui[c.flag]);
  const highlightedEntry = useAppSelector((s) => s.migration.ui.highlightedEntry);
  const { src, dst, raw, haveBoth } = useSides();
  const matched = Object.keys(slice.entries).length > 0;
  const active = slice.status !== 'inactive';
  const srcList = which === 'theme' ? src.colorScales : src.colorMaps;
  const dstList = which === 'theme' ? dst.colorScales : dst.colorMaps;
  const p: MatchedProps<MatchEntry> = {
    kind: which,
    rows: useMemo(() => colorRows(slice), [slice]),
    idOf: (e) => e.matchedEntryID,
    highlighted: (e) => highlightedEntry?.id === e.matchedEntryID && highlightedEntry.classType === c.highlightKind,
    label: (r) => r.label,
    onHighlight: (e) => dispatch(c.ops.highlight(e.matchedEntryID)),
    onStatus: (e) => dispatch(c.ops.status(e)),
    expanded,
  };
  return (
    <PanelFrame
      kind={which}
      caption={matched ? `MATCHED ${c.caption}` : c.caption}
      expanded={expanded}
      onCaret={() => {
        dispatch(c.ops.toggle());
        void dispatch(persistState());
      }}
      notes={
        expanded && (
          <>
            <LeftOutColors which={which} side="source" />
            <LeftOutColors which={which} side="destination" />
          </>
        )
      }
      left={expanded && (matched ? <MatchedTree side="source" p={p} /> : rawSide(which, 'source', raw.source, srcList.length === 0, <RawLabelTree kind={which} side="source" records={srcList} />))}
      right={expanded && (matched ? <MatchedTree side="destination" p={p} /> : rawSide(which, 'destination', raw.destination, dstList.length === 0, <RawLabelTree kind={which} side="destination" records={dstList} />))}
      toolbar={
        (haveBoth || matched) && (
          <Toolbar
            kind={which}
            active={active}
            onCustom={() => dispatch(c.ops.custom())}
            onAuto={() => dispatch(c.ops.auto())}
            onAbort={() => askAbort(gate, c.target, () => dispatch(c.ops.abort()))}
          />
        )
      }
      middle={matched && <StatusColumn p={p} />}
    />
  );
}

export function MomaPanel({ gate }: { gate: ConfirmationGate }) {
  const dispatch = useAppDispatch();
  const slice = useAppSelector((s) => s.migration.momaMatching);
  const expanded = useAppSelector((s) => s.migration.ui.momaTreeToggled);
  const highlightedEntry = useAppSelector((s) => s.migration.ui.highlightedEntry);
  const { src, dst, raw, haveBoth } = useSides();
  const matched = slice.status !== 'inactive';
  const p: MatchedProps<MomaEntry> = {
    kind: 'moma',
    rows: useMemo(() => momaRows(slice), [slice]),
    idOf: (e) => e.id,
    highlighted: (e) => highlightedEntry?.id === e.id && highlightedEntry.classType === 'moma',
    label: (r) => r.label,
    onHighlight: (e) => dispatch(ui.highlightMomaEntry(e.id)),
    onStatus: (e) => dispatch(mm.setMomaTreeEntryStatus(e)),
    onToggle: (e) => dispatch(mm.toggleMomaTreeEntry(e)),
    expanded,
  };
  return (
    <PanelFrame
      kind="moma"
      caption={matched ? 'MATCHED MOMA' : 'MOMA'}
      expanded={expanded}
      onCaret={() => dispatch(ui.toggleMomaTree())}
      left={expanded && (matched ? <MatchedTree side="source" p={p} /> : rawSide('moma', 'source', raw.source, true, <RawMomaTree side="source" tree={src.momaTree} />, true))}
      right={expanded && (matched ? <MatchedTree side="destination" p={p} /> : rawSide('moma', 'destination', raw.destination, true, <RawMomaTree side="destination" tree={dst.momaTree} />, true))}
      toolbar={
        haveBoth && (
          <Toolbar
            kind="moma"
            active={matched}
            onCustom={() => dispatch(mm.startMomaTreeCustomMatch())}
            onAuto={() => void dispatch(mm.startMomaTreeAutoMatch())}
            onAbort={() => askAbort(gate, 'moma', () => void dispatch(mm.clearMomaTreeMatching()))}
          />
        )
      }
      middle={haveBoth && matched && <StatusColumn p={p} />}
    />
  );
}

