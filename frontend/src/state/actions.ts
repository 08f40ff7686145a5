// Action records of this program carry their fields beside `type` (for
// example {type: "GUI_SET_THEME", theme}), not under a `payload` member, so
// the creators are made here rather than with the toolkit's own helper. The
// result works with the toolkit's reducer builder (`addCase`) and has `match`.

export type ActionOf<T extends string, F> = { type: T } & F;

export type RecordCreator<T extends string, A extends unknown[], F> = ((...args: A) => ActionOf<T, F>) & {
  type: T;
  toString(): T;
  match(action: unknown): action is ActionOf<T, F>;
};

export function defineAction<T extends string, A extends unknown[] = [], F extends object = object>(
  type: T,
  build?: (...args: A) => F,
): RecordCreator<T, A, F> {
  const creator = (...args: A) => ({ ...(build ? build(...args) : ({} as F)), type }) as ActionOf<T, F>;
  return Object.assign(creator, {
    type,
    toString: () => type,
    match: (action: unknown): action is ActionOf<T, F> =>
      typeof action === 'object' && action !== null && (action as { type?: unknown }).type === type,
  });
}
