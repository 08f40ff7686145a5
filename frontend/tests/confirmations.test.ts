import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConfirmationGate, FEATURE_ABORT_REFUSAL } from '../src/views/confirmations';
import type { NotificationArea, NotificationOptions } from '../src/views/notifications';

function area() {
  const shown: { content: unknown; options?: NotificationOptions }[] = [];
  const a: NotificationArea = { show: (content, options) => shown.push({ content, options }), remove: () => undefined, removeAll: () => undefined };
  return { a, shown };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('confirmation gate', () => {
  it.each<[string, (string | undefined)[], number[], number]>([
    ['the same kind twice within 5 s shows once', ['Theme', 'Theme'], [0, 1000], 1],
    ['the same kind after 5 s shows again', ['Theme', 'Theme'], [0, 5000], 2],
    ['different kinds show both', ['Theme', 'color map'], [0, 100], 2],
    ['requests without kind always show', [undefined, undefined], [0, 100], 2],
    ['A, B, A within 5 s shows all three', ['a', 'b', 'a'], [0, 100, 100], 3],
  ])('%s', (_name, kinds, gaps, expected) => {
    const { a, shown } = area();
    const gate = new ConfirmationGate(a, () => false);
    kinds.forEach((kind, i) => {
      vi.advanceTimersByTime(gaps[i]!);
      gate.request('text', kind);
    });
    expect(shown).toHaveLength(expected);
    expect(shown[0]!.options).toMatchObject({ lifetime: 5000, style: 'error', icon: 'orange-warning' });
  });

  it('aborting the feature matching is refused while Moma depends on it', () => {
    const { a, shown } = area();
    let refused = true;
    const gate = new ConfirmationGate(a, () => refused);
    gate.request('abort features', 'feature');
    expect(shown).toEqual([{ content: FEATURE_ABORT_REFUSAL, options: { lifetime: 8000, style: 'info', icon: 'none', id: 'feature-abort-refusal' } }]);
    refused = false;
    vi.advanceTimersByTime(5000);
    gate.request('abort features', 'feature');
    expect(shown[1]!.content).toBe('abort features');
  });
});
