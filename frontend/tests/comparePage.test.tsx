// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { createAppStore } from '../src/state/store';
import { App } from '../src/views/App';
import { FakeBridge } from './fakeBridge';
import { DESTINATION, GEO, SOURCE, WGS, cls, feature, serve } from './compareFixtures';
import { featureRows, momaRows, orderEntries } from '../src/views/compare/treeRows';

function mount(failing: Record<string, string[]> = {}) {
  window.location.hash = '#/compare';
  const bridge = new FakeBridge({ serverList: [SOURCE, DESTINATION] });
  serve(
    bridge,
    {
      [SOURCE.host]: {
        owners: GEO,
        srs: WGS,
        classes: [cls(11, 'geo', 'wells', { features: [feature(1, 'w1', { d: '12' }), feature(2, 'w2')] }), cls(12, 'geo', 'faults')],
      },
      [DESTINATION.host]: { owners: GEO, srs: WGS, classes: [cls(21, 'geo', 'wells', { features: [feature(5, 'w1', { d: '10' })] })] },
    },
    failing,
  );
  let next = 900;
  for (const c of ['add_feature_class', 'add_feature', 'edit_feature']) bridge.handlers.set(c, () => (c === 'edit_feature' ? null : next++));
  const { store, services } = createAppStore(bridge);
  render(<App store={store} services={services} />);
  return { bridge, store };
}

afterEach(() => {
  cleanup();
  window.location.hash = '';
});

const choose = async (role: string, id: number) => {
  const select = (await screen.findByTestId(`${role}-select`)) as HTMLSelectElement;
  await waitFor(() => expect(select.querySelectorAll('option').length).toBeGreaterThan(2));
  fireEvent.change(select, { target: { value: String(id) } });
};

describe('compare page', () => {
  it('matches, resolves a conflict, prepares and runs the migration', async () => {
    const { bridge, store } = mount();
    await choose('source', SOURCE.id);
    await choose('destination', DESTINATION.id);
    await screen.findByTestId('raw-feature-source-geo.wells');
    fireEvent.click(screen.getByTestId('auto-match-feature'));
    expect(screen.getByTestId('panel-caption-feature').textContent).toBe('MATCHED FEATURES');
    const classStatus = screen.getByTestId('status-feature-geo.wells->geo.wells');
    expect(classStatus.dataset.status).toBe('None');
    fireEvent.click(screen.getByTestId('toggle-feature-source-geo.wells->geo.wells'));
    const featureStatus = await screen.findByTestId('status-feature-1->5');
    expect(featureStatus.dataset.status).toBe('Conflict');
    expect(screen.queryByTestId('prepare-migration')).toBeNull();
    // the details pane shows the conflicting value
    fireEvent.click(screen.getByTestId('row-feature-source-1->5'));
    expect(screen.getByTestId('details-title').textContent).toBe('w1');
    expect(screen.getByTestId('detail-row-object properties-d').dataset.status).toBe('Conflict');
    fireEvent.click(featureStatus);
    expect(screen.getByTestId('status-feature-1->5').dataset.status).toBe('Source');
    fireEvent.click(screen.getByTestId('prepare-migration'));
    expect(await screen.findByTestId('plan-summary')).toBeTruthy();
    expect(screen.getByTestId('plan-line-Add-featureClass').textContent).toContain('Will add 1 featureClass.');
    fireEvent.click(screen.getByTestId('queue-start'));
    await screen.findByTestId('transaction-results');
    expect(bridge.callsOf('add_feature_class')).toHaveLength(1);
    expect(bridge.callsOf('add_feature')).toHaveLength(1);
    expect(bridge.callsOf('edit_feature')[0]!.args.payload.id).toBe(5);
    expect(screen.getByTestId('results-completed').textContent).toContain('Added the FeaureClass "geo.faults"');
    fireEvent.click(screen.getByTestId('queue-okay'));
    await waitFor(() => expect(store.getState().migration.transactions.status).toBe('None'));
    expect(store.getState().migration.featureMatching.status).toBe('inactive');
  });

  it('a collapsed class row shows the conflict inside it, and the summary opens that conflict', async () => {
    const { store } = mount();
    await choose('source', SOURCE.id);
    await choose('destination', DESTINATION.id);
    await screen.findByTestId('raw-feature-source-geo.wells');
    // Until something is matched, the queue says why it has nothing to migrate.
    expect(screen.getByTestId('nothing-to-migrate').textContent).toContain('Nothing to migrate yet: match the panels');
    expect(screen.queryByTestId('prepare-migration')).toBeNull();
    fireEvent.click(screen.getByTestId('auto-match-feature'));
    expect(screen.queryByTestId('nothing-to-migrate')).toBeNull();
    // The class itself is "Nothing"; its row says that it holds a conflict.
    expect(screen.getByTestId('status-feature-geo.wells->geo.wells').dataset.status).toBe('None');
    expect(screen.getByTestId('hidden-conflict-feature-geo.wells->geo.wells')).toBeTruthy();
    expect(screen.getByTestId('row-feature-source-geo.wells->geo.wells').className).toContain('hides-conflict');
    expect(screen.queryByTestId('status-feature-1->5')).toBeNull();
    // The summary entry opens the class and shows the conflicting feature.
    fireEvent.click(within(screen.getByTestId('conflict-summary')).getByTestId('conflict-1->5'));
    expect((await screen.findByTestId('status-feature-1->5')).dataset.status).toBe('Conflict');
    expect(store.getState().migration.ui.highlightedEntry?.id).toBe('1->5');
    expect(screen.getByTestId('details-title').textContent).toBe('w1');
    expect(screen.queryByTestId('hidden-conflict-feature-geo.wells->geo.wells')).toBeNull();
    // Closing the class again brings the mark back; the mark opens it too.
    fireEvent.click(screen.getByTestId('toggle-feature-source-geo.wells->geo.wells'));
    fireEvent.click(screen.getByTestId('hidden-conflict-feature-geo.wells->geo.wells'));
    expect(screen.getByTestId('status-feature-1->5')).toBeTruthy();
    // Once decided, nothing is hidden any more.
    fireEvent.click(screen.getByTestId('status-feature-1->5'));
    fireEvent.click(screen.getByTestId('toggle-feature-source-geo.wells->geo.wells'));
    expect(screen.queryByTestId('hidden-conflict-feature-geo.wells->geo.wells')).toBeNull();
  });

  it('shows an incomplete side and offers a reload instead of a migration', async () => {
    mount({ [DESTINATION.host]: ['list_feature_tree'] });
    await choose('source', SOURCE.id);
    await choose('destination', DESTINATION.id);
    const problem = await screen.findByTestId('destination-incomplete');
    expect(problem.textContent).toContain('feature classes');
    fireEvent.click(screen.getByTestId('auto-match-feature'));
    expect(screen.queryByTestId('prepare-migration')).toBeNull();
    expect((screen.getByTestId('queue-prepare') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('reload-destination')).toBeTruthy();
  });
});

describe('details pane and toolbar', () => {
  it('a source-only class offers "Add", which pairs or adds it; "Abort" asks first', async () => {
    const { store } = mount();
    await choose('source', SOURCE.id);
    await choose('destination', DESTINATION.id);
    await screen.findByTestId('raw-feature-source-geo.faults');
    expect(screen.queryByTestId('query-filter-button')).toBeNull();
    fireEvent.click(screen.getByTestId('custom-match-feature'));
    expect((screen.getByTestId('custom-match-feature') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('row-feature-source-geo.faults->'));
    expect(screen.getByTestId('details-title').textContent).toBe('geo.faults');
    expect(screen.queryByTestId('details-unmatch')).toBeNull();
    fireEvent.click(screen.getByTestId('details-add'));
    expect(store.getState().migration.featureMatching.entries['geo.faults->']!.status).toBe('Add');
    expect(screen.getByTestId('detail-row-general-name').dataset.status).toBe('Add');
    expect(screen.getByTestId('detail-row-owner-owner').dataset.status).toBe('None');
    expect(screen.queryByTestId('details-add')).toBeNull();
    fireEvent.click(screen.getByTestId('abort-feature'));
    const confirm = await screen.findByText('Clear matches');
    expect(store.getState().migration.featureMatching.status).toBe('custom_started');
    fireEvent.click(confirm);
    expect(store.getState().migration.featureMatching.status).toBe('inactive');
    expect(screen.getByTestId('panel-caption-feature').textContent).toBe('FEATURES');
  });
});

describe('matched tree rows', () => {
  it('a collapsed Moma entry above a conflict holds it, at every level', () => {
    const m = (id: string, parent: string, children: string[], status = 'None', toggled = false) => ({
      id,
      parent,
      children,
      status,
      toggled,
      diff: [],
      source: { id, label: id },
      destination: { id, label: id },
    });
    const slice: any = {
      status: 'auto_started',
      conflicts: ['c'],
      entries: { ROOT: m('ROOT', '', ['a', 'x'], 'None', true), a: m('a', 'ROOT', ['b']), b: m('b', 'a', ['c']), c: m('c', 'b', [], 'Conflict'), x: m('x', 'ROOT', []) },
    };
    const held = () => Object.fromEntries(momaRows(slice).map((r) => [r.id, !!r.hidesConflict]));
    expect(held()).toEqual({ a: true, x: false });
    slice.entries.a.toggled = true;
    expect(held()).toEqual({ a: false, b: true, x: false });
    slice.entries.b.toggled = true;
    expect(held()).toEqual({ a: false, b: false, c: false, x: false });
  });

  it('orders pairs, then source-only, then destination-only, each by key', () => {
    const e = (s?: string, d?: string) => ({ source: s ? { id: s } : {}, destination: d ? { id: d } : {} });
    const out = orderEntries([e(undefined, 'a'), e('b'), e('z', 'z'), e('a'), e('c', 'c')], (r) => r.id);
    expect(out.map((x) => `${x.source.id ?? ''}->${x.destination.id ?? ''}`)).toEqual(['c->c', 'z->z', 'a->', 'b->', '->a']);
  });

  it('a collapsed class shows only its own row', () => {
    const slice: any = {
      entries: {
        'c->': { matchedEntryID: 'c->', classType: 'featureClass', source: { id: 'c' }, destination: {}, children: ['1->'], toggled: false, status: 'None', diff: [] },
        '1->': { matchedEntryID: '1->', classType: 'feature', source: { id: 1, name: 'f' }, destination: {}, status: 'None', diff: [] },
      },
    };
    expect(featureRows(slice).map((r) => r.id)).toEqual(['c->']);
    expect(featureRows(slice)[0]!.hidesConflict).toBeUndefined();
    slice.entries['1->'].status = 'Conflict';
    expect(featureRows(slice)[0]!.hidesConflict).toBe(true);
    slice.entries['c->'].toggled = true;
    expect(featureRows(slice).map((r) => r.id)).toEqual(['c->', '1->']);
    expect(featureRows(slice)[0]!.hidesConflict).toBeUndefined();
  });
});
