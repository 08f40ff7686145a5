import { describe, expect, it } from 'vitest';
import { rootReducer, type RootState } from '../src/state/store';
import {
  selectAnyMatchingStarted,
  selectBottomPaneHeight,
  selectThemeProperties,
} from '../src/state/selectors';
import { setFooterOffsetRecord, setTheme, showErrorMessageRecord } from '../src/state/gui';
import { toggleMomaTree } from '../src/state/migration/ui';

const initial = (): RootState => rootReducer(undefined, { type: '@@INIT' });

describe('theme properties', () => {
  it.each([
    ['light', '#F8F8F8', '256, 256, 256'],
    ['dark', '#333333', '37, 37, 35'],
  ])('%s: colour set, then highlight colour, then footer offset', (theme, bg, rgb) => {
    const s = rootReducer(rootReducer(initial(), setTheme(theme)), setFooterOffsetRecord(42));
    const props = selectThemeProperties(s);
    const names = props.map(([n]) => n);
    expect(names).toHaveLength(16);
    expect(names.slice(-2)).toEqual(['--highlight-color', '--footer-offset']);
    const map = new Map(props);
    expect(map.get('--bg-color')).toBe(bg);
    expect(map.get('--dark-bg-color-rgb')).toBe(rgb);
    expect(map.get('--highlight-color')).toBe('#00aaa0');
    expect(map.get('--footer-offset')).toBe('42px');
  });

  it('a theme without a colour set gives only the footer offset', () => {
    const s = rootReducer(initial(), setTheme('solarized'));
    expect(selectThemeProperties(s)).toEqual([['--footer-offset', '0px']]);
  });

  it('recomputes only when the gui slice changes', () => {
    const s = initial();
    const a = selectThemeProperties(s);
    expect(selectThemeProperties(rootReducer(s, toggleMomaTree()))).toBe(a);
    expect(selectThemeProperties(rootReducer(s, showErrorMessageRecord('x', 1)))).not.toBe(a);
  });
});

describe('compare page helpers', () => {
  it.each([
    ['featureMatching', true],
    ['colorScaleMatching', true],
    ['colorMapMatching', true],
    ['momaMatching', true],
    [null, false],
  ] as const)('matching started when %s is not inactive', (slice, expected) => {
    const s0 = initial();
    const s: RootState = slice
      ? { ...s0, migration: { ...s0.migration, [slice]: { ...s0.migration[slice], status: 'auto_started' } } }
      : s0;
    expect(selectAnyMatchingStarted(s)).toBe(expected);
  });

  it.each([
    [0, 200],
    [100, 300],
    [-50, 200],
  ])('bottom pane with footer offset %d is %d px high', (offset, height) => {
    expect(selectBottomPaneHeight(rootReducer(initial(), setFooterOffsetRecord(offset)))).toBe(height);
  });
});
