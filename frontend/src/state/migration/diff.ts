// Structural difference of two JSON-like values, the destination record on
// the left and the source record on the right. Written here rather than taken
// from a library because the exact rules matter to the user: keys present
// with an undefined value count as present, NaN equals NaN, lists report
// their extra positions front to back, and object keys keep the left order.

export type DiffKind = 'N' | 'D' | 'E' | 'A';

export interface DiffItem {
  kind: 'N' | 'D' | 'E';
  lhs?: unknown;
  rhs?: unknown;
}

export interface Difference {
  kind: DiffKind;
  path: (string | number)[];
  lhs?: unknown;
  rhs?: unknown;
  index?: number;
  item?: DiffItem;
  customKind?: 'N' | 'E';
}

function typeOf(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (v instanceof Date) return 'date';
  if (v instanceof RegExp) return 'regexp';
  return typeof v;
}

const has = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

// `path` is one list, grown and shrunk as the walk goes down and up; a
// difference takes a copy of it. Most keys of two paired records are equal,
// so this saves a new list per key visited (100,000s of records per match).
function walk(lhs: unknown, rhs: unknown, path: (string | number)[], out: Difference[]): void {
  const lt = typeOf(lhs);
  const rt = typeOf(rhs);
  if (lt !== rt) {
    out.push({ kind: 'E', path: path.slice(), lhs, rhs });
    return;
  }
  switch (lt) {
    case 'array': {
      const l = lhs as unknown[];
      const r = rhs as unknown[];
      const common = Math.min(l.length, r.length);
      for (let i = 0; i < common; i++) {
        path.push(i);
        walk(l[i], r[i], path, out);
        path.pop();
      }
      for (let i = common; i < l.length; i++) out.push({ kind: 'A', path: path.slice(), index: i, item: { kind: 'D', lhs: l[i] } });
      for (let i = common; i < r.length; i++) out.push({ kind: 'A', path: path.slice(), index: i, item: { kind: 'N', rhs: r[i] } });
      return;
    }
    case 'object': {
      const l = lhs as Record<string, unknown>;
      const r = rhs as Record<string, unknown>;
      for (const k of Object.keys(l)) {
        path.push(k);
        if (has(r, k)) walk(l[k], r[k], path, out);
        else out.push({ kind: 'D', path: path.slice(), lhs: l[k] });
        path.pop();
      }
      for (const k of Object.keys(r)) if (!has(l, k)) out.push({ kind: 'N', path: [...path, k], rhs: r[k] });
      return;
    }
    case 'date':
      if ((lhs as Date).getTime() !== (rhs as Date).getTime()) out.push({ kind: 'E', path: path.slice(), lhs, rhs });
      return;
    case 'regexp':
      if (String(lhs) !== String(rhs)) out.push({ kind: 'E', path: path.slice(), lhs, rhs });
      return;
    case 'number':
      if (Number.isNaN(lhs) && Number.isNaN(rhs)) return;
      if (lhs !== rhs) out.push({ kind: 'E', path: path.slice(), lhs, rhs });
      return;
    default:
      if (lhs !== rhs) out.push({ kind: 'E', path: path.slice(), lhs, rhs });
  }
}

/** Differences between `destination` (left) and `source` (right). */
export function diffRecords(destination: unknown, source: unknown): Difference[] {
  const out: Difference[] = [];
  walk(destination, source, [], out);
  return out;
}
