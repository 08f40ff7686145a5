// A list that may hold 100,000s of lines (the conflicts of a large matching,
// the results of a large run): up to `fullBelow` lines are rendered as they
// are; a longer list is shown in a scroll box of fixed-height lines of which
// only those in view, and a margin around them, exist in the page.
import { useState, type ReactNode } from 'react';

export const WINDOW_LINE_PX = 18;
const BOX_PX = 360;
const MARGIN_LINES = 30;

interface Props<T> {
  items: readonly T[];
  line: (item: T) => ReactNode;
  keyOf: (item: T) => string | number;
  /** The element that holds the lines: a bullet list or plain blocks. */
  as?: 'ul' | 'div';
  fullBelow?: number;
}

export function WindowedList<T>({ items, line, keyOf, as = 'div', fullBelow = 200 }: Props<T>) {
  const [scrollTop, setScrollTop] = useState(0);
  const Tag = as;
  const Item = as === 'ul' ? 'li' : 'div';
  if (items.length <= fullBelow)
    return (
      <Tag>
        {items.map((item) => (
          <Item key={keyOf(item)}>{line(item)}</Item>
        ))}
      </Tag>
    );
  const first = Math.max(0, Math.floor(scrollTop / WINDOW_LINE_PX) - MARGIN_LINES);
  const shown = items.slice(first, first + Math.ceil(BOX_PX / WINDOW_LINE_PX) + 2 * MARGIN_LINES);
  return (
    <div
      className="windowed-list"
      style={{ maxHeight: `${BOX_PX}px`, overflowY: 'auto' }}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div style={{ height: `${items.length * WINDOW_LINE_PX}px`, position: 'relative' }}>
        <Tag style={{ position: 'absolute', top: `${first * WINDOW_LINE_PX}px`, left: 0, right: 0, margin: 0 }}>
          {shown.map((item) => (
            <Item key={keyOf(item)} className="windowed-line" style={{ height: `${WINDOW_LINE_PX}px`, lineHeight: `${WINDOW_LINE_PX}px` }}>
              {line(item)}
            </Item>
          ))}
        </Tag>
      </div>
    </div>
  );
}
