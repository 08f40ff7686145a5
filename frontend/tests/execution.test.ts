import { describe, expect, it } from 'vitest';
import { FakeBridge, settle } from './fakeBridge';
import { createAppStore } from '../src/state/store';
import { DESTINATION, SOURCE } from './compareFixtures';
import { executePlan, runPool, startTransactions } from '../src/state/migration/execution';
import { emptyPlan, makeTransaction, prepareTransactionsRecord, type Plan, type Transaction } from '../src/state/migration/plan';
import { setDestination, setSource } from '../src/state/migration/settings';

type Rec = Record<string, any>;

/** A plan from lists of transactions per stage. */
function planOf(stages: Partial<Record<keyof Plan, Transaction[]>>): Plan {
  const plan = emptyPlan();
  for (const [list, items] of Object.entries(stages) as [keyof Plan, Transaction[]][])
    for (const t of items) {
      plan.transactions[t.id] = t;
      (plan[list] as number[]).push(t.id);
    }
  return plan;
}

/** Runs operations through a fake that records order and the number in flight. */
function recorder(outcome: (t: Transaction) => unknown = (t) => 1000 + t.id) {
  const log: string[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const run = async (t: Transaction) => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    log.push(`${t.entityType}:${t.type}:${t.id}`);
    await new Promise((r) => setTimeout(r, 1 + (t.id % 3)));
    inFlight--;
    const out = outcome(t);
    if (out instanceof Error) throw out;
    return out;
  };
  return { log, run, max: () => maxInFlight };
}

describe('pool', () => {
  it.each([0, 1, 3, 4, 9])('runs %i operations with at most four in flight, each once', async (n) => {
    let inFlight = 0;
    let max = 0;
    const done: number[] = [];
    await runPool(
      Array.from({ length: n }, (_, i) => async () => {
        inFlight++;
        max = Math.max(max, inFlight);
        await new Promise((r) => setTimeout(r, 2));
        inFlight--;
        done.push(i);
      }),
    );
    expect(done.sort((a, b) => a - b)).toEqual(Array.from({ length: n }, (_, i) => i));
    expect(max).toBe(Math.min(n, 4));
  });
});

describe('staged execution', () => {
  it('runs the seven stages in order, four at a time, and hands new ids to waiting payloads', async () => {
    const srs = makeTransaction('Add', 'Srs', { label: 's' });
    const classes = Array.from({ length: 6 }, (_, i) =>
      makeTransaction('Add', 'FeaureClass', { name: `c${i}`, srsId: null }, { srsId: srs.id }),
    );
    const classEdit = makeTransaction('Edit', 'FeaureClass', { id: 5 });
    const features = classes.map((c) => makeTransaction('Add', 'Feature', { name: 'f', featureClassId: null }, { featureClassId: c.id }));
    const featureEdit = makeTransaction('Edit', 'Feature', { name: 'g', featureToEditId: 8 }, { featureClassEdit: classEdit.id });
    const element = makeTransaction('Add', 'Element', { label: 'e', ownerId: 1 });
    const parent = makeTransaction('Add', 'LinkAdjacency', { targetId: null, targetType: 'Element', parentId: 0, ownerId: 1 }, { targetId: element.id });
    const child = makeTransaction(
      'Add',
      'LinkAdjacency',
      { targetId: null, targetType: 'Feature', parentId: null, ownerId: 1 },
      { targetId: features[0]!.id, parentId: parent.id },
    );
    const mapEdit = makeTransaction('Edit', 'ColorMap', { id: 1 });
    const mapAdd = makeTransaction('Add', 'ColorMap', { label: 'm' });
    const scaleAdd = makeTransaction('Add', 'ColorScale', { label: 's' });
    const plan = planOf({
      srsTransactions: [srs],
      featureClassTransactions: [...classes, classEdit],
      featureTransactions: [...features, featureEdit],
      momaElementTransactions: [element],
      momaNodeTransactions: [parent, child],
      colorMapTransactions: [mapEdit, mapAdd],
      colorScaleTransactions: [scaleAdd],
    });
    const r = recorder();
    let progress = 0;
    const done = await executePlan(plan, { run: r.run, progress: () => progress++ });
    const stageOf = (line: string) =>
      ['Srs', 'FeaureClass', 'Feature', 'Element', 'LinkAdjacency', 'ColorMap', 'ColorScale'].indexOf(line.split(':')[0]!);
    const stages = r.log.map(stageOf);
    expect(stages).toEqual([...stages].sort((a, b) => a - b));
    expect(r.max()).toBe(4);
    // adds before edits within a pool
    expect(r.log.filter((l) => l.startsWith('ColorMap'))).toEqual([`ColorMap:Add:${mapAdd.id}`, `ColorMap:Edit:${mapEdit.id}`]);
    expect(done.transactions[classes[0]!.id]!.payload.srsId).toBe(1000 + srs.id);
    expect(done.transactions[features[2]!.id]!.payload.featureClassId).toBe(1000 + classes[2]!.id);
    expect(done.transactions[child.id]!.payload).toMatchObject({ targetId: 1000 + features[0]!.id, parentId: 1000 + parent.id });
    expect(done.transactions[parent.id]!.payload.targetId).toBe(1000 + element.id);
    expect(Object.values(done.transactions).every((t) => t.status === 'Success')).toBe(true);
    expect(progress).toBe(Object.keys(plan.transactions).length);
  });

  it('a failure marks its dependants transitively and nothing is left waiting', async () => {
    const srs = makeTransaction('Add', 'Srs', { label: 's' });
    const klass = makeTransaction('Add', 'FeaureClass', { srsId: null }, { srsId: srs.id });
    const feat = makeTransaction('Add', 'Feature', { featureClassId: null }, { featureClassId: klass.id });
    const link = makeTransaction('Add', 'LinkAdjacency', { targetId: null, parentId: 0 }, { targetId: feat.id });
    const below = makeTransaction('Add', 'LinkAdjacency', { targetId: 3, parentId: null }, { parentId: link.id });
    const other = makeTransaction('Add', 'ColorScale', { label: 'x' });
    const plan = planOf({
      srsTransactions: [srs],
      featureClassTransactions: [klass],
      featureTransactions: [feat],
      momaNodeTransactions: [link, below],
      colorScaleTransactions: [other],
    });
    const r = recorder((t) => (t.id === srs.id ? new Error('no such code\u0000') : 1));
    const done = await executePlan(plan, { run: r.run, progress: () => undefined });
    expect(done.transactions[srs.id]).toMatchObject({ status: 'Failure', error: 'no such code' });
    for (const t of [klass, feat, link, below]) expect(done.transactions[t.id]!.status).toBe('DependencyFailure');
    expect(done.transactions[other.id]!.status).toBe('Success');
    expect(r.log).toEqual([`Srs:Add:${srs.id}`, `ColorScale:Add:${other.id}`]);
  });

  it('a failed class edit fails the feature edits and adds of its class', async () => {
    const edit = makeTransaction('Edit', 'FeaureClass', { id: 1 });
    const fEdit = makeTransaction('Edit', 'Feature', { featureToEditId: 2 }, { featureClassEdit: edit.id });
    const fAdd = makeTransaction('Add', 'Feature', { featureClassId: null }, { featureClassId: edit.id });
    const plan = planOf({ featureClassTransactions: [edit], featureTransactions: [fAdd, fEdit] });
    const done = await executePlan(plan, { run: recorder(() => new Error('refused')).run, progress: () => undefined });
    expect([fEdit, fAdd].map((t) => done.transactions[t.id]!.status)).toEqual(['DependencyFailure', 'DependencyFailure']);
  });

  it('startTransactions sends the commands with their argument shapes and stores the executed copy', async () => {
    const bridge = new FakeBridge();
    const seen: Rec[] = [];
    let next = 500;
    for (const c of ['add_feature_class', 'add_feature', 'edit_colormap'])
      bridge.handlers.set(c, (args: any) => {
        seen.push({ c, args });
        return c === 'edit_colormap' ? null : next++;
      });
    // What the destination holds when each stage starts: nothing yet.
    bridge.handlers.set('list_feature_tree', () => []);
    const { store } = createAppStore(bridge, { preloadedState: { serverList: [SOURCE, DESTINATION] } as any });
    store.dispatch(setSource(SOURCE.id));
    store.dispatch(setDestination(DESTINATION.id));
    const klass = makeTransaction('Add', 'FeaureClass', { name: 'a', srsId: 1 });
    const feat = makeTransaction('Add', 'Feature', { id: 7, name: 'f', featureClassId: null }, { featureClassId: klass.id });
    const edit = makeTransaction('Edit', 'ColorMap', { id: 3, newLabel: 'm' });
    const plan = planOf({ featureClassTransactions: [klass], featureTransactions: [feat], colorMapTransactions: [edit] });
    store.dispatch(prepareTransactionsRecord({}, store.getState().rawData, plan));
    const run = store.dispatch(startTransactions());
    expect(store.getState().migration.transactions.status).toBe('Started');
    await run;
    await settle();
    expect(seen.map((s) => s.c)).toEqual(['add_feature_class', 'add_feature', 'edit_colormap']);
    expect(seen[0]!.args.login.host).toBe(DESTINATION.host);
    expect(seen[1]!.args.sourceLogin.host).toBe(SOURCE.host);
    expect(seen[1]!.args.targetLogin.host).toBe(DESTINATION.host);
    expect(seen[1]!.args.payload).toEqual({ featureInfo: { id: 7, name: 'f', featureClassId: 500 }, featureClassId: 500 });
    const state = store.getState().migration.transactions as Plan;
    expect(state.status).toBe('Finished');
    expect(state.transactions[feat.id]).toMatchObject({ status: 'Success', result: 501 });
    expect(state.transactions[edit.id]!.result).toBeUndefined();
  });
});

describe('a destination that changed since the plan was made', () => {
  /** A destination whose listings the test fills, answering as the back end does. */
  function destinationOf(content: Rec) {
    const listing: Record<string, () => unknown> = {
      Srs: () => content.srs ?? [],
      FeaureClass: () => content.tree ?? [],
      Feature: () => content.tree ?? [],
      Element: () => ({ elements: content.elements ?? [], linkAdjacencies: [] }),
      LinkAdjacency: () => ({ elements: [], linkAdjacencies: content.links ?? [] }),
      ColorMap: () => content.colorMaps ?? [],
      ColorScale: () => content.colorScales ?? [],
    };
    return async (stage: string) => {
      const { destinationPresence } = await import('../src/state/migration/destinationCheck');
      const bridge = new FakeBridge();
      const answers: Record<string, string> = {
        Srs: 'list_srs',
        FeaureClass: 'list_feature_tree',
        Feature: 'list_class_features',
        Element: 'list_moma_tree',
        LinkAdjacency: 'list_moma_tree',
        ColorMap: 'list_colormaps',
        ColorScale: 'list_dynamic_colorscales',
      };
      bridge.handlers.set(answers[stage]!, listing[stage]!);
      // The features of one class, read alone.
      bridge.handlers.set('list_class_features', (args: any) => {
        const cls = (content.tree ?? []).find((c: Rec) => c.id === args.payload);
        if (!cls) throw `The feature class ${args.payload} is not on the server`;
        return cls;
      });
      return destinationPresence(bridge, DESTINATION, stage as any);
    };
  }

  it('skips each add whose entry is there by now, hands its id on, and adds the rest', async () => {
    const srs = makeTransaction('Add', 'Srs', { label: 's', codeType: 'EPSG', codeValue: '25832' });
    const klass = makeTransaction('Add', 'FeaureClass', { owner: 'geo', name: 'Faults', srsId: null }, { srsId: srs.id });
    const there = makeTransaction('Add', 'Feature', { name: 'Fault D', featureClassId: null }, { featureClassId: klass.id });
    const missing = makeTransaction('Add', 'Feature', { name: 'Fault E', featureClassId: null }, { featureClassId: klass.id });
    // Same name, another class: not the same feature.
    const elsewhere = makeTransaction('Add', 'Feature', { name: 'Fault D', featureClassId: 12 });
    const element = makeTransaction('Add', 'Element', { label: 'Block 7', ownerId: 1 });
    const link = makeTransaction('Add', 'LinkAdjacency', { targetId: null, targetType: 'Element', parentId: 0, ownerId: 1 }, { targetId: element.id });
    const below = makeTransaction(
      'Add',
      'LinkAdjacency',
      { targetId: null, targetType: 'Feature', parentId: null, ownerId: 1 },
      { targetId: there.id, parentId: link.id },
    );
    const belowNew = makeTransaction(
      'Add',
      'LinkAdjacency',
      { targetId: null, targetType: 'Feature', parentId: null, ownerId: 1 },
      { targetId: missing.id, parentId: link.id },
    );
    const map = makeTransaction('Add', 'ColorMap', { label: 'Depth' });
    const mapEdit = makeTransaction('Edit', 'ColorMap', { id: 4, newLabel: 'Depth' });
    const scale = makeTransaction('Add', 'ColorScale', { label: 'Porosity' });
    const plan = planOf({
      srsTransactions: [srs],
      featureClassTransactions: [klass],
      featureTransactions: [there, missing, elsewhere],
      momaElementTransactions: [element],
      momaNodeTransactions: [link, below, belowNew],
      colorMapTransactions: [map, mapEdit],
      colorScaleTransactions: [scale],
    });
    const presence = destinationOf({
      srs: [{ id: 3, code: 'EPSG:25832' }],
      tree: [
        { id: 40, owner: 'geo', name: 'Faults', features: [{ id: 400, name: 'Fault D' }] },
        { id: 12, owner: 'geo', name: 'Horizons', features: [{ id: 120, name: 'Top' }] },
      ],
      elements: [{ id: 70, label: 'Block 7', ownerId: 1 }],
      links: [
        { id: 700, targetId: 70, targetType: 'Element', parentId: 0, ownerId: 1 },
        { id: 701, targetId: 400, targetType: 'Feature', parentId: 700, ownerId: 1 },
      ],
      colorMaps: [{ id: 4, label: 'Depth' }],
      colorScales: [],
    });
    const r = recorder();
    let progress = 0;
    const done = await executePlan(plan, { run: r.run, progress: () => progress++, presence });
    const status = (t: Transaction) => done.transactions[t.id]!.status;
    expect([srs, klass, there, element, link, below, map].map(status)).toEqual(Array(7).fill('Skipped'));
    expect([missing, elsewhere, belowNew, mapEdit, scale].map(status)).toEqual(Array(5).fill('Success'));
    expect(r.log).toEqual([
      `Feature:Add:${missing.id}`,
      `Feature:Add:${elsewhere.id}`,
      `LinkAdjacency:Add:${belowNew.id}`,
      `ColorMap:Edit:${mapEdit.id}`,
      `ColorScale:Add:${scale.id}`,
    ]);
    // The entries that are there take the place of the skipped adds.
    expect(done.transactions[klass.id]!.payload.srsId).toBe(3);
    expect(done.transactions[missing.id]!.payload.featureClassId).toBe(40);
    expect(done.transactions[belowNew.id]!.payload).toMatchObject({ targetId: 1000 + missing.id, parentId: 700 });
    expect(done.transactions[there.id]!.note).toBe('The Feature "Fault D" exists on the destination since the plan was made');
    expect(progress).toBe(Object.keys(plan.transactions).length);
  });

  it('a class renamed on the destination since the plan was made takes none of its adds; a class of its planned name takes them', async () => {
    const { renamedClassText } = await import('../src/state/migration/destinationCheck');
    const renamed = makeTransaction('Add', 'Feature', { name: 'Fault E', featureClassId: 40 });
    renamed.intoClass = { owner: 'geo', name: 'Faults' };
    const kept = makeTransaction('Add', 'Feature', { name: 'Top', featureClassId: 12 });
    kept.intoClass = { owner: 'geo', name: 'Horizons' };
    const plan = planOf({ featureTransactions: [renamed, kept] });
    const presence = destinationOf({
      tree: [
        { id: 40, owner: 'geo', name: 'Faults old', features: [] },
        { id: 12, owner: 'geo', name: 'Horizons', features: [] },
      ],
    });
    const r = recorder();
    const done = await executePlan(plan, { run: r.run, progress: () => undefined, presence });
    expect(done.transactions[renamed.id]).toMatchObject({ status: 'Failure', error: renamedClassText('geo.Faults', 'geo.Faults old') });
    expect(done.transactions[kept.id]!.status).toBe('Success');
    expect(r.log).toEqual([`Feature:Add:${kept.id}`]);
  });

  it('features of one name each arrive once, one after the other in the plan\'s order; those another run added are skipped by place', async () => {
    const cases = [
      { name: 'none of them there', there: [] as number[], skipped: [] as number[] },
      { name: 'two added by another run since the plan', there: [900, 901], skipped: [0, 1] },
      { name: 'all of them there', there: [900, 901, 902, 903, 904, 905], skipped: [0, 1, 2, 3, 4, 5] },
    ];
    for (const c of cases) {
      const klass = makeTransaction('Add', 'FeaureClass', { owner: 'geo', name: 'Twins', srsId: 1 });
      const twins = Array.from({ length: 6 }, (_, i) => {
        const t = makeTransaction('Add', 'Feature', { id: 10 + i, name: 'Twin', featureClassId: null }, { featureClassId: klass.id });
        t.nth = i;
        return t;
      });
      const other = makeTransaction('Add', 'Feature', { id: 20, name: 'Other', featureClassId: null }, { featureClassId: klass.id });
      other.nth = 0;
      const plan = planOf({ featureClassTransactions: [klass], featureTransactions: [...twins, other] });
      const presence = destinationOf({
        tree: [{ id: 1000 + klass.id, owner: 'geo', name: 'Twins', features: c.there.map((id) => ({ id, name: 'Twin' })) }],
      });
      // The class is on the destination already (another run added it): its id is the listing's.
      const classListed = async (stage: string) =>
        stage === 'FeaureClass'
          ? { find: () => 1000 + klass.id, added: () => undefined }
          : presence(stage);
      const r = recorder();
      let twinsInFlight = 0;
      let mostTwins = 0;
      const run = async (t: Transaction) => {
        const twin = twins.includes(t);
        if (twin) mostTwins = Math.max(mostTwins, ++twinsInFlight);
        try {
          return await r.run(t);
        } finally {
          if (twin) twinsInFlight--;
        }
      };
      const done = await executePlan(plan, { run, progress: () => undefined, presence: classListed as any });
      expect(mostTwins, c.name).toBeLessThanOrEqual(1);
      const status = twins.map((t) => done.transactions[t.id]!.status);
      expect(status, c.name).toEqual(twins.map((_, i) => (c.skipped.includes(i) ? 'Skipped' : 'Success')));
      expect(c.skipped.map((i) => done.transactions[twins[i]!.id]!.result), c.name).toEqual(c.there.slice(0, c.skipped.length));
      // Adds of one name are sent in the plan's order.
      const sentTwins = r.log.filter((l) => twins.some((t) => l === `Feature:Add:${t.id}`));
      expect(sentTwins, c.name).toEqual(twins.filter((_, i) => !c.skipped.includes(i)).map((t) => `Feature:Add:${t.id}`));
      expect(done.transactions[other.id]!.status, c.name).toBe('Success');
    }
  });

  it('an edit whose entry is already as it would make it is skipped and said so; one that still differs is sent', async () => {
    const feature = { id: 400, name: 'Fault B', color: null, modelFeature: true, objectPropertyValues: [{ name: 'throw', value: 3 }] };
    const map = { id: 4, label: 'Depth', type: 'Continuous', nodataColor: null, values: [{ color: 1, toValue: 2 }] };
    const scale = { id: 5, label: 'Porosity', type: 'Continuous', nodataColor: null, values: [{ label: 'a', color: 1, toValue: 2 }] };
    const klass = {
      id: 40,
      owner: 'geo',
      name: 'Faults',
      srsId: 3,
      features: [feature],
      objectProperties: [{ id: 7, name: 'throw', type: 'Long', alias: 'Throw', accessLevelId: 1 }],
      simplexProperties: [],
    };
    const { featureEditPayload, colorMapEditPayload, colorScaleEditPayload } = await import('../src/state/migration/payloads');
    const edits = (changed: boolean) => {
      const f = makeTransaction('Edit', 'Feature', featureEditPayload({ ...feature, id: 77, objectPropertyValues: [{ name: 'throw', value: changed ? 4 : 3 }] }, 400), undefined, 'Fault B');
      f.within = 40;
      f.differed = true;
      return [
        makeTransaction('Edit', 'FeaureClass', {
          id: 40,
          newName: 'Faults',
          newSrsId: null,
          newObjectProperties: [{ name: 'throw', type: 'Long' }],
          newSimplexProperties: [],
          delObjectProperties: [],
          delSimplexProperties: [],
          addUpdObjectPropertyAliases: [{ id: 7, name: 'throw', alias: changed ? 'Offset' : 'Throw', accessLevelId: 1 }],
          addUpdSimplexPropertyAliases: [],
          delObjectPropertyAliases: [],
          delSimplexPropertyAliases: [],
        }, undefined, 'geo.Faults'),
        f,
        makeTransaction('Edit', 'ColorMap', colorMapEditPayload(4, { ...map, id: 90, values: [{ color: 1, toValue: changed ? 3 : 2 }] })),
        makeTransaction('Edit', 'ColorScale', colorScaleEditPayload(5, { ...scale, id: 91, nodataColor: changed ? 7 : null })),
      ];
    };
    for (const changed of [false, true]) {
      const [classEdit, featureEdit, mapEdit, scaleEdit] = edits(changed);
      // A feature added to the edited class waits for the edit, which names the class.
      const added = makeTransaction('Add', 'Feature', { id: 78, name: 'Fault C', featureClassId: null }, { featureClassId: classEdit!.id });
      added.nth = 0;
      // A copy the user asked for on a pair that was equal copies the geometry, which no listing shows: it is always made.
      const forced = makeTransaction('Edit', 'Feature', { ...featureEdit!.payload }, undefined, 'Fault B');
      forced.within = 40;
      forced.differed = false;
      const plan = planOf({
        featureClassTransactions: [classEdit!],
        featureTransactions: [added, featureEdit!, forced],
        colorMapTransactions: [mapEdit!],
        colorScaleTransactions: [scaleEdit!],
      });
      const presence = destinationOf({ tree: [klass], colorMaps: [map], colorScales: [scale] });
      // The class edit answers the class's id, as the back end does.
      const r = recorder((t) => (t.entityType === 'FeaureClass' ? 40 : 1000 + t.id));
      const done = await executePlan(plan, { run: r.run, progress: () => undefined, presence });
      const all = [classEdit!, featureEdit!, mapEdit!, scaleEdit!];
      expect(all.map((t) => done.transactions[t.id]!.status), `changed: ${changed}`).toEqual(Array(4).fill(changed ? 'Success' : 'Skipped'));
      expect(r.log.length).toBe(changed ? 6 : 2);
      expect(done.transactions[forced.id]!.status).toBe('Success');
      expect(done.transactions[added.id]).toMatchObject({ status: 'Success', payload: { featureClassId: 40 } });
      if (!changed)
        expect(all.map((t) => done.transactions[t.id]!.note)).toEqual([
          'The FeaureClass "geo.Faults" is already equal on the destination: nothing to edit',
          'The Feature "Fault B" is already equal on the destination: nothing to edit',
          'The ColorMap "Depth" is already equal on the destination: nothing to edit',
          'The ColorScale "Porosity" is already equal on the destination: nothing to edit',
        ]);
    }
  });

  it('a refused add of a class another run made meanwhile takes that class; one refused for another reason fails', async () => {
    for (const there of [true, false]) {
      const klass = makeTransaction('Add', 'FeaureClass', { owner: 'geo', name: 'Bulk', srsId: 1 });
      const feat = makeTransaction('Add', 'Feature', { name: 'B1', featureClassId: null }, { featureClassId: klass.id });
      feat.nth = 0;
      const plan = planOf({ featureClassTransactions: [klass], featureTransactions: [feat] });
      // The stage's first reading finds no class; the one after the refusal finds it when it is there.
      let readings = 0;
      const later = destinationOf({ tree: there ? [{ id: 80, owner: 'geo', name: 'Bulk', features: [] }] : [] });
      const presence = async (stage: string) => (stage === 'FeaureClass' && readings++ === 0 ? destinationOf({ tree: [] })(stage) : later(stage));
      const r = recorder((t) => (t.entityType === 'FeaureClass' ? new Error('Feature class geo.Bulk already exists') : 1000 + t.id));
      const done = await executePlan(plan, { run: r.run, progress: () => undefined, presence: presence as any });
      if (there) {
        expect(done.transactions[klass.id]).toMatchObject({ status: 'Skipped', result: 80 });
        expect(done.transactions[feat.id]).toMatchObject({ status: 'Success', payload: { featureClassId: 80 } });
      } else {
        expect(done.transactions[klass.id]).toMatchObject({ status: 'Failure', error: 'Feature class geo.Bulk already exists' });
        expect(done.transactions[feat.id]!.status).toBe('DependencyFailure');
      }
    }
  });

  it('a class edit adds no property the destination has by now and removes none that is gone', async () => {
    const edit = makeTransaction('Edit', 'FeaureClass', {
      id: 40,
      newObjectProperties: [{ name: 'confidence', type: 'Long' }, { name: 'age', type: 'Text' }],
      newSimplexProperties: [{ name: 'porosity', type: 'Double' }],
      delObjectProperties: [{ id: 7, name: 'old' }, { id: 8, name: 'gone' }],
      delSimplexProperties: [9],
    });
    const plan = planOf({ featureClassTransactions: [edit] });
    const presence = destinationOf({
      tree: [
        {
          id: 40,
          owner: 'geo',
          name: 'Horizons',
          features: [],
          objectProperties: [{ id: 7, name: 'old', type: 'Text' }, { id: 11, name: 'confidence', type: 'Long' }],
          simplexProperties: [{ id: 12, name: 'porosity', type: 'Double' }],
        },
      ],
    });
    const r = recorder();
    const done = await executePlan(plan, { run: r.run, progress: () => undefined, presence });
    expect(done.transactions[edit.id]!.payload).toMatchObject({
      newObjectProperties: [{ name: 'age', type: 'Text' }],
      newSimplexProperties: [],
      delObjectProperties: [{ id: 7, name: 'old' }],
      delSimplexProperties: [],
    });
  });

  it('an add whose destination cannot be checked fails with its dependants; edits still run', async () => {
    const klass = makeTransaction('Add', 'FeaureClass', { owner: 'geo', name: 'Faults', srsId: 1 });
    const feat = makeTransaction('Add', 'Feature', { name: 'F', featureClassId: null }, { featureClassId: klass.id });
    const edit = makeTransaction('Edit', 'FeaureClass', { id: 9 });
    const plan = planOf({ featureClassTransactions: [klass, edit], featureTransactions: [feat] });
    const r = recorder();
    let progress = 0;
    const done = await executePlan(plan, {
      run: r.run,
      progress: () => progress++,
      presence: async () => {
        throw new Error('The destination closed the connection');
      },
    });
    expect(done.transactions[klass.id]).toMatchObject({
      status: 'Failure',
      error: 'Could not check the destination before adding: The destination closed the connection',
    });
    expect(done.transactions[feat.id]!.status).toBe('DependencyFailure');
    expect(r.log).toEqual([`FeaureClass:Edit:${edit.id}`]);
    expect(progress).toBe(2);
  });
});

describe('a program that stops answering during the run', () => {
  it('sends nothing more, says the one in flight may be done, and leaves the rest not run', async () => {
    const { ProgramStoppedError } = await import('../src/bridge/bridge');
    const { UNKNOWN_OUTCOME } = await import('../src/state/migration/execution');
    const { selectTransactionsByOutcome } = await import('../src/state/compareSelectors');
    const klass = makeTransaction('Add', 'FeaureClass', { owner: 'geo', name: 'c', srsId: 1 });
    const features = Array.from({ length: 3 }, (_, i) => makeTransaction('Add', 'Feature', { name: `f${i}`, featureClassId: null }, { featureClassId: klass.id }));
    const map = makeTransaction('Add', 'ColorMap', { label: 'm' });
    const plan = planOf({ featureClassTransactions: [klass], featureTransactions: features, colorMapTransactions: [map] });
    const sent: number[] = [];
    const done = await executePlan(plan, {
      run: async (t) => {
        sent.push(t.id);
        if (t.entityType === 'Feature') throw new ProgramStoppedError('Failed to fetch');
        return 5;
      },
      progress: () => undefined,
    });
    expect(done.stopped).toBe('The program stopped answering (Failed to fetch)');
    expect(done.transactions[klass.id]!.status).toBe('Success');
    // The first batch of the pool was sent before the failure came back; nothing after it.
    for (const f of features) expect(done.transactions[f.id]).toMatchObject({ status: 'Failure', error: UNKNOWN_OUTCOME });
    expect(sent).not.toContain(map.id);
    const state: any = { migration: { transactions: { ...done, status: 'Finished' } } };
    expect(selectTransactionsByOutcome(state).notRun.map((t) => t.id)).toEqual([map.id]);
  });
});

describe('the results text of a run that ended early', () => {
  it.each<[string, number, string]>([
    ['nothing was left: the "Not run" pane, which is not shown then, is not named', 0, 'The run ended early: why. Every transaction was started.'],
    ['one left', 1, 'The run ended early: why. One transaction was not run (listed under "Not run").'],
    ['several left', 3, 'The run ended early: why. 3 transactions were not run (listed under "Not run").'],
  ])('%s', async (_name, notRun, text) => {
    const { stoppedText } = await import('../src/views/compare/OperationQueuePane');
    expect(stoppedText('why', notRun)).toBe(text);
  });
});

describe('outcomes for the results view', () => {
  it('lists transactions that never ran as "Not run"', async () => {
    const { selectTransactionsByOutcome } = await import('../src/state/compareSelectors');
    const orphan = makeTransaction('Add', 'Feature', { featureClassId: null }, { featureClassId: 99999 });
    const ok = makeTransaction('Add', 'ColorMap', { label: 'm' });
    const plan = planOf({ featureTransactions: [orphan], colorMapTransactions: [ok] });
    const done = await executePlan(plan, { run: async () => 1, progress: () => undefined });
    const state: any = { migration: { transactions: { ...done, status: 'Finished' } } };
    const r = selectTransactionsByOutcome(state);
    expect(r.notRun.map((t) => t.id)).toEqual([orphan.id]);
    expect(r.success.map((t) => t.id)).toEqual([ok.id]);
  });
});

describe("the program's lock of the destination", () => {
  function storeWithPlan(bridge: FakeBridge) {
    const { store } = createAppStore(bridge, { preloadedState: { serverList: [SOURCE, DESTINATION] } as any });
    store.dispatch(setSource(SOURCE.id));
    store.dispatch(setDestination(DESTINATION.id));
    const map = makeTransaction('Add', 'ColorMap', { label: 'Depth' });
    store.dispatch(prepareTransactionsRecord({}, store.getState().rawData, planOf({ colorMapTransactions: [map] })));
    bridge.handlers.set('list_colormaps', () => []);
    bridge.handlers.set('add_colormap', () => 41);
    return { store, map };
  }

  it('a run waits while another run holds the destination, says what for, sends nothing meanwhile and gives the lock back', async () => {
    const bridge = new FakeBridge();
    const { store, map } = storeWithPlan(bridge);
    let asked = 0;
    bridge.handlers.set('lock_destination', () =>
      ++asked < 3 ? { granted: false, waitsFor: 'the migration from "other" (10.0.0.1:7000) started at 10:00:00', ahead: asked } : { granted: true },
    );
    const run = store.dispatch(startTransactions());
    await settle();
    const waiting = (store.getState().migration.transactions as Plan).waiting;
    expect(waiting).toMatch(
      /^Another migration to .+ is running in this program: this one starts when it has ended\. It waits for the migration from "other" \(10\.0\.0\.1:7000\) started at 10:00:00\.$/,
    );
    expect(bridge.callsOf('add_colormap')).toEqual([]);
    await run;
    const done = store.getState().migration.transactions as Plan;
    expect(done.waiting).toBeUndefined();
    expect(done.transactions[map.id]!.status).toBe('Success');
    // One run id throughout, the destination's login, and what the run is.
    const locks = bridge.callsOf('lock_destination');
    expect(new Set(locks.map((c) => c.args.payload.run)).size).toBe(1);
    expect(locks[0]!.args.login.host).toBe(DESTINATION.host);
    expect(locks[0]!.args.payload.purpose).toMatch(/^the migration from .+ started at \d\d:\d\d:\d\d$/);
    expect(bridge.callsOf('unlock_destination').map((c) => c.args.payload)).toEqual([{ run: locks[0]!.args.payload.run }]);
    // The lock is given back after the last command.
    const order = bridge.calls.map((c) => c.command).filter((c) => c === 'add_colormap' || c === 'unlock_destination');
    expect(order).toEqual(['add_colormap', 'unlock_destination']);
  });

  it('a lock that cannot be taken runs nothing and says why', async () => {
    const bridge = new FakeBridge();
    const { store, map } = storeWithPlan(bridge);
    bridge.failing.set('lock_destination', 'Command lock_destination not found');
    await store.dispatch(startTransactions());
    const done = store.getState().migration.transactions as Plan;
    expect(done.status).toBe('Finished');
    expect(done.stopped).toBe("Could not take the destination's lock: Command lock_destination not found");
    expect(done.transactions[map.id]!.status).toBe('Ready');
    expect(bridge.callsOf('add_colormap')).toEqual([]);
  });
});
