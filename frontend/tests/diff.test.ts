import { describe, expect, it } from 'vitest';
import { diffRecords } from '../src/state/migration/diff';
import { compareRecords, flipDecision, isIgnored, matchKey, statusFromDiff } from '../src/state/migration/entries';

describe('structural difference', () => {
  it.each([
    ['identical records', { a: 1, b: [1, 2] }, { a: 1, b: [1, 2] }, [], 'None'],
    ['extra source key', { a: 1 }, { a: 1, b: 2 }, [{ kind: 'N', path: ['b'] }], 'Source'],
    ['key missing in source', { a: 1, b: 2 }, { a: 1 }, [{ kind: 'D', path: ['b'] }], 'Conflict'],
    ['changed value', { a: 1 }, { a: 2 }, [{ kind: 'E', path: ['a'] }], 'Conflict'],
    ['longer source list', { l: [1] }, { l: [1, 2] }, [{ kind: 'A', path: ['l'], index: 1, item: { kind: 'N' } }], 'Source'],
    ['shorter source list', { l: [1, 2] }, { l: [1] }, [{ kind: 'A', path: ['l'], index: 1, item: { kind: 'D' } }], 'Conflict'],
    ['different types', { a: '1' }, { a: 1 }, [{ kind: 'E', path: ['a'] }], 'Conflict'],
    ['NaN equals NaN', { a: NaN }, { a: NaN }, [], 'None'],
    ['present without value', { a: undefined }, {}, [{ kind: 'D', path: ['a'] }], 'Conflict'],
    ['nested change', { p: { x: { v: 1 } } }, { p: { x: { v: 3 } } }, [{ kind: 'E', path: ['p', 'x', 'v'] }], 'Conflict'],
  ])('%s', (_name, left, right, expected, status) => {
    const d = diffRecords(left, right);
    expect(d).toMatchObject(expected);
    expect(d).toHaveLength(expected.length);
    expect(statusFromDiff(d)).toBe(status);
  });

  it('keeps the order: left keys first, then keys only the right has', () => {
    const d = diffRecords({ b: 1, a: 1 }, { c: 1, a: 2, b: 2 });
    expect(d.map((x) => x.path[0])).toEqual(['b', 'a', 'c']);
  });
});

describe('ignored paths match whole field names only', () => {
  it.each([
    [['objectPropertyValues', 'depth', 'id'], [['id']], true],
    [['identifier'], [['id']], false],
    [['id'], ['id'], true],
    [['nodataTransparentForGrids'], ['id'], false],
    [['values', '#5', 'id'], ['id'], true],
    // names chosen by users are data, not fields
    [['objectPropertyValues', 'id', 'value'], [['id']], false],
    [['values', '#id'], ['id'], false],
    [['objectProperties', 'id', 'alias'], [['id']], false],
    [['subFeatureObjectProperties', 'id', 'id', 'type'], [['id']], false],
    [['subFeatureObjectProperties', 'k', 'p', 'id'], [['id']], true],
    [['intervals', 'undefined', 'x'], [['intervals', 'undefined']], true],
    [['intervals', 'x', 'undefined'], [['intervals', 'undefined']], false],
  ])('%j with %j ignored: %s', (path, ignored, expected) => {
    expect(isIgnored(path, ignored as any)).toBe(expected);
  });

  it('a colour map differing only in nodataTransparentForGrids is not equal', () => {
    const d = compareRecords({ id: 1, nodataTransparentForGrids: false }, { id: 2, nodataTransparentForGrids: true }, ['id']);
    expect(d).toHaveLength(1);
    expect(statusFromDiff(d)).toBe('Conflict');
  });
});

describe('decisions', () => {
  it('flipping a conflict twice returns to conflict with every custom kind "E"', () => {
    const diff = diffRecords({}, { a: 1 });
    const once = flipDecision('Conflict', diff);
    expect(once.status).toBe('Source');
    expect(once.diff.every((d) => d.customKind === 'N')).toBe(true);
    const twice = flipDecision(once.status, once.diff);
    expect(twice.status).toBe('Conflict');
    expect(twice.diff.every((d) => d.customKind === 'E')).toBe(true);
    expect(statusFromDiff(twice.diff)).toBe('Conflict');
  });

  it('match keys join the fields without separator', () => {
    expect(matchKey({ label: 'Depth', type: 'Discrete' }, ['label', 'type'])).toBe('DepthDiscrete');
  });
});
