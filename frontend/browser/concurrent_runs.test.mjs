// Two windows of one program plan the demo migration against the same
// destination and run their plans, one after the other and both at once.
// The second plan was made before the first ran: everything it would add is
// there by then, and it adds nothing twice. Afterwards the destination holds
// what one run leaves: every source feature once, its Moma tree without a
// repeated element or link. A program that ends during a run leaves a page
// that says so and names what was not run; one killed during an edit leaves
// the feature's lock, which the next start names with the way to release it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browserSuite, openPage, startFerrox } from './harness.mjs';
import {
  assertDestinationHoldsSource,
  autoMatch,
  chooseServers,
  decideConflicts,
  demoServersAndProgram,
  eventually,
  invoke,
  login,
  serverEntry,
  writeSettingsWithPasswords,
} from './pages.mjs';

const suite = browserSuite('concurrent');

/** Both windows load the servers, match every panel, decide the conflicts and prepare. */
async function prepare(page) {
  await chooseServers(page);
  await autoMatch(page, ['feature', 'theme', 'colormap', 'moma']);
  await decideConflicts(page);
  await page.getByTestId('prepare-migration').click();
  await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
}

const finished = (page) => page.getByTestId('queue-okay').waitFor({ timeout: 180000 });
/** The lines of a results pane, without its heading. */
const lines = async (page, pane) =>
  (await page.getByTestId(pane).count()) === 0 ? [] : (await page.getByTestId(pane).locator('[data-testid^="transaction-"]').allInnerTexts());

/** Nothing on the destination is there twice: features by name within their class, Moma elements, links. */
async function assertNoRepeats(page, dst) {
  const tree = await invoke(page, 'list_feature_tree', { login: login(dst, suite.certs) });
  assert.ok(tree.ok, tree.error);
  for (const cls of tree.value) {
    if (cls.leftOut !== undefined) continue;
    const names = cls.features.map((f) => f.name);
    assert.deepEqual(names, [...new Set(names)], `the features of ${cls.owner}.${cls.name}`);
  }
  const moma = await invoke(page, 'list_moma_tree', { login: login(dst, suite.certs) });
  assert.ok(moma.ok, moma.error);
  const labels = moma.value.elements.map((e) => e.label);
  assert.deepEqual(labels, [...new Set(labels)], 'the Moma elements');
  const links = moma.value.linkAdjacencies.map((l) => `${l.parentId}/${l.targetType}/${l.targetId}`);
  assert.deepEqual(links, [...new Set(links)], 'the Moma links');
  return { elements: labels.length, links: links.length };
}

async function twoWindows(t, scope) {
  const setup = await demoServersAndProgram(t, suite, { scope });
  // A second window of the same program: the same page in the same browser.
  const second = await setup.page.context().newPage();
  second.problems = [];
  second.on('pageerror', (e) => second.problems.push(`pageerror: ${e.message}`));
  await second.goto(setup.page.url());
  await second.locator('.frame').waitFor();
  await prepare(setup.page);
  await prepare(second);
  return { ...setup, first: setup.page, second };
}

/** The run of the plan made before the other window ran: no add made twice, no failure. */
function assertAddedNothingTwice(results, skipped) {
  assert.deepEqual(results.failed, [], 'no transaction fails');
  for (const name of ['Fault D', 'Base Zechstein'])
    assert.ok(
      skipped.includes(`The Feature "${name}" exists on the destination since the plan was made`),
      `"${name}" is skipped:\n${skipped.join('\n')}`,
    );
  assert.ok(skipped.includes('The Element "Block 7" exists on the destination since the plan was made'), skipped.join('\n'));
  assert.ok(!results.completed.some((l) => /^Added the /.test(l)), `nothing is added again:\n${results.completed.join('\n')}`);
}

const outcome = async (page) => ({
  completed: await lines(page, 'results-completed'),
  failed: await lines(page, 'results-failed'),
  skipped: await lines(page, 'results-skipped'),
});

describe('two windows against one destination', () => {
  test('one run after the other: the second adds nothing the first added', async (t) => {
    const { first, second, src, dst } = await twoWindows(t, 'sequence');
    await first.getByTestId('queue-start').click();
    await finished(first);
    assert.deepEqual(await lines(first, 'results-failed'), []);
    const once = await assertNoRepeats(first, dst);

    // The second window still shows its plan as prepared, made before the first ran.
    assert.equal(await second.getByTestId('operation-queue').getAttribute('data-plan-status'), 'Prepared');
    await second.getByTestId('queue-start').click();
    await finished(second);
    const r = await outcome(second);
    assertAddedNothingTwice(r, r.skipped);
    assert.deepEqual(await assertNoRepeats(first, dst), once, 'the Moma tree as one run leaves it');
    await assertDestinationHoldsSource(first, src, dst, suite.certs);
    assert.deepEqual([...first.problems, ...second.problems], []);
  });

  test('both at once: the second run waits for the first and says so, and the destination is as after one run', async (t) => {
    const { first, second, src, dst } = await twoWindows(t, 'at-once');
    // The first feature upload takes a few seconds: the run that holds the
    // destination is still at work when the other one starts.
    await dst.control('add_fault', { method: '/TevStableFeatureApi/UploadNewFeatureFromSfs', delay_ms: 4000 });
    await Promise.all([first.getByTestId('queue-start').click(), second.getByTestId('queue-start').click()]);
    // One of the two holds the destination; the other says that it waits.
    const waiting = await Promise.any(
      [first, second].map((page) =>
        page
          .getByTestId('queue-waiting')
          .waitFor({ timeout: 30000 })
          .then(() => page),
      ),
    );
    assert.match(
      await waiting.getByTestId('queue-waiting').innerText(),
      /^Another migration to "demo destination" \(127\.0\.0\.1:\d+\) is running in this program: this one starts when it has ended\./,
    );
    await Promise.all([finished(first), finished(second)]);
    const r = await outcome(waiting);
    assertAddedNothingTwice(r, r.skipped);
    assert.deepEqual(await lines(waiting === first ? second : first, 'results-failed'), []);
    await assertNoRepeats(first, dst);
    await assertDestinationHoldsSource(first, src, dst, suite.certs);
    assert.deepEqual([...first.problems, ...second.problems], []);
  });
});

describe('a program that ends during a run', () => {
  test('the page says that the program stopped and which transactions were not run', async (t) => {
    const { page, dst, program } = await demoServersAndProgram(t, suite, { scope: 'program-ends' });
    await prepare(page);
    // The first feature upload is held until the program is gone.
    const upload = '/TevStableFeatureApi/UploadNewFeatureFromSfs';
    await dst.control('add_fault', { method: upload, delay_ms: 120000, times: -1 });
    await page.getByTestId('queue-start').click();
    assert.ok(await eventually(async () => (await dst.control('journal', { method: upload })).length > 0, 60000), 'an upload reached the destination');
    await program.stop();
    await finished(page);
    assert.match(
      await page.getByTestId('results-stopped').innerText(),
      /^The run ended early: The program stopped answering \(Failed to fetch\)\. \d+ transactions were not run \(listed under "Not run"\)\.$/,
    );
    const failed = await lines(page, 'results-failed');
    assert.ok(failed.length >= 1, 'the uploads in flight are named');
    for (const line of failed) assert.match(line, /the program stopped before it answered: whether it was done is not known \(compare again\)$/);
    const notRun = await lines(page, 'results-not-run');
    assert.ok(notRun.some((l) => /^Did not add the Moma Link/.test(l)), notRun.join('\n'));
    assert.ok(!failed.some((l) => /Failed to fetch/.test(l)), 'no "Failed to fetch" per transaction');
  });

  test('a kill during an edit leaves a lock that the next start names and releases', async (t) => {
    const { page, src, dst, program, dir, defer } = await demoServersAndProgram(t, suite, { scope: 'killed-edit' });
    await prepare(page);
    // Every update of a feature's content is held, its lock taken: the
    // program is killed while the edits wait for them.
    const update = '/TevStableFeatureApi/UpdateFeatureFromSfs';
    await dst.control('add_fault', { method: update, delay_ms: 120000, times: -1 });
    await page.getByTestId('queue-start').click();
    assert.ok(await eventually(async () => (await dst.control('journal', { method: update })).length > 0, 60000), 'an edit reached the destination');
    await program.proc.stop('SIGKILL');
    // Each edit in flight (the queue runs several at once) left its lock.
    const lockedIds = (await dst.control('dump')).locks.map((l) => Number(l.featureId)).sort((a, b) => a - b);
    assert.ok(lockedIds.length >= 1, 'an edit left its lock');

    // The next start (its passwords written once more: the first one moved
    // them out of the file) names the features and releases their locks.
    const configHome = path.join(dir, 'config');
    writeSettingsWithPasswords(configHome, [serverEntry(1, 'demo source', src, suite.certs), serverEntry(2, 'demo destination', dst, suite.certs)]);
    const again = await startFerrox({ dir, configHome });
    defer(() => again.stop());
    const second = await openPage(suite.browser, again, '/compare');
    defer(() => second.context().close());
    await chooseServers(second);
    const note = second.getByTestId('locked-destination');
    await note.waitFor();
    const lockedNow = async () => {
      const tree = await invoke(second, 'list_feature_tree', { login: login(dst, suite.certs) });
      assert.ok(tree.ok, tree.error);
      return tree.value.flatMap((c) => (c.features ?? []).filter((f) => f.lockedByMe).map((f) => `${c.owner}.${c.name} / ${f.name} (${f.id})`));
    };
    const listed = await lockedNow();
    assert.deepEqual(listed.map((l) => Number(/\((\d+)\)$/.exec(l)[1])).sort((a, b) => a - b), lockedIds);
    assert.match((await note.innerText()).trim(), /^Locked by you on the destination: an edit that did not end \(the program stopped during it\) left these locks/);
    for (const line of listed) {
      const id = /\((\d+)\)$/.exec(line)[1];
      const item = (await second.getByTestId(`locked-destination-${id}`).innerText()).replace(/\s*Release lock$/, '');
      assert.equal(`${item} (${id})`, line);
    }
    assert.equal(await second.getByTestId('locked-source').count(), 0, 'the source holds no lock');
    for (const id of lockedIds) await second.getByTestId(`release-lock-destination-${id}`).click();
    await note.waitFor({ state: 'detached' });
    assert.deepEqual((await dst.control('dump')).locks, [], 'the locks are given back');
    // A new load of the destination names no lock either.
    assert.deepEqual(await lockedNow(), []);
    assert.deepEqual(second.problems, []);
  });
});
